#include "onnx_core/same_path.hpp"

#include <vector>

namespace onnx_core {

namespace {

// The components that count: empty elements (a trailing separator) and "."
// anywhere but at the start are dropped.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& element : path) {
        if (element.empty() || (element == "." && !parts.empty())) {
            continue;
        }
        parts.push_back(element);
    }
    return parts;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

}  // namespace onnx_core
