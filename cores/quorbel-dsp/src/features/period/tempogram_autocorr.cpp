/*
 * Scores each BPM step between min_bpm and max_bpm by how well the novelty curve matches itself
 * one beat later. After the input checks, each BPM becomes a lag in novelty frames, and the
 * averaged product of the curve with its shifted copy becomes the strength. The result is sorted
 * with the strongest candidate first, so callers can take the front entry as the best tempo.
 */
#include "quorbel_dsp/features/period/tempogram_autocorr.hpp"

#include <cmath>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kTempogramAutocorrTarget = "quorbel_dsp::features::period::tempogram_autocorr";

using detail::F32;
using detail::log;

}  // namespace

std::expected<std::vector<TempogramPeak>, AnalysisError> autocorrelation_tempogram(std::span<const float> novelty,
                                                                                   std::uint32_t sample_rate,
                                                                                   std::uint32_t hop_size,
                                                                                   float min_bpm, float max_bpm,
                                                                                   float bpm_resolution) {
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
    if (bpm_resolution <= 0.0f) {
        return std::unexpected(
            AnalysisError::invalid_input(fmt::format("BPM resolution must be > 0, got {}", F32{bpm_resolution})));
    }
    // The BPM loop must end: finite bounds, and a step that still changes
    // the largest BPM of the range in f32.
    if (!std::isfinite(min_bpm) || !std::isfinite(max_bpm)) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("BPM range must be finite: min={}, max={}", F32{min_bpm}, F32{max_bpm})));
    }
    // Without this check a tiny step would leave bpm unchanged in float arithmetic and the loop
    // would not end. The negated comparison also rejects a NaN resolution, which passes the `<= 0`
    // test above.
    if (!(max_bpm + bpm_resolution > max_bpm)) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("BPM resolution {} is too small to step up to {} BPM", F32{bpm_resolution}, F32{max_bpm})));
    }
    const float frame_rate = static_cast<float>(sample_rate) / static_cast<float>(hop_size);
    log(LogLevel::Debug, kTempogramAutocorrTarget,
        "Computing autocorrelation tempogram: {} novelty values, frame_rate={:.2} Hz, BPM range=[{:.1}, {:.1}], "
        "resolution={:.1}",
        novelty.size(), F32{frame_rate}, F32{min_bpm}, F32{max_bpm}, F32{bpm_resolution});

    const std::size_t length = novelty.size();
    std::vector<TempogramPeak> peaks;
    for (float bpm = min_bpm; bpm <= max_bpm; bpm += bpm_resolution) {
        // bpm / 60 is beats per second, so the quotient is the beat period in frames: 44100 Hz
        // with hop 512 gives about 86.13 frames per second, and 120 BPM a lag of about 43.
        // Neighbouring BPM values can share a lag and then get the same strength.
        const std::size_t lag = detail::saturating_count(frame_rate / (bpm / 60.0f));
        float strength = 0.0f;
        // A beat period as long as the curve or longer has no overlapping pair; the candidate
        // stays in the list with strength 0.
        if (lag < length) {
            float sum = 0.0f;
            for (std::size_t k = 0; k + lag < length; ++k) {
                sum += novelty[k] * novelty[k + lag];
            }
            // Dividing by the number of products keeps short lags, which sum more terms, from
            // winning by count alone.
            strength = sum / static_cast<float>(length - lag);
        }
        peaks.push_back({bpm, strength});
    }
    detail::stable_sort_best_first(peaks, [](const TempogramPeak& p) { return p.strength; });
    log(LogLevel::Debug, kTempogramAutocorrTarget, "Autocorrelation tempogram: {} BPM candidates, top BPM={:.1} (strength={:.6})",
        peaks.size(), F32{peaks.empty() ? 0.0f : peaks.front().bpm},
        F32{peaks.empty() ? 0.0f : peaks.front().strength});
    return peaks;
}

}  // namespace quorbel
