// The backing track formed in place: the original recording (resampled to
// the stem's rate and layout) minus the keyboard stem, walked in chunks of
// 16,384 samples so that a cancellation takes effect within one chunk.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace lorvane_engine {

inline constexpr std::size_t backing_chunk_samples = 16384;

// Asked before each chunk; an error stops the walk with its text.
using ChunkGate = std::function<std::expected<void, std::string>()>;

// Resizes `mix` to the keyboard's sample count (cut, or padded with zeros),
// then mix[i] = clamp(mix[i] - keyboard[i], -1, 1) chunk by chunk; a NaN
// difference stays NaN. On a stop the chunks not yet reached are left as
// the resized mix.
[[nodiscard]] std::expected<void, std::string> subtract_keyboard(std::vector<float>& mix,
                                                                 std::span<const float> keyboard,
                                                                 const ChunkGate& gate);

}  // namespace lorvane_engine
