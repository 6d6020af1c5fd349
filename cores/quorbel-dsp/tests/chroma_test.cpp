/*
 * Checks the chroma feature functions on hand-built spectrograms whose results can be worked out
 * on paper. Most tests put energy in one known bin, pick a sample rate and FFT size that give that
 * bin a known frequency, and compare the output with a closed-form value. The checks follow the
 * order of the processing: mapping bins to pitch classes, the semitone variant and tuning offset,
 * conditioning of the spectrogram, then sharpening and smoothing of chroma vectors. They also pin
 * which bad inputs give an error, which give an empty result and which return the input unchanged.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/features/chroma/conditioning.hpp"
#include "quorbel_dsp/features/chroma/extractor.hpp"
#include "quorbel_dsp/features/chroma/normalization.hpp"
#include "quorbel_dsp/features/chroma/semitone.hpp"
#include "quorbel_dsp/features/chroma/smoothing.hpp"

namespace quorbel {
namespace {

// 8800 Hz with an 8800-point FFT: 1 Hz bins, 4401 of them.
std::vector<float> single_bin(std::size_t bins, std::size_t bin, float value = 1.0f) {
    // The bin must be below the bin count, since the write has no bounds check.
    std::vector<float> frame(bins, 0.0f);
    frame[bin] = value;
    return frame;
}

TEST(Chroma, HardAndSoftMappingOfA440) {
    const auto frame = single_bin(4401, 440);
    // Pitch classes count from C = 0, so 440 Hz (A) must land in class 9. The hard mapping puts
    // all the energy there, and normalization makes it exactly 1.
    const ChromaVector hard = frame_chroma(frame, 8800, 8800, false, 0.5f, 0.0f);
    for (std::size_t c = 0; c < 12; ++c) {
        EXPECT_FLOAT_EQ(hard[c], c == 9 ? 1.0f : 0.0f) << c;
    }
    const ChromaVector soft = frame_chroma(frame, 8800, 8800, true, 0.5f, 0.0f);
    // exp(-d^2 / (2 sigma^2)) with d = 1 and sigma = 0.5: exp(-2) = 0.135.
    const float side = std::exp(-2.0f);
    // The result has unit Euclidean length, so the three expected weights 1, 0.135 and 0.135 are
    // divided by their joint length.
    const float length = std::sqrt(1.0f + 2.0f * side * side);
    EXPECT_NEAR(soft[9], 1.0f / length, 1e-6f);
    EXPECT_NEAR(soft[8], side / length, 1e-6f);
    EXPECT_NEAR(soft[10], side / length, 1e-6f);
    EXPECT_NEAR(soft[8] / soft[9], 0.135335f, 1e-5f);
    // Class 0 is three steps from class 9. An uncut Gaussian would leave exp(-18) there, so an
    // exact zero shows that the spread stops short of it.
    EXPECT_EQ(soft[0], 0.0f);
    // Silent frames and a zero rate give the zero vector.
    const ChromaVector silent = frame_chroma(std::vector<float>(4401, 0.0f), 8800, 8800, true, 0.5f, 0.0f);
    const ChromaVector no_rate = frame_chroma(frame, 0, 8800, true, 0.5f, 0.0f);
    for (std::size_t c = 0; c < 12; ++c) {
        EXPECT_EQ(silent[c], 0.0f);
        EXPECT_EQ(no_rate[c], 0.0f);
    }
}

// Pins the built-in frequency band of frame_chroma at 100 to 5000 Hz, with both ends included. A
// 12000-point FFT at 12000 Hz keeps 1 Hz bins but reaches 6000 Hz, which the 8800 Hz setup of the
// other tests can't.
TEST(Chroma, BandEdgesOfTheFrameWalk) {
    struct Row {
        const char* name;
        std::size_t bin;
        bool counted;
    };
    const Row rows[] = {{"99 Hz", 99, false}, {"100 Hz", 100, true}, {"5000 Hz", 5000, true}, {"5001 Hz", 5001, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChromaVector v = frame_chroma(single_bin(6001, row.bin), 12000, 12000, false, 0.5f, 0.0f);
        float sum = 0.0f;
        for (const float x : v) {
            sum += x;
        }
        EXPECT_EQ(sum > 0.0f, row.counted);
    }
}

TEST(Chroma, PeakChromaCreditsHarmonics) {
    // A peak at 220 Hz (A3): its harmonics 440 (A), 660 (E), 880 (A).
    std::vector<float> frame(4401, 0.0f);
    // The half-height neighbours make bin 220 a local maximum.
    frame[219] = 0.5f;
    frame[220] = 1.0f;
    frame[221] = 0.5f;
    PeakChromaParams p;
    const ChromaVector v = frame_peak_chroma(frame, 8800, 8800, p, 100.0f, 5000.0f);
    // The fundamental and two of the harmonics fall on A, one falls on E and none on C, which
    // gives the order A > E > C.
    EXPECT_GT(v[9], v[4]);
    EXPECT_GT(v[4], v[0]);
    p.harmonics = 0;  // fundamental only
    const ChromaVector f = frame_peak_chroma(frame, 8800, 8800, p, 100.0f, 5000.0f);
    EXPECT_NEAR(f[4], 0.0f, 1e-6f);
    EXPECT_GT(f[9], 0.9f);
    // Blend 0 is the plain peak chroma.
    const Spectrogram frames = {frame, frame};
    const auto plain = extract_peak_chroma(frames, 8800, 8800, PeakChromaParams{});
    // The last argument is the blend. At 0 the second band must contribute nothing, whatever its
    // limits are.
    const auto blend0 = extract_dual_band_peak_chroma(frames, 8800, 8800, PeakChromaParams{}, 55.0f, 300.0f, 0.0f);
    ASSERT_TRUE(plain && blend0);
    for (std::size_t c = 0; c < 12; ++c) {
        EXPECT_NEAR(plain->vectors[0][c], blend0->vectors[0][c], 1e-6f);
    }
    // Energy is the sum of squared magnitudes: 0.25 + 1 + 0.25 = 1.5. A plain sum would give 2.
    // All three terms are exact in binary, so equality holds.
    EXPECT_EQ(plain->energies[0], 1.5f);
}

TEST(Chroma, FrameShapeErrors) {
    // The first frame sets the expected length, so an empty one is reported as empty even though
    // the second frame has a bin.
    const Spectrogram empty_first = {{}, {1.0f}};
    const Spectrogram ragged = {{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f}};
    EXPECT_EQ(extract_chroma(empty_first, 8800, 8800, true, 0.5f, 0.0f).error().message, "Empty spectrogram frames");
    EXPECT_EQ(extract_chroma(ragged, 8800, 8800, true, 0.5f, 0.0f).error().message,
              "Inconsistent spectrogram frame lengths: frame 0 has 3 bins, frame 2 has 2 bins");
    EXPECT_EQ(smooth_spectrogram_time(ragged, 2).error().message,
              "Inconsistent spectrogram frame lengths: frame 0 has 3 bins, frame 2 has 2 bins");
    // No frames at all is a valid input and gives an empty result, unlike a frame without bins.
    EXPECT_TRUE(extract_chroma(Spectrogram{}, 8800, 8800, true, 0.5f, 0.0f)->vectors.empty());
    // The ragged frames would also be an error, so this message shows that the missing beats are
    // checked first.
    EXPECT_EQ(extract_beat_sync_chroma(ragged, 44100, 4, 512, 0.5f, 0.0f, {}, true).error().message,
              "Beat-synchronous chroma requires at least one beat time");
}

TEST(Chroma, BeatSyncIntervals) {
    // 100 frames of energy 1 at hop 512 and 44.1 kHz: frames 0..86 lie in
    // [0 s, 1 s) (frame 87 is at 1.0101 s).
    const Spectrogram frames(100, single_bin(1025, 40));
    const std::vector<float> beats = {0.0f, 1.0f};
    // Two beats enclose one interval, and the energies of its frames are summed: 87 frames of
    // energy 1 give 87. The interval is half open, so a frame exactly on the closing beat would
    // belong to the next one.
    const auto r = extract_beat_sync_chroma(frames, 44100, 2048, 512, 0.5f, 0.0f, beats, true);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->vectors.size(), 1u);
    EXPECT_FLOAT_EQ(r->energies[0], 87.0f);
    // One beat encloses no interval. That is a success with no vectors, while an empty beat list
    // is an error.
    const auto one = extract_beat_sync_chroma(frames, 44100, 2048, 512, 0.5f, 0.0f, std::vector<float>{0.5f}, true);
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->vectors.empty());
}

TEST(Semitone, SpectrogramRangeAndChroma) {
    const Spectrogram frames(2, single_bin(4097, 20));  // 107.7 Hz at 44.1 kHz / 8192
    const auto st = semitone_spectrogram(frames, 44100, 8192, 100.0f, 5000.0f);
    ASSERT_TRUE(st.has_value());
    // On the scale where A4 is 57, 100 Hz is 31.35 and 5000 Hz is 99.08. Rounded outward this
    // gives semitones 31 to 100, which are 70 values.
    ASSERT_EQ(st->front().size(), 70u);
    // 107.67 Hz is semitone 32.63: split over values 1 and 2 (semitones 32, 33).
    const float e = 12.0f * std::log2(20.0f * 44100.0f / 8192.0f / 440.0f) + 57.0f - 31.0f;
    // The weights are linear in the distance to each neighbour: e is about 1.63, so value 1 gets
    // 0.37 and value 2 gets 0.63, and the sum stays 1.
    EXPECT_NEAR((*st)[0][1], 1.0f - (e - 1.0f), 1e-5f);
    EXPECT_NEAR((*st)[0][2], e - 1.0f, 1e-5f);
    // Value 0 stands for semitone 31: G.
    const Spectrogram g = {single_bin(70, 0)};
    // The start semitone is needed to find the pitch class: 31 mod 12 = 7.
    EXPECT_FLOAT_EQ(semitone_chroma(g, 31)[0][7], 1.0f);

    EXPECT_EQ(semitone_spectrogram(frames, 44100, 8192, 1000.0f, 500.0f).error().message,
              "Invalid semitone range: fmin >= fmax");
    EXPECT_EQ(semitone_spectrogram(frames, 0, 8192, 100.0f, 5000.0f).error().message,
              "Sample rate and FFT size must be > 0");
}

TEST(Semitone, TuningOffsetOfASharpPeak) {
    // 0.4451 Hz bins: bin 1000 at 445.1 Hz, 0.19994 semitone above A.
    const Spectrogram frames(40, single_bin(5001, 1000));
    const auto t = estimate_tuning_offset(frames, 4451, 10000, 20, 80.0f, 2000.0f, 0.35f);
    ASSERT_TRUE(t.has_value());
    EXPECT_NEAR(*t, 0.2f, 1e-3f);
    // With a zero rate or no frames the estimate is a successful 0, so a caller can apply it
    // without a special case. The semitone spectrogram treats a zero rate as an error instead.
    EXPECT_EQ(*estimate_tuning_offset(frames, 0, 10000, 20, 80.0f, 2000.0f, 0.35f), 0.0f);
    EXPECT_EQ(*estimate_tuning_offset(Spectrogram{}, 4451, 10000, 20, 80.0f, 2000.0f, 0.35f), 0.0f);
}

TEST(Conditioning, TimeSmoothingWindowShrinksAtTheEnds) {
    Spectrogram frames;
    for (int i = 0; i < 60; ++i) {
        frames.push_back({static_cast<float>(i), 1.0f});
    }
    // The second argument is a half width, so a full window holds 2 x 12 + 1 = 25 frames.
    const auto s = smooth_spectrogram_time(frames, 12);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), 60u);
    EXPECT_FLOAT_EQ((*s)[0][0], 6.0f);    // mean of 0..12 (13 frames)
    EXPECT_FLOAT_EQ((*s)[30][0], 30.0f);  // mean of 18..42 (25 frames)
    EXPECT_FLOAT_EQ((*s)[59][0], 53.0f);  // mean of 47..59
    // A constant bin must stay constant at the edge. This holds only if the sum is divided by the
    // 13 frames present; dividing by 25 would give 0.52.
    EXPECT_FLOAT_EQ((*s)[59][1], 1.0f);
    EXPECT_EQ(*smooth_spectrogram_time(frames, 0), frames);
    // A half width past both ends averages every frame.
    const auto all = smooth_spectrogram_time(frames, 1000);
    ASSERT_TRUE(all.has_value());
    EXPECT_FLOAT_EQ((*all)[0][0], 29.5f);
    EXPECT_FLOAT_EQ((*all)[59][0], 29.5f);
}

TEST(Conditioning, HarmonicMaskKeepsSteadyAndDropsTransients) {
    Spectrogram frames(31, std::vector<float>{1.0f, 0.0f});
    // Frame 15 is far enough from both ends for the full 25-frame window (3 to 27), so the click
    // averages to 1/25.
    frames[15][1] = 1.0f;  // a one-frame click in bin 1
    const auto m = harmonic_mask_spectrogram(frames, 12, 2.0f);
    ASSERT_TRUE(m.has_value());
    // The steady bin equals its own average, so its residual is 0 and the mask is 1.
    EXPECT_NEAR((*m)[15][0], 1.0f, 1e-6f);
    // H = 1/25, R = 24/25: 1 x H^2 / (R^2 + H^2) = 1 / 577.
    EXPECT_NEAR((*m)[15][1], 1.0f / 577.0f, 1e-6f);
}

TEST(Conditioning, HpssMaskZeroesOutsideTheBand) {
    // Equal values in time and frequency make the harmonic and percussive estimates the same
    // inside the band.
    Spectrogram frames(9, std::vector<float>(4097, 1.0f));
    const auto m = hpss_harmonic_mask(frames, 44100, 8192, 4, 100.0f, 5000.0f, 2.0f, 8, 8);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->size(), 9u);
    // Band bins floor(100 / 5.38) = 18 .. ceil(5000 / 5.38) - 1 = 928.
    EXPECT_EQ((*m)[8][17], 0.0f);
    EXPECT_NEAR((*m)[8][18], 0.5f, 1e-6f);  // H = P: mask 1/2
    EXPECT_NEAR((*m)[8][928], 0.5f, 1e-6f);
    EXPECT_EQ((*m)[8][929], 0.0f);
    // A zero rate gives no bin width to place the band with, and the input comes back unmasked.
    EXPECT_EQ(*hpss_harmonic_mask(frames, 0, 8192, 4, 100.0f, 5000.0f, 2.0f, 8, 8), frames);
}

TEST(ChromaPost, SharpenAndSmooth) {
    // A zero vector has no length to divide by, so the result is the uniform unit vector: 1 /
    // sqrt(12) = 0.288675 in each class.
    const auto zero = sharpen_chroma(std::vector<float>(12, 0.0f), 2.0f);
    ASSERT_EQ(zero.size(), 12u);
    for (const float v : zero) {
        EXPECT_NEAR(v, 0.288675f, 1e-6f);
    }
    const auto p1 = sharpen_chroma(std::vector<float>{3.0f, 4.0f}, 1.0f);
    EXPECT_FLOAT_EQ(p1[0], 0.6f);
    EXPECT_FLOAT_EQ(p1[1], 0.8f);
    // The power is applied before normalization: 3 and 4 become 9 and 16, and their length is
    // sqrt(81 + 256) = sqrt(337).
    const auto p2 = sharpen_chroma(std::vector<float>{3.0f, 4.0f}, 2.0f);
    EXPECT_FLOAT_EQ(p2[0], 9.0f / std::sqrt(337.0f));
    EXPECT_TRUE(sharpen_chroma({}, 2.0f).empty());

    struct Row {
        const char* name;
        std::vector<float> track;
        std::size_t window;
        std::vector<float> expected;
    };
    // Smoothing is a running median, so a single outlier vanishes while a lasting change survives.
    // Windows are cut at the ends of the track, which can leave an even number of values.
    const Row rows[] = {
        {"one lit frame", {0, 0, 1, 0, 0, 0}, 5, {0, 0, 0, 0, 0, 0}},
        {"one dark frame", {1, 1, 0, 1, 1}, 5, {1, 1, 1, 1, 1}},
        {"window 4 spans 5", {1, 1, 0, 1, 1}, 4, {1, 1, 1, 1, 1}},
        // Frame 1 of window 5 takes frames 0..3 (upper median of 0, 0, 5, 9).
        {"upper median at the edge", {0, 9, 5, 0, 7, 7}, 5, {5, 5, 5, 7, 7, 7}},
        {"window 1 copies", {3, 1, 2}, 1, {3, 1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::vector<float>> seq;
        for (const float v : row.track) {
            // Each value becomes a one-element vector, so a row describes the track of a single
            // component.
            seq.push_back({v});
        }
        const auto out = smooth_chroma(seq, row.window);
        ASSERT_EQ(out.size(), row.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i][0], row.expected[i]) << i;
        }
    }
}

}  // namespace
}  // namespace quorbel
