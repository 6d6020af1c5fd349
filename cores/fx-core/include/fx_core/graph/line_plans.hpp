// How long the delay kernels' lines are at a sample rate, decided before
// anything is allocated so that the effect graph can account for the
// memory first:
// - history lines of the studio kernels: ceil(ms x rate x 0.001) + 3
//   samples, two lines (left, right) per kernel;
// - the rotary speaker's four lines of each set;
// - the echo's and the chorus's lines, by the rules of the graph's bus
//   compiler.
// Pure functions, except RotaryBuffers, which allocates its lines.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "fx_core/graph/storage_footprint.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

// ceil(ms x rate x 0.001) + 3 samples, the product formed as (ms x rate) x
// 0.001; a negative or NaN product counts as 0. CapacityOverflow when the
// length exceeds kMaxLineLength.
[[nodiscard]] std::expected<std::uint64_t, StorageError> history_line_length(double capacity_ms,
                                                                             double sample_rate_hz);

// Two history lines of one length (left, right).
struct HistoryLinePlan {
    std::uint64_t length = 0;          // samples per line
    std::uint64_t bytes_per_line = 0;  // 4 x length
    std::uint64_t total_bytes = 0;     // both lines
    std::uint64_t lines = 0;           // 2, or 0 for empty lines
    double sample_rate_hz = 0.0;
};

[[nodiscard]] std::expected<HistoryLinePlan, StorageError> stereo_history_plan(double capacity_ms,
                                                                               double sample_rate_hz);

// Four lines of one set of the rotary speaker (its audio lines or its angle
// histories).
struct RotaryLinePlan {
    std::array<std::uint64_t, 4> lengths{};
    std::array<std::uint64_t, 4> bytes{};
    std::uint64_t total_bytes = 0;
    std::uint64_t lines = 0;  // the non-empty ones
};

// Each time becomes a history line length; CapacityOverflow when a length
// does not fit or the byte sum overflows.
[[nodiscard]] std::expected<RotaryLinePlan, StorageError> rotary_line_lengths(const std::array<double, 4>& times_ms,
                                                                              double sample_rate_hz);

// The four zeroed lines of a rotary plan, in its order.
struct RotaryBuffers {
    explicit RotaryBuffers(const RotaryLinePlan& plan);

    std::array<SpatialBuffer, 4> lines;
};

// Each of the echo's two lines: max(ceil(max(rate, 1000) x max(capacity, 1)
// / 1000), 12) + 4 samples, in f32; a NaN rate counts as 1000 Hz, a NaN
// capacity as 1 ms. The graph's capacities (up to 5000 ms) and rates keep
// it far inside the address range; a length beyond it stops the program.
std::uint64_t echo_line_length(float sample_rate_hz, float capacity_ms);

// The chorus's line per channel: ceil(60 x rate / 1000) + 8 samples, in f32.
std::uint64_t chorus_line_length(float sample_rate_hz);

}  // namespace fx_core
