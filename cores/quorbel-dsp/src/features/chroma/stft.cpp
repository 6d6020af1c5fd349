/*
 * Cuts a sample buffer into frames hop_size apart, applies a Hann window to each and stores the
 * magnitudes of its Fourier transform. StftFrames::create checks the sizes and prepares plan,
 * window and buffer; compute then fills one frame through that buffer, overwriting it on each
 * call. compute_stft splits the frames into runs that may work in parallel, each with its own
 * StftFrames, and reports a failed setup as an error value.
 */
#include "quorbel_dsp/features/chroma/stft.hpp"

#include <cmath>
#include <new>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "features/chroma/stft_frames.hpp"
#include "pcm_core/parallel_for.hpp"
#include "spectrum_core/complex_fft.hpp"

namespace quorbel {
namespace detail {

// Defaulted here and not in the header, which only declares ComplexFftBuffer: the unique_ptr
// member needs the complete type to destroy it.
StftFrames::StftFrames(StftFrames&&) noexcept = default;
StftFrames& StftFrames::operator=(StftFrames&&) noexcept = default;
StftFrames::~StftFrames() = default;

std::expected<StftFrames, AnalysisError> StftFrames::create(std::span<const float> samples, std::size_t frame_size,
                                                            std::size_t hop_size) {
    if (hop_size == 0) {
        return std::unexpected(AnalysisError::invalid_input("STFT hop size must be > 0"));
    }
    if (frame_size < 2) {
        return std::unexpected(
            AnalysisError::invalid_input(fmt::format("STFT frame size must be at least 2, got {}", frame_size)));
    }
    StftFrames s;
    // Only the span is kept, so the samples must outlive the object.
    s.samples_ = samples;
    s.frame_size_ = frame_size;
    s.hop_size_ = hop_size;
    // Here frame_count_ stays 0 and fft_ and buffer_ stay null, so compute must not be called on
    // the result.
    if (samples.size() < frame_size) {
        return s;
    }
    auto fft = spectrum_core::ComplexFft::plan(frame_size, spectrum_core::FftDirection::Forward);
    if (!fft) {
        return std::unexpected(AnalysisError::processing(fmt::format("FFT failed: {}", fft.error())));
    }
    s.fft_ = std::move(*fft);
    s.buffer_ = std::make_unique<spectrum_core::ComplexFftBuffer>(frame_size);
    if (!s.buffer_->valid()) {
        return std::unexpected(
            AnalysisError::processing(fmt::format("FFT failed: no memory for a transform of length {}", frame_size)));
    }
    // Symmetric Hann window, w[n] = 0.5 (1 - cos(2 pi n / (N - 1))).
    s.window_.resize(frame_size);
    const float denominator = static_cast<float>(frame_size - 1);
    for (std::size_t i = 0; i < frame_size; ++i) {
        s.window_[i] =
            0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / denominator));
    }
    // Only whole frames count: 10000 samples with frame size 2048 and hop 512 give 7952 / 512 + 1
    // = 16 frames, and the last 272 samples are unused. The size test above keeps the subtraction
    // from wrapping.
    s.frame_count_ = (samples.size() - frame_size) / hop_size + 1;
    return s;
}

// Needs index < frame_count(), which is not checked here.
void StftFrames::compute(std::size_t index, std::vector<float>& magnitudes) {
    const auto values = buffer_->values();
    const float* frame = samples_.data() + index * hop_size_;
    for (std::size_t i = 0; i < frame_size_; ++i) {
        values[i] = {frame[i] * window_[i], 0.0f};
    }
    // The transform works in place: the same view holds the windowed samples before this call and
    // the spectrum after it.
    fft_->execute(*buffer_);
    // The input is real, so the bins above frame_size / 2 would only mirror the lower ones.
    const std::size_t n = bins();
    magnitudes.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float re = values[k].real();
        const float im = values[k].imag();
        magnitudes[k] = std::sqrt(re * re + im * im);
    }
}

}  // namespace detail

std::expected<Spectrogram, AnalysisError> compute_stft(std::span<const float> samples, std::size_t frame_size,
                                                       std::size_t hop_size, unsigned workers) {
    auto stft = detail::StftFrames::create(samples, frame_size, hop_size);
    if (!stft) {
        return std::unexpected(stft.error());
    }
    try {
        // Every frame is allocated before the first transform, so that the
        // transform's own scratch memory is taken and given back in one place
        // instead of splitting the heap between the frames.
        Spectrogram frames(stft->frame_count(), std::vector<float>(stft->bins()));
        // Contiguous runs of frames, one transform buffer each (the same
        // plan, window and arithmetic as the caller's own).
        const std::size_t runs = std::min<std::size_t>(std::max(workers, 1U), frames.size());
        // One slot per run lets the runs record failures without a lock; the first filled slot in
        // run order is returned.
        std::vector<std::optional<AnalysisError>> failures(runs);
        pcm_core::parallel_for(runs, workers, [&](std::size_t run) {
            std::optional<detail::StftFrames> own;
            // Run 0 uses the object made above. The others need their own, because compute writes
            // to the buffer.
            if (run != 0) {
                auto made = detail::StftFrames::create(samples, frame_size, hop_size);
                if (!made) {
                    failures[run] = made.error();
                    return;
                }
                own.emplace(std::move(*made));
            }
            detail::StftFrames& frames_of_run = run == 0 ? *stft : *own;
            // Multiplying before dividing leaves no gap or overlap between runs: 10 frames in 3
            // runs give [0, 3), [3, 6) and [6, 10).
            const std::size_t first = frames.size() * run / runs;
            const std::size_t last = frames.size() * (run + 1) / runs;
            for (std::size_t f = first; f < last; ++f) {
                frames_of_run.compute(f, frames[f]);
            }
        });
        for (std::optional<AnalysisError>& failure : failures) {
            if (failure) {
                return std::unexpected(std::move(*failure));
            }
        }
        return frames;
    } catch (const std::bad_alloc&) {
        return std::unexpected(AnalysisError::processing(fmt::format(
            "Not enough memory for a spectrogram of {} frames of {} bins", stft->frame_count(), stft->bins())));
    }
}

}  // namespace quorbel
