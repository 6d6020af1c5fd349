/*
 * Detects the chords of a recording and prints one line per segment. The audio is mixed to mono
 * once, and both the spectral input and the optional BTC model work from that mix, so their times
 * share one origin. The model's frames are gathered first and handed to the analyzer as additional
 * input; without them it gets an empty list.
 */
#include "chords_command.hpp"

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "codec_core/audio_decode.hpp"
#include "harmony_core/chord_label.hpp"
#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "onnx_core/model_file.hpp"
#include "tonality_core/btc_chord_model.hpp"
#include "tonality_core/btc_inference.hpp"
#include "tonality_core/chord_analyzer.hpp"

namespace analysis_probe {

namespace {

// The validated posterior frames of the BTC model in `dir` over the mono
// mix, run in chunks of 10 s at the mix's own rate; none when the chord
// model is not installed there.
std::expected<std::vector<tonality_core::PosteriorFrame>, std::string> btc_posteriors(
    const pcm_core::AudioBuffer& mono, const std::filesystem::path& dir) {
    const std::filesystem::path chord_model = dir / tonality_core::kBtcChordModelFileName;
    // A model that does not resolve is a success with no frames, not an error, so the command
    // carries on without it. Failures after this point do end the command.
    if (!onnx_core::resolve_model_path(chord_model)) {
        return {};
    }
    const auto runtime = lorvane_engine::locate_onnx_runtime();
    if (!runtime) {
        return std::unexpected(runtime.error());
    }
    const auto model = tonality_core::btc_model_identity(chord_model, *runtime);
    if (!model) {
        return std::unexpected(tonality_core::to_string(model.error()));
    }
    // A rate of 0 leaves one chunk, which the resampler refuses.
    const std::size_t chunk = mono.sample_rate == 0 ? mono.samples.size() : 10 * std::size_t{mono.sample_rate};
    std::vector<tonality_core::PosteriorFrame> frames;
    std::size_t index = 0;
    // The last chunk takes what is left: at 44100 Hz a chunk is 441000 samples, so 1000000 samples
    // give two full chunks and one of 118000. An empty mix never enters the loop, which matters at
    // rate 0, where the step would be 0 too.
    for (std::size_t start = 0; start < mono.samples.size(); start += chunk, ++index) {
        const std::size_t count = std::min(chunk, mono.samples.size() - start);
        pcm_core::AudioBuffer part{pcm_core::PcmLayout::mono(), {}, mono.sample_rate, false};
        part.samples.assign(mono.samples.begin() + static_cast<std::ptrdiff_t>(start),
                            mono.samples.begin() + static_cast<std::ptrdiff_t>(start + count));
        auto chunk_frames = tonality_core::run_btc_inference(*model, part);
        if (!chunk_frames) {
            return std::unexpected(tonality_core::to_string(chunk_frames.error()));
        }
        // Each chunk's times start again from zero, so they are moved to their place in the
        // recording: chunk 2 adds 20 seconds.
        const float offset = 10.0F * static_cast<float>(index);
        for (tonality_core::PosteriorFrame& frame : *chunk_frames) {
            frame.start += offset;
            frame.end += offset;
            frames.push_back(frame);
        }
    }
    // Validates the joined list, after the offsets, since this is the form the analyzer receives.
    if (const auto valid = tonality_core::validate_posterior_frames(frames); !valid) {
        return std::unexpected(tonality_core::to_string(valid.error()));
    }
    return frames;
}

}  // namespace

int run_chords_command(const std::filesystem::path& file, const std::optional<std::filesystem::path>& btc_dir) {
    const auto decoded = codec_core::decode_audio_path_unlimited(file);
    if (!decoded) {
        fmt::print(stderr, "analysis-probe: {}\n", codec_core::to_string(decoded.error()));
        return 1;
    }
    const pcm_core::AudioBuffer mono = decoded->downmix_to_mono();
    // A rate of 0 gives a duration of 0 rather than a division by zero.
    const float duration =
        mono.sample_rate == 0 ? 0.0F : static_cast<float>(mono.frames()) / static_cast<float>(mono.sample_rate);
    const auto input = tonality_core::spectral_input_new(mono.samples, std::nullopt, mono.sample_rate, duration);
    if (!input) {
        fmt::print(stderr, "analysis-probe: {}\n", tonality_core::to_string(input.error()));
        return 1;
    }
    std::vector<tonality_core::PosteriorFrame> posteriors;
    if (btc_dir) {
        auto frames = btc_posteriors(mono, *btc_dir);
        if (!frames) {
            fmt::print(stderr, "analysis-probe: {}\n", frames.error());
            return 1;
        }
        posteriors = std::move(*frames);
    }
    const auto analysis = tonality_core::analyze_chords(*input, {}, {}, posteriors);
    if (!analysis) {
        fmt::print(stderr, "analysis-probe: {}\n", spectrum_core::to_string(analysis.error()));
        return 1;
    }
    for (const tonality_core::ChordSegment& s : analysis->segments) {
        // A segment for which no label can be formed prints as "N", so the line keeps its five
        // columns.
        fmt::print("{:.3f} {:.3f} {} {:.3f} {}\n", s.start, s.end,
                   harmony_core::chord_label(s.root, s.quality, s.bass).value_or("N"), s.confidence, s.method);
    }
    return 0;
}

}  // namespace analysis_probe
