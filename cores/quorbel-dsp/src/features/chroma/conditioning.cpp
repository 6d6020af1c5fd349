/*
 * Filters magnitude spectrograms and returns new ones with the same number of frames. Two of the
 * functions stream frames through detail::TimeSmoother, one storing the moving average itself and
 * the other using it to weight the original magnitudes. The third builds its own mask by setting a
 * median along time against a median along frequency within a chosen band. No frames give an empty
 * result in all three.
 */
#include "quorbel_dsp/features/chroma/conditioning.hpp"

#include <algorithm>
#include <cmath>

#include "features/chroma/frame_ops.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

// Middle element (index count / 2 of the ascending order) by selection.
float upper_median(std::vector<float>& values) {
    // Needs a non-empty list and reorders it. An even count takes the upper of the two middle
    // values: {1, 2, 3, 4} gives 3.
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// Turns NaN, infinities and negatives into 0; a NaN would upset the ordering that nth_element()
// needs.
float clean(float v) { return std::isfinite(v) && v > 0.0f ? v : 0.0f; }

// min(a + b, limit) without wrapping.
std::size_t add_capped(std::size_t a, std::size_t b, std::size_t limit) { return limit - a < b ? limit : a + b; }

}  // namespace

std::expected<Spectrogram, AnalysisError> smooth_spectrogram_time(SpectrogramView frames, std::size_t half_width) {
    if (frames.empty()) {
        return Spectrogram{};
    }
    // A window of one frame changes nothing, so the input is copied as it is, before the frame
    // lengths are looked at.
    if (half_width == 0) {
        return Spectrogram(frames.begin(), frames.end());
    }
    if (auto ok = detail::check_chroma_frames(frames, true); !ok) {
        return std::unexpected(ok.error());
    }
    Spectrogram out;
    out.reserve(frames.size());
    detail::TimeSmoother smoother(half_width);
    const auto emit = [&](std::span<const float>, std::span<const float> smoothed) {
        out.emplace_back(smoothed.begin(), smoothed.end());
    };
    for (const auto& frame : frames) {
        smoother.push(frame, emit);
    }
    // Up to half_width frames are still waiting for later ones that never come; finish() emits
    // them with shortened windows.
    smoother.finish(emit);
    return out;
}

std::expected<Spectrogram, AnalysisError> harmonic_mask_spectrogram(SpectrogramView frames, std::size_t half_width,
                                                                    float power) {
    if (frames.empty()) {
        return Spectrogram{};
    }
    if (auto ok = detail::check_chroma_frames(frames, true); !ok) {
        return std::unexpected(ok.error());
    }
    Spectrogram out;
    out.reserve(frames.size());
    detail::TimeSmoother smoother(half_width);
    std::vector<float> masked;
    const auto emit = [&](std::span<const float> original, std::span<const float> smoothed) {
        detail::harmonic_mask_frame(original, smoothed, power, masked);
        out.push_back(masked);
    };
    for (const auto& frame : frames) {
        smoother.push(frame, emit);
    }
    smoother.finish(emit);
    return out;
}

std::expected<Spectrogram, AnalysisError> hpss_harmonic_mask(SpectrogramView frames, std::uint32_t sample_rate,
                                                             std::size_t fft_size, std::size_t time_step, float fmin,
                                                             float fmax, float power, std::size_t time_half_width,
                                                             std::size_t freq_half_width) {
    if (frames.empty()) {
        return Spectrogram{};
    }
    if (auto ok = detail::check_chroma_frames(frames, true); !ok) {
        return std::unexpected(ok.error());
    }
    if (sample_rate == 0 || fft_size == 0) {
        return Spectrogram(frames.begin(), frames.end());
    }
    const std::size_t bins = frames.front().size();
    const float nyquist = 0.5f * static_cast<float>(sample_rate);
    const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(fft_size);
    // std::fmax also replaces a NaN fmin by 20. The upper edge is kept at least 1 Hz above this
    // one before the Nyquist cap is applied.
    const float lo_hz = std::fmax(fmin, 20.0f);
    float hi_hz = std::isnan(fmax) ? lo_hz + 1.0f : std::max(fmax, lo_hz + 1.0f);
    hi_hz = std::min(hi_hz, nyquist);
    // Rounds outwards, so the band covers both edges. At 44100 Hz and 4096 points a bin is about
    // 10.77 Hz wide, and 100 to 5000 Hz becomes bins 9 to 464, with hi = 465 exclusive.
    const std::size_t lo = std::min(detail::saturating_count(std::floor(lo_hz / bin_width)), bins);
    const std::size_t hi = std::min(detail::saturating_count(std::ceil(hi_hz / bin_width)), bins);
    if (lo >= hi) {
        return Spectrogram(frames.begin(), frames.end());
    }
    const std::size_t band = hi - lo;
    const std::size_t step = std::max<std::size_t>(time_step, 1);
    // Rounded up: 10 frames at a step of 4 give 3 analysed frames, numbers 0, 4 and 8.
    const std::size_t t_count = frames.size() / step + (frames.size() % step != 0 ? 1 : 0);

    // The analysed band: every step-th frame, bins lo..hi-1, cleaned.
    std::vector<float> grid(t_count * band);
    for (std::size_t t = 0; t < t_count; ++t) {
        const auto& frame = frames[t * step];
        for (std::size_t b = 0; b < band; ++b) {
            grid[t * band + b] = clean(frame[lo + b]);
        }
    }
    const float p = std::max(power, 1.0f);
    std::vector<float> mask(t_count * band);
    std::vector<float> scratch;
    for (std::size_t t = 0; t < t_count; ++t) {
        const std::size_t t0 = t > time_half_width ? t - time_half_width : 0;
        const std::size_t t1 = add_capped(t, time_half_width, t_count - 1);
        for (std::size_t b = 0; b < band; ++b) {
            scratch.clear();
            for (std::size_t u = t0; u <= t1; ++u) {
                scratch.push_back(grid[u * band + b]);
            }
            const float h = upper_median(scratch);
            const std::size_t b0 = b > freq_half_width ? b - freq_half_width : 0;
            const std::size_t b1 = add_capped(b, freq_half_width, band - 1);
            scratch.assign(grid.begin() + static_cast<std::ptrdiff_t>(t * band + b0),
                           grid.begin() + static_cast<std::ptrdiff_t>(t * band + b1 + 1));
            const float perc = upper_median(scratch);
            const float hp = std::pow(h, p);
            // Share of the time median in the total: h = 2, perc = 1 and p = 2 give 4 / 5 = 0.8.
            // The small constant yields 0 instead of 0 / 0 when both medians are 0.
            mask[t * band + b] = hp / (std::pow(perc, p) + hp + 1e-12f);
        }
    }
    // Bins outside the band stay 0, unlike in the early returns above, which copy them.
    Spectrogram out(frames.size(), std::vector<float>(bins, 0.0f));
    for (std::size_t j = 0; j < frames.size(); ++j) {
        // Frames between two analysed ones use the mask of the earlier: with a step of 4, frame 7
        // uses row 1, taken from frame 4.
        const std::size_t t = std::min(j / step, t_count - 1);
        for (std::size_t b = 0; b < band; ++b) {
            out[j][lo + b] = clean(frames[j][lo + b]) * mask[t * band + b];
        }
    }
    return out;
}

}  // namespace quorbel
