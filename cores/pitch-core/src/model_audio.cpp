/*
 * Brings audio into the form the models take, one channel at the target rate, and passes on a
 * resampler failure as a transcription error.
 */
#include "pitch_core/model_audio.hpp"

#include "resample_core/whole_clip_resample.hpp"

namespace pitch_core {

std::expected<pcm_core::AudioBuffer, TranscriptionError> prepare_model_audio(const pcm_core::AudioBuffer& buffer,
                                                                            std::uint32_t target_rate) {
    // Downmixing comes first, so the resampler handles a single channel; the caller's buffer stays
    // unchanged.
    pcm_core::AudioBuffer audio =
        buffer.layout.kind() == pcm_core::PcmLayout::Kind::Mono ? buffer : buffer.downmix_to_mono();
    if (audio.sample_rate != target_rate) {
        auto resampled = resample_core::resample_to_rate(audio, target_rate);
        if (!resampled) {
            return std::unexpected(transcription_resample(std::move(resampled.error())));
        }
        audio = std::move(*resampled);
    }
    return audio;
}

}  // namespace pitch_core
