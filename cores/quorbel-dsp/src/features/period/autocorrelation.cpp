/*
 * Estimates tempo from how regularly onsets repeat. Onsets are marked on a grid of hops, the grid
 * is autocorrelated through an FFT, and peaks at lags within the BPM range become candidates
 * ranked by confidence. Lags are counted in hops, so the hop size sets the tempo resolution. Bad
 * arguments and FFT failures are errors, whereas too few onsets or an unusable lag range give an
 * empty list.
 */
#include "quorbel_dsp/features/period/autocorrelation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"
#include "spectrum_core/complex_fft.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kAutocorrelationTarget = "quorbel_dsp::features::period::autocorrelation";

using detail::F32;
using detail::log;

// Wraps a planning failure in an AnalysisError so that the estimator can hand it straight to its
// caller.
std::expected<std::shared_ptr<const spectrum_core::ComplexFft>, AnalysisError> plan(
    std::size_t n, spectrum_core::FftDirection direction) {
    auto fft = spectrum_core::ComplexFft::plan(n, direction);
    if (!fft) {
        return std::unexpected(AnalysisError::processing(fmt::format("FFT failed: {}", fft.error())));
    }
    return std::move(*fft);
}

}  // namespace

// Returns (lag, value) pairs for local maxima, strongest first. first_lag is the lag of values[0],
// so a slice can be searched while the results keep absolute lags.
std::vector<std::pair<std::size_t, float>> find_autocorrelation_peaks(std::span<const float> values,
                                                                      std::size_t first_lag) {
    std::vector<std::pair<std::size_t, float>> peaks;
    const float largest = detail::fold_max(values);
    if (largest < detail::kFloor) {
        return peaks;
    }
    // The first and last values lack a neighbour on one side and cannot be peaks.
    for (std::size_t i = 1; i + 1 < values.size(); ++i) {
        // A peak must exceed its higher neighbour by a tenth of the largest value. With a largest
        // value of 10 and neighbours 5 and 7.5, a value of 8 fails and 9 passes. Flat tops fail
        // the strict comparisons.
        const float v = values[i];
        // A NaN left neighbour gives way to the right one.
        if (v > values[i - 1] && v > values[i + 1] && v - std::fmax(values[i - 1], values[i + 1]) >= 0.1f * largest) {
            peaks.emplace_back(first_lag + i, v);
        }
    }
    detail::stable_sort_best_first(peaks, [](const auto& peak) { return peak.second; });
    return peaks;
}

