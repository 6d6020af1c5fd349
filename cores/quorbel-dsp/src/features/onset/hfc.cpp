/*
 * Finds onsets as jumps in spectral energy weighted towards high bins. Each frame is reduced to
 * one weighted sum, the increases between frames are thresholded at a percentile, and the peaks
 * are returned sorted and without repeats. Results are frame indices, since no hop size is applied
 * here.
 */
#include "quorbel_dsp/features/onset/hfc.hpp"

#include "lib/frame_checks.hpp"
#include "lib/log.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kHfcTarget = "quorbel_dsp::features::onset::hfc";

using detail::F32;
using detail::log;

}  // namespace

std::expected<std::vector<std::size_t>, AnalysisError> detect_hfc_onsets(SpectrogramView frames,
                                                                         std::uint32_t sample_rate,
                                                                         float threshold_percentile) {
    if (frames.empty()) {
        return std::vector<std::size_t>{};
    }
    // The rate is checked and logged but does not enter the result, because the weights below are
    // bin indices and not frequencies in hertz.
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Sample rate must be > 0"));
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
    // Every frame is read up to the length of the first one, so check_frames has to run before
    // this.
    const std::size_t bins = frames.front().size();
    log(LogLevel::Debug, kHfcTarget,
        "Detecting HFC onsets: {} frames, {} bins per frame, sample_rate={} Hz, threshold_percentile={:.2}",
        frames.size(), bins, sample_rate, F32{threshold_percentile});

    std::vector<float> hfc(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < bins; ++k) {
            // Energy is scaled by the bin index, so bin 0 adds nothing. A magnitude of 2 adds 40
            // in bin 10 but 400 in bin 100, which favours broadband attacks over bass.
            sum += static_cast<float>(k) * (frames[i][k] * frames[i][k]);
        }
        hfc[i] = sum;
    }
    const std::vector<float> d = detail::rectified_difference(hfc);
    const auto threshold = detail::percentile_threshold(d, threshold_percentile);
    log(LogLevel::Debug, kHfcTarget, "HFC flux: max={:.6}, threshold={:.6} ({}th percentile)", F32{threshold.largest},
        F32{threshold.threshold}, F32{threshold_percentile});
    std::vector<std::size_t> onsets = detail::pick_peaks(d, threshold.threshold);
    detail::sort_unique(onsets);
    log(LogLevel::Debug, kHfcTarget, "HFC detected {} onsets", onsets.size());
    return onsets;
}

}  // namespace quorbel
