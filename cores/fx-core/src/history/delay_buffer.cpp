#include "fx_core/history/delay_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "out_of_memory.hpp"

namespace fx_core {

std::vector<float> zeroed_f32_buffer(std::uint64_t length) {
    if (length >= (std::uint64_t{1} << 62)) {
        abort_out_of_memory("delay line", std::numeric_limits<std::size_t>::max());
    }
    try {
        return std::vector<float>(static_cast<std::size_t>(length), 0.0f);
    } catch (const std::bad_alloc&) {
        abort_out_of_memory("delay line", static_cast<std::size_t>(length) * sizeof(float));
    }
}

DelayBuffer DelayBuffer::zeroed(std::uint64_t length) { return DelayBuffer(zeroed_f32_buffer(length)); }

void DelayBuffer::clear() {
    std::fill(samples_.begin(), samples_.end(), 0.0f);
    nonzero_count_ = 0;
}

std::uint64_t whole_delay(double delay) {
    if (!(delay > 0.0)) {
        return 0;
    }
    if (delay >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(delay);
}

float DelayBuffer::read_cubic(std::uint64_t w, double delay) const {
    const std::uint64_t a = whole_delay(delay);
    const auto t = static_cast<float>(delay - static_cast<double>(a));
    // Delay a - 1 of a = 0 is the slot after the write index.
    const float ym1 = a == 0 ? samples_[w + 1 == samples_.size() ? 0 : w + 1] : at_delay(w, a - 1);
    const float y0 = at_delay(w, a);
    const float y1 = at_delay(w, a + 1);
    const float y2 = at_delay(w, a + 2);
    const float m0 = 0.5f * (y1 - ym1);
    const float m1 = 0.5f * (y2 - y0);
    return y0 + t * (m0 + t * (3.0f * (y1 - y0) - 2.0f * m0 - m1 + t * (m0 + m1 - 2.0f * (y1 - y0))));
}

float DelayBuffer::read_linear(std::uint64_t w, double delay) const {
    const std::uint64_t a = whole_delay(delay);
    const auto t = static_cast<float>(delay - static_cast<double>(a));
    const float s0 = at_delay(w, a);
    const float s1 = at_delay(w, a + 1);
    return s0 + t * (s1 - s0);
}

}  // namespace fx_core
