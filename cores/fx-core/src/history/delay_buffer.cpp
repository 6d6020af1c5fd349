/*
 * Provides zero-filled float storage for delay lines and stops the program when the memory cannot
 * be allocated.
 */
#include "fx_core/history/delay_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "out_of_memory.hpp"

namespace fx_core {

std::vector<float> zeroed_f32_buffer(std::uint64_t length) {
    // At four bytes a sample, 2^62 samples would need 2^64 bytes, so this test keeps the byte
    // count formed below from wrapping.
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

}  // namespace fx_core
