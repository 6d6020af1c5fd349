// The analysis with its stages side by side (worker_threads above 1) gives
// the same result, bit for bit, as on the calling thread alone; and leaving
// out the key stage changes nothing but the key.
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/analyze_audio.hpp"

namespace quorbel {
namespace {

constexpr std::uint32_t rate = 22050;

// Decaying A minor triads on every beat, a low A on every other one and,
// with `ticks`, a short chirp on the off-beats.
std::vector<float> take(float bpm, float seconds, bool ticks) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate), 0.0f);
    const double beat = 60.0 / bpm;
    int index = 0;
    // Each pass moves on half a beat, so even indices are beats and odd ones off-beats. At 112 BPM
    // that is 0.268 s per pass.
    for (double t = 0.2; t < seconds; t += beat / 2.0, ++index) {
        const auto start = static_cast<std::size_t>(t * rate);
        const bool on_beat = index % 2 == 0;
        // A triad lasts 7350 samples, a third of a second, and a chirp 441 samples, or 20 ms.
        const std::size_t length = on_beat ? rate / 3 : rate / 50;
        // The second condition cuts off a note that would run past the end of the buffer.
        for (std::size_t i = 0; i < length && start + i < x.size(); ++i) {
            const double s = static_cast<double>(i) / rate;
            double value = 0.0;
            if (on_beat) {
                for (const double hz : {220.0, 261.63, 329.63}) {
                    value += 0.2 * std::exp(-s * 6.0) * std::sin(2.0 * std::numbers::pi * hz * s);
                }
                if (index % 4 == 0) {
                    value += 0.3 * std::exp(-s * 4.0) * std::sin(2.0 * std::numbers::pi * 110.0 * s);
                }
            } else if (ticks) {
                // The pitch rises as 3100 * (1 + 80 s) Hz, from 3100 to about 8060 Hz after 20 ms,
                // which stays below the 11025 Hz limit of this sample rate.
                value = 0.2 * std::exp(-s * 300.0) * std::sin(2.0 * std::numbers::pi * 3100.0 * s * (1.0 + s * 40.0));
            }
            // Added and not assigned, because at 112 BPM a triad of 0.333 s still sounds when the
            // next off-beat starts after 0.268 s.
            x[start + i] += static_cast<float>(value);
        }
    }
    return x;
}

// Bit patterns are stricter than ==, which takes 0.0 and -0.0 as equal, and they also let a NaN
// match itself. Comparing the vectors covers their lengths too.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
    std::vector<std::uint32_t> out;
    for (const float v : values) {
        out.push_back(std::bit_cast<std::uint32_t>(v));
    }
    return out;
}

// Key fields and warnings are left to the callers, so that the run without a key stage can share
// this check.
void expect_same_tempo(const TrackAnalysis& a, const TrackAnalysis& b) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.bpm), std::bit_cast<std::uint32_t>(b.bpm));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.bpm_confidence), std::bit_cast<std::uint32_t>(b.bpm_confidence));
    EXPECT_EQ(bits(a.beat_grid.beats), bits(b.beat_grid.beats));
    EXPECT_EQ(bits(a.beat_grid.downbeats), bits(b.beat_grid.downbeats));
    EXPECT_EQ(bits(a.beat_grid.bar_starts), bits(b.beat_grid.bar_starts));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.grid_stability), std::bit_cast<std::uint32_t>(b.grid_stability));
    EXPECT_EQ(a.time_signature, b.time_signature);
    EXPECT_EQ(a.multi_res_triggered, b.multi_res_triggered);
    EXPECT_EQ(a.multi_res_used, b.multi_res_used);
    EXPECT_EQ(a.percussive_triggered, b.percussive_triggered);
    EXPECT_EQ(a.percussive_used, b.percussive_used);
    ASSERT_EQ(a.tempogram_candidates.has_value(), b.tempogram_candidates.has_value());
    if (a.tempogram_candidates) {
        // A failed ASSERT leaves this function before the loop could index past the shorter list.
        // It does not end the calling test.
        ASSERT_EQ(a.tempogram_candidates->size(), b.tempogram_candidates->size());
        for (std::size_t i = 0; i < a.tempogram_candidates->size(); ++i) {
            const TempogramCandidate& x = (*a.tempogram_candidates)[i];
            const TempogramCandidate& y = (*b.tempogram_candidates)[i];
            EXPECT_EQ(bits({x.bpm, x.score, x.fft_norm, x.autocorr_norm}), bits({y.bpm, y.score, y.fft_norm, y.autocorr_norm}))
                << "candidate " << i;
            EXPECT_EQ(x.selected, y.selected) << "candidate " << i;
        }
    }
}

