#include "chords_command.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "codec_core/audio_decode.hpp"
#include "harmony_core/chord_label.hpp"
#include "tonality_core/chord_analyzer.hpp"

namespace analysis_probe {

int run_chords_command(const std::filesystem::path& file) {
    const auto decoded = codec_core::decode_audio_path_unlimited(file);
    if (!decoded) {
        fmt::print(stderr, "analysis-probe: {}\n", codec_core::to_string(decoded.error()));
        return 1;
    }
    const pcm_core::AudioBuffer mono = decoded->downmix_to_mono();
    const float duration =
        mono.sample_rate == 0 ? 0.0F : static_cast<float>(mono.frames()) / static_cast<float>(mono.sample_rate);
    const auto input = tonality_core::spectral_input_new(mono.samples, std::nullopt, mono.sample_rate, duration);
    if (!input) {
        fmt::print(stderr, "analysis-probe: {}\n", tonality_core::to_string(input.error()));
        return 1;
    }
    const auto analysis = tonality_core::analyze_chords(*input, {}, {}, {});
    if (!analysis) {
        fmt::print(stderr, "analysis-probe: {}\n", spectrum_core::to_string(analysis.error()));
        return 1;
    }
    for (const tonality_core::ChordSegment& s : analysis->segments) {
        fmt::print("{:.3f} {:.3f} {} {:.3f} {}\n", s.start, s.end,
                   harmony_core::chord_label(s.root, s.quality, s.bass).value_or("N"), s.confidence, s.method);
    }
    return 0;
}

}  // namespace analysis_probe
