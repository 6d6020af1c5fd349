/*
 * Splits a magnitude spectrogram into harmonic and percussive parts, and separately detects onsets
 * from frame energy. The separation repeatedly smooths one part along time and the other along
 * frequency, then uses both results as soft masks on the input. The onset detector does not run
 * the separation itself: it works on whatever frames it is given, so the caller chooses which part
 * to analyse. Its results are frame indices.
 */
#include "quorbel_dsp/features/onset/hpss.hpp"

#include <cmath>

#include "lib/frame_checks.hpp"
#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kHpssTarget = "quorbel_dsp::features::onset::hpss";
// Upper bound on the passes; the loop can stop sooner once the parts settle.
constexpr std::size_t kMaxIterations = 10;
// Absolute limit on the largest change in a single cell, not relative to the level of the input.
constexpr float kConvergence = 1e-6f;

using detail::F32;
using detail::log;

// [max(0, i - margin), min(count, i + margin + 1)) without overflow.
std::pair<std::size_t, std::size_t> window_of(std::size_t i, std::size_t margin, std::size_t count) {
    const std::size_t lo = i > margin ? i - margin : 0;
    // Needs i < count, or count - i would wrap. With margin 2 and count 10, i = 0 gives [0, 3) and
    // i = 9 gives [7, 10), so windows shrink at the edges instead of being padded.
    const std::size_t hi = margin >= count - i ? count : i + margin + 1;
    return {lo, hi};
}

}  // namespace

std::expected<HpssParts, AnalysisError> separate_hpss(SpectrogramView frames, std::size_t margin) {
    if (frames.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty spectrogram"));
    }
    if (frames.front().empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty frames"));
    }
    if (auto ok = detail::check_frames(frames); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    const std::size_t count = frames.size();
    const std::size_t bins = frames.front().size();
    log(LogLevel::Debug, kHpssTarget, "HPSS decomposition: {} frames, {} bins, margin={}, iterations={}", count, bins,
        margin, kMaxIterations);

    // Both parts start as full copies of the input, so the first pass filters the original
    // spectrogram in both directions.
    Spectrogram h(frames.begin(), frames.end());
    Spectrogram p(frames.begin(), frames.end());
    // The medians go to separate buffers because neighbouring cells still need the old values of h
    // and p.
    Spectrogram new_h(count, std::vector<float>(bins));
    Spectrogram new_p(count, std::vector<float>(bins));
    std::vector<float> scratch;

    for (std::size_t iteration = 1; iteration <= kMaxIterations; ++iteration) {
        // Medians of the parts as they stand at the start of the iteration.
        for (std::size_t t = 0; t < count; ++t) {
            // Median over neighbouring frames at a fixed bin. A steady tone survives, while a
            // click in one frame vanishes: with margin 1, the values 0, 9, 0 give 0.
            const auto [lo, hi] = window_of(t, margin, count);
            for (std::size_t k = 0; k < bins; ++k) {
                scratch.clear();
                for (std::size_t u = lo; u < hi; ++u) {
                    scratch.push_back(h[u][k]);
                }
                new_h[t][k] = detail::median_total(scratch);
            }
        }
        for (std::size_t t = 0; t < count; ++t) {
            for (std::size_t k = 0; k < bins; ++k) {
                // Median over neighbouring bins within one frame, which keeps broadband clicks and
                // suppresses narrow tones.
                const auto [lo, hi] = window_of(k, margin, bins);
                scratch.assign(p[t].begin() + static_cast<std::ptrdiff_t>(lo),
                               p[t].begin() + static_cast<std::ptrdiff_t>(hi));
                new_p[t][k] = detail::median_total(scratch);
            }
        }
        // Soft masks against the input; the change is measured against the
        // parts of the previous iteration.
        float change = 0.0f;
        for (std::size_t t = 0; t < count; ++t) {
            for (std::size_t k = 0; k < bins; ++k) {
                const float hv = new_h[t][k];
                const float pv = new_p[t][k];
                const float x = frames[t][k];
                float next_h = 0.5f * x;
                float next_p = 0.5f * x;
                // Shares the input in proportion to the two medians, so the parts add up to x
                // apart from rounding. With x = 8, hv = 3 and pv = 1 they become 6 and 2. When
                // both medians are near zero the cell is split in half, which avoids dividing by
                // zero.
                if (hv + pv > detail::kFloor) {
                    next_h = x * hv / (hv + pv);
                    next_p = x * pv / (hv + pv);
                }
                // The change has to be taken before h and p are overwritten below.
                change = std::fmax(change, std::fabs(next_h - h[t][k]));
                change = std::fmax(change, std::fabs(next_p - p[t][k]));
                h[t][k] = next_h;
                p[t][k] = next_p;
            }
        }
        // The first pass is compared with the raw input copies and not with an earlier split, so
        // stopping waits for the second.
        if (iteration >= 2 && change < kConvergence) {
            log(LogLevel::Debug, kHpssTarget, "HPSS converged after {} iterations", iteration);
            break;
        }
    }
    log(LogLevel::Debug, kHpssTarget, "HPSS decomposition complete");
    return HpssParts{std::move(h), std::move(p)};
}

std::expected<std::vector<std::size_t>, AnalysisError> detect_hpss_onsets(SpectrogramView frames,
                                                                          float threshold_percentile) {
    if (frames.empty()) {
        return std::vector<std::size_t>{};
    }
    if (auto ok = detail::check_percentile(threshold_percentile); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // A single frame has no predecessor to rise from, so the result is empty.
    if (frames.size() == 1) {
        return std::vector<std::size_t>{};
    }
    log(LogLevel::Debug, kHpssTarget, "Detecting HPSS onsets: {} frames, threshold_percentile={:.2}", frames.size(),
        F32{threshold_percentile});
    std::vector<float> energy(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        float sum = 0.0f;
        // Each frame is summed over its own length, so this function needs no common bin count.
        for (const float x : frames[i]) {
            sum += x * x;
        }
        energy[i] = sum;
    }
    const std::vector<float> d = detail::rectified_difference(energy);
    // The threshold comes from the distribution of the rises, so it adapts to the material, unlike
    // a fixed energy limit.
    const auto threshold = detail::percentile_threshold(d, threshold_percentile);
    log(LogLevel::Debug, kHpssTarget, "HPSS energy flux: max={:.6}, threshold={:.6} ({}th percentile)",
        F32{threshold.largest}, F32{threshold.threshold}, F32{threshold_percentile});
    std::vector<std::size_t> onsets = detail::pick_peaks(d, threshold.threshold);
    detail::sort_unique(onsets);
    log(LogLevel::Debug, kHpssTarget, "HPSS detected {} onsets", onsets.size());
    return onsets;
}

}  // namespace quorbel
