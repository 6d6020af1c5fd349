// DelayBuffer: one history line of a delay, modulation or reverb kernel, a
// fixed number of f32 samples that counts how many of them are not zero
// (-0 counts as zero), so that a kernel can tell in constant time whether
// it still holds any signal.
//
// Delay convention of every read: with the write index w (the slot the
// next sample goes to), delay d >= 1 is the sample at (w - d) modulo the
// length, so delay 1 is the newest sample and delay `length` the oldest. A
// kernel that reads before it writes the current input counts that input
// as delay 0. Reads at whole delays outside 0 .. length are taken modulo the
// length, so no position leaves the line; the interpolating reads are exact
// for the ranges their comments give.
//
// zeroed() allocates once (running out of memory stops the process); the
// stores, reads and clear() never allocate. One owner, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fx_core {

// `length` zero samples; a length of 2^62 or more, or an allocation
// failure, stops the process as out of memory.
std::vector<float> zeroed_f32_buffer(std::uint64_t length);

class DelayBuffer {
public:
    // A line of exactly `length` zeros (no spare capacity).
    static DelayBuffer zeroed(std::uint64_t length);

    std::uint64_t length() const { return samples_.size(); }
    std::uint64_t nonzero_count() const { return nonzero_count_; }
    std::span<const float> samples() const { return samples_; }

    // Overwrites slot `index` (< length), keeping the count exact. The value
    // is stored as given: kernels flush subnormals themselves.
    void store(std::uint64_t index, float x) {
        float& slot = samples_[index];
        nonzero_count_ += static_cast<std::uint64_t>(x != 0.0f);
        nonzero_count_ -= static_cast<std::uint64_t>(slot != 0.0f);
        slot = x;
    }
    // Overwrites slots [index, index + count) (all within the line) with
    // values[0 .. count), keeping the count exact, as `count` store() calls.
    void store_run(std::uint64_t index, const float* values, std::size_t count) {
        float* slots = samples_.data() + index;
        std::uint64_t added = 0;
        std::uint64_t removed = 0;
        for (std::size_t i = 0; i < count; ++i) {
            added += static_cast<std::uint64_t>(values[i] != 0.0f);
            removed += static_cast<std::uint64_t>(slots[i] != 0.0f);
            slots[i] = values[i];
        }
        nonzero_count_ += added;
        nonzero_count_ -= removed;
    }
    // Every sample and the count to zero; the length stays.
    void clear();

    // The sample at whole delay `delay` behind write index `write_index`.
    float at_delay(std::uint64_t write_index, std::uint64_t delay) const {
        return samples_[index_at(write_index, delay)];
    }
    // Four-point Catmull-Rom read at a fractional delay, in f32; exact for
    // 2 <= delay <= length - 2, which callers keep to (the whole part of a
    // negative or NaN delay saturates to 0).
    float read_cubic(std::uint64_t write_index, double delay) const {
        const std::uint64_t a = whole_delay(delay);
        const auto t = static_cast<float>(delay - static_cast<double>(a));
        // Delay a - 1 of a = 0 is the slot after the write index.
        const float ym1 = a == 0 ? samples_[write_index + 1 == samples_.size() ? 0 : write_index + 1]
                                 : at_delay(write_index, a - 1);
        const float y0 = at_delay(write_index, a);
        const float y1 = at_delay(write_index, a + 1);
        const float y2 = at_delay(write_index, a + 2);
        const float m0 = 0.5f * (y1 - ym1);
        const float m1 = 0.5f * (y2 - y0);
        return y0 + t * (m0 + t * (3.0f * (y1 - y0) - 2.0f * m0 - m1 + t * (m0 + m1 - 2.0f * (y1 - y0))));
    }
    // Two-point linear read, exact for 1 <= delay <= length - 1 (the
    // fraction is formed in f64 and applied in f32).
    float read_linear(std::uint64_t write_index, double delay) const {
        const std::uint64_t a = whole_delay(delay);
        const auto t = static_cast<float>(delay - static_cast<double>(a));
        const float s0 = at_delay(write_index, a);
        const float s1 = at_delay(write_index, a + 1);
        return s0 + t * (s1 - s0);
    }

    // Converts a delay to its whole part with saturation: negative or NaN
    // gives 0, 2^64 and beyond the largest count.
    static std::uint64_t whole_delay(double delay) {
        if (!(delay > 0.0)) {
            return 0;
        }
        if (delay >= 18446744073709551616.0) {
            return ~std::uint64_t{0};
        }
        return static_cast<std::uint64_t>(delay);
    }

    // The slot of whole delay `delay` behind write index `write_index`.
    std::uint64_t index_at(std::uint64_t write_index, std::uint64_t delay) const {
        const std::uint64_t n = samples_.size();
        if (delay > n) {
            delay %= n;
        }
        return write_index >= delay ? write_index - delay : write_index + n - delay;
    }

private:
    explicit DelayBuffer(std::vector<float> samples) : samples_(std::move(samples)) {}

    std::vector<float> samples_;
    std::uint64_t nonzero_count_ = 0;
};

}  // namespace fx_core
