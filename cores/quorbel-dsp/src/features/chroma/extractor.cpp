/*
 * Reduces magnitude frames to twelve-class vectors of unit length, or all zero where nothing was
 * found, paired with energies. Two kernels do the work: frame_chroma() adds up the bins of a fixed
 * band, while frame_peak_chroma() keeps the strongest local peaks and adds their harmonics. Most
 * extract functions run a kernel over a spectrogram through per_frame(), which checks the frame
 * shape first; the dual-band variant blends two peak passes. The beat-synchronous one instead
 * groups frames by beat interval in a BeatSyncAccumulator, which calls frame_chroma() back.
 */
#include "quorbel_dsp/features/chroma/extractor.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "features/chroma/frame_ops.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

using detail::normalize_unit;
using detail::semitone_of;

constexpr float kLowHz = 100.0f;
constexpr float kHighHz = 5000.0f;

// Runs f once per frame in order, so vectors[i] and energies[i] belong to the same frame. The
// energy comes from the raw magnitudes, because a unit-length vector no longer tells how loud the
// frame was.
std::expected<ChromaFrames, AnalysisError> per_frame(SpectrogramView frames,
                                                     const std::function<ChromaVector(std::span<const float>)>& f) {
    ChromaFrames out;
    if (frames.empty()) {
        return out;
    }
    if (auto ok = detail::check_chroma_frames(frames, true); !ok) {
        return std::unexpected(ok.error());
    }
    out.vectors.reserve(frames.size());
    out.energies.reserve(frames.size());
    for (const auto& frame : frames) {
        out.energies.push_back(detail::frame_energy(frame));
        out.vectors.push_back(f(frame));
    }
    return out;
}

}  // namespace

ChromaVector frame_chroma(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                          bool soft_mapping, float sigma, float tuning) {
    ChromaVector chroma{};
    if (sample_rate == 0 || fft_size == 0) {
        return chroma;
    }
    const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(fft_size);
    const float nyquist = 0.5f * static_cast<float>(sample_rate);
    const float upper = std::min(nyquist, kHighHz);
    for (std::size_t j = 0; j < magnitudes.size(); ++j) {
        const float f = static_cast<float>(j) * bin_width;
        if (f < kLowHz) {
            continue;
        }
        // Bin frequencies rise with j, so the loop can end here. The second test matters when
        // Nyquist is below 5000 Hz: at a rate of 8000 the bin at exactly 4000 Hz is left out.
        if (f > upper || f >= nyquist) {
            break;
        }
        // The exponent compresses the range: a magnitude of 100 counts about 15.8 times as much as
        // one of 1. Negative values count as 0.
        const float weight = std::pow(std::max(magnitudes[j], 0.0f), 0.6f);
        const float x = semitone_of(f) - tuning;
        if (soft_mapping) {
            detail::spread_soft(chroma, x, weight, sigma);
        } else {
            chroma[static_cast<std::size_t>(detail::mod12(detail::nint_i32(x)))] += weight;
        }
    }
    normalize_unit(chroma);
    return chroma;
}

// Peaks are chosen on the whitened spectrum but weighted by the original magnitudes, so whitening
// affects which bins count and not how much. Nothing usable in the band gives an all-zero vector.
ChromaVector frame_peak_chroma(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                               const PeakChromaParams& params, float fmin, float fmax) {
    ChromaVector chroma{};
    const std::size_t n = magnitudes.size();
    if (sample_rate == 0 || n == 0 || fft_size == 0) {
        return chroma;
    }
    const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(fft_size);
    const float nyquist = 0.5f * static_cast<float>(sample_rate);
    const float lo = std::fmax(fmin, 20.0f);
    const float hi = std::fmin(fmax, nyquist);
    if (!(hi > lo)) {
        return chroma;
    }
    std::vector<float> whitened;
    std::span<const float> x = magnitudes;
    if (params.whitening && params.whitening_window > 2) {
        // Each bin is divided by the mean of up to 2h + 1 bins around it, fewer at the ends: a
        // window of 7 gives h = 3. The small constant avoids 0 / 0 in silence, and the cap of 20
        // limits bins that tower over their surroundings.
        const std::size_t h = params.whitening_window / 2;
        whitened.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t a = i > h ? i - h : 0;
            const std::size_t b = std::min(i + h, n - 1);
            float sum = 0.0f;
            for (std::size_t k = a; k <= b; ++k) {
                sum += std::max(magnitudes[k], 0.0f);
            }
            const float mean = sum / static_cast<float>(b - a + 1);
            whitened[i] = std::min(std::max(magnitudes[i], 0.0f) / (mean + 1e-12f), 20.0f);
        }
        x = whitened;
    }
    if (n < 3) {
        return chroma;
    }
    std::vector<std::pair<std::size_t, float>> peaks;
    for (std::size_t j = 1; j + 1 < n; ++j) {
        const float f = static_cast<float>(j) * bin_width;
        if (f < lo) {
            continue;
        }
        if (f > hi) {
            break;
        }
        // Strict on the left only, so a plateau counts once, at its first bin: {1, 3, 3, 1} gives
        // bin 1.
        if (x[j - 1] < x[j] && x[j + 1] <= x[j]) {
            peaks.emplace_back(j, x[j]);
        }
    }
    if (peaks.empty()) {
        return chroma;
    }
    const std::size_t keep = std::min(std::max<std::size_t>(params.max_peaks, 1), peaks.size());
    if (keep < peaks.size()) {
        // Selection instead of a full sort: the keep strongest peaks end up in front, in no
        // particular order.
        std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(keep - 1), peaks.end(),
                         [](const auto& a, const auto& b) { return detail::greater_first(a.second, b.second); });
        peaks.resize(keep);
    }
    const float p = detail::clamp_to(params.peak_power, 0.05f, 1.0f);
    const float decay = detail::clamp_to(params.harmonic_decay, 0.0f, 1.0f);
    const std::size_t harmonics = std::max<std::size_t>(params.harmonics, 1);
    for (const auto& [j, value] : peaks) {
        const float f = static_cast<float>(j) * bin_width;
        if (!(f > 0.0f)) {
            continue;
        }
        const float w = std::pow(std::max(magnitudes[j], 0.0f), p);
        if (!(w > 0.0f)) {
            continue;
        }
        for (std::size_t h = 1; h <= harmonics; ++h) {
            const float fh = f * static_cast<float>(h);
            if (fh > hi) {
                break;
            }
            if (fh < lo) {
                continue;
            }
            // Harmonic h is damped twice, by decay^(h - 1) and by 1 / h. With w = 1 and decay =
            // 0.5 the first three get 1, 0.25 and about 0.083; with decay = 0 only the fundamental
            // remains, as pow(0, 0) is 1.
            const float amplitude = w * std::pow(decay, static_cast<float>(h - 1)) / static_cast<float>(h);
            detail::spread_soft(chroma, semitone_of(fh) - params.tuning, amplitude, params.sigma);
        }
    }
    normalize_unit(chroma);
    return chroma;
}

