/*
 * Measures tempo strength as the power spectrum of the novelty curve. The curve is centred on its
 * mean, windowed, padded with zeros to a power of two and transformed; each bin frequency is then
 * read as a tempo. Bins inside the requested BPM range are returned with the strongest first, and
 * the list is empty when no bin falls inside it.
 */
#include "quorbel_dsp/features/period/tempogram_fft.hpp"

#include <bit>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"
#include "spectrum_core/complex_fft.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kTempogramFftTarget = "quorbel_dsp::features::period::tempogram_fft";

using detail::F32;
using detail::log;

}  // namespace

std::expected<std::vector<TempogramPeak>, AnalysisError> fft_tempogram(std::span<const float> novelty,
                                                                       std::uint32_t sample_rate,
                                                                       std::uint32_t hop_size, float min_bpm,
                                                                       float max_bpm) {
    if (novelty.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Novelty curve is empty"));
    }
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Sample rate must be > 0"));
    }
    if (hop_size == 0) {
        return std::unexpected(AnalysisError::invalid_input("Hop size must be > 0"));
    }
    if (min_bpm <= 0.0f || min_bpm >= max_bpm) {
        return std::unexpected(
            AnalysisError::invalid_input(fmt::format("Invalid BPM range: min={}, max={}", F32{min_bpm}, F32{max_bpm})));
    }
    const float frame_rate = static_cast<float>(sample_rate) / static_cast<float>(hop_size);
    log(LogLevel::Debug, kTempogramFftTarget,
        "Computing FFT tempogram: {} novelty values, frame_rate={:.2} Hz, BPM range=[{:.1}, {:.1}]", novelty.size(),
        F32{frame_rate}, F32{min_bpm}, F32{max_bpm});

    const std::size_t length = novelty.size();
    // bit_ceil rounds up to a power of two, so 1000 values use a transform of length 1024. The
    // padding makes the bins denser but adds no information.
    const std::size_t n = std::bit_ceil(length);
    auto fft = spectrum_core::ComplexFft::plan(n, spectrum_core::FftDirection::Forward);
    if (!fft) {
        return std::unexpected(AnalysisError::processing(fmt::format("FFT failed: {}", fft.error())));
    }
    spectrum_core::ComplexFftBuffer buffer(n);
    if (!buffer.valid()) {
        return std::unexpected(
            AnalysisError::processing(fmt::format("FFT failed: no memory for a transform of length {}", n)));
    }

    float sum = 0.0f;
    for (const float v : novelty) {
        sum += v;
    }
    // The mean covers only the real values, not the padding. Removing it keeps the constant offset
    // from leaking into the low bins, where slow tempos lie.
    const float mean = sum / static_cast<float>(length);
    const auto values = buffer.values();
    for (std::size_t i = 0; i < n; ++i) {
        float x = 0.0f;
        if (i < length) {
            x = novelty[i] - mean;
            // A Hann window fades both ends to zero to limit spectral leakage. A single value
            // skips it, since length - 1 would be a zero divisor.
            if (length > 1) {
                const float angle =
                    2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(length - 1);
                x *= 0.5f * (1.0f - std::cos(angle));
            }
        }
        values[i] = {x, 0.0f};
    }
    (*fft)->execute(buffer);

    const float bpm_per_bin = frame_rate / static_cast<float>(n);
    std::vector<TempogramPeak> peaks;
    // The input is real, so the bins above n / 2 mirror those below and are left out.
    for (std::size_t k = 0; k <= n / 2; ++k) {
        // Bins are evenly spaced in BPM: at 86.13 frames per second and n = 1024 the spacing is
        // about 5.05 BPM, and bin 24 lies near 121 BPM.
        const float bpm = static_cast<float>(k) * bpm_per_bin * 60.0f;
        if (bpm >= min_bpm && bpm <= max_bpm) {
            const float re = values[k].real();
            const float im = values[k].imag();
            peaks.push_back({bpm, re * re + im * im});
        }
    }
    detail::stable_sort_best_first(peaks, [](const TempogramPeak& p) { return p.strength; });
    log(LogLevel::Debug, kTempogramFftTarget, "FFT tempogram: {} BPM candidates, top BPM={:.1} (power={:.6})", peaks.size(),
        F32{peaks.empty() ? 0.0f : peaks.front().bpm}, F32{peaks.empty() ? 0.0f : peaks.front().strength});
    return peaks;
}

}  // namespace quorbel