std::expected<std::vector<BpmCandidate>, AnalysisError> estimate_bpm_autocorrelation(
    std::span<const std::size_t> onsets, std::uint32_t sample_rate, std::size_t hop_size, float min_bpm, float max_bpm,
    std::size_t signal_length) {
    log(LogLevel::Debug, kAutocorrelationTarget,
        "Estimating BPM from autocorrelation: {} onsets, {} Hz, hop={}, range=[{:.1}, {:.1}] BPM", onsets.size(),
        sample_rate, hop_size, F32{min_bpm}, F32{max_bpm});
    if (onsets.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty onset list"));
    }
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Invalid sample rate: 0"));
    }
    if (hop_size == 0) {
        return std::unexpected(AnalysisError::invalid_input("Invalid hop size: 0"));
    }
    if (min_bpm <= 0.0f || max_bpm <= 0.0f || min_bpm >= max_bpm) {
        return std::unexpected(
            AnalysisError::invalid_input(fmt::format("Invalid BPM range: [{:.1}, {:.1}]", F32{min_bpm}, F32{max_bpm})));
    }
    // The onsets need not be sorted, so the last one is searched for. It also sizes the grid
    // below.
    const std::size_t last = *std::max_element(onsets.begin(), onsets.end());
    if (last >= signal_length) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("Onset at sample {} lies beyond the signal length {}", last, signal_length)));
    }
    if (onsets.size() == 1) {
        log(LogLevel::Warn, kAutocorrelationTarget, "Too few onsets for autocorrelation: {}", onsets.size());
        return std::vector<BpmCandidate>{};
    }
    // The grid ends at the last onset, since later hops would hold zeros. A last onset at 44000
    // with hop 512 gives 85 + 1 = 86 cells, and a transform length of 256, the next power of two
    // from 171.
    const std::size_t n = last / hop_size + 1;
    if (n < 2) {
        return std::unexpected(AnalysisError::processing("Signal too short for autocorrelation"));
    }

    // Zero-padded to at least 2N - 1 so the circular correlation of the FFT
    // equals the linear one for lags 0..N-1.
    const std::size_t m = std::bit_ceil(2 * n - 1);
    auto forward = plan(m, spectrum_core::FftDirection::Forward);
    if (!forward) {
        return std::unexpected(std::move(forward.error()));
    }
    auto inverse = plan(m, spectrum_core::FftDirection::Inverse);
    if (!inverse) {
        return std::unexpected(std::move(inverse.error()));
    }
    spectrum_core::ComplexFftBuffer buffer(m);
    if (!buffer.valid()) {
        return std::unexpected(
            AnalysisError::processing(fmt::format("FFT failed: no memory for a transform of length {}", m)));
    }
    const auto values = buffer.values();
    std::fill(values.begin(), values.end(), std::complex<float>(0.0f, 0.0f));
    for (const std::size_t onset : onsets) {
        // Onsets that fall in the same hop set one cell and are not counted twice.
        values[onset / hop_size] = {1.0f, 0.0f};
    }
    (*forward)->execute(buffer);
    for (auto& z : values) {
        // The inverse transform of the squared magnitudes is the autocorrelation, so phase is
        // dropped here.
        z = {z.real() * z.real() + z.imag() * z.imag(), 0.0f};
    }
    (*inverse)->execute(buffer);
    std::vector<float> acf(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Dividing by m removes the scale left by the two transforms, and the clamp removes small
        // negative rounding errors. Apart from rounding, acf[k] counts pairs of marked cells k
        // hops apart.
        acf[k] = std::fmax(values[k].real() / static_cast<float>(m), 0.0f);
    }

    const float rate = static_cast<float>(sample_rate);
    const float hop = static_cast<float>(hop_size);
    // The highest tempo gives the shortest lag. Rounding up here and down below keeps both ends
    // inside the range: at 44100 Hz and hop 512, 60 to 180 BPM spans 28.7 to 86.1 hops, so lags 29
    // to 86.
    const std::size_t min_lag = detail::saturating_count(std::ceil(rate * 60.0f / (max_bpm * hop)));
    const std::size_t max_lag = detail::saturating_count(std::floor(rate * 60.0f / (min_bpm * hop)));
    // This also guards the slice below, which reads up to acf[max_lag]. In the example above the
    // grid needs at least 87 cells.
    if (!(min_lag < max_lag && max_lag < n)) {
        log(LogLevel::Warn, kAutocorrelationTarget, "Invalid lag range: [{}, {}] for ACF length {}", min_lag, max_lag, n);
        return std::vector<BpmCandidate>{};
    }
    const auto peaks =
        find_autocorrelation_peaks(std::span<const float>(acf).subspan(min_lag, max_lag - min_lag + 1), min_lag);
    // Taken over the whole autocorrelation including lag 0, which counts the marked cells.
    // Confidence is thus relative to a perfect match: 8 marked cells with 6 pairs at a lag give
    // 0.75.
    const float largest = detail::fold_max(acf);
    std::vector<BpmCandidate> candidates;
    for (const auto& [lag, value] : peaks) {
        // Inverse of the lag formula. Lag 43 at 44100 Hz and hop 512 is about 120.2 BPM, and lag
        // 44 about 117.4, so neighbouring lags are nearly 3 BPM apart there.
        const float bpm = rate * 60.0f / (static_cast<float>(lag) * hop);
        if (!(bpm >= min_bpm && bpm <= max_bpm)) {
            continue;
        }
        const float confidence = largest > detail::kFloor ? std::fmin(value / largest, 1.0f) : 0.0f;
        candidates.push_back({bpm, confidence});
    }
    detail::stable_sort_best_first(candidates, [](const BpmCandidate& c) { return c.confidence; });
    log(LogLevel::Debug, kAutocorrelationTarget, "Autocorrelation found {} BPM candidates", candidates.size());
    return candidates;
}

}  // namespace quorbel
