/*
 * Finds onsets where the short-time level of a signal rises sharply. It takes the RMS of
 * overlapping or spaced frames, keeps the increases between frames, and picks peaks above a
 * threshold set relative to the largest increase. Peak frames are then turned into sample
 * positions at the start of the frame, sorted and thinned. Signals that are too short or do not
 * rise yield an empty list, not an error.
 */
#include "quorbel_dsp/features/onset/energy_flux.hpp"

#include <cmath>

#include "lib/frame_checks.hpp"
#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kEnergyFluxTarget = "quorbel_dsp::features::onset::energy_flux";

using detail::F32;
using detail::log;

}  // namespace

std::expected<std::vector<std::size_t>, AnalysisError> detect_energy_flux_onsets(std::span<const float> samples,
                                                                                 std::size_t frame_size,
                                                                                 std::size_t hop_size,
                                                                                 float threshold_db) {
    // Empty input returns before the size checks, so it succeeds even with a zero frame or hop
    // size.
    if (samples.empty()) {
        return std::vector<std::size_t>{};
    }
    if (frame_size == 0) {
        return std::unexpected(AnalysisError::invalid_input("Frame size must be > 0"));
    }
    if (hop_size == 0) {
        return std::unexpected(AnalysisError::invalid_input("Hop size must be > 0"));
    }
    const std::size_t n = samples.size();
    if (frame_size > n) {
        log(LogLevel::Warn, kEnergyFluxTarget, "Frame size ({}) larger than audio length ({}), returning empty onsets",
            frame_size, n);
        return std::vector<std::size_t>{};
    }
    log(LogLevel::Debug, kEnergyFluxTarget, "Detecting energy flux onsets: {} samples, frame={}, hop={}, threshold={:.1} dB", n,
        frame_size, hop_size, F32{threshold_db});

    // The check above ensures that n - frame_size cannot wrap. With 10 samples, frame 4 and hop 2
    // this gives 6 / 2 + 1 = 4 frames; trailing samples that do not fill a frame are left out.
    const std::size_t frame_count = (n - frame_size) / hop_size + 1;
    // A rise needs two frames to compare.
    if (frame_count < 2) {
        return std::vector<std::size_t>{};
    }
    std::vector<float> rms(frame_count);
    for (std::size_t k = 0; k < frame_count; ++k) {
        const float* frame = samples.data() + k * hop_size;
        float sum = 0.0f;
        for (std::size_t i = 0; i < frame_size; ++i) {
            sum += frame[i] * frame[i];
        }
        rms[k] = std::sqrt(sum / static_cast<float>(frame_size));
    }
    const std::vector<float> d = detail::rectified_difference(rms);
    const float max = detail::fold_max(d);
    // A level that is constant, falling or barely rising ends here, before a threshold is derived
    // from a negligible maximum.
    if (max <= detail::kFloor) {
        log(LogLevel::Debug, kEnergyFluxTarget, "All energy flux values are zero or negative, no onsets detected");
        return std::vector<std::size_t>{};
    }
    // Tying the threshold to the signal's own largest rise keeps the decision independent of
    // overall loudness.
    const float threshold = max * detail::db_to_gain(threshold_db);
    log(LogLevel::Debug, kEnergyFluxTarget, "Energy flux: max={:.6}, threshold={:.6} ({:.1} dB)", F32{max}, F32{threshold},
        F32{threshold_db});

    std::vector<std::size_t> positions;
    for (const std::size_t frame : detail::pick_peaks(d, threshold)) {
        // frame < frame_count, so frame x hop <= n - frame_size cannot overflow.
        const std::size_t position = frame * hop_size;
        if (position < n) {
            positions.push_back(position);
        }
    }
    // The thinning below compares with the last kept onset and so needs rising positions.
    std::sort(positions.begin(), positions.end());

    std::vector<std::size_t> onsets;
    for (const std::size_t position : positions) {
        // Positions are multiples of the hop, so for hops of 2 or more this drops just exact
        // repeats: with hop 512 and 1024 kept, a second 1024 is below 1280 and goes, while 1536
        // stays.
        if (onsets.empty() || position >= onsets.back() + hop_size / 2) {
            onsets.push_back(position);
        }
    }
    log(LogLevel::Debug, kEnergyFluxTarget, "Energy flux detected {} onsets", onsets.size());
    return onsets;
}

}  // namespace quorbel
