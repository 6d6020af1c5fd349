/*
 * Plans and runs in-place complex transforms of one fixed length through FFTW. A plan is built
 * once against a scratch buffer that is dropped afterwards, and is then executed on buffers the
 * caller supplies. Creating and destroying a plan take the shared planner mutex, while executing
 * takes no lock.
 */
#include "spectrum_core/complex_fft.hpp"

#include <climits>
#include <mutex>

#include <fftw3.h>
#include <fmt/format.h>

#include "fftw_planner_lock.hpp"
#include "pcm_core/precondition.hpp"

namespace spectrum_core {

// std::complex<float> is laid out as float[2] (re, im), exactly
// fftwf_complex, so the two may alias.
static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

ComplexFftBuffer::ComplexFftBuffer(std::size_t n) {
    // Nothing is allocated for these lengths; plan() refuses the same two ranges with a message
    // before it makes its scratch buffer.
    if (n == 0 || n > static_cast<std::size_t>(INT_MAX)) {
        return;
    }
    data_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(n));
    size_ = n;
}

// Memory from fftwf_alloc_complex has to go back through fftwf_free.
ComplexFftBuffer::~ComplexFftBuffer() { fftwf_free(data_); }

std::expected<std::shared_ptr<const ComplexFft>, std::string> ComplexFft::plan(std::size_t n, FftDirection direction) {
    if (n == 0) {
        return std::unexpected(std::string("complex FFT length must be nonzero"));
    }
    if (n > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(
            fmt::format("complex FFT length {} exceeds the largest plannable length {}", n, INT_MAX));
    }
    // An in-place plan on an array of the alignment later buffers have;
    // FFTW_ESTIMATE leaves the contents alone.
    ComplexFftBuffer scratch(n);
    if (!scratch.valid()) {
        return std::unexpected(fmt::format("no memory for the buffer of a complex FFT of length {}", n));
    }
    auto* data = reinterpret_cast<fftwf_complex*>(scratch.values().data());
    // The direction sets only the sign of the exponent; FFTW scales neither way, so forward then
    // backward at length 4 returns 4 times the input.
    const int sign = direction == FftDirection::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
    fftwf_plan plan = nullptr;
    {
        const std::lock_guard lock(detail::fftw_planner_mutex());
        plan = fftwf_plan_dft_1d(static_cast<int>(n), data, data, sign, FFTW_ESTIMATE);
    }
    if (plan == nullptr) {
        return std::unexpected(fmt::format("the planner refused a complex FFT of length {}", n));
    }
    return std::shared_ptr<const ComplexFft>(new ComplexFft(plan, n, direction));
}

ComplexFft::~ComplexFft() {
    const std::lock_guard lock(detail::fftw_planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void ComplexFft::execute(ComplexFftBuffer& buffer) const {
    // The length is fixed inside the plan, so FFTW would run past the end of a shorter buffer.
    pcm_core::require(buffer.values().size() == size_, "complex FFT buffer must match the plan's length");
    auto* data = reinterpret_cast<fftwf_complex*>(buffer.values().data());
    fftwf_execute_dft(static_cast<fftwf_plan>(plan_), data, data);
}

}  // namespace spectrum_core
