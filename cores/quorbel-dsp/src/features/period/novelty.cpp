/*
 * Turns a sequence of magnitude frames into novelty curves, with one value per pair of
 * neighbouring frames. Two routes lead there: flux functions compare log-compressed bins or mel
 * band sums with the maximum-filtered frame before, while energy functions reduce each frame to
 * one sum and pass the sums to rectified_difference. The public functions check the frames first,
 * pick the bins or mel taps, build the curve and divide it by its peak. The helpers in detail skip
 * the frame check and rely on their callers for it. At the end, three finished curves can be
 * merged into one weighted curve, with its local mean removed and smoothing applied.
 */
#include "quorbel_dsp/features/period/novelty.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "features/period/novelty_parts.hpp"
#include "lib/frame_checks.hpp"
#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kNoveltyTarget = "quorbel_dsp::features::period::novelty";

using detail::F32;
using detail::log;

using Curve = std::expected<std::vector<float>, AnalysisError>;

// Scales the peak to 1. A curve whose peak does not exceed kFloor stays as it is, so near silence
// is not blown up and an all-zero curve is not divided by zero.
void normalise(std::vector<float>& curve) {
    const float max = detail::fold_max(curve);
    if (max > detail::kFloor) {
        for (float& v : curve) {
            v /= max;
        }
    }
}

// fmax returns its other argument when one is NaN, so NaN and negative inputs both become 0 and
// the result is never below 0.
float compress(float x) { return std::log(1.0f + std::fmax(0.0f, x)); }

// sqrt(sum over k of max(0, current[k] - m_k)^2), m_k the maximum of
// `previous` over [max(0, k - r), min(n, k + r + 1)), n the length. The
// values are never NaN (compressed magnitudes and sums of them), so the
// window maxima are exact whatever the order of comparison: they grow by one
// neighbour on each side per pass, in loops the compiler vectorises. The sum
// runs in index order. `maxima` and `rises` are scratch memory.
float max_filtered_flux(std::span<const float> previous, std::span<const float> current, std::size_t r,
                        std::vector<float>& maxima, std::vector<float>& rises) {
    // The length comes from `previous`; `current` must hold at least as many values, because it is
    // indexed up to n without a check.
    const std::size_t n = previous.size();
    maxima.assign(previous.begin(), previous.end());
    float* m = maxima.data();
    const float* p = previous.data();
    // After pass d, m[k] covers p[k - d] to p[k + d]. Reading from p, not m, is what limits the
    // growth to one neighbour per pass. The d < n test ends the work once no neighbour is left,
    // however large r is. Example with r = 1: previous {0, 3, 1, 0} gives maxima {3, 3, 3, 1};
    // current {2, 4, 1, 2} then rises by {0, 1, 0, 1}, and the result is sqrt(2).
    for (std::size_t d = 1; d <= r && d < n; ++d) {
        for (std::size_t k = d; k < n; ++k) {
            m[k] = m[k] < p[k - d] ? p[k - d] : m[k];
        }
        for (std::size_t k = 0; k + d < n; ++k) {
            m[k] = m[k] < p[k + d] ? p[k + d] : m[k];
        }
    }
    // max(0, x) as a comparison: the maxima are not negative, and a NaN
    // difference (inf - inf) rises by 0; a zero's sign is lost in the square.
    rises.resize(n);
    float* out = rises.data();
    const float* c = current.data();
    for (std::size_t k = 0; k < n; ++k) {
        const float window = m[k] > 0.0f ? m[k] : 0.0f;
        const float rise = c[k] - window;
        out[k] = rise > 0.0f ? rise * rise : 0.0f;
    }
    // Kept apart from the loop above because float addition depends on its order; merging or
    // reordering the loops could change the last digits of the curve.
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        sum += out[k];
    }
    return std::sqrt(sum);
}

// The max-filtered flux of each pair of neighbouring frames, frames.size()
// - 1 values: values(frame, out) fills a frame's `width` values (compressed
// bins, band sums), two frames at a time.
template <class Values>
std::vector<float> paired_flux_curve(SpectrogramView frames, std::size_t width, std::size_t r, Values values) {
    std::vector<float> previous(width);
    std::vector<float> current(width);
    std::vector<float> maxima;
    std::vector<float> rises;
    // Needs at least one frame: with none, the unsigned size() - 1 would wrap around.
    std::vector<float> curve(frames.size() - 1);
    // The first frame is prepared before the loop, so values runs once per frame although each
    // inner frame takes part in two pairs.
    values(frames[0], previous);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        values(frames[i + 1], current);
        curve[i] = max_filtered_flux(previous, current, r, maxima, rises);
        // The swap keeps this frame as the next `previous` without copying. `current` then holds
        // stale values, so the values callback must overwrite all `width` entries.
        std::swap(previous, current);
    }
    return curve;
}

