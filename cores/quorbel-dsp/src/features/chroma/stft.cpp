#include "quorbel_dsp/features/chroma/stft.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "spectrum_core/complex_fft.hpp"

namespace quorbel {

std::expected<Spectrogram, AnalysisError> compute_stft(std::span<const float> samples, std::size_t frame_size,
                                                       std::size_t hop_size) {
    if (hop_size == 0) {
        return std::unexpected(AnalysisError::invalid_input("STFT hop size must be > 0"));
    }
    if (frame_size < 2) {
        return std::unexpected(
            AnalysisError::invalid_input(fmt::format("STFT frame size must be at least 2, got {}", frame_size)));
    }
    if (samples.size() < frame_size) {
        return Spectrogram{};
    }
    const std::size_t frame_count = (samples.size() - frame_size) / hop_size + 1;

    auto fft = spectrum_core::ComplexFft::plan(frame_size, spectrum_core::FftDirection::Forward);
    if (!fft) {
        return std::unexpected(AnalysisError::processing(fmt::format("FFT failed: {}", fft.error())));
    }
    spectrum_core::ComplexFftBuffer buffer(frame_size);
    if (!buffer.valid()) {
        return std::unexpected(
            AnalysisError::processing(fmt::format("FFT failed: no memory for a transform of length {}", frame_size)));
    }

    // Symmetric Hann window, w[n] = 0.5 (1 - cos(2 pi n / (N - 1))).
    std::vector<float> window(frame_size);
    const float denominator = static_cast<float>(frame_size - 1);
    for (std::size_t i = 0; i < frame_size; ++i) {
        window[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / denominator));
    }

    const std::size_t bins = frame_size / 2 + 1;
    Spectrogram frames(frame_count);
    const auto values = buffer.values();
    for (std::size_t f = 0; f < frame_count; ++f) {
        const float* frame = samples.data() + f * hop_size;
        for (std::size_t i = 0; i < frame_size; ++i) {
            values[i] = {frame[i] * window[i], 0.0f};
        }
        (*fft)->execute(buffer);
        std::vector<float>& magnitudes = frames[f];
        magnitudes.resize(bins);
        for (std::size_t k = 0; k < bins; ++k) {
            const float re = values[k].real();
            const float im = values[k].imag();
            magnitudes[k] = std::sqrt(re * re + im * im);
        }
    }
    return frames;
}

}  // namespace quorbel
