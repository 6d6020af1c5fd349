/*
 * Wraps FFTW's real-to-complex transform. A caller plans a length once, makes buffers of that same
 * length, checks that they are valid, fills the input and then executes as often as needed.
 * Creating and destroying plans go through the mutex shared with the complex transform.
 */
#include "real_fft.hpp"

#include <climits>
#include <mutex>

#include <fftw3.h>
#include <fmt/format.h>

#include "fftw_planner_lock.hpp"

namespace spectrum_core {
namespace {

std::mutex& planner_mutex() { return detail::fftw_planner_mutex(); }

}  // namespace

RealFftBuffers::RealFftBuffers(std::size_t n) {
    // Either allocation can fail without the other, which is why valid() tests both pointers.
    input_ = fftwf_alloc_real(n);
    // The spectrum of real input mirrors itself, so n/2 + 1 bins hold all of it: n = 8 needs 5
    // bins, or 10 floats.
    output_ = reinterpret_cast<float*>(fftwf_alloc_complex(n / 2 + 1));
}

RealFftBuffers::~RealFftBuffers() {
    fftwf_free(input_);
    fftwf_free(output_);
}

std::expected<std::shared_ptr<const RealFft>, std::string> RealFft::plan(std::size_t n) {
    if (n == 0) {
        return std::unexpected(std::string("real FFT length must be nonzero"));
    }
    if (n > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(fmt::format("real FFT length {} exceeds the largest plannable length {}", n, INT_MAX));
    }
    // Planning needs arrays of the alignment later transforms will use;
    // FFTW_ESTIMATE leaves their contents alone.
    RealFftBuffers scratch(n);
    if (!scratch.valid()) {
        return std::unexpected(fmt::format("no memory for the buffers of a real FFT of length {}", n));
    }
    fftwf_plan plan = nullptr;
    {
        const std::lock_guard lock(planner_mutex());
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), scratch.input(),
                                     reinterpret_cast<fftwf_complex*>(scratch.output()), FFTW_ESTIMATE);
    }
    if (plan == nullptr) {
        return std::unexpected(fmt::format("the planner refused a real FFT of length {}", n));
    }
    // The constructor is private, so std::make_shared cannot reach it. From here the object owns
    // the plan and its destructor destroys it.
    return std::shared_ptr<const RealFft>(new RealFft(plan, n));
}

RealFft::~RealFft() {
    const std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void RealFft::execute(RealFftBuffers& buffers) const {
    // FFTW lets a plan run on other arrays if they are aligned like the planned ones and input and
    // output are again separate; RealFftBuffers meets both conditions.
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), buffers.input(),
                          reinterpret_cast<fftwf_complex*>(buffers.output()));
}

}  // namespace spectrum_core
