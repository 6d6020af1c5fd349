// The shortcuts of the track analysis must give exactly what the plain
// operations give: the tempogram of samples computed slice by slice, and
// the multi-resolution estimate that takes its 512-hop stage over.
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "features/period/tempo_reuse.hpp"
#include "quorbel_dsp/features/chroma/stft.hpp"
#include "quorbel_dsp/features/period/multi_resolution.hpp"

namespace quorbel {
namespace {

// 44.1 kHz audio: a decaying 2 kHz click every beat, a softer 300 Hz one on
// the off-beats, and a little deterministic noise.
std::vector<float> pulse(float bpm, int seconds) {
    std::vector<float> v(static_cast<std::size_t>(44100 * seconds), 0.0f);
    std::uint32_t state = 12345;
    for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        x = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.01f;
    }
    const double period = 60.0 / bpm * 44100.0;
    int beat = 0;
    for (double start = 0.0; start + 400 < static_cast<double>(v.size()); start += period / 2, ++beat) {
        const auto s = static_cast<std::size_t>(start);
        const double hz = beat % 2 == 0 ? 2000.0 : 300.0;
        const double gain = beat % 2 == 0 ? 1.0 : 0.4;
        for (std::size_t i = 0; i < 400; ++i) {
            v[s + i] += static_cast<float>(gain * std::exp(-static_cast<double>(i) / 60.0) *
                                           std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 44100.0));
        }
    }
    return v;
}

void expect_same(const TempogramEstimate& a, const TempogramEstimate& b) {
    EXPECT_EQ(a.bpm, b.bpm);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.method_agreement, b.method_agreement);
    ASSERT_EQ(a.candidates.size(), b.candidates.size());
    for (std::size_t i = 0; i < a.candidates.size(); ++i) {
        EXPECT_EQ(a.candidates[i].bpm, b.candidates[i].bpm) << i;
        EXPECT_EQ(a.candidates[i].score, b.candidates[i].score) << i;
        EXPECT_EQ(a.candidates[i].selected, b.candidates[i].selected) << i;
    }
}

std::vector<std::optional<TempogramOptions>> option_sets() {
    TempogramOptions all;
    all.enable_band_variants = true;
    all.enable_mel_variant = true;
    return {std::nullopt, TempogramOptions{}, all};
}

TEST(TempoReuse, TempogramOfSamplesMatchesTheWholeSpectrogram) {
    // Long enough for several slices of frames.
    const std::vector<float> audio = pulse(97.0f, 40);
    for (const auto& options : option_sets()) {
        for (const std::uint32_t hop : {256u, 1024u}) {
            const auto frames = compute_stft(audio, 2048, hop);
            ASSERT_TRUE(frames.has_value());
            const auto whole = estimate_tempogram_bpm(*frames, 44100, hop, options, 60.0f, 180.0f, 0.5f);
            const auto sliced =
                detail::estimate_tempogram_bpm_of_samples(audio, 2048, 44100, hop, options, 60.0f, 180.0f, 0.5f);
            ASSERT_TRUE(whole.has_value()) << whole.error().message;
            ASSERT_TRUE(sliced.has_value()) << sliced.error().message;
            expect_same(*whole, *sliced);
        }
    }
}

TEST(TempoReuse, MultiResolutionTakingTheHop512StageMatchesTheFullRun) {
    const std::vector<float> audio = pulse(97.0f, 30);
    const auto frames = compute_stft(audio, 2048, 512);
    ASSERT_TRUE(frames.has_value());
    for (const auto& options : option_sets()) {
        // The track analysis gives its tempogram the options only when a
        // band, mel or agreement setting asks for them, as the
        // multi-resolution analysis does.
        const bool pass = options && (options->enable_band_variants || options->enable_mel_variant ||
                                      options->support_bonus > 0.0f);
        std::vector<float> novelty;
        const auto base = detail::estimate_tempogram_bpm_keeping_novelty(
            *frames, 44100, 512, pass ? options : std::nullopt, 60.0f, 180.0f, 0.5f, novelty);
        ASSERT_TRUE(base.has_value()) << base.error().message;
        ASSERT_FALSE(novelty.empty());
        const auto plain = estimate_multi_resolution_bpm(audio, 44100, 2048, 10, 60.0f, 180.0f, 0.5f, 0.45f, 0.35f,
                                                         0.2f, 0.85f, 0.92f, 0.08f, true, options);
        const auto reused = detail::estimate_multi_resolution_bpm_reusing(
            audio, 44100, 2048, 10, 60.0f, 180.0f, 0.5f, 0.45f, 0.35f, 0.2f, 0.85f, 0.92f, 0.08f, true, options,
            detail::Hop512{*frames, base->candidates, novelty});
        ASSERT_TRUE(plain.has_value()) << plain.error().message;
        ASSERT_TRUE(reused.has_value()) << reused.error().message;
        expect_same(*plain, *reused);
    }
}

}  // namespace
}  // namespace quorbel
