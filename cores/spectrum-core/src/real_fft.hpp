// RealFft: a forward real-to-complex FFT of one length n, unnormalised, with
// n/2 + 1 complex bins out, backed by an FFTW single-precision plan.
//
// The plan is made once (FFTW_ESTIMATE, so the same length always gets the
// same algorithm and the same bits) under a process-wide lock, since FFTW's
// planner is not thread-safe; executing it is, so one RealFft may serve any
// number of threads, each with buffers from RealFftBuffers.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace spectrum_core {

// SIMD-aligned work buffers for one transform: n real inputs and n/2 + 1
// complex outputs as interleaved (re, im) pairs.
class RealFftBuffers {
public:
    // Empty buffers (input() == nullptr) when the memory is not there.
    explicit RealFftBuffers(std::size_t n);
    ~RealFftBuffers();
    RealFftBuffers(const RealFftBuffers&) = delete;
    RealFftBuffers& operator=(const RealFftBuffers&) = delete;

    bool valid() const { return input_ != nullptr && output_ != nullptr; }
    float* input() { return input_; }
    const float* output() const { return output_; }
    float* output() { return output_; }

private:
    float* input_ = nullptr;
    float* output_ = nullptr;
};

class RealFft {
public:
    // Fails with a reason when n is 0, exceeds the transform's 32-bit signed
    // length, or the planner refuses it.
    [[nodiscard]] static std::expected<std::shared_ptr<const RealFft>, std::string> plan(std::size_t n);

    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t size() const { return size_; }
    // Transforms buffers.input() into buffers.output(); the buffers must be
    // made for this length.
    void execute(RealFftBuffers& buffers) const;

private:
    RealFft(void* plan, std::size_t size) : plan_(plan), size_(size) {}

    void* plan_;
    std::size_t size_;
};

}  // namespace spectrum_core
