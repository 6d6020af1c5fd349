// The transform of one STFT frame in caller-owned buffers, so that a run
// over many frames allocates its FFT buffers once: freeing and re-taking
// them per frame costs more than the transform at large sizes, as the
// allocator hands the memory back to the system each time.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "real_fft.hpp"
#include "spectrum_core/stft_plan.hpp"

namespace spectrum_core::detail {

struct StftPlanAccess {
    static std::span<const float> window(const StftPlan& plan) { return plan.window_; }
    static const RealFft& fft(const StftPlan& plan) { return *plan.fft_; }
};

// Transform error naming the frame size when the buffers could not be had.
[[nodiscard]] std::expected<void, StftError> check_buffers(const RealFftBuffers& buffers, std::size_t frame_size);

// stft_magnitudes with the given buffers; `limit` must not exceed the
// plan's frame size.
std::vector<float> windowed_magnitudes(const StftPlan& plan, std::span<const float> frame, std::size_t limit,
                                       RealFftBuffers& buffers);

}  // namespace spectrum_core::detail
