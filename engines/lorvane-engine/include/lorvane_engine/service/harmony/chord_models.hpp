// Finding the BTC-170 chord model pair in the resources directories: the
// log-CQT model and its CQT companion must both be present (each as the
// plain file or its packed sibling). Reads the file system only and keeps
// nothing; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace lorvane_engine {

// Resolves "btc-170-log-cqt.onnx", then "btc-170-cqt.onnx" in `directory`;
// the resolved log-CQT path when both resolve, else nothing.
std::optional<std::filesystem::path> find_chord_models_in(const std::filesystem::path& directory);

// For each resources directory in search order, its "models/btc-170" and
// then its "btc-170"; the first pair found wins.
std::optional<std::filesystem::path> locate_chord_models();

}  // namespace lorvane_engine
