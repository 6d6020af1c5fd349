// StftFrames: the frames of compute_stft one at a time, so that a caller
// can stream a long spectrogram instead of holding it: frame i is the
// magnitudes of bins 0..frame_size/2 of the Hann-windowed samples [i x hop,
// i x hop + frame_size). Holds one FFT plan, one window and one transform
// buffer; frames may be computed in any order. One thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"

namespace spectrum_core {
class ComplexFft;
class ComplexFftBuffer;
}  // namespace spectrum_core

namespace quorbel::detail {

class StftFrames {
public:
    // A hop of 0 or a frame size below 2: InvalidInput; an FFT that cannot
    // be planned: ProcessingError. Fewer samples than one frame give no
    // frames (and plan nothing).
    [[nodiscard]] static std::expected<StftFrames, AnalysisError> create(std::span<const float> samples,
                                                                         std::size_t frame_size, std::size_t hop_size);
    StftFrames(StftFrames&&) noexcept;
    StftFrames& operator=(StftFrames&&) noexcept;
    ~StftFrames();

    std::size_t frame_count() const { return frame_count_; }
    std::size_t bins() const { return frame_size_ / 2 + 1; }
    void compute(std::size_t index, std::vector<float>& magnitudes);

private:
    StftFrames() = default;
    std::span<const float> samples_;
    std::size_t frame_size_ = 0;
    std::size_t hop_size_ = 0;
    std::size_t frame_count_ = 0;
    std::shared_ptr<const spectrum_core::ComplexFft> fft_;
    std::unique_ptr<spectrum_core::ComplexFftBuffer> buffer_;
    std::vector<float> window_;
};

}  // namespace quorbel::detail
