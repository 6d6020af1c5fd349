#include "lorvane_engine/service/harmony/mix_key.hpp"

#include "spectrum_core/feature_extractor.hpp"
#include "spectrum_core/frame_spec.hpp"
#include "spectrum_core/stft_error.hpp"

namespace lorvane_engine {

std::expected<std::vector<spectrum_core::FeatureFrame>, std::string> extract_mix_features(
    const pcm_core::AudioBuffer& mix, std::size_t frame_size, std::size_t hop) {
    // The extractor stops the program on a zero frame size; here it is a
    // failed analysis like any other.
    if (frame_size == 0) {
        return std::unexpected(spectrum_core::fmt_analysis_failed(
            spectrum_core::to_string(spectrum_core::StftError{spectrum_core::StftError::ZeroFrameSize{}})));
    }
    const spectrum_core::FeatureExtractor extractor(
        spectrum_core::FrameSpec{.frame_size = frame_size, .hop = hop, .sample_rate = mix.sample_rate});
    auto frames = spectrum_core::extract_feature_frames(extractor, mix.samples);
    if (!frames) {
        return std::unexpected(spectrum_core::fmt_analysis_failed(frames.error()));
    }
    return std::move(*frames);
}

}  // namespace lorvane_engine
