// StftPlan: a symmetric Hann window and a forward real-to-complex FFT of one
// frame size, planned once and reused for any number of frames and signals.
//
// Magnitudes are the moduli (hypot) of the unnormalised DFT, frame_size/2 + 1
// bins; bin k stands for k x sample_rate / frame_size Hz. A plan is
// read-only after creation and may be used from any number of threads at
// once; creating one allocates the window and plans the FFT (serialised
// process-wide). A single-frame call allocates its own transform buffers; a
// spectrogram allocates them once for all its frames.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "spectrum_core/frame_spec.hpp"
#include "spectrum_core/stft_error.hpp"

namespace spectrum_core {

class RealFft;
class StftPlan;
namespace detail {
struct StftPlanAccess;
}

// Magnitudes of one frame: the first min(limit, frame length) samples times
// the plan's window, zeros after, transformed. InputLimitExceedsPlan when
// `limit` exceeds the plan's frame size.
[[nodiscard]] std::expected<std::vector<float>, StftError> stft_magnitudes(const StftPlan& plan,
                                                                           std::span<const float> frame,
                                                                           std::size_t limit);

struct SpectrumFrame {
    std::vector<float> magnitudes;  // frame_size/2 + 1 values
    float time_seconds = 0.0f;      // start of the frame it came from
};

class StftPlan {
public:
    // ZeroFrameSize for 0; Transform when the FFT cannot be planned for this
    // length (it must fit the transform's 32-bit signed length).
    [[nodiscard]] static std::expected<StftPlan, StftError> create(std::size_t frame_size);

    std::size_t frame_size() const { return frame_size_; }
    std::span<const float> window() const { return window_; }

    // slice_frames(signal, framing) and the magnitudes of every frame with the
    // framing's frame size as limit, in frame order, paired with the frame
    // times. InputLimitExceedsPlan when the framing's frame size exceeds the
    // plan's; the first failing frame ends the run.
    [[nodiscard]] std::expected<std::vector<SpectrumFrame>, StftError> spectrogram(std::span<const float> signal,
                                                                                   const FrameSpec& framing) const;

private:
    StftPlan(std::vector<float> window, std::shared_ptr<const RealFft> fft, std::size_t frame_size);

    friend struct detail::StftPlanAccess;

    std::vector<float> window_;
    std::shared_ptr<const RealFft> fft_;
    std::size_t frame_size_;
};

}  // namespace spectrum_core
