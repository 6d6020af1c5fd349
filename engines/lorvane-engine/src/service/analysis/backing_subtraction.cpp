/*
 * Forms the backing track within the mix's own storage, asking the gate before each chunk.
 */
#include "backing_subtraction.hpp"

#include <algorithm>

namespace lorvane_engine {

std::expected<void, std::string> subtract_keyboard(std::vector<float>& mix, std::span<const float> keyboard,
                                                   const ChunkGate& gate) {
    // Equal lengths keep both indexes in range below; an empty keyboard leaves no chunks, so the
    // gate is not asked.
    mix.resize(keyboard.size(), 0.0F);
    for (std::size_t first = 0; first < mix.size(); first += backing_chunk_samples) {
        if (auto open = gate(); !open) {
            return open;
        }
        // 40,000 samples end their chunks at 16,384, 32,768 and 40,000.
        const std::size_t last = std::min(first + backing_chunk_samples, mix.size());
        for (std::size_t i = first; i < last; ++i) {
            // std::clamp passes a NaN through: both comparisons are false.
            mix[i] = std::clamp(mix[i] - keyboard[i], -1.0F, 1.0F);
        }
    }
    return {};
}

}  // namespace lorvane_engine
