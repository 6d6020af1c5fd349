/*
 * Answers whether the models and the ONNX Runtime library can be found, and where. The directories
 * from locate_resources are put into the search of the respective core library, which does the
 * looking; the functions here turn its answer into a path or a text for the user. resource_status
 * reduces those answers to four flags, and resource_status_json writes the flags out.
 */
#include "lorvane_engine/infra/resources/resource_status.hpp"

#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "lorvane_engine/service/harmony/chord_models.hpp"
#include "pitch_core/piano_transcription.hpp"
#include "project_core/json_writer.hpp"

namespace lorvane_engine {

// Appends behind the roots already in the search and keeps the order of the directories, as does
// the function below.
void collect_stem_model_candidates(demix_core::StemModelSearch& search,
                                   const std::vector<std::filesystem::path>& directories) {
    search.roots.insert(search.roots.end(), directories.begin(), directories.end());
}

void collect_basic_pitch_candidates(pitch_core::ModelSearch& search,
                                    const std::vector<std::filesystem::path>& directories) {
    search.directories.insert(search.directories.end(), directories.begin(), directories.end());
}

// The reason given by resolve_stem_model is dropped in favour of one fixed sentence for the user.
std::expected<std::filesystem::path, std::string> check_stem_model() {
    demix_core::StemModelSearch search;
    collect_stem_model_candidates(search, locate_resources());
    auto resolved = demix_core::resolve_stem_model(search);
    if (!resolved) {
        return std::unexpected(std::string(
            "Piano separation requires the local separation model. Choose Keyboard recording for a solo take."));
    }
    return *resolved;
}

// resource_status does not ask this function: its htdemucs6s flag rests on check_stem_model alone.
bool separation_models_accepted(const std::filesystem::path& path) {
    // A build without the identity or the piano model refuses every file
    // before reading it.
    if (demix_core::stem_model_descriptor().sha256.empty() || !pitch_core::piano_transcription_model_in_build()) {
        return false;
    }
    return demix_core::verify_stem_model(path).has_value();
}

// A path alone is not enough: a model that was located but is not ready is also answered with the
// status message.
std::expected<std::filesystem::path, std::string> basic_pitch_model_path() {
    pitch_core::ModelSearch search;
    collect_basic_pitch_candidates(search, locate_resources());
    auto status = pitch_core::locate_basic_pitch_model(search);
    if (status.path && status.ready) {
        return *status.path;
    }
    return std::unexpected(std::move(status.message));
}

// Nothing is kept between calls, so each call searches again and sees files added or removed since
// the last one.
ResourceStatus resource_status() {
    ResourceStatus status;
    status.onnx_runtime = locate_onnx_runtime().has_value();
    status.basic_pitch = basic_pitch_model_path().has_value();
    status.htdemucs6s = check_stem_model().has_value();
    status.btc170 = locate_chord_models().has_value();
    return status;
}

// The four keys are written whatever their value, so an absent resource shows as false and not as
// a missing key.
std::string resource_status_json(const ResourceStatus& status) {
    project_core::JsonWriter writer;
    writer.begin_object();
    writer.key("onnxRuntime");
    writer.write_bool(status.onnx_runtime);
    writer.key("basicPitch");
    writer.write_bool(status.basic_pitch);
    writer.key("htdemucs6s");
    writer.write_bool(status.htdemucs6s);
    writer.key("btc170");
    writer.write_bool(status.btc170);
    writer.end_object();
    return writer.take();
}

}  // namespace lorvane_engine
