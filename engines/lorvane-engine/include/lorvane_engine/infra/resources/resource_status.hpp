// Which resources the engine can use right now: the ONNX Runtime library,
// the Basic Pitch model, the six-stem separation model and the chord model
// pair, each looked up again on every call (nothing is cached). Reads the
// environment and the file system only; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "demix_core/stem_model.hpp"
#include "pitch_core/basic_pitch_model.hpp"

namespace lorvane_engine {

struct ResourceStatus {
    bool onnx_runtime = false;  // the runtime library was found and identified
    bool basic_pitch = false;   // the Basic Pitch model is available
    bool htdemucs6s = false;    // the six-stem separation model was found
    bool btc170 = false;        // the chord model pair was found
};

// Append the resources directories, in order, behind the roots the search
// already holds.
void collect_stem_model_candidates(demix_core::StemModelSearch& search,
                                   const std::vector<std::filesystem::path>& directories);
void collect_basic_pitch_candidates(pitch_core::ModelSearch& search,
                                    const std::vector<std::filesystem::path>& directories);

// The separation model's path, or the one user text that suggests a solo
// keyboard take instead (the lookup's own reason is dropped).
[[nodiscard]] std::expected<std::filesystem::path, std::string> check_stem_model();

// Whether a recording can be separated with the model file at `path` and
// its keyboard stem transcribed: the file is the separation model this
// build accepts (its identity checked as the separation step checks it
// before a run; a build that carries no model identity accepts no file),
// and the build carries the piano transcription model that transcribes the
// separated keyboard. Reads the whole file; nothing is kept.
[[nodiscard]] bool separation_models_accepted(const std::filesystem::path& path);

// The Basic Pitch model's path, or the lookup's status message.
[[nodiscard]] std::expected<std::filesystem::path, std::string> basic_pitch_model_path();

// Runs the runtime, Basic Pitch, separation and chord lookups once each, in
// that order.
ResourceStatus resource_status();

// The object "onnxRuntime", "basicPitch", "htdemucs6s", "btc170" in this
// order, pretty-printed with two-space indentation.
std::string resource_status_json(const ResourceStatus& status);

}  // namespace lorvane_engine
