/*
 * Computes windowed magnitude spectra from a plan that pairs a Hann window with an FFT of the same
 * length. One frame can be transformed by itself, with buffers made for that call, or a whole
 * signal can be walked with one set of buffers for all its frames. Both routes check the frame
 * limit and the buffers first, because the shared routine that does the work checks neither.
 */
#include "spectrum_core/stft_plan.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "frame_walk.hpp"
#include "real_fft.hpp"
#include "stft_frame.hpp"
#include "spectrum_core/hann_window.hpp"

namespace spectrum_core {

StftPlan::StftPlan(std::vector<float> window, std::shared_ptr<const RealFft> fft, std::size_t frame_size)
    : window_(std::move(window)), fft_(std::move(fft)), frame_size_(frame_size) {}

std::expected<StftPlan, StftError> StftPlan::create(std::size_t frame_size) {
    if (frame_size == 0) {
        return std::unexpected(StftError{StftError::ZeroFrameSize{}});
    }
    // Plan first: it refuses lengths the transform cannot take before the
    // window of that length is allocated.
    auto fft = RealFft::plan(frame_size);
    if (!fft) {
        return std::unexpected(StftError{StftError::Transform{std::move(fft.error())}});
    }
    // The window spans the whole planned length, even if later frames are shorter.
    return StftPlan(hann_window(frame_size), std::move(*fft), frame_size);
}

namespace detail {

std::expected<void, StftError> check_buffers(const RealFftBuffers& buffers, std::size_t frame_size) {
    // The buffers' constructor reports a failed allocation only through valid(); this turns it
    // into an error callers can pass on.
    if (!buffers.valid()) {
        return std::unexpected(StftError{
            StftError::Transform{fmt::format("no memory for the buffers of a real FFT of length {}", frame_size)}});
    }
    return {};
}

std::vector<float> windowed_magnitudes(const StftPlan& plan, std::span<const float> frame, std::size_t limit,
                                       RealFftBuffers& buffers) {
    const std::size_t n = plan.frame_size();
    const std::span<const float> window = StftPlanAccess::window(plan);
    // Samples past the limit are dropped. With the limit within the plan's size, neither the
    // window nor the input buffer is overrun.
    const std::size_t used = std::min(limit, frame.size());
    float* input = buffers.input();
    for (std::size_t i = 0; i < used; ++i) {
        // The window is not refitted to short frames: 512 samples in a plan of 1024 meet only its
        // rising half.
        input[i] = frame[i] * window[i];
    }
    // Reused buffers still hold the previous frame here, and the transform reads all n inputs.
    std::fill(input + used, input + n, 0.0f);
    StftPlanAccess::fft(plan).execute(buffers);

    const std::size_t bins = n / 2 + 1;
    std::vector<float> magnitudes(bins);
    const float* output = buffers.output();
    for (std::size_t k = 0; k < bins; ++k) {
        // Real and imaginary parts alternate, so bin 3 sits at output[6] and output[7]. std::hypot
        // avoids overflow in the squares. The values are not divided by n, so they grow with the
        // frame size.
        magnitudes[k] = std::hypot(output[2 * k], output[2 * k + 1]);
    }
    return magnitudes;
}

}  // namespace detail

std::expected<std::vector<float>, StftError> stft_magnitudes(const StftPlan& plan, std::span<const float> frame,
                                                             std::size_t limit) {
    const std::size_t n = plan.frame_size();
    if (limit > n) {
        return std::unexpected(StftError{StftError::InputLimitExceedsPlan{limit, n}});
    }
    RealFftBuffers buffers(n);
    if (auto ok = detail::check_buffers(buffers, n); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return detail::windowed_magnitudes(plan, frame, limit, buffers);
}

std::expected<std::vector<SpectrumFrame>, StftError> StftPlan::spectrogram(std::span<const float> signal,
                                                                           const FrameSpec& framing) const {
    // Shorter frames are allowed and padded up to the plan's length: 400 samples in a plan of 512
    // still give 257 bins.
    if (framing.frame_size > frame_size_) {
        return std::unexpected(StftError{StftError::InputLimitExceedsPlan{framing.frame_size, frame_size_}});
    }
    // Each frame is read in place: the zero padding of a sliced frame meets
    // the window as zeros either way, so the spectra are those of
    // slice_frames without the copies.
    detail::FrameWalk walk(signal, framing);
    std::vector<SpectrumFrame> spectra;
    spectra.reserve(walk.count());
    // Returning before the buffers are made means a signal without frames cannot fail for lack of
    // memory.
    if (walk.count() == 0) {
        return spectra;
    }
    RealFftBuffers buffers(frame_size_);
    if (auto ok = detail::check_buffers(buffers, frame_size_); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    while (const auto position = walk.next()) {
        // Near the end fewer samples may be present than the limit allows; windowed_magnitudes
        // uses the smaller count.
        spectra.push_back(SpectrumFrame{detail::windowed_magnitudes(*this, position->present, framing.frame_size, buffers),
                                        position->time_seconds});
    }
    return spectra;
}

}  // namespace spectrum_core
