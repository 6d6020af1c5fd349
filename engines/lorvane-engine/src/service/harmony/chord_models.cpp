/*
 * Finds the chord model pair by trying two subfolders under each resource root, in order, and
 * taking the first that holds both files. Only the log-CQT path is returned; a folder with just
 * one of the files is passed over.
 */
#include "lorvane_engine/service/harmony/chord_models.hpp"

#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "onnx_core/model_file.hpp"

namespace lorvane_engine {

std::optional<std::filesystem::path> find_chord_models_in(const std::filesystem::path& directory) {
    auto log_cqt = onnx_core::resolve_model_path(directory / "btc-170-log-cqt.onnx");
    if (!log_cqt) {
        return std::nullopt;
    }
    if (!onnx_core::resolve_model_path(directory / "btc-170-cqt.onnx")) {
        return std::nullopt;
    }
    return log_cqt;
}

std::optional<std::filesystem::path> locate_chord_models() {
    for (const auto& root : locate_resources()) {
        for (const char* sub : {"models/btc-170", "btc-170"}) {
            if (auto found = find_chord_models_in(root / sub)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace lorvane_engine