// out[j]: the weighted sum of band j's taps over `bins`, in tap order.
void sum_mel_bands(const detail::MelBands& taps, const std::vector<float>& bins, std::vector<float>& out) {
    // `out` must already have one entry per band. A band without taps gets 0.
    for (std::size_t j = 0; j < taps.size(); ++j) {
        float sum = 0.0f;
        for (const detail::MelTap& tap : taps[j]) {
            sum += tap.weight * bins[tap.bin];
        }
        out[j] = sum;
    }
}

// Frame check: fewer than two frames is an empty curve (reported as
// `false` with no error), otherwise the shape check.
std::expected<bool, AnalysisError> usable(SpectrogramView frames) {
    // The count is tested before the shape, so a single frame of bad shape yields an empty curve
    // and no error. Callers test for the error first and only then read the bool.
    if (frames.size() < 2) {
        return false;
    }
    if (auto ok = detail::check_frames(frames); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return true;
}

// The two functions are inverses of each other: 700 Hz is 2595 * log10(2), about 781 mel, and
// hz_of leads back to 700.
float mel_of(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float hz_of(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

}  // namespace

// Compresses two frames at a time.
std::vector<float> detail::compressed_flux_curve(SpectrogramView frames, std::size_t lo, std::size_t hi, std::size_t r) {
    // Requires lo <= hi, as the difference is unsigned. Only bins inside the band are copied, so
    // the maximum filter never sees neighbours beyond its edges.
    const std::size_t width = hi - lo;
    return paired_flux_curve(frames, width, r, [&](const std::vector<float>& frame, std::vector<float>& out) {
        for (std::size_t k = 0; k < width; ++k) {
            out[k] = compress(frame[lo + k]);
        }
    });
}

// One sum of squares per frame over [lo, hi). The weight is the absolute bin index k, not the
// offset from lo, so a band keeps the weights it has in the full range. Magnitudes {1, 2, 3} from
// bin 0 give 14 unweighted and 0 + 4 + 18 = 22 weighted.
std::vector<float> detail::frame_energies(SpectrogramView frames, std::size_t lo, std::size_t hi, bool weighted) {
    std::vector<float> values(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t k = lo; k < hi; ++k) {
            const float x = frames[i][k];
            sum += weighted ? static_cast<float>(k) * (x * x) : x * x;
        }
        values[i] = sum;
    }
    return values;
}

void detail::normalise_curve(std::vector<float>& curve) { normalise(curve); }

// Prepares a frame for flux_of_compressed and mel_flux_of_compressed, which apply no compression
// themselves.
void detail::compress_frame(std::span<const float> frame, std::vector<float>& out) {
    out.resize(frame.size());
    for (std::size_t k = 0; k < frame.size(); ++k) {
        out[k] = compress(frame[k]);
    }
}

// Gives the same values as compressed_flux_curve on the raw frames, but reads the bands in place
// through spans, so no frame is copied. At least one frame is needed, since size() - 1 is
// unsigned.
std::vector<float> detail::flux_of_compressed(SpectrogramView compressed, std::size_t lo, std::size_t hi,
                                              std::size_t r) {
    const std::size_t width = hi - lo;
    std::vector<float> maxima;
    std::vector<float> rises;
    std::vector<float> curve(compressed.size() - 1);
    for (std::size_t i = 0; i + 1 < compressed.size(); ++i) {
        curve[i] = max_filtered_flux(std::span<const float>(compressed[i]).subspan(lo, width),
                                     std::span<const float>(compressed[i + 1]).subspan(lo, width), r, maxima, rises);
    }
    return curve;
}

std::vector<float> detail::mel_flux_of_compressed(SpectrogramView compressed, const MelBands& taps, std::size_t r) {
    return paired_flux_curve(compressed, taps.size(), r, [&](const std::vector<float>& bins, std::vector<float>& out) {
        sum_mel_bands(taps, bins, out);
    });
}

// The filter radius is raised to at least 1, so a max_filter_bins of 0 still compares each bin
// with the maximum of itself and its direct neighbours.
Curve spectral_flux_novelty(SpectrogramView frames, std::size_t max_filter_bins) {
    auto ok = usable(frames);
    if (!ok || !*ok) {
        return ok ? Curve{} : std::unexpected(std::move(ok.error()));
    }
    const std::size_t bins = frames.front().size();
    std::vector<float> curve = detail::compressed_flux_curve(frames, 0, bins, std::max<std::size_t>(max_filter_bins, 1));
    normalise(curve);
    return curve;
}

Curve energy_flux_novelty(SpectrogramView frames) {
    auto ok = usable(frames);
    if (!ok || !*ok) {
        return ok ? Curve{} : std::unexpected(std::move(ok.error()));
    }
    const std::size_t bins = frames.front().size();
    log(LogLevel::Debug, kNoveltyTarget, "Computing energy flux novelty: {} frames, {} bins per frame", frames.size(), bins);
    std::vector<float> curve = detail::rectified_difference(detail::frame_energies(frames, 0, bins, false));
    // Taken before normalise, so that the log shows the raw peak and not 1.
    const float max = detail::fold_max(curve);
    normalise(curve);
    log(LogLevel::Debug, kNoveltyTarget, "Energy flux novelty: {} values, max={:.6}", curve.size(), F32{max});
    return curve;
}

// The order of checks decides the result: no frames gives an empty curve even at rate 0, while a
// single frame at rate 0 is an error. The rate is checked and logged but does not scale the curve,
// whose weights are bin indices.
Curve hfc_novelty(SpectrogramView frames, std::uint32_t sample_rate) {
    if (frames.empty()) {
        return Curve{};
    }
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Sample rate must be > 0"));
    }
    auto ok = usable(frames);
    if (!ok || !*ok) {
        return ok ? Curve{} : std::unexpected(std::move(ok.error()));
    }
    const std::size_t bins = frames.front().size();
    log(LogLevel::Debug, kNoveltyTarget, "Computing HFC novelty: {} frames, {} bins per frame, sample_rate={}", frames.size(),
        bins, sample_rate);
    std::vector<float> curve = detail::rectified_difference(detail::frame_energies(frames, 0, bins, true));
    const float max = detail::fold_max(curve);
    normalise(curve);
    log(LogLevel::Debug, kNoveltyTarget, "HFC novelty: {} values, max={:.6}", curve.size(), F32{max});
    return curve;
}