std::expected<ChromaFrames, AnalysisError> extract_chroma(SpectrogramView frames, std::uint32_t sample_rate,
                                                          std::size_t fft_size, bool soft_mapping, float sigma,
                                                          float tuning) {
    return per_frame(frames, [&](std::span<const float> frame) {
        return frame_chroma(frame, sample_rate, fft_size, soft_mapping, sigma, tuning);
    });
}

std::expected<ChromaFrames, AnalysisError> extract_peak_chroma(SpectrogramView frames, std::uint32_t sample_rate,
                                                               std::size_t fft_size, const PeakChromaParams& params) {
    return per_frame(frames, [&](std::span<const float> frame) {
        return frame_peak_chroma(frame, sample_rate, fft_size, params, kLowHz, kHighHz);
    });
}

ChromaVector detail::dual_band_frame(std::span<const float> frame, std::uint32_t sample_rate, std::size_t fft_size,
                             const PeakChromaParams& params, float bass_min_hz, float bass_max_hz, float bass_blend) {
    const ChromaVector a = frame_peak_chroma(frame, sample_rate, fft_size, params, kLowHz, kHighHz);
    PeakChromaParams bass = params;
    // The bass pass takes at most 12 peaks: a limit of 40 becomes 12, a limit of 5 stays.
    bass.max_peaks = std::clamp<std::size_t>(params.max_peaks, 1, 12);
    const ChromaVector b = frame_peak_chroma(frame, sample_rate, fft_size, bass, bass_min_hz, bass_max_hz);
    const float j = detail::clamp_to(bass_blend, 0.0f, 1.0f);
    ChromaVector mixed{};
    for (std::size_t c = 0; c < 12; ++c) {
        // Both inputs have unit length or are zero, so j alone sets the balance. The blend is in
        // general shorter than 1 and is normalised again.
        mixed[c] = (1.0f - j) * a[c] + j * b[c];
    }
    normalize_unit(mixed);
    return mixed;
}

std::expected<ChromaFrames, AnalysisError> extract_dual_band_peak_chroma(SpectrogramView frames,
                                                                         std::uint32_t sample_rate,
                                                                         std::size_t fft_size,
                                                                         const PeakChromaParams& params,
                                                                         float bass_min_hz, float bass_max_hz,
                                                                         float bass_blend) {
    return per_frame(frames, [&](std::span<const float> frame) {
        return detail::dual_band_frame(frame, sample_rate, fft_size, params, bass_min_hz, bass_max_hz, bass_blend);
    });
}

std::expected<ChromaFrames, AnalysisError> extract_beat_sync_chroma(SpectrogramView frames,
                                                                    std::uint32_t sample_rate, std::size_t fft_size,
                                                                    std::size_t hop_size, float sigma, float tuning,
                                                                    std::span<const float> beat_times,
                                                                    bool soft_mapping) {
    if (frames.empty()) {
        return ChromaFrames{};
    }
    if (beat_times.empty()) {
        return std::unexpected(
            AnalysisError::invalid_input("Beat-synchronous chroma requires at least one beat time"));
    }
    // A frame's index sets its time, index * hop_size / sample_rate, so frames must be added with
    // their position in the spectrogram. With n beats there are n - 1 intervals, hence a single
    // beat gives an empty result.
    detail::BeatSyncAccumulator acc(sample_rate, fft_size, hop_size, sigma, tuning, beat_times, soft_mapping);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        acc.add(i, frames[i]);
    }
    return acc.finish();
}

}  // namespace quorbel
