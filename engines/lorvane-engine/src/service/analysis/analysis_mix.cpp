// The analysis mix: every analysis step after the separation reads this one
// mono 22,050 Hz signal.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "lorvane_engine/service/analysis/run_analysis.hpp"
#include "pcm_core/parallel_for.hpp"
#include "resample_core/whole_clip_resample.hpp"

namespace lorvane_engine {
namespace {

constexpr std::uint32_t analysis_rate_hz = 22050;

// Largest magnitude of samples first, first + 4, first + 8, ...; NaN values
// never win a comparison and so are ignored.
float sparse_peak(std::span<const float> samples, std::size_t first) {
    float peak = 0.0F;
    for (std::size_t i = first; i < samples.size(); i += 4) {
        const float magnitude = std::fabs(samples[i]);
        if (magnitude > peak) {
            peak = magnitude;
        }
    }
    return peak;
}

// A stereo take whose channels cancel out (one channel the inverse of the
// other) downmixes to near silence; then one channel alone stands in for the
// mean, the louder one, the left on a tie.
void guard_cancelling_stereo(const pcm_core::AudioBuffer& stereo, pcm_core::AudioBuffer& mono) {
    const float left_peak = sparse_peak(stereo.samples, 0);
    const float right_peak = sparse_peak(stereo.samples, 1);
    const float mono_peak = sparse_peak(mono.samples, 0);
    if (!(std::max(left_peak, right_peak) > 4.0F * mono_peak)) {
        return;
    }
    const std::size_t channel = right_peak > left_peak ? 1 : 0;
    const std::size_t frames = std::min(mono.samples.size(), stereo.samples.size() / 2);
    for (std::size_t i = 0; i < frames; ++i) {
        mono.samples[i] = stereo.samples[2 * i + channel];
    }
}

// AudioBuffer::downmix_to_mono, the frames shared out among the workers:
// the same sums in the same order.
pcm_core::AudioBuffer downmix_to_mono(const pcm_core::AudioBuffer& audio, unsigned workers) {
    const std::size_t c = audio.channels();
    if (workers <= 1 || audio.layout.kind() == pcm_core::PcmLayout::Kind::Mono || c == 0 || audio.samples.size() < c) {
        return audio.downmix_to_mono();
    }
    const std::size_t n = audio.samples.size() / c;
    const float divisor = static_cast<float>(c);
    pcm_core::AudioBuffer out{pcm_core::PcmLayout::mono(), std::vector<float>(n), audio.sample_rate, false};
    constexpr std::size_t run_frames = std::size_t{1} << 18;
    pcm_core::parallel_for((n + run_frames - 1) / run_frames, workers, [&](std::size_t run) {
        const std::size_t end = std::min(n, (run + 1) * run_frames);
        for (std::size_t f = run * run_frames; f < end; ++f) {
            float sum = 0.0F;
            for (std::size_t k = 0; k < c; ++k) {
                sum += audio.samples[audio.planar ? f + k * n : f * c + k];
            }
            out.samples[f] = sum / divisor;
        }
    });
    return out;
}

}  // namespace

std::expected<pcm_core::AudioBuffer, std::string> analysis_mono_mix(const pcm_core::AudioBuffer& audio,
                                                                   unsigned workers) {
    pcm_core::AudioBuffer mono = downmix_to_mono(audio, workers);
    if (audio.layout.kind() == pcm_core::PcmLayout::Kind::Stereo) {
        if (audio.planar) {
            guard_cancelling_stereo(audio.to_interleaved(), mono);
        } else {
            guard_cancelling_stereo(audio, mono);
        }
    }
    resample_core::ResampleTarget target;
    target.sample_rate = analysis_rate_hz;
    target.workers = workers;
    auto resampled = resample_core::resample_buffer(target, mono);
    if (!resampled) {
        return std::unexpected(resample_core::to_string(resampled.error()));
    }
    return std::move(*resampled);
}

}  // namespace lorvane_engine
