/*
 * Feeds random and non-finite values to the beat, chroma and key functions and to the full key
 * stage. In the first test most results are thrown away, since returning at all is the main check;
 * the few assertions concern output sizes. The second test sends short noisy audio through the
 * tempo estimate and the key stage, where a key result must come back whatever the samples hold.
 * Fixed seeds make the runs repeatable.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/features/beat_tracking/beat_grid.hpp"
#include "quorbel_dsp/features/beat_tracking/hmm.hpp"
#include "quorbel_dsp/features/beat_tracking/time_signature.hpp"
#include "quorbel_dsp/features/chroma/conditioning.hpp"
#include "quorbel_dsp/features/chroma/extractor.hpp"
#include "quorbel_dsp/features/chroma/normalization.hpp"
#include "quorbel_dsp/features/chroma/semitone.hpp"
#include "quorbel_dsp/features/key/detector.hpp"
#include "quorbel_dsp/features/key/key_clarity.hpp"
#include "quorbel_dsp/features/period/multi_resolution.hpp"
#include "quorbel_dsp/key_stage.hpp"

namespace quorbel {
namespace {

// Six of ten draws give one of the special values, and the rest are uniform in [0, 1). Callers
// scale the result; 1e30 stays finite in float even times 8000.
float wild(std::mt19937& rng) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -1.0f, 1e30f};
    std::uniform_int_distribution<int> pick(0, 9);
    const int k = pick(rng);
    if (k < 6) {
        return specials[k];
    }
    return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
}

// Random lengths, rates and values (NaN, infinities, huge) reach an error or
// a bounded result: the calls return, with finite-sized outputs.
TEST(KeyTempoFuzz, EveryEntryPointReturns) {
    std::mt19937 rng(5);
    // Length 0 is included, so empty beat lists, spectrograms and chroma sequences turn up as
    // well.
    std::uniform_int_distribution<std::size_t> length(0, 40);
    for (int round = 0; round < 60; ++round) {
        std::vector<float> times(length(rng));
        for (float& t : times) {
            // The times are neither sorted nor distinct and can be negative or NaN, so the beat
            // functions can't rely on order.
            t = wild(rng) * 100.0f;
        }
        const float bpm = wild(rng) * 300.0f;
        (void)generate_beat_grid(times, 44100, bpm, wild(rng));
        (void)track_beats_hmm(times, bpm);
        (void)detect_tempo_variation(times, bpm);
        (void)detect_time_signature(times, bpm);
        (void)compute_beat_stability(times, bpm);

        // At least one bin keeps 2 x bins - 2 below from wrapping. A single bin gives an FFT size
        // of 0, which is a case worth reaching.
        const std::size_t bins = length(rng) + 1;
        Spectrogram frames(length(rng), std::vector<float>(bins));
        for (auto& f : frames) {
            for (float& v : f) {
                v = wild(rng);
            }
        }
        // The range starts at 0, so a zero rate is possible though rare.
        const std::uint32_t rate = std::uniform_int_distribution<std::uint32_t>(0, 48000)(rng);
        const std::size_t fft = 2 * bins - 2;
        (void)extract_chroma(frames, rate, fft, round % 2 == 0, wild(rng), wild(rng));
        (void)extract_peak_chroma(frames, rate, fft, PeakChromaParams{});
        (void)extract_beat_sync_chroma(frames, rate, fft, 512, 0.5f, 0.0f, times, true);
        (void)semitone_spectrogram(frames, rate, fft, wild(rng) * 1000.0f, wild(rng) * 8000.0f);
        (void)estimate_tuning_offset(frames, rate, fft, 3, 80.0f, 2000.0f, wild(rng));
        (void)harmonic_mask_spectrogram(frames, length(rng), wild(rng));
        (void)hpss_harmonic_mask(frames, rate, fft, 2, 100.0f, 5000.0f, 2.0f, 3, 3);
        // Window widths beyond any spectrogram cover it whole.
        constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
        (void)hpss_harmonic_mask(frames, rate, fft, huge, 20.0f, 1e9f, 2.0f, huge, huge);
        // With the largest size as half width, frame index plus width would wrap, so the window
        // end has to be limited without that sum.
        const auto wide = smooth_spectrogram_time(frames, huge);
        if (wide && !frames.empty() && !frames.front().empty()) {
            // Smoothing must keep one output frame for each input frame, even when each window
            // covers the whole spectrogram.
            EXPECT_EQ(wide->size(), frames.size());
        }

        std::vector<std::vector<float>> chroma(length(rng), std::vector<float>(12));
        for (auto& v : chroma) {
            for (float& x : v) {
                x = wild(rng);
            }
        }
        // The flag passed to the templates is true in every third round, so both template variants
        // see broken chroma.
        const auto key = detect_key(chroma, build_key_templates(round % 3 == 0), std::nullopt);
        if (key) {
            // A successful detection scores 12 major and 12 minor keys, and key_clarity is given
            // that full list.
            EXPECT_EQ(key->scores.size(), 24u);
            (void)key_clarity(key->scores);
        }
        (void)detect_key_ensemble(chroma, std::nullopt, 0.5f, 0.5f);
        (void)sharpen_chroma(chroma.empty() ? std::vector<float>{} : chroma.front(), wild(rng));
    }
}

TEST(KeyTempoFuzz, ShortNonFiniteAudio) {
    std::mt19937 rng(9);
    // 2047 is one sample below the minimum of the key stage, and 9000 is the only length that
    // exceeds an 8192-point frame.
    for (const std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{2047}, std::size_t{5000},
                                std::size_t{9000}}) {
        SCOPED_TRACE(n);
        std::vector<float> samples(n);
        for (float& v : samples) {
            v = wild(rng);
        }
        (void)estimate_multi_resolution_bpm(samples, 44100, 2048, 5, 40.0f, 240.0f, 1.0f, 0.45f, 0.35f, 0.2f, 0.85f,
                                            0.92f, 0.08f, true, std::nullopt);
        // The default settings send the samples through the stage's own transform, since no frames
        // are passed.
        const auto key = run_key_stage(samples, 44100, {}, {}, TrackAnalysisSettings{});
        ASSERT_TRUE(key.has_value());
        // Both bounds also reject NaN, because each comparison with NaN is false.
        EXPECT_GE(key->clarity, 0.0f);
        EXPECT_LE(key->clarity, 1.0f);
    }
}

}  // namespace
}  // namespace quorbel
