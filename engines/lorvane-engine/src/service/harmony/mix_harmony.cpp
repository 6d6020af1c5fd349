#include <limits>
#include <optional>

#include "bpm_core/beat_grid.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "lorvane_engine/service/harmony/mix_chords.hpp"
#include "spectrum_core/segment_features.hpp"
#include "tonality_core/chord_analysis_settings.hpp"
#include "tonality_core/chord_analyzer.hpp"
#include "tonality_core/spectral_input.hpp"

namespace lorvane_engine {
namespace {

// Fine frames for the segment means, coarse frames for chroma and key.
constexpr std::size_t fine_frame_size = 4096;
constexpr std::size_t fine_hop = 512;
constexpr std::size_t coarse_frame_size = 8192;
constexpr std::size_t coarse_hop = 2048;
// Requested segment step; without beats the segments are at least 0.5 s.
constexpr float segment_step_seconds = 0.25F;

// frames / rate in 32-bit float; a rate of 0 gives a duration that is not
// finite, which the spectral input refuses.
float mix_duration_seconds(const pcm_core::AudioBuffer& mono) {
    if (mono.sample_rate == 0) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return static_cast<float>(mono.frames()) / static_cast<float>(mono.sample_rate);
}

tonality_core::ChordAnalysisSettings mix_chord_settings() {
    tonality_core::ChordAnalysisSettings settings;
    settings.max_alternatives = 12;    // the analyzer keeps at most 8
    settings.smoothing = 1.0F;         // chroma smoothing span, seconds
    settings.min_level = 0.005F;       // quieter frames are no chord
    settings.min_duration = 0.5F;      // bass stabilisation, used clamped to 0.18..0.45
    settings.extension_penalty = 0.012F;
    return settings;
}

// The key of the mix from its features; the frame lists are released when
// this returns.
std::expected<MixKeyEstimate, std::string> mix_key(const pcm_core::AudioBuffer& mono, float duration,
                                                   const CancelToken& cancel) {
    auto fine = extract_mix_features(mono, fine_frame_size, fine_hop);
    if (!fine) {
        return std::unexpected(std::move(fine.error()));
    }
    if (auto ok = cancel_check(cancel); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    auto coarse = extract_mix_features(mono, coarse_frame_size, coarse_hop);
    if (!coarse) {
        return std::unexpected(std::move(coarse.error()));
    }
    std::vector<spectrum_core::Segment> bounds;
    for (const auto& [start, end] : bpm_core::beat_segment_bounds(nullptr, duration, segment_step_seconds)) {
        bounds.push_back({start, end});
    }
    const std::vector<spectrum_core::SegmentFeatures> segments =
        spectrum_core::collect_segment_features(*fine, *coarse, bounds);
    return analyze_mix_key(KeyFeatures{*coarse, segments, duration}, mix_key_window_settings, mix_key_label);
}

}  // namespace

std::expected<tonality_core::ChordAnalysis, std::string> chord_error_text(
    std::expected<tonality_core::ChordAnalysis, spectrum_core::StftError> result) {
    if (!result) {
        return std::unexpected(spectrum_core::to_string(result.error()));
    }
    return std::move(*result);
}

std::expected<MixHarmony, std::string> analyze_mix_harmony(ModelServices& models, const pcm_core::AudioBuffer& mix,
                                                           const CancelToken& cancel) {
    // The pipeline hands in a mono mix; any other layout is read as its
    // downmix so that samples and duration agree.
    std::optional<pcm_core::AudioBuffer> downmixed;
    if (mix.layout.kind() != pcm_core::PcmLayout::Kind::Mono) {
        downmixed = mix.downmix_to_mono();
    }
    const pcm_core::AudioBuffer& mono = downmixed ? *downmixed : mix;
    const float duration = mix_duration_seconds(mono);

    auto key = mix_key(mono, duration, cancel);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    if (auto ok = cancel_check(cancel); !ok) {
        return std::unexpected(std::move(ok.error()));
    }

    auto input = tonality_core::spectral_input_new(mono.samples, std::nullopt, mono.sample_rate, duration);
    if (!input) {
        return std::unexpected(tonality_core::to_string(input.error()));
    }
    const tonality_core::ChordAnalysisSettings settings = mix_chord_settings();

    auto posteriors = collect_chord_posteriors(models, mono, cancel);
    if (!posteriors) {
        return std::unexpected(std::move(posteriors.error()));
    }
    if (auto valid = tonality_core::validate_posterior_frames(*posteriors); !valid) {
        return std::unexpected(tonality_core::to_string(valid.error()));
    }
    auto analysis = chord_error_text(tonality_core::analyze_chords(*input, settings, key->segments, *posteriors));
    if (!analysis) {
        return std::unexpected(std::move(analysis.error()));
    }
    return MixHarmony{std::move(analysis->segments), std::move(*key)};
}

}  // namespace lorvane_engine
