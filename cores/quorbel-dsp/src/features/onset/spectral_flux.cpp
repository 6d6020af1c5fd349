/*
 * Finds onsets as changes in spectral shape. Each frame is scaled by its own peak, the bin-wise
 * increases from one frame to the next are combined into one distance, and peaks above a
 * percentile threshold are returned as sorted frame indices. Two rolling buffers hold the previous
 * and current scaled frames, so the whole spectrogram is not copied.
 */
#include "quorbel_dsp/features/onset/spectral_flux.hpp"

#include <cmath>

#include "lib/frame_checks.hpp"
#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kSpectralFluxTarget = "quorbel_dsp::features::onset::spectral_flux";

using detail::F32;
using detail::log;

// The frame divided by its own maximum, or zeros when that is <= 1e-10.
void normalise_frame(const std::vector<float>& frame, std::vector<float>& out) {
    // Scaling removes level: [1, 2] and [2, 4] both become [0.5, 1], so a pure change in volume
    // gives no flux.
    const float max = detail::fold_max(frame);
    out.resize(frame.size());
    for (std::size_t k = 0; k < frame.size(); ++k) {
        out[k] = max > detail::kFloor ? frame[k] / max : 0.0f;
    }
}

}  // namespace

std::expected<std::vector<std::size_t>, AnalysisError> detect_spectral_flux_onsets(SpectrogramView frames,
                                                                                   float threshold_percentile) {
    if (frames.empty()) {
        return std::vector<std::size_t>{};
    }
    if (auto ok = detail::check_percentile(threshold_percentile); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = detail::check_frames(frames); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (frames.size() == 1) {
        return std::vector<std::size_t>{};
    }
    const std::size_t bins = frames.front().size();
    log(LogLevel::Debug, kSpectralFluxTarget,
        "Detecting spectral flux onsets: {} frames, {} bins per frame, threshold_percentile={:.2}", frames.size(), bins,
        F32{threshold_percentile});

    // Entry i describes the step from frame i to frame i + 1, hence one entry fewer than frames.
    // The early returns above guarantee at least two frames.
    std::vector<float> d(frames.size() - 1);
    std::vector<float> previous;
    std::vector<float> current;
    normalise_frame(frames[0], previous);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        normalise_frame(frames[i + 1], current);
        float sum = 0.0f;
        for (std::size_t k = 0; k < bins; ++k) {
            // Falling bins are ignored, so decaying notes do not count. Going from [1, 0.5] to
            // [0.5, 1] leaves rises of 0 and 0.5, and a distance of 0.5.
            const float rise = std::fmax(0.0f, current[k] - previous[k]);
            sum += rise * rise;
        }
        d[i] = std::sqrt(sum);
        // The current frame becomes the previous one without copying. The old buffer can be reused
        // because normalise_frame overwrites every element.
        std::swap(previous, current);
    }
    const auto threshold = detail::percentile_threshold(d, threshold_percentile);
    log(LogLevel::Debug, kSpectralFluxTarget, "Spectral flux: max={:.6}, threshold={:.6} ({}th percentile)", F32{threshold.largest},
        F32{threshold.threshold}, F32{threshold_percentile});
    std::vector<std::size_t> onsets = detail::pick_peaks(d, threshold.threshold);
    detail::sort_unique(onsets);
    log(LogLevel::Debug, kSpectralFluxTarget, "Spectral flux detected {} onsets", onsets.size());
    return onsets;
}

}  // namespace quorbel
