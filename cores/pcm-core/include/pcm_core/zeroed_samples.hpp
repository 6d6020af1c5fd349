// ZeroedSamples: a fixed number of float samples, every one 0 until it is
// written, over an anonymous mapping that the system fills with zeros page
// by page at the first touch. Nothing is written when it is made, so a long
// buffer that is filled as it goes (a streamed render) or written in a few
// places (a click track) costs no pass of zeros over hundreds of megabytes
// before its first use; the pages never written cost no memory.
//
// Move-only; the mapping goes with the object. Reads and writes from any
// thread, under the caller's own ordering (as for a vector's elements).
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "pcm_core/audio_buffer.hpp"

namespace pcm_core {

class ZeroedSamples {
public:
    // `count` samples, all 0; OutOfMemory when their bytes overflow or the
    // system refuses the mapping. No mapping for 0 samples.
    [[nodiscard]] static std::expected<ZeroedSamples, PcmError> allocate(std::size_t count);

    ZeroedSamples() = default;
    ZeroedSamples(ZeroedSamples&& other) noexcept;
    ZeroedSamples& operator=(ZeroedSamples&& other) noexcept;
    ZeroedSamples(const ZeroedSamples&) = delete;
    ZeroedSamples& operator=(const ZeroedSamples&) = delete;
    ~ZeroedSamples();

    std::size_t size() const { return size_; }
    float* data() { return data_; }
    const float* data() const { return data_; }
    std::span<float> span() { return {data_, size_}; }
    std::span<const float> span() const { return {data_, size_}; }

private:
    ZeroedSamples(float* data, std::size_t size) : data_(data), size_(size) {}
    void release();

    float* data_ = nullptr;
    std::size_t size_ = 0;
};

// A buffer of `shape`'s layout, rate and planar flag holding a copy of
// `samples`, for readers that take a buffer (a resampler, a file writer);
// OutOfMemory when the copy cannot be had.
[[nodiscard]] std::expected<AudioBuffer, PcmError> buffer_of_samples(const AudioBuffer& shape,
                                                                     std::span<const float> samples);

}  // namespace pcm_core