namespace {

// The band [lo, hi) clamped to the bin count, or nothing when it holds
// fewer than two bins.
std::optional<std::pair<std::size_t, std::size_t>> band_of(SpectrogramView frames, std::size_t low_bin,
                                                           std::size_t high_bin) {
    // With 513 bins, the band 500 to 600 becomes [500, 513), while 512 to 600 leaves one bin and
    // gives nothing. Reversed bounds give nothing too. Clamping first also keeps lo + 1 from
    // overflowing.
    const std::size_t bins = frames.front().size();
    const std::size_t lo = std::min(bins, low_bin);
    const std::size_t hi = std::min(bins, high_bin);
    if (!(lo + 1 < hi)) {
        return std::nullopt;
    }
    return std::pair{lo, hi};
}

// The frame check, then make(lo, hi) over the band's bins, normalised; an
// empty curve where the band holds fewer than two bins.
template <class Make>
Curve band_curve(SpectrogramView frames, std::size_t low_bin, std::size_t high_bin, Make make) {
    // Runs before band_of, which reads the first frame. Malformed frames are therefore reported
    // even when the band is too narrow.
    auto ok = usable(frames);
    if (!ok || !*ok) {
        return ok ? Curve{} : std::unexpected(std::move(ok.error()));
    }
    const auto band = band_of(frames, low_bin, high_bin);
    if (!band) {
        return Curve{};
    }
    std::vector<float> curve = make(band->first, band->second);
    normalise(curve);
    return curve;
}

}  // namespace

Curve band_spectral_flux_novelty(SpectrogramView frames, std::size_t max_filter_bins, std::size_t low_bin,
                                 std::size_t high_bin) {
    return band_curve(frames, low_bin, high_bin, [&](std::size_t lo, std::size_t hi) {
        return detail::compressed_flux_curve(frames, lo, hi, std::max<std::size_t>(max_filter_bins, 1));
    });
}

Curve band_energy_novelty(SpectrogramView frames, std::size_t low_bin, std::size_t high_bin) {
    return band_curve(frames, low_bin, high_bin, [&](std::size_t lo, std::size_t hi) {
        return detail::rectified_difference(detail::frame_energies(frames, lo, hi, false));
    });
}

