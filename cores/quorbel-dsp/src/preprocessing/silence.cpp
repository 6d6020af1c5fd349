/*
 * Finds the silent stretches of a signal and cuts those that touch its start or end. The samples
 * are measured in half-overlapping frames, each frame is marked silent or not by its RMS, and runs
 * of silent frames become regions given as half-open sample ranges. Silence in the middle is
 * reported as a region but stays in the returned samples. The input is read only; the result holds
 * its own copy.
 */
#include "quorbel_dsp/preprocessing/silence.hpp"

#include <cmath>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kSilenceTarget = "quorbel_dsp::preprocessing::silence";

using detail::F32;
using detail::log;

}  // namespace

std::expected<SilenceTrim, AnalysisError> trim_silence(std::span<const float> samples, std::uint32_t sample_rate,
                                                       const SilenceConfig& config) {
    // Tested before the other arguments, so empty input succeeds with an empty result even at a
    // sample rate of 0.
    if (samples.empty()) {
        return SilenceTrim{};
    }
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Sample rate must be > 0"));
    }
    if (config.frame_size == 0) {
        return std::unexpected(AnalysisError::invalid_input("Frame size must be > 0"));
    }
    // A frame of one sample would step by a hop of 0.
    if (config.frame_size == 1) {
        return std::unexpected(AnalysisError::invalid_input("Frame size must be > 1"));
    }
    const std::size_t n = samples.size();
    const std::size_t frame = config.frame_size;
    if (n < frame) {
        log(LogLevel::Warn, kSilenceTarget, "Frame size ({}) larger than audio length ({}), treating as single frame", frame,
            n);
    }
    log(LogLevel::Debug, kSilenceTarget, "Detecting silence: {} samples at {} Hz, threshold={:.1} dB, min_duration={} ms", n,
        sample_rate, F32{config.threshold_db}, config.min_duration_ms);

    const float threshold = detail::db_to_gain(config.threshold_db);
    const std::size_t hop = frame / 2;
    // With 10000 samples and a frame of 2048 the hop is 1024 and there are 7952 / 1024 + 1 = 8
    // frames, the last starting at 7168.
    const std::size_t frame_count = n < frame ? 1 : (n - frame) / hop + 1;

    std::vector<std::size_t> starts(frame_count);
    std::vector<bool> silent(frame_count);
    for (std::size_t i = 0; i < frame_count; ++i) {
        const std::size_t start = i * hop;
        const std::size_t end = std::min(start + frame, n);
        float sum = 0.0f;
        for (std::size_t j = start; j < end; ++j) {
            sum += samples[j] * samples[j];
        }
        const float rms = std::sqrt(sum / static_cast<float>(end - start));
        starts[i] = start;
        // A level equal to the threshold counts as silent. A NaN level fails the comparison and
        // counts as sound.
        silent[i] = threshold >= rms;
    }

    const std::size_t min_samples = detail::saturating_count((static_cast<float>(config.min_duration_ms) / 1000.0f) *
                                                             static_cast<float>(sample_rate));
    // Rounds up without adding to min_samples, which could overflow for a very large count. 500 ms
    // at 44100 Hz is 22050 samples, or 22 frames at a hop of 1024.
    const std::size_t min_frames = min_samples / hop + (min_samples % hop != 0 ? 1 : 0);

    SilenceTrim result;
    bool in_run = false;
    std::size_t run_start = 0;
    for (std::size_t j = 0; j < frame_count; ++j) {
        if (silent[j]) {
            if (!in_run) {
                in_run = true;
                run_start = j;
            }
        } else if (in_run) {
            in_run = false;
            // A run from the very first frame is kept however short it is; later runs must last
            // min_frames. The region ends where the first loud frame starts, so frames 0 to 2
            // silent at a hop of 1024 give 0 to 3072.
            if (run_start == 0 || j - run_start >= min_frames) {
                result.regions.emplace_back(starts[run_start], starts[j]);
            }
        }
    }
    if (in_run && (run_start == 0 || frame_count - run_start >= min_frames)) {
        result.regions.emplace_back(starts[run_start], n);
    }

    std::size_t trim_start = 0;
    std::size_t trim_end = n;
    if (!result.regions.empty()) {
        if (result.regions.front().first == 0) {
            trim_start = result.regions.front().second;
        }
        if (result.regions.back().second == n) {
            trim_end = result.regions.back().first;
        }
    }
    // If one region covers the whole signal, trim_start is n and trim_end is 0, so nothing is
    // copied and samples stays empty.
    if (trim_end > trim_start) {
        result.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(trim_start),
                              samples.begin() + static_cast<std::ptrdiff_t>(trim_end));
    }
    log(LogLevel::Debug, kSilenceTarget, "Silence detection: trimmed from {} to {} samples, found {} silence regions", n,
        result.samples.size(), result.regions.size());
    return result;
}

}  // namespace quorbel
