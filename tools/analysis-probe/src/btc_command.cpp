/*
 * Takes a recording through decoding, the runtime lookup, the model check, inference and
 * validation, and stops at the first step that fails. Standard output stays empty until the frames
 * have passed validation, so a failed run leaves no partial list behind.
 */
#include "btc_command.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "codec_core/audio_decode.hpp"
#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "tonality_core/btc_chord_model.hpp"
#include "tonality_core/btc_inference.hpp"
#include "tonality_core/posterior_frame.hpp"

namespace analysis_probe {

int run_btc_command(const std::filesystem::path& file, const std::filesystem::path& model_dir) {
    const auto decoded = codec_core::decode_audio_path_unlimited(file);
    if (!decoded) {
        fmt::print(stderr, "analysis-probe: {}\n", codec_core::to_string(decoded.error()));
        return 1;
    }
    const auto runtime = lorvane_engine::locate_onnx_runtime();
    if (!runtime) {
        fmt::print(stderr, "analysis-probe: {}\n", runtime.error());
        return 1;
    }
    const auto model = tonality_core::btc_model_identity(model_dir / tonality_core::kBtcChordModelFileName, *runtime);
    if (!model) {
        fmt::print(stderr, "analysis-probe: {}\n", tonality_core::to_string(model.error()));
        return 1;
    }
    const auto frames = tonality_core::run_btc_inference(*model, *decoded);
    if (!frames) {
        fmt::print(stderr, "analysis-probe: {}\n", tonality_core::to_string(frames.error()));
        return 1;
    }
    // Has to come before the printing loop, which dereferences the largest probability of each
    // frame without a check of its own.
    if (const auto valid = tonality_core::validate_posterior_frames(*frames); !valid) {
        fmt::print(stderr, "analysis-probe: {}\n", tonality_core::to_string(valid.error()));
        return 1;
    }
    fmt::print("frames: {}\n", frames->size());
    for (const tonality_core::PosteriorFrame& frame : *frames) {
        // The class number is the position of the largest probability in the frame. On a tie
        // max_element gives the first, so the lower class number is printed.
        const auto best = std::max_element(frame.probabilities.begin(), frame.probabilities.end());
        fmt::print("{:.3f} {:.3f} {} {:.4f}\n", frame.start, frame.end,
                   std::distance(frame.probabilities.begin(), best), *best);
    }
    return 0;
}

}  // namespace analysis_probe
