/*
 * Follows onset detection from the shared peak picker and percentile threshold, through the
 * detectors, to the vote that merges their results, and checks the STFT that yields magnitude
 * frames. The energy flux detector works on samples and returns sample positions, while the
 * spectrogram detectors take frames and return frame indices. The vote works in samples, so frame
 * indices need scaling by the hop before they can enter it. Inputs are small enough to work out by
 * hand, and a log capture exposes thresholds and early exits that the return value doesn't show.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "lib/frame_checks.hpp"
#include "quorbel_dsp/features/chroma/stft.hpp"
#include "quorbel_dsp/features/onset/consensus.hpp"
#include "quorbel_dsp/features/onset/energy_flux.hpp"
#include "quorbel_dsp/features/onset/hfc.hpp"
#include "quorbel_dsp/features/onset/hpss.hpp"
#include "quorbel_dsp/features/onset/spectral_flux.hpp"
#include "quorbel_dsp/logging.hpp"

namespace quorbel {
namespace {

using OnsetFrames = std::vector<std::vector<float>>;

// Entry i of the input is the step from frame i to frame i + 1, so a peak at index i is reported
// as frame i + 1: {0, 1, 0, 0} peaks at index 1 and gives frame 2.
TEST(PeakPicking, Cases) {
    struct Row {
        const char* name;
        std::vector<float> d;
        float threshold;
        std::vector<std::size_t> frames;
    };
    // A peak must exceed its left neighbour but only equal its right one, so a plateau yields its
    // first entry alone. The first and last entries are compared with their single neighbour. A
    // value equal to the threshold is rejected, and one lone entry gives nothing even when it is
    // above the threshold.
    for (const Row& row : {
             Row{"single burst", {0, 1, 0, 0}, 0.1f, {2}},
             Row{"plateau reports its first entry", {0, 5, 5, 0}, 0.5f, {2}},
             Row{"first entry", {3, 1, 0, 0}, 0.1f, {1}},
             Row{"first entry equal to second", {3, 3, 0}, 0.1f, {1}},
             Row{"last entry", {0, 0, 1, 4}, 0.1f, {4}},
             Row{"strict threshold", {0, 1, 0}, 1.0f, {}},
             Row{"two peaks sorted", {2, 0, 3, 0, 1}, 0.5f, {1, 3, 5}},
             Row{"fewer than two entries", {5}, 0.0f, {}},
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(detail::pick_peaks(row.d, row.threshold), row.frames);
    }
}

TEST(PercentileThreshold, IndexTruncatesAndClamps) {
    const std::vector<float> d = {9, 1, 8, 2, 7, 3, 6, 4, 5, 0};
    // The index is the count times the percentile, truncated: 10 * 0.8 = 8, which picks the value
    // 8 from the sorted 0 to 9. At 1.0 the index would be 10, one past the end, and is clamped to
    // 9.
    EXPECT_EQ(detail::percentile_threshold(d, 0.8f).threshold, 8.0f);  // ninth smallest
    EXPECT_EQ(detail::percentile_threshold(d, 1.0f).threshold, 9.0f);
    EXPECT_EQ(detail::percentile_threshold(d, 0.0f).threshold, 0.0f);
    EXPECT_EQ(detail::percentile_threshold(d, 0.8f).largest, 9.0f);
}

// OnsetFrames of RMS 0, 0, 1, 1, 1 (hop = frame size): d = 0, 1, 0, 0.
TEST(EnergyFlux, SingleBurstReportsItsFrame) {
    // With the hop equal to the frame size no frame straddles the jump, so the RMS values are
    // exactly 0 or 1. The step into frame 2 becomes sample 2 * 64 = 128.
    const std::size_t frame = 64;
    std::vector<float> samples(5 * frame, 0.0f);
    std::fill(samples.begin() + 2 * frame, samples.end(), 1.0f);
    LogCapture capture(LevelFilter::Debug);
    const auto onsets = detect_energy_flux_onsets(samples, frame, frame, -20.0f);
    ASSERT_TRUE(onsets.has_value());
    EXPECT_EQ(*onsets, (std::vector<std::size_t>{2 * frame}));
    // The threshold is relative to the largest step: -20 dB is a factor of 10^(-20/20) = 0.1.
    // Index 1 also fixes this as the second debug line.
    EXPECT_EQ(capture.messages(LogLevel::Debug)[1], "Energy flux: max=1.000000, threshold=0.100000 (-20.0 dB)");
}

TEST(EnergyFlux, EdgeCases) {
    LogCapture capture(LevelFilter::Debug);
    // No samples: empty even with invalid sizes.
    EXPECT_TRUE(detect_energy_flux_onsets({}, 0, 0, -20.0f)->empty());
    const std::vector<float> one_frame(100, 0.5f);
    // Exactly one whole frame (100 - 64 < hop 64): empty, no "max" line.
    capture.clear();
    EXPECT_TRUE(detect_energy_flux_onsets(one_frame, 64, 64, -20.0f)->empty());
    // A single frame has no predecessor to differ from, so the detector must leave before it
    // computes a maximum.
    for (const auto& m : capture.messages(LogLevel::Debug)) {
        EXPECT_EQ(m.find("Energy flux: max"), std::string::npos);
    }
    // Silence.
    capture.clear();
    EXPECT_TRUE(detect_energy_flux_onsets(std::vector<float>(4096, 0.0f), 512, 256, -20.0f)->empty());
    // The threshold scales with the maximum, so for silence it would be zero too; the detector
    // stops with this message instead of picking peaks.
    EXPECT_EQ(capture.messages(LogLevel::Debug).back(),
              "All energy flux values are zero or negative, no onsets detected");
    // Frame longer than the audio.
    capture.clear();
    EXPECT_TRUE(detect_energy_flux_onsets(one_frame, 2048, 512, -20.0f)->empty());
    EXPECT_EQ(capture.messages(LogLevel::Warn),
              std::vector<std::string>{"Frame size (2048) larger than audio length (100), returning empty onsets"});

    // Sizes are only checked once there are samples, and each has its own message.
    EXPECT_EQ(to_string(detect_energy_flux_onsets(one_frame, 0, 4, -20.0f).error()),
              "Invalid input: Frame size must be > 0");
    EXPECT_EQ(to_string(detect_energy_flux_onsets(one_frame, 4, 0, -20.0f).error()),
              "Invalid input: Hop size must be > 0");
}

TEST(EnergyFlux, KeepsOnsetsAtLeastHalfAHopApart) {
    // Clicks every 0.5 s in a quiet floor: one onset per click, each near
    // its click, at least hop/2 apart.
    const std::size_t rate = 44100;
    std::vector<float> samples(4 * rate, 0.001f);
    // Clicks start at 11025 and repeat every 22050 samples, which puts eight of them in the 176400
    // samples. The last begins at 165375, so its 1000 samples still fit.
    for (std::size_t c = rate / 4; c < samples.size(); c += rate / 2) {
        for (std::size_t i = 0; i < 1000; ++i) {
            samples[c + i] = 0.8f;
        }
    }
    const auto onsets = detect_energy_flux_onsets(samples, 2048, 512, -20.0f);
    ASSERT_TRUE(onsets.has_value());
    ASSERT_EQ(onsets->size(), 8u);
    for (std::size_t i = 0; i < onsets->size(); ++i) {
        const double click = rate / 4.0 + i * rate / 2.0;
        // A frame contains a click as soon as its end reaches it, so the reported start may lie up
        // to a frame, 2048 samples, before the click.
        EXPECT_NEAR(static_cast<double>((*onsets)[i]), click, 2048.0);
        if (i > 0) {
            // Half of the hop of 512 is 256. Four overlapping frames can cover the same click, yet
            // it must not be reported twice.
            EXPECT_GE((*onsets)[i], (*onsets)[i - 1] + 256);
        }
    }
}

TEST(SpectrogramDetectors, ErrorsAndShortInput) {
    // Only the third frame is shorter, so the message has to name frame 2 together with the
    // reference length taken from frame 0.
    const OnsetFrames mismatched = {std::vector<float>(1025, 1.0f), std::vector<float>(1025, 1.0f),
                               std::vector<float>(1024, 1.0f)};
    const OnsetFrames empty_first = {{}, {1.0f}};
    const OnsetFrames single = {std::vector<float>(8, 1.0f)};
    const std::string mismatch =
        "Invalid input: Inconsistent frame lengths: frame 0 has 1025 bins, frame 2 has 1024 bins";

    EXPECT_TRUE(detect_spectral_flux_onsets({}, 1.5f)->empty());
    // The percentile is checked before the single-frame shortcut: the same one-frame input fails
    // with 1.5 but gives an empty result with 0.8.
    EXPECT_EQ(to_string(detect_spectral_flux_onsets(single, 1.5f).error()),
              "Invalid input: Threshold percentile must be in [0, 1], got 1.5");
    EXPECT_EQ(to_string(detect_spectral_flux_onsets(single, -0.1f).error()),
              "Invalid input: Threshold percentile must be in [0, 1], got -0.1");
    EXPECT_EQ(to_string(detect_spectral_flux_onsets(mismatched, 0.8f).error()), mismatch);
    // The frames here also differ in length, but an empty first frame is reported ahead of the
    // mismatch.
    EXPECT_EQ(to_string(detect_spectral_flux_onsets(empty_first, 0.8f).error()),
              "Invalid input: Empty magnitude frames");
    EXPECT_TRUE(detect_spectral_flux_onsets(single, 0.8f)->empty());

    // An empty spectrogram succeeds even with a sample rate of 0, so that test comes before the
    // parameter checks.
    EXPECT_TRUE(detect_hfc_onsets({}, 0, 0.8f)->empty());
    EXPECT_EQ(to_string(detect_hfc_onsets(single, 0, 0.8f).error()), "Invalid input: Sample rate must be > 0");
    EXPECT_EQ(to_string(detect_hfc_onsets(single, 44100, 1.5f).error()),
              "Invalid input: Threshold percentile must be in [0, 1], got 1.5");
    EXPECT_EQ(to_string(detect_hfc_onsets(mismatched, 44100, 0.8f).error()), mismatch);

    EXPECT_TRUE(detect_hpss_onsets({}, 1.5f)->empty());
    EXPECT_EQ(to_string(detect_hpss_onsets(single, 1.5f).error()),
              "Invalid input: Threshold percentile must be in [0, 1], got 1.5");
    // No frame-length check for the HPSS onsets.
    EXPECT_TRUE(detect_hpss_onsets(mismatched, 0.8f).has_value());

    // Unlike the detectors, the separation itself treats an empty spectrogram as an error.
    EXPECT_EQ(to_string(separate_hpss({}, 10).error()), "Invalid input: Empty spectrogram");
    EXPECT_EQ(to_string(separate_hpss(empty_first, 10).error()), "Invalid input: Empty frames");
    EXPECT_EQ(to_string(separate_hpss(mismatched, 10).error()), mismatch);
}

// A spectrogram of 40 frames, 32 bins: a steady partial at bin 5 and a
// broadband hit every 10 frames (from frame 5).
OnsetFrames hits_and_tone() {
    OnsetFrames frames(40, std::vector<float>(32, 0.01f));
    for (std::size_t t = 0; t < frames.size(); ++t) {
        frames[t][5] = 1.0f;
        if (t % 10 == 5) {
            // The hit is added on top of what is there, so a hit frame holds 1.8 in bin 5 and 0.81
            // elsewhere.
            for (float& x : frames[t]) {
                x += 0.8f;
            }
        }
    }
    return frames;
}

TEST(SpectrogramDetectors, FindTheHits) {
    const OnsetFrames frames = hits_and_tone();
    // Only 4 of the 39 steps between frames are rises. The 80th percentile therefore falls among
    // the steps without a rise, and the hits stand clear of it.
    const std::vector<std::size_t> hits = {5, 15, 25, 35};
    EXPECT_EQ(*detect_spectral_flux_onsets(frames, 0.8f), hits);
    EXPECT_EQ(*detect_hfc_onsets(frames, 44100, 0.8f), hits);
    EXPECT_EQ(*detect_hpss_onsets(frames, 0.8f), hits);
    // A percentile of 1.0 takes the largest value: nothing passes.
    EXPECT_TRUE(detect_hfc_onsets(frames, 44100, 1.0f)->empty());
}

TEST(Hpss, PartsSumToTheInputAndSplitToneFromHits) {
    const OnsetFrames frames = hits_and_tone();
    const auto parts = separate_hpss(frames, 3);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->harmonic.size(), frames.size());
    for (std::size_t t = 0; t < frames.size(); ++t) {
        // These stop the test on a wrong shape, since the inner loop indexes both parts by the
        // input's bin count.
        ASSERT_EQ(parts->harmonic[t].size(), frames[t].size());
        ASSERT_EQ(parts->percussive[t].size(), frames[t].size());
        for (std::size_t k = 0; k < frames[t].size(); ++k) {
            // Each cell is divided between the two parts, so no magnitude may be lost or created
            // beyond float rounding.
            EXPECT_NEAR(parts->harmonic[t][k] + parts->percussive[t][k], frames[t][k], 1e-5f);
        }
    }
    // The steady partial is harmonic, the broadband hit percussive.
    EXPECT_GT(parts->harmonic[12][5], 0.9f);
    // Bin 20 holds 0.81 in this hit frame, so passing 0.7 means that nearly all of it went to the
    // percussive part.
    EXPECT_GT(parts->percussive[15][20], 0.7f);
}

TEST(Hpss, ConvergenceCases) {
    struct Row {
        const char* name;
        OnsetFrames frames;
        std::size_t margin;
    };
    // Both inputs give neither part an advantage, so each cell splits in half. A margin of 0
    // leaves no neighbours to compare with. All-zero frames would turn a plain ratio into 0 / 0,
    // and a NaN from that would fail the comparisons below.
    for (const Row& row :
         {Row{"margin 0", hits_and_tone(), 0}, Row{"all zero", OnsetFrames(6, std::vector<float>(5, 0.0f)), 10}}) {
        SCOPED_TRACE(row.name);
        LogCapture capture(LevelFilter::Debug);
        const auto parts = separate_hpss(row.frames, row.margin);
        ASSERT_TRUE(parts.has_value());
        const auto debug = capture.messages(LogLevel::Debug);
        // The even split doesn't change when repeated, so the log must report convergence at the
        // second iteration.
        EXPECT_NE(std::find(debug.begin(), debug.end(), "HPSS converged after 2 iterations"), debug.end());
        for (std::size_t t = 0; t < row.frames.size(); ++t) {
            for (std::size_t k = 0; k < row.frames[t].size(); ++k) {
                EXPECT_FLOAT_EQ(parts->harmonic[t][k], 0.5f * row.frames[t][k]);
                EXPECT_FLOAT_EQ(parts->percussive[t][k], 0.5f * row.frames[t][k]);
            }
        }
    }
}

TEST(Consensus, Cases) {
    const std::array<float, 4> even = {0.25f, 0.25f, 0.25f, 0.25f};
    struct Expected {
        std::size_t position;
        // Counts distinct detectors, so one that fires twice in a cluster still counts once.
        std::uint32_t methods;
        // Sums the weight of each onset in the cluster, including repeats from one detector, and
        // is capped at 1: three onsets at 0.25 give 0.75, while a weight of 3 gives 1.
        float confidence;
    };
    struct Row {
        const char* name;
        OnsetConsensus onsets;
        std::array<float, 4> weights;
        // Converted to samples with the rate: 50 ms at 44100 Hz is 2205 samples.
        std::uint32_t tolerance_ms;
        std::uint32_t rate;
        std::vector<Expected> expected;
    };
    // In the first row the sorted onsets 1000, 1100 and 3000 have gaps of 100 and 1900, both
    // within 2205, so they form one cluster at their mean, 5100 / 3 = 1700. The 8 kHz row shows
    // that the limit is inclusive: 100 and 108 are 8 apart and join at 104, while 117 is 9 further
    // on and stands alone. Results are sorted by falling confidence, and ties keep the order in
    // which the clusters were made.
    for (const Row& row : {
             Row{"chained cluster", {{1000, 3000}, {1100}, {}, {}}, even, 50, 44100, {{1700, 2, 0.75f}}},
             Row{"one detector twice", {{1000, 1500}, {}, {}, {}}, even, 50, 44100, {{1250, 1, 0.5f}}},
             Row{"all four agree", {{500}, {500}, {500}, {500}}, even, 50, 44100, {{500, 4, 1.0f}}},
             Row{"zero weights keep creation order",
                 {{100, 9000}, {20000}, {}, {}},
                 {0, 0, 0, 0},
                 50,
                 44100,
                 {{100, 1, 0.0f}, {9000, 1, 0.0f}, {20000, 1, 0.0f}}},
             Row{"clamped weight", {{100}, {}, {}, {}}, {3.0f, 0, 0, 0}, 50, 44100, {{100, 1, 1.0f}}},
             Row{"1 ms at 8 kHz is 8 samples",
                 {{100, 108, 117}, {}, {}, {}},
                 even,
                 1,
                 8000,
                 {{104, 1, 0.5f}, {117, 1, 0.25f}}},
             Row{"best first", {{100, 30000}, {30010}, {}, {}}, even, 50, 44100, {{30005, 2, 0.5f}, {100, 1, 0.25f}}},
         }) {
        SCOPED_TRACE(row.name);
        const auto candidates = vote_onsets(row.onsets, row.weights, row.tolerance_ms, row.rate);
        ASSERT_TRUE(candidates.has_value());
        ASSERT_EQ(candidates->size(), row.expected.size());
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ((*candidates)[i].position, row.expected[i].position);
            EXPECT_EQ((*candidates)[i].method_count, row.expected[i].methods);
            EXPECT_FLOAT_EQ((*candidates)[i].confidence, row.expected[i].confidence);
            // The time must agree with the reported position, so it is the cluster's mean divided
            // by the rate, in seconds.
            EXPECT_FLOAT_EQ((*candidates)[i].time_seconds,
                            static_cast<float>(row.expected[i].position) / static_cast<float>(row.rate));
        }
    }
}

TEST(Consensus, Errors) {
    const std::array<float, 4> even = {0.25f, 0.25f, 0.25f, 0.25f};
    // The settings are checked even when there are no onsets, so an empty input doesn't hide a bad
    // rate, tolerance or weight.
    EXPECT_EQ(to_string(vote_onsets({}, even, 50, 0).error()), "Invalid input: Sample rate must be > 0");
    EXPECT_EQ(to_string(vote_onsets({}, even, 0, 44100).error()), "Invalid input: Tolerance must be > 0");
    EXPECT_EQ(to_string(vote_onsets({}, {0.25f, -0.1f, 0.0f, 0.0f}, 50, 44100).error()),
              "Invalid input: Weights must be non-negative");
    EXPECT_TRUE(vote_onsets({}, even, 50, 44100)->empty());
}

TEST(ComputeStft, FrameCounts) {
    struct Row {
        std::size_t samples;
        std::size_t frames;
    };
    // Only whole frames count: 1 + (samples - 2048) / 512 in integer division. 2559 leaves 511
    // samples over and stays at one frame; 2560 completes the second. Input shorter than a frame
    // is a success with no frames.
    for (const Row row : {Row{2047, 0}, Row{2048, 1}, Row{2559, 1}, Row{2560, 2}}) {
        SCOPED_TRACE(row.samples);
        const auto spectrogram = compute_stft(std::vector<float>(row.samples, 0.1f), 2048, 512);
        ASSERT_TRUE(spectrogram.has_value());
        ASSERT_EQ(spectrogram->size(), row.frames);
        for (const auto& frame : *spectrogram) {
            // A real signal's spectrum is symmetric, so only 2048 / 2 + 1 = 1025 bins are kept.
            EXPECT_EQ(frame.size(), 1025u);
        }
    }
}

TEST(ComputeStft, RefusesSizesThatDivideByZero) {
    const std::vector<float> samples(4096, 0.1f);
    // The hop divides the frame count, and a window with n - 1 in its denominator has none for a
    // frame of one sample, so both are refused before any arithmetic.
    EXPECT_EQ(to_string(compute_stft(samples, 2048, 0).error()), "Invalid input: STFT hop size must be > 0");
    EXPECT_EQ(to_string(compute_stft(samples, 1, 512).error()),
              "Invalid input: STFT frame size must be at least 2, got 1");
    EXPECT_EQ(to_string(compute_stft(samples, 0, 512).error()),
              "Invalid input: STFT frame size must be at least 2, got 0");
}

// An independent route: the DFT of the Hann-windowed frame by direct sums
// in double precision.
TEST(ComputeStft, MatchesADirectWindowedDft) {
    const std::size_t n = 60;  // not a power of two
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> samples(100);
    for (float& x : samples) {
        x = dist(rng);
    }
    const auto spectrogram = compute_stft(samples, n, 25);
    ASSERT_TRUE(spectrogram.has_value());
    // 100 samples hold 1 + (100 - 60) / 25 = 2 frames, starting at 0 and 25.
    ASSERT_EQ(spectrogram->size(), 2u);
    for (std::size_t f = 0; f < 2; ++f) {
        for (std::size_t k = 0; k <= n / 2; ++k) {
            double re = 0.0;
            double im = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                // The symmetric Hann window divides by n - 1, so both its first and last sample
                // are zero. The periodic form, dividing by n, would not match.
                const double w = 0.5 * (1.0 - std::cos(2.0 * M_PI * j / (n - 1)));
                const double x = samples[f * 25 + j] * w;
                re += x * std::cos(2.0 * M_PI * k * j / n);
                im -= x * std::sin(2.0 * M_PI * k * j / n);
            }
            // The expected value is the plain magnitude, with no scaling by frame size or window
            // sum. The tolerance covers the difference between float and double arithmetic.
            EXPECT_NEAR((*spectrogram)[f][k], std::hypot(re, im), 1e-4) << "frame " << f << " bin " << k;
        }
    }
}

}  // namespace
}  // namespace quorbel