TEST(WorkerThreads, FourThreadsGiveTheResultOfOne) {
    struct Row {
        const char* name;
        float bpm;
        float seconds;
        bool ticks;
        bool hpss_onsets;
        bool percussive_fallback;
    };
    // 70 BPM lies in the low trap zone, so the multi-resolution escalation
    // and the percussive fallback run too. The HPSS takes a narrow median
    // (margin 2) to keep the run short.
    const Row rows[] = {{"default stages at 112 BPM", 112.0f, 14.0f, true, false, false},
                        {"HPSS onsets and the escalation at 70 BPM", 70.0f, 8.0f, false, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> x = take(row.bpm, row.seconds, row.ticks);
        TrackAnalysisSettings settings;
        // Off by default. Without it both results would hold no list, and the candidates would go
        // uncompared.
        settings.emit_tempogram_candidates = true;
        settings.enable_hpss_onsets = row.hpss_onsets;
        settings.onset_hpss_margin = 2;
        settings.enable_percussive_fallback = row.percussive_fallback;
        auto one = analyze_audio(x, rate, settings);
        // The one setting that differs between the two runs, so any difference in the results
        // comes from the threads.
        settings.worker_threads = 4;
        auto four = analyze_audio(x, rate, settings);
        ASSERT_TRUE(one.has_value()) << to_string(one.error());
        ASSERT_TRUE(four.has_value()) << to_string(four.error());
        // Keeps two runs that both found no tempo from passing as equal.
        ASSERT_GT(one->bpm, 0.0f);
        expect_same_tempo(*one, *four);
        EXPECT_EQ(one->key, four->key);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(one->key_confidence), std::bit_cast<std::uint32_t>(four->key_confidence));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(one->key_clarity), std::bit_cast<std::uint32_t>(four->key_clarity));
        EXPECT_EQ(one->warnings, four->warnings);
        if (row.percussive_fallback) {
            // Shows that this row really took the longer path. An unset optional fails here just
            // as false does.
            EXPECT_EQ(one->multi_res_triggered, std::optional<bool>(true));
        }
    }
}

TEST(WorkerThreads, WithoutTheKeyStageOnlyTheKeyIsLeftOut) {
    const std::vector<float> x = take(112.0f, 14.0f, true);
    TrackAnalysisSettings settings;
    settings.emit_tempogram_candidates = true;
    auto with_key = analyze_audio(x, rate, settings);
    // Changed only after the first run, so both runs share all other settings.
    settings.detect_key = false;
    auto without = analyze_audio(x, rate, settings);
    ASSERT_TRUE(with_key.has_value()) << to_string(with_key.error());
    ASSERT_TRUE(without.has_value()) << to_string(without.error());
    expect_same_tempo(*with_key, *without);
    // The key has the same value as in an unfilled result, and it is a key that could also be
    // detected. A caller has to look at the confidence and clarity of 0, or at the setting, to
    // tell the two apart.
    EXPECT_EQ(without->key, Key::major(0));
    EXPECT_EQ(without->key_confidence, 0.0f);
    EXPECT_EQ(without->key_clarity, 0.0f);
}

}  // namespace
}  // namespace quorbel
