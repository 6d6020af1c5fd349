// ComplexFft: a complex-to-complex FFT of one length n (any n >= 1), in
// place on interleaved (re, im) single-precision values, unnormalised in
// both directions: forward X[k] = sum x[j] e^(-2 pi i k j / n), inverse
// x[j] = sum X[k] e^(+2 pi i k j / n), so a forward-inverse pair multiplies
// by n.
//
// Backed by an FFTW plan made with FFTW_ESTIMATE (the same length always
// gets the same algorithm and the same bits) under the library's
// process-wide planner lock. A plan is immutable once made and may serve any
// number of threads, each transforming its own ComplexFftBuffer. Planning
// and buffers allocate; execute() does not.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace spectrum_core {

enum class FftDirection : std::uint8_t {
    Forward,  // e^(-2 pi i k j / n)
    Inverse,  // e^(+2 pi i k j / n), no 1/n scaling
};

// A SIMD-aligned array of n complex values, the only memory execute() takes.
class ComplexFftBuffer {
public:
    // An invalid buffer (valid() false, empty values()) when the memory is
    // not there.
    explicit ComplexFftBuffer(std::size_t n);
    ~ComplexFftBuffer();
    ComplexFftBuffer(const ComplexFftBuffer&) = delete;
    ComplexFftBuffer& operator=(const ComplexFftBuffer&) = delete;

    bool valid() const { return data_ != nullptr; }
    std::span<std::complex<float>> values() { return {data_, data_ == nullptr ? 0 : size_}; }
    std::span<const std::complex<float>> values() const { return {data_, data_ == nullptr ? 0 : size_}; }

private:
    std::complex<float>* data_ = nullptr;
    std::size_t size_ = 0;
};

class ComplexFft {
public:
    // Fails with a reason when n is 0, exceeds the transform's 32-bit signed
    // length, or the planner refuses it.
    [[nodiscard]] static std::expected<std::shared_ptr<const ComplexFft>, std::string> plan(std::size_t n,
                                                                                            FftDirection direction);

    ~ComplexFft();
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;

    std::size_t size() const { return size_; }
    FftDirection direction() const { return direction_; }
    // Transforms the buffer in place; it must be a valid buffer of this
    // plan's length (a precondition).
    void execute(ComplexFftBuffer& buffer) const;

private:
    ComplexFft(void* plan, std::size_t size, FftDirection direction)
        : plan_(plan), size_(size), direction_(direction) {}

    void* plan_;
    std::size_t size_;
    FftDirection direction_;
};

}  // namespace spectrum_core
