// SpatialBuffer: a DelayBuffer with its own write index, the line type of
// the spatial and modulation kernels. Delays follow DelayBuffer's
// convention (delay 1 = the newest sample written).
//
// zeroed() allocates once; write(), the reads and clear() never allocate.
// Everything but zeroed() is inline: the kernels read several times per
// frame. One owner, one thread.
#pragma once

#include <cstdint>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/history/delay_buffer.hpp"

namespace fx_core {

// The two values of a modulated read: the cubic one for the output, the
// linear one for a feedback path.
struct ModulatedRead {
    float cubic = 0.0f;
    float linear = 0.0f;
};

class SpatialBuffer {
public:
    // `length` zeros, write index 0.
    static SpatialBuffer zeroed(std::uint64_t length) { return SpatialBuffer(DelayBuffer::zeroed(length)); }

    // Stores x at the write index and advances it (wrapping at the length).
    void write(float x) {
        line_.store(write_index_, x);
        write_index_ = write_index_ + 1 == line_.length() ? 0 : write_index_ + 1;
    }

    // Catmull-Rom read, exact for 2 <= delay <= length - 2.
    float read_delayed(double delay) const { return line_.read_cubic(write_index_, delay); }
    // Linear read, exact for 1 <= delay <= length - 1.
    float read_linear(double delay) const { return line_.read_linear(write_index_, delay); }
    // Both reads at base + offset, the offset held to -(base - 2) .. base - 2
    // so the delay stays within 2 .. 2 base - 2. Needs base >= 2.
    ModulatedRead read_modulated(double offset, double base) const {
        const double reach = base - 2.0 > 0.0 ? base - 2.0 : 0.0;
        const double held = offset < -reach ? -reach : (offset > reach ? reach : offset);
        const double delay = base + held;
        return {read_delayed(delay), read_linear(delay)};
    }
    // A rotor's angle history (its cos and sin lines) at delay t >= 0, where
    // t = 0 is the newest value: each line read linearly at t + 1. Needs
    // t + 2 <= length.
    static filter_core::StereoFrameF64 read_frame(const SpatialBuffer& cos_line, const SpatialBuffer& sin_line,
                                                  double delay) {
        if (cos_line.length() != sin_line.length() || cos_line.write_index_ != sin_line.write_index_) {
            return {cos_line.read_linear(delay + 1.0), sin_line.read_linear(delay + 1.0)};
        }
        // Lines written together share their positions: one index for both.
        const double x = delay + 1.0;
        const std::uint64_t a = DelayBuffer::whole_delay(x);
        const auto t = static_cast<float>(x - static_cast<double>(a));
        const std::uint64_t i0 = cos_line.line_.index_at(cos_line.write_index_, a);
        const std::uint64_t i1 = cos_line.line_.index_at(cos_line.write_index_, a + 1);
        const std::span<const float> c = cos_line.line_.samples();
        const std::span<const float> s = sin_line.line_.samples();
        return {c[i0] + t * (c[i1] - c[i0]), s[i0] + t * (s[i1] - s[i0])};
    }
    // A delay that may be below one sample: for d < 1 it interpolates from
    // the input about to be written (`current`) toward the newest sample;
    // from 1 on it is the linear read. Writes nothing.
    float read_interpolated(float current, double delay) const {
        if (delay < 1.0) {
            const float newest = line_.at_delay(write_index_, 1);
            return current + static_cast<float>(delay) * (newest - current);
        }
        return read_linear(delay);
    }

    // Every sample, the count and the write index to zero.
    void clear() {
        line_.clear();
        write_index_ = 0;
    }

    std::uint64_t length() const { return line_.length(); }
    std::uint64_t nonzero_count() const { return line_.nonzero_count(); }
    std::uint64_t write_index() const { return write_index_; }
    const DelayBuffer& line() const { return line_; }

private:
    explicit SpatialBuffer(DelayBuffer line) : line_(std::move(line)) {}

    DelayBuffer line_;
    std::uint64_t write_index_ = 0;
};

}  // namespace fx_core
