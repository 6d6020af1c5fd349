// Small helpers shared by the synthesizer's sources: the block length the
// instrument models render in, the sanitising of control values, the
// smoothstep ramp, saturating counters and the overload set for std::visit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace synth_core {

// Frames an instrument model renders per inner block.
inline constexpr std::size_t chunk = 256;

// A finite value limited to [low, high]; any other value gives the fallback
// (limited the same way).
inline float finite_clamped(float value, float fallback, float low, float high) {
    return std::clamp(std::isfinite(value) ? value : fallback, low, high);
}

// 3r^2 - 2r^3: 0 at 0, 1 at 1, flat at both ends.
inline float smoothstep(float r) { return (3.0f - 2.0f * r) * r * r; }

inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

inline void add_saturating(std::uint32_t& counter, std::uint32_t amount) {
    counter = amount > UINT32_MAX - counter ? UINT32_MAX : counter + amount;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace synth_core
