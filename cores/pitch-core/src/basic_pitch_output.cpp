/*
 * Finds one named model output, checks its type, shape and size, and appends its middle frames to
 * a flat list of floats. The checks run before the copy, so a failure leaves the destination as it
 * was. Edge frames are cut from each batch item separately, so the kept rows of consecutive items
 * lie end to end in the destination. Calling again with the same destination extends it.
 */
#include "basic_pitch_output.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "pitch_core/basic_pitch_activations.hpp"

namespace pitch_core {

namespace {

// Frames dropped at each end of one window's output (the model's edge
// frames), and the least frame count that leaves one frame.
constexpr std::uint64_t edge_frames = 15;
// With 30 frames the two cuts of 15 would leave nothing; with 31, row 15 alone remains.
constexpr std::uint64_t min_output_frames = 31;

}  // namespace

std::expected<void, TranscriptionError> decode_tensor_output(std::string_view name,
                                                             std::span<const NamedOutput> outputs,
                                                             std::vector<float>& destination) {
    const auto it = std::find_if(outputs.begin(), outputs.end(),
                                 [&](const NamedOutput& output) { return output.name == name; });
    if (it == outputs.end() || it->tensor == nullptr) {
        return std::unexpected(analysis_failed(fmt::format("Basic Pitch output {} missing", name)));
    }
    const onnx_core::Tensor& tensor = *it->tensor;
    if (tensor.element_type() != onnx_core::ElementType::Float) {
        return std::unexpected(analysis_failed(fmt::format("Basic Pitch output {} holds {} elements, not float", name,
                                                           onnx_core::element_type_name(tensor.element_type()))));
    }
    const auto& shape = tensor.shape();
    // This must come before the casts to unsigned below, where a dimension of -1 would turn into a
    // huge frame count and pass the minimum check.
    if (std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; })) {
        return std::unexpected(analysis_failed(fmt::format("Basic Pitch output {} has negative dimension", name)));
    }
    std::uint64_t batch = 1;
    std::uint64_t frames = 0;
    std::uint64_t keys = 0;
    if (shape.size() == 3) {
        batch = static_cast<std::uint64_t>(shape[0]);
        // A zero batch would expect 0 values, match an empty tensor and succeed without appending
        // anything, so it is refused here.
        if (batch == 0) {
            return std::unexpected(
                analysis_failed(fmt::format("Basic Pitch output {} has zero batch dimension", name)));
        }
        frames = static_cast<std::uint64_t>(shape[1]);
        keys = static_cast<std::uint64_t>(shape[2]);
    } else if (shape.size() == 2) {
        frames = static_cast<std::uint64_t>(shape[0]);
        keys = static_cast<std::uint64_t>(shape[1]);
    } else {
        return std::unexpected(analysis_failed(
            fmt::format("Basic Pitch output {} has invalid shape [{}]", name, fmt::join(shape, ", "))));
    }
    if (frames < min_output_frames || keys != basic_pitch_keys) {
        return std::unexpected(analysis_failed(fmt::format("Basic Pitch output {} shape is not a note matrix", name)));
    }
    const unsigned __int128 wanted = static_cast<unsigned __int128>(batch) * frames * basic_pitch_keys;
    if (wanted > std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(
            analysis_failed(fmt::format("Basic Pitch output {} shape overflows buffer size", name)));
    }
    const auto expected_count = static_cast<std::uint64_t>(wanted);
    // The copy below computes its positions from the shape alone, so the shape has to agree with
    // the number of values held.
    if (tensor.element_count() != expected_count) {
        return std::unexpected(analysis_failed(fmt::format("Basic Pitch output {} contains {} values, expected {}",
                                                           name, tensor.element_count(), expected_count)));
    }
    const auto values = tensor.values<float>();
    const std::size_t row = basic_pitch_keys;
    const std::size_t item = static_cast<std::size_t>(frames) * row;
    for (std::size_t b = 0; b < batch; ++b) {
        // With 40 frames an item has 3,520 values. Item 1 is copied from 3,520 + 15 x 88 = 4,840
        // up to 3,520 + 25 x 88 = 5,720, which is 880 values or 10 rows.
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(b * item + edge_frames * row);
        const auto last = values.begin() + static_cast<std::ptrdiff_t>(b * item + (frames - edge_frames) * row);
        destination.insert(destination.end(), first, last);
    }
    return {};
}

}  // namespace pitch_core
