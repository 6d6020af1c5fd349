/*
 * Works out how many samples each delay line needs from a time and a sample rate, adding a few
 * spare samples, and allocates the four rotary lines. The history and rotary plans hand an
 * oversized request back as a StorageError, while the echo and chorus lengths go through
 * addressable, which stops the program instead.
 */
#include "fx_core/graph/line_plans.hpp"

#include <cmath>
#include <string_view>

#include "precondition.hpp"

namespace fx_core {
namespace {

// A whole sample count from a non-negative f32 size; stops the program when
// the lines could not be addressed.
std::uint64_t addressable(float samples, std::uint64_t headroom, std::string_view message) {
    // The limit is 2^61. The first test is negated so that NaN fails as well, and both run before
    // the cast, which is undefined for a float that does not fit the integer.
    if (!(samples < 2305843009213693952.0f) || samples + static_cast<float>(headroom) > 2305843009213693952.0f) {
        fail_precondition(message);
    }
    return static_cast<std::uint64_t>(samples) + headroom;
}

std::array<SpatialBuffer, 4> zeroed_rotary_lines(const RotaryLinePlan& plan) {
    return {SpatialBuffer::zeroed(plan.lengths[0]), SpatialBuffer::zeroed(plan.lengths[1]),
            SpatialBuffer::zeroed(plan.lengths[2]), SpatialBuffer::zeroed(plan.lengths[3])};
}

}  // namespace

std::expected<std::uint64_t, StorageError> history_line_length(double capacity_ms, double rate) {
    // Rounds a partial sample up: 1.5 ms at 44100 Hz is 66.15 samples, so 67, and the length
    // returned is 70.
    const double whole = std::ceil((capacity_ms * rate) * 0.001);
    // Zero, negative and NaN products all land here and get the minimum length.
    if (!(whole > 0.0)) {
        return 3;
    }
    // Doubles this large are 512 apart: any whole count from 2^61 on gives a
    // length above kMaxLineLength, any below it one within.
    if (whole >= 0x1p61) {
        return std::unexpected(StorageError::CapacityOverflow);
    }
    return static_cast<std::uint64_t>(whole) + 3;
}

std::expected<HistoryLinePlan, StorageError> stereo_history_plan(double capacity_ms, double rate) {
    const auto length = history_line_length(capacity_ms, rate);
    if (!length) {
        return std::unexpected(length.error());
    }
    // Four bytes per sample; the plan's total doubles this for its two lines.
    const std::uint64_t bytes = 4 * *length;
    return HistoryLinePlan{*length, bytes, 2 * bytes, *length != 0 ? 2u : 0u, rate};
}

std::expected<RotaryLinePlan, StorageError> rotary_line_lengths(const std::array<double, 4>& times_ms, double rate) {
    RotaryLinePlan plan;
    std::array<StorageFootprint, 4> parts;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto length = history_line_length(times_ms[i], rate);
        if (!length) {
            return std::unexpected(length.error());
        }
        parts[i] = StorageFootprint::of_line(*length);
        plan.lengths[i] = *length;
        plan.bytes[i] = parts[i].bytes;
    }
    // Summed only once all four lengths are known; the sum can fail although each line passed by
    // itself.
    const auto total = StorageFootprint::add_lines(parts);
    if (!total) {
        return std::unexpected(total.error());
    }
    plan.total_bytes = total->bytes;
    plan.lines = total->lines;
    return plan;
}

RotaryBuffers::RotaryBuffers(const RotaryLinePlan& plan) : lines(zeroed_rotary_lines(plan)) {}

std::uint64_t echo_line_length(float rate, float capacity_ms) {
    // NaN and anything under 1000 become 1000; the capacity is likewise held to at least 1 ms.
    const float r = std::isnan(rate) ? 1000.0f : std::fmax(rate, 1000.0f);
    const float capacity = std::isnan(capacity_ms) ? 1.0f : std::fmax(capacity_ms, 1.0f);
    // At least 12 samples, so with the 4 spare the shortest line is 16. At 48000 Hz and 500 ms the
    // result is 24004.
    const float samples = std::fmax(std::ceil(r * capacity / 1000.0f), 12.0f);
    return addressable(samples, 4, "echo histories must have an addressable storage layout");
}

std::uint64_t chorus_line_length(float rate) {
    // Room for 60 ms: 2880 samples at 48000 Hz, 2888 with the spare ones. A negative or NaN rate
    // counts as zero samples and gives 8.
    const float samples = std::ceil(60.0f * rate / 1000.0f);
    return addressable(samples > 0.0f ? samples : 0.0f, 8, "chorus histories must have an addressable storage layout");
}

}  // namespace fx_core