Curve band_hfc_novelty(SpectrogramView frames, std::size_t low_bin, std::size_t high_bin) {
    return band_curve(frames, low_bin, high_bin, [&](std::size_t lo, std::size_t hi) {
        return detail::rectified_difference(detail::frame_energies(frames, lo, hi, true));
    });
}

// Builds the triangular filters as sparse lists of bin and weight. Each band spans three
// neighbouring points, so adjacent bands overlap.
std::expected<detail::MelBands, AnalysisError> detail::mel_bands_of(std::size_t bins, std::uint32_t sample_rate,
                                                                    std::size_t mel_bands, float fmin_hz,
                                                                    float fmax_hz) {
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Sample rate must be > 0"));
    }
    // A single bin would make 2 * (bins - 1) zero, and the bin width below divides by it.
    if (bins == 1) {
        return std::unexpected(AnalysisError::invalid_input("Not enough FFT bins"));
    }
    // At least four bands are built, so callers must take the band count from the returned size
    // and not from their own argument.
    const std::size_t band_count = std::max<std::size_t>(mel_bands, 4);

    const float nyquist = 0.5f * static_cast<float>(sample_rate);
    // A NaN, infinite, zero or negative upper limit means Nyquist; anything higher is lowered to
    // it.
    float upper = std::isfinite(fmax_hz) && fmax_hz > 0.0f ? std::fmin(nyquist, fmax_hz) : nyquist;
    const float lower = std::isnan(fmin_hz) ? 0.0f : detail::clamp_to(fmin_hz, 0.0f, std::fmax(nyquist, 1.0f));
    // Keeps the range from being empty or reversed: limits of 5000 and 3000 Hz give 5000 to 5001.
    // This may pass Nyquist by 1 Hz, which the cap at bins - 1 absorbs.
    upper = std::fmax(upper, lower + 1.0f);

    // B + 2 points equally spaced in mel, as FFT bins of a frame of
    // 2 (bins - 1) samples, pushed apart where they collide.
    const float mel_lo = mel_of(lower);
    const float mel_hi = mel_of(upper);
    // For example, 44100 Hz with 513 bins gives 44100 / 1024, about 43.07 Hz per bin.
    const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(2 * (bins - 1));
    std::vector<std::size_t> points(band_count + 2);
    for (std::size_t j = 0; j < points.size(); ++j) {
        const float mel = mel_lo + static_cast<float>(j) * (mel_hi - mel_lo) / static_cast<float>(band_count + 1);
        const float hz = hz_of(mel);
        points[j] = std::min(detail::saturating_count(detail::round_half_away(hz / bin_width)), bins - 1);
        // Narrow low bands often round to the same bin. Rounded points 0, 0, 1, 1 become 0, 1, 2,
        // 3, as each is compared with its already moved predecessor. At the last bin there is no
        // room left, and points may stay equal.
        if (j > 0 && points[j] <= points[j - 1]) {
            points[j] = std::min(bins - 1, points[j - 1] + 1);
        }
    }

    // Triangle weights per band, in ascending bin order; the centre bin is
    // entered by both edges with weight 1.0.
    MelBands taps(band_count);
    for (std::size_t j = 0; j < band_count; ++j) {
        const std::size_t l = points[j];
        const std::size_t c = points[j + 1];
        const std::size_t u = points[j + 2];
        // A band whose points still coincide stays empty but keeps its slot, so band indices hold
        // and its sum is 0. The test also keeps both divisors below above zero.
        if (!(l < c && c < u)) {
            continue;
        }
        // With l = 2, c = 4 and u = 7, this edge adds bins 3 and 4 with weights 0.5 and 1, and the
        // falling edge adds 4, 5 and 6 with 1, 2/3 and 1/3. Bin 4 thus counts twice in the band
        // sum.
        for (std::size_t k = l + 1; k <= c; ++k) {
            const float w = static_cast<float>(k - l) / static_cast<float>(c - l);
            if (w > 0.0f) {
                taps[j].push_back({k, w});
            }
        }
        for (std::size_t k = c; k < u; ++k) {
            const float w = static_cast<float>(u - k) / static_cast<float>(u - c);
            if (w > 0.0f) {
                taps[j].push_back({k, w});
            }
        }
    }
    return taps;
}

