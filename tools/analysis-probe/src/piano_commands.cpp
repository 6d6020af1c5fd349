/*
 * Decodes one audio file, locates the ONNX runtime and runs a piano model over the samples,
 * printing either the notes or the passage mask. Both commands take these steps in the same order,
 * and the first that fails ends the command with its text on standard error and status 1. Results
 * are printed only once the model has succeeded, so a failed run leaves standard output empty.
 */
#include "piano_commands.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "codec_core/audio_decode.hpp"
#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "onnx_core/cancel_token.hpp"
#include "pitch_core/piano_passages.hpp"
#include "pitch_core/piano_transcription.hpp"

namespace analysis_probe {

namespace {

int fail(const std::string& text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

// The onset threshold the probe runs with: the model's usual middle setting.
constexpr float probe_onset_threshold = 0.3F;

}  // namespace

int run_piano_transcribe_command(const std::filesystem::path& file) {
    const auto audio = codec_core::decode_audio_path_unlimited(file);
    if (!audio) {
        return fail(codec_core::to_string(audio.error()));
    }
    const auto runtime = lorvane_engine::locate_onnx_runtime();
    if (!runtime) {
        return fail(runtime.error());
    }
    const auto notes = pitch_core::run_piano_transcription(*audio, *runtime, onnx_core::CancelToken(), nullptr,
                                                           probe_onset_threshold);
    if (!notes) {
        return fail(pitch_core::to_string(notes.error()));
    }
    for (const pitch_core::TranscribedNote& note : *notes) {
        fmt::print("{} {} {} {} {:.3f}\n", note.start_ms, note.end_ms, note.pitch, note.velocity, note.strength);
    }
    return 0;
}

int run_passages_command(const std::filesystem::path& file) {
    const auto audio = codec_core::decode_audio_path_unlimited(file);
    if (!audio) {
        return fail(codec_core::to_string(audio.error()));
    }
    const auto runtime = lorvane_engine::locate_onnx_runtime();
    if (!runtime) {
        return fail(runtime.error());
    }
    const auto mask = pitch_core::detect_piano_passages(*audio, *runtime, onnx_core::CancelToken());
    if (!mask) {
        return fail(pitch_core::to_string(mask.error()));
    }
    // Any nonzero entry becomes a 1, so a mask of 0, 1, 1 prints as 011. The line is built whole
    // before printing; an empty mask leaves nothing after the label, and the command still returns
    // 0.
    std::string line;
    for (const std::uint8_t entry : *mask) {
        line.push_back(entry != 0 ? '1' : '0');
    }
    fmt::print("mask: {}\npiano passages: {}\n", line, pitch_core::passage_mask_any(*mask) ? "yes" : "no");
    return 0;
}

}  // namespace analysis_probe
