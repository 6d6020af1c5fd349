/*
 * Checks the tempogram tempo estimators on synthetic spectrograms whose tempo follows from the
 * spacing of their bursts, or from the rate at which their level swings. The tests go from the
 * whole estimate down to its parts: the entry points and their options, the two underlying
 * tempograms on short curves, and the search for the rival peak that the confidence is measured
 * against. Decisions that the result does not show, such as the variants used or an octave fold,
 * are read from captured debug messages. Error cases compare the full message text, so rewording a
 * message means changing it here too.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/features/period/tempogram.hpp"
#include "quorbel_dsp/features/period/tempogram_autocorr.hpp"
#include "quorbel_dsp/features/period/tempogram_fft.hpp"
#include "features/period/peak_runner_up.hpp"
#include "quorbel_dsp/logging.hpp"

namespace quorbel {
namespace {

using TempogramFrames = std::vector<std::vector<float>>;

// 60 s of frames at hop 512 and 44.1 kHz (5168 frames of 64 bins) with a
// broadband burst every `period` frames: 43 frames is 120.2 BPM.
TempogramFrames bursts(std::size_t period, std::size_t bins = 64, std::size_t seconds = 60) {
    // Integer division drops the partial last frame: 60 s gives 2646000 / 512 = 5167 frames, 40 s
    // gives 3445.
    const std::size_t count = seconds * 44100 / 512;
    TempogramFrames frames(count, std::vector<float>(bins, 0.01f));
    // The first burst is in frame 0. Its level rises with the bin, from 1.0 to 1.63 over 64 bins,
    // against 0.01 in the frames between.
    for (std::size_t t = 0; t < count; t += period) {
        for (std::size_t k = 0; k < bins; ++k) {
            frames[t][k] = 1.0f + 0.01f * static_cast<float>(k);
        }
    }
    return frames;
}

// The result is cast because count_if returns a signed count, while the tests compare with 1u. An
// estimate must flag exactly one candidate, the one whose tempo it reports.
std::size_t selected_count(const TempogramEstimate& e) {
    return static_cast<std::size_t>(std::count_if(e.candidates.begin(), e.candidates.end(),
                                                  [](const TempogramCandidate& c) { return c.selected; }));
}

TEST(Tempogram, BurstsEvery43FramesGive120Bpm) {
    const TempogramFrames frames = bursts(43);
    const auto estimate = estimate_tempogram_bpm(frames, 44100, 512, std::nullopt, 40.0f, 240.0f, 1.0f);
    ASSERT_TRUE(estimate.has_value());
    // Frames come at 44100 / 512 = 86.13 per second, so a period of 43 frames is 86.13 * 60 / 43 =
    // 120.2 BPM. The tolerance is a little more than one step of the 1 BPM resolution.
    EXPECT_NEAR(estimate->bpm, 120.2f, 1.3f);
    EXPECT_EQ(selected_count(*estimate), 1u);
    EXPECT_GT(estimate->confidence, 0.0f);
    EXPECT_LE(estimate->confidence, 1.0f);
    EXPECT_GE(estimate->method_agreement, 1u);
    // The list is ordered best first, with ties allowed. Later tests rely on this when they take
    // front() as the highest score.
    for (std::size_t i = 1; i < estimate->candidates.size(); ++i) {
        EXPECT_GE(estimate->candidates[i - 1].score, estimate->candidates[i].score);
    }
}

TEST(Tempogram, OptionsWithBandAndMelVariants) {
    // The values repeat the track analysis defaults checked in settings_test.cpp. They are written
    // out so that the test does not depend on what TempogramOptions itself defaults to.
    TempogramOptions o;
    o.mel_band_count = 40;
    o.mel_max_filter_bins = 2;
    o.novelty_local_mean_window = 16;
    o.novelty_smoothing_window = 5;
    o.flux_max_filter_bins = 4;
    o.low_band_max_hz = 200.0f;
    o.mid_band_max_hz = 2000.0f;
    o.high_band_max_hz = 8000.0f;
    o.full_weight = 0.4f;
    o.low_weight = 0.25f;
    o.mid_weight = 0.2f;
    o.high_weight = 0.15f;
    o.support_threshold = 0.25f;
    o.support_bonus = 0.08f;
    o.mel_min_hz = 30.0f;
    o.mel_max_hz = 8000.0f;
    o.mel_weight = 0.15f;
    o.spectral_flux_weight = 0.3f;
    o.energy_flux_weight = 0.35f;
    o.hfc_weight = 0.35f;
    o.enable_band_variants = true;
    o.enable_mel_variant = true;
    for (const bool full_only : {true, false}) {
        SCOPED_TRACE(full_only);
        o.score_full_band_only = full_only;
        // Made anew in each pass and before the estimate runs, so it holds the messages of this
        // setting only.
        LogCapture capture(LevelFilter::Debug);
        // 513 bins is the one-sided size of a 1024-point FFT (1024 / 2 + 1). The 8 is the limit on
        // the candidates, checked below.
        const auto estimate =
            estimate_bpm_tempogram_candidates_with(bursts(43, 513, 40), 44100, 512, 8, 40.0f, 240.0f, 1.0f, o);
        ASSERT_TRUE(estimate.has_value());
        EXPECT_NEAR(estimate->bpm, 120.2f, 1.3f);
        EXPECT_LE(estimate->candidates.size(), 8u);
        bool named = false;
        for (const std::string& line : capture.messages(LogLevel::Debug)) {
            // The bracket closing right after full tells the two cases apart: score=[full] cannot
            // match a line that reads score=[full+low+mid+high+mel].
            named |= line.find(full_only ? "variants=seed=[full+low+mid+high+mel], score=[full]"
                                         : "variants=seed=[full+low+mid+high+mel], score=[full+low+mid+high+mel]") !=
                     std::string::npos;
        }
        EXPECT_TRUE(named);
    }
}

TEST(Tempogram, FoldsAFastWinnerToItsHalfWithConfidenceZero) {
    // Bursts every 27 frames: 191.4 BPM leads the FFT; the autocorrelation
    // supports the half tempo about as well, so the fold applies.
    LogCapture capture(LevelFilter::Debug);
    const auto estimate = estimate_tempogram_bpm(bursts(27), 44100, 512, std::nullopt, 40.0f, 240.0f, 1.0f);
    ASSERT_TRUE(estimate.has_value());
    EXPECT_NEAR(estimate->bpm, 95.7f, 1.0f);
    // The faster entry scores at least as high as the chosen half tempo, so the choice has no lead
    // to report.
    EXPECT_EQ(estimate->confidence, 0.0f);
    // The fold moves the selected flag but does not reorder the list: the entry near 191 BPM stays
    // in front, while the flag sits on one near 95.7. Code that takes front() as the reported
    // tempo would be wrong here.
    EXPECT_GT(estimate->candidates.front().bpm, 180.0f);
    EXPECT_FALSE(estimate->candidates.front().selected);
    EXPECT_EQ(selected_count(*estimate), 1u);
    bool folded = false;
    for (const std::string& line : capture.messages(LogLevel::Debug)) {
        // Only the fixed start of the message is matched, which leaves the numbers after it free
        // to change.
        folded |= line.starts_with("Tempo-octave fold applied: ");
    }
    EXPECT_TRUE(folded);
}

TEST(Tempogram, EntryForms) {
    const TempogramFrames frames = bursts(43);
    const auto summary = estimate_bpm_tempogram(frames, 44100, 512, 40.0f, 240.0f, 1.0f);
    // A limit of 0 empties the list but must not disturb the estimate itself, so tempo, confidence
    // and agreement are compared exactly with those of the summary form.
    const auto none = estimate_bpm_tempogram_candidates(frames, 44100, 512, 0, 40.0f, 240.0f, 1.0f);
    ASSERT_TRUE(summary.has_value());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->candidates.empty());
    EXPECT_EQ(none->bpm, summary->bpm);
    EXPECT_EQ(none->confidence, summary->confidence);
    EXPECT_EQ(none->method_agreement, summary->method_agreement);
}

// Each call has one bad argument and is otherwise valid, so the message can only come from the
// check meant.
TEST(Tempogram, Errors) {
    const TempogramFrames one = {std::vector<float>(8, 1.0f)};
    const TempogramFrames frames = bursts(43);
    EXPECT_EQ(to_string(estimate_tempogram_bpm({}, 44100, 512, std::nullopt, 40, 240, 1).error()),
              "Invalid input: Empty magnitude frames");
    // This is a list holding one frame without bins, not an empty list. Both must be refused in
    // the same way.
    EXPECT_EQ(to_string(estimate_tempogram_bpm(TempogramFrames{{}}, 44100, 512, std::nullopt, 40, 240, 1).error()),
              "Invalid input: Empty magnitude frames");
    // One frame is not empty input and passes the first check. The curve taken from it has no
    // values, hence a processing error and not an invalid input.
    EXPECT_EQ(to_string(estimate_tempogram_bpm(one, 44100, 512, std::nullopt, 40, 240, 1).error()),
              "Processing error: Novelty curve is empty after extraction");
    EXPECT_EQ(to_string(estimate_tempogram_bpm(frames, 44100, 0, std::nullopt, 40, 240, 1).error()),
              "Invalid input: Hop size must be > 0");
    EXPECT_EQ(to_string(estimate_tempogram_bpm(frames, 44100, 512, std::nullopt, 240, 40, 1).error()),
              "Invalid input: Invalid BPM range: min=240, max=40");
    EXPECT_EQ(to_string(estimate_tempogram_bpm(frames, 44100, 512, std::nullopt, 40, 240, 0).error()),
              "Invalid input: BPM resolution must be > 0, got 0");

    const std::vector<float> curve = {0, 1, 0, 1};
    EXPECT_EQ(to_string(fft_tempogram({}, 44100, 512, 40, 240).error()), "Invalid input: Novelty curve is empty");
    EXPECT_EQ(to_string(fft_tempogram(curve, 0, 512, 40, 240).error()), "Invalid input: Sample rate must be > 0");
    EXPECT_EQ(to_string(fft_tempogram(curve, 44100, 0, 40, 240).error()), "Invalid input: Hop size must be > 0");
    // The range is in order, but a lower end of 0 is refused as well: the beat period at 0 BPM
    // would be infinite.
    EXPECT_EQ(to_string(fft_tempogram(curve, 44100, 512, 0, 240).error()),
              "Invalid input: Invalid BPM range: min=0, max=240");
    EXPECT_EQ(to_string(autocorrelation_tempogram(curve, 44100, 512, 40, 240, -1).error()),
              "Invalid input: BPM resolution must be > 0, got -1");
    // 40 < infinity holds, so a check of the order alone would let this through, and stepping up
    // to the end would never finish.
    EXPECT_EQ(to_string(autocorrelation_tempogram(curve, 44100, 512, 40, INFINITY, 1).error()),
              "Invalid input: BPM range must be finite: min=40, max=inf");
    // The step is positive but lost in rounding: floats near 40 lie about 3.8e-6 apart, so 40 +
    // 1e-6 is 40 again and a loop adding it would not advance.
    EXPECT_EQ(to_string(autocorrelation_tempogram(curve, 44100, 512, 40, 240, 1e-6f).error()),
              "Invalid input: BPM resolution 0.000001 is too small to step up to 240 BPM");
}

// Curves shorter than a beat period are valid input: the result is a success with an empty list or
// with zero strengths, not an error.
TEST(Tempogram, SmallCurves) {
    // Length 1: an FFT of size 1, one bin at 0 BPM, outside any range.
    EXPECT_TRUE(fft_tempogram(std::vector<float>{1.0f}, 44100, 512, 40, 240)->empty());
    // The autocorrelation tempogram lists every BPM step, ends included.
    const auto peaks = autocorrelation_tempogram(std::vector<float>{1, 0, 1, 0}, 100, 1, 60, 62, 1);
    ASSERT_TRUE(peaks.has_value());
    ASSERT_EQ(peaks->size(), 3u);
    // Frame rate 100: lags 100, 98, 96 all beyond the curve, strength 0,
    // ascending BPM kept.
    EXPECT_EQ((*peaks)[0].bpm, 60.0f);
    EXPECT_EQ((*peaks)[2].bpm, 62.0f);
    EXPECT_EQ((*peaks)[0].strength, 0.0f);
}

// The FFT tempogram against numpy's FFT of the same windowed curve.
TEST(Tempogram, FftPowersMatchAnIndependentDft) {
    // 100 is no power of two, so the transform has to pad the curve with zeros to 128.
    std::vector<float> curve(100);
    for (std::size_t i = 0; i < curve.size(); ++i) {
        curve[i] = static_cast<float>((i % 7 == 0) ? 1.0 : 0.1 * std::sin(0.3 * i));
    }
    // Bins lie 86.13 / 128 * 60 = 40.37 BPM apart, so bin 64 is at 2584 BPM and the range takes in
    // all but bin 0, which sits at 0 BPM.
    const auto peaks = fft_tempogram(curve, 44100, 512, 1.0f, 5000.0f);
    ASSERT_TRUE(peaks.has_value());
    ASSERT_EQ(peaks->size(), 64u);  // bins 1..64 of 128
    double mean = 0.0;
    for (const float v : curve) {
        mean += v;
    }
    // The mean is taken over the 100 samples, before windowing and without the padding. Another
    // order would change the powers.
    mean /= curve.size();
    for (const TempogramPeak& peak : *peaks) {
        // The bin number is recovered from the tempo, so the check does not depend on the order of
        // the list: 121.12 / 40.37 rounds to 3.
        const double k = std::round(peak.bpm / (44100.0 / 512.0 / 128.0 * 60.0));
        double re = 0.0;
        double im = 0.0;
        for (std::size_t i = 0; i < curve.size(); ++i) {
            // A symmetric Hann window: dividing by 99, one less than the length, makes it 0 at
            // both the first and the last sample.
            const double w = 0.5 * (1.0 - std::cos(2.0 * M_PI * i / 99.0));
            // The phase runs over 128 while the sum stops at 100, as the padded zeros add nothing.
            re += (curve[i] - mean) * w * std::cos(2.0 * M_PI * k * i / 128.0);
            im -= (curve[i] - mean) * w * std::sin(2.0 * M_PI * k * i / 128.0);
        }
        // The tolerance is relative for large powers and has a floor of 1e-3, since a purely
        // relative one would shrink to nothing for bins near zero.
        EXPECT_NEAR(peak.strength, re * re + im * im, 1e-3 * (1.0 + re * re + im * im)) << "bin " << k;
    }
}

// The entry of the best score off the chosen entry's peak, hypotheses
// given in any order as (BPM, score); a rival BPM of 0 means none.
TEST(PeakRunnerUp, BestScoreOffTheChosenPeak) {
    using H = detail::TempoHypothesis;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In each row the walk leaves the chosen entry both ways for as long as the score does not
    // rise; what it passes is the entry's own peak, and the best of the rest is the rival. With 96
    // chosen, 97 (0.9) and 120 (0.2) are passed, and 128 (0.6) rises again and wins. The walk also
    // ends at a factor of sqrt(2): from 100 that is 141.42, so 141.4 is passed and 141.5 competes.
    const struct {
        const char* name;
        std::vector<H> hypotheses;
        float chosen_bpm;
        float rival_bpm;
        float runner_up;
    } rows[] = {
        {"one sharp peak: its flanks are no rivals", {{118, 0.3f}, {119, 0.8f}, {120, 1.0f}, {121, 0.7f}, {122, 0.2f}},
         120, 0, 0.0f},
        {"two equal distinct peaks", {{90, 0.2f}, {91, 1.0f}, {92, 0.3f}, {140, 0.1f}, {141, 1.0f}, {142, 0.4f}}, 91,
         141, 1.0f},
        {"the second entry on another peak, as before", {{96, 1.0f}, {97, 0.5f}, {128, 0.8f}, {129, 0.2f}}, 96, 128,
         0.8f},
        {"a neighbour on the lobe is passed over", {{94, 0.5f}, {95, 0.95f}, {96, 1.0f}, {97, 0.9f}, {120, 0.2f},
                                                     {128, 0.6f}, {150, 0.1f}},
         96, 128, 0.6f},
        {"listed best first", {{128, 0.6f}, {96, 1.0f}, {95, 0.95f}, {97, 0.9f}, {120, 0.2f}}, 96, 128, 0.6f},
        {"a fold: the fast winner is the rival", {{95, 0.6f}, {96, 0.5f}, {150, 0.2f}, {191, 1.0f}, {192, 0.7f}}, 95,
         191, 1.0f},
        {"a falling run up to the double tempo: the double competes", {{96, 1.0f}, {97, 0.9f}, {192, 0.8f}}, 96, 192,
         0.8f},
        {"a falling run down to the half tempo: the half competes", {{48, 0.85f}, {95, 0.9f}, {96, 1.0f}}, 96, 48,
         0.85f},
        {"the thinned fusion list of a 30 s take at 100 BPM: the half competes",
         {{51, 0.41f}, {96, 0.56f}, {97, 0.57f}, {98, 0.79f}, {99, 0.82f}, {100, 0.93f}, {100.94f, 0.84f},
          {102, 0.57f}},
         100, 51, 0.41f},
        {"the walk up stops a factor of sqrt(2) away", {{100, 1.0f}, {120, 0.6f}, {141.4f, 0.5f}, {141.5f, 0.4f}}, 100,
         141.5f, 0.4f},
        {"the walk down stops a factor of sqrt(2) away", {{70.7f, 0.4f}, {70.8f, 0.5f}, {85, 0.6f}, {100, 1.0f}}, 100,
         70.7f, 0.4f},
        {"equal neighbours are one plateau", {{100, 1.0f}, {101, 1.0f}, {102, 1.0f}}, 101, 0, 0.0f},
        {"NaN ends the walk and never wins", {{100, 1.0f}, {101, nan}, {102, 0.5f}}, 100, 102, 0.5f},
        {"a single hypothesis", {{100, 0.7f}}, 100, 0, 0.0f},
        {"the entry nearest to the tempo", {{100, 1.0f}, {100.7f, 0.9f}, {130, 0.95f}, {140, 0.4f}}, 100.2f, 130,
         0.95f},
        {"no entry near the tempo: every entry competes", {{100, 1.0f}, {140, 0.4f}}, 120, 100, 1.0f},
        {"no hypotheses", {}, 100, 0, 0.0f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto rival = detail::rival_outside_peak(row.hypotheses, row.chosen_bpm, 0.75f);
        // No rival is written as 0 in the table, which no listed tempo uses. The matching score is
        // 0 too, so a lone peak keeps its full lead.
        EXPECT_EQ(rival ? rival->bpm : 0.0f, row.rival_bpm);
        EXPECT_EQ(detail::runner_up_outside_peak(row.hypotheses, row.chosen_bpm, 0.75f), row.runner_up);
    }
}

// Rendered tempos where the winner's own lobe holds the second-best entry
// must not lose their confidence to it; a rival peak still takes it.
TEST(Tempogram, ConfidenceMeasuresTheWinnerAgainstItsBestRival) {
    // A level that swings at `bpm` in every bin.
    const auto swing = [](float bpm) {
        TempogramFrames frames(60 * 44100 / 512, std::vector<float>(64));
        for (std::size_t t = 0; t < frames.size(); ++t) {
            const double time = static_cast<double>(t) * 512.0 / 44100.0;
            // The level swings between 0.6 and 1.4, a smooth rise and fall in place of sharp
            // bursts, which gives the tempo a broad peak with strong neighbours.
            const auto level = static_cast<float>(1.0 + 0.4 * std::sin(2.0 * M_PI * bpm / 60.0 * time));
            std::fill(frames[t].begin(), frames[t].end(), level);
        }
        return frames;
    };
    // Bursts every 37 frames (139.7 BPM) and, `gain` times as loud, every 53
    // (97.5 BPM): two distinct tempi.
    const auto two_trains = [](float gain) {
        TempogramFrames frames = bursts(37);
        // Starting at frame 7 keeps the trains apart at first. As 37 and 53 share no factor, they
        // meet just once in 37 * 53 = 1961 frames.
        for (std::size_t t = 7; t < frames.size(); t += 53) {
            for (float& v : frames[t]) {
                // The larger level is kept, not the sum, so a frame where both trains meet does
                // not stand out as a third, louder kind of burst.
                v = std::max(v, gain);
            }
        }
        return frames;
    };
    const struct {
        const char* name;
        TempogramFrames frames;
        float bpm;
        std::optional<float> rival_bpm;  // none: no entry off the winner's peak
    } rows[] = {
        // The second entry (119 BPM) lies on the winner's lobe.
        {"one tempo", swing(120.0f), 119.86f, std::nullopt},
        // The second entry is the other train's tempo.
        {"two trains of nearly equal strength", two_trains(1.6f), 97.0f, 140.05f},
        // The second entry (97.8 BPM) lies on the winner's lobe.
        {"a louder train", two_trains(1.8f), 97.0f, 140.05f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The range is one octave wide, so neither half nor double of 97, 120 or 140 BPM fits in
        // it and only the rivals named in the rows matter.
        const auto estimate = estimate_tempogram_bpm(row.frames, 44100, 512, std::nullopt, 80.0f, 160.0f, 1.0f);
        ASSERT_TRUE(estimate.has_value());
        ASSERT_NEAR(estimate->bpm, row.bpm, 0.05f);
        // Taking the front entry as the winner assumes that no octave fold has moved the
        // selection.
        const float s = estimate->candidates.front().score;
        float r = 0.0f;
        if (row.rival_bpm) {
            const auto rival = std::find_if(estimate->candidates.begin(), estimate->candidates.end(),
                                            [&](const TempogramCandidate& c) {
                                                // Tempos are computed floats, so the rival is looked
                                                // up by nearness. Entries must lie further apart
                                                // than 0.05 BPM for this to find the right one.
                                                return std::fabs(c.bpm - *row.rival_bpm) < 0.05f;
                                            });
            ASSERT_NE(rival, estimate->candidates.end());
            r = rival->score;
        }
        // Confidence is the winner's lead as a share of its own score: 1.0 against a rival of 0.8
        // gives 0.2, and without a rival r stays 0 and the confidence is 1.
        EXPECT_FLOAT_EQ(estimate->confidence, (s - r) / s);
    }
}

}  // namespace
}  // namespace quorbel