std::vector<float> detail::mel_flux_curve(SpectrogramView frames, const MelBands& taps, std::size_t r) {
    // Band vectors of two frames at a time (already compressed).
    const std::size_t bins = frames.front().size();
    // Scratch shared by all calls of the lambda; it is fully rewritten for each frame before the
    // bands are summed.
    std::vector<float> compressed_bins(bins);
    return paired_flux_curve(frames, taps.size(), r, [&](const std::vector<float>& frame, std::vector<float>& out) {
        for (std::size_t k = 0; k < bins; ++k) {
            compressed_bins[k] = compress(frame[k]);
        }
        sum_mel_bands(taps, compressed_bins, out);
    });
}

Curve mel_flux_novelty(SpectrogramView frames, std::uint32_t sample_rate, std::size_t mel_bands,
                       std::size_t max_filter_bins, float fmin_hz, float fmax_hz) {
    auto ok = usable(frames);
    if (!ok || !*ok) {
        return ok ? Curve{} : std::unexpected(std::move(ok.error()));
    }
    // Reached only with two or more frames, so shorter input gives an empty curve whatever the
    // sample rate, unlike hfc_novelty.
    auto taps = detail::mel_bands_of(frames.front().size(), sample_rate, mel_bands, fmin_hz, fmax_hz);
    if (!taps) {
        return std::unexpected(std::move(taps.error()));
    }
    std::vector<float> curve = detail::mel_flux_curve(frames, *taps, std::max<std::size_t>(max_filter_bins, 1));
    normalise(curve);
    return curve;
}

std::vector<float> combined_novelty(std::span<const float> spectral, std::span<const float> energy,
                                    std::span<const float> hfc, float spectral_weight, float energy_weight,
                                    float hfc_weight, std::size_t local_mean, std::size_t smooth) {
    // The shortest curve sets the length; extra values at the end of the others are ignored.
    const std::size_t n = std::min({spectral.size(), energy.size(), hfc.size()});
    if (n == 0) {
        return {};
    }
    auto non_negative = [](float w) { return std::isnan(w) ? 0.0f : std::fmax(w, 0.0f); };
    const float w1 = non_negative(spectral_weight);
    const float w2 = non_negative(energy_weight);
    const float w3 = non_negative(hfc_weight);
    // The floor avoids dividing by zero when no weight is positive. Otherwise this is a weighted
    // mean: weights 2, 1, 1 on values 0.5, 1, 0 give 2 / 4 = 0.5.
    const float total = std::fmax(w1 + w2 + w3, detail::kFloor);

    std::vector<float> c(n);
    for (std::size_t i = 0; i < n; ++i) {
        c[i] = (spectral[i] * w1 + energy[i] * w2 + hfc[i] * w3) / total;
    }
    normalise(c);

    // Centred window [max(0, i - h), min(n, i + h + 1)) mean of `source`.
    auto window_mean = [n](const std::vector<float>& source, std::size_t i, std::size_t h) {
        // Both bounds are tested before the arithmetic, so i - h cannot wrap below zero and i + h
        // + 1 cannot overflow for a huge h. The window shrinks at the ends: n = 10, i = 1, h = 3
        // averages the five values in [0, 5).
        const std::size_t lo = i > h ? i - h : 0;
        const std::size_t hi = h >= n - i ? n : i + h + 1;
        float sum = 0.0f;
        for (std::size_t k = lo; k < hi; ++k) {
            sum += source[k];
        }
        return sum / static_cast<float>(hi - lo);
    };
    // A width of 1 would subtract each value from itself and erase the curve, so it counts as off.
    // Halving makes the real window odd: 8 gives h = 4 and nine values.
    if (local_mean > 1) {
        // The copy is needed because c is overwritten in place, and later windows must still see
        // the unchanged values.
        const std::vector<float> before = c;
        for (std::size_t i = 0; i < n; ++i) {
            c[i] = std::fmax(0.0f, before[i] - window_mean(before, i, local_mean / 2));
        }
    }
    // Smoothing follows the mean removal, so it works on the clipped curve. With smooth = 3, {0,
    // 3, 0} becomes {1.5, 1, 1.5}, since the end windows hold only two values.
    if (smooth > 1 && n >= 3) {
        const std::vector<float> before = c;
        for (std::size_t i = 0; i < n; ++i) {
            c[i] = window_mean(before, i, smooth / 2);
        }
    }
    // Mean removal and smoothing both change the peak, so the curve is scaled a second time.
    normalise(c);
    log(LogLevel::Debug, kNoveltyTarget,
        "Combined novelty (conditioned): {} values (w=[{:.2},{:.2},{:.2}], local_mean={}, smooth={})", n, F32{w1},
        F32{w2}, F32{w3}, local_mean, smooth);
    return c;
}

}  // namespace quorbel
