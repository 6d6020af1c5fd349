#include "pcm_core/zeroed_samples.hpp"

#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace pcm_core {

std::expected<ZeroedSamples, PcmError> ZeroedSamples::allocate(std::size_t count) {
    if (count == 0) {
        return ZeroedSamples();
    }
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
        return std::unexpected(PcmError::OutOfMemory);
    }
    // Private and anonymous: the kernel hands out a zeroed page at each
    // page's first touch. Counted against the system's commit limit as the
    // heap's own large blocks are (no MAP_NORESERVE), so that a size the
    // machine cannot hold is refused here rather than mapped and then
    // ended by the out-of-memory killer as it fills.
    void* mapped = ::mmap(nullptr, count * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return std::unexpected(PcmError::OutOfMemory);
    }
    return ZeroedSamples(static_cast<float*>(mapped), count);
}

ZeroedSamples::ZeroedSamples(ZeroedSamples&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ZeroedSamples& ZeroedSamples::operator=(ZeroedSamples&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ZeroedSamples::~ZeroedSamples() { release(); }

void ZeroedSamples::release() {
    if (data_ != nullptr) {
        ::munmap(data_, size_ * sizeof(float));
        data_ = nullptr;
        size_ = 0;
    }
}

std::expected<AudioBuffer, PcmError> buffer_of_samples(const AudioBuffer& shape, std::span<const float> samples) {
    try {
        return AudioBuffer{shape.layout, std::vector<float>(samples.begin(), samples.end()), shape.sample_rate,
                           shape.planar};
    } catch (const std::bad_alloc&) {
        return std::unexpected(PcmError::OutOfMemory);
    }
}

}  // namespace pcm_core
