/*
 * Turns a signal into one feature record per frame, in two passes. The first walks the frames in
 * order, transforms each one and measures its spectrum, holding on to the last magnitudes so that
 * flux can compare neighbours. The second scales each flux by the largest of the run, which is why
 * onset and percussiveness stay 0 until every frame is done. The plan comes from the extractor,
 * while the transform buffers belong to a single call.
 */
#include "spectrum_core/feature_extractor.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "float_ops.hpp"
#include "frame_walk.hpp"
#include "pcm_core/precondition.hpp"
#include "real_fft.hpp"
#include "stft_frame.hpp"
#include "spectrum_core/chroma.hpp"
#include "spectrum_core/mel_bands.hpp"
#include "spectrum_core/spectral_measures.hpp"

namespace spectrum_core {
namespace {

using detail::clamp_to;
using detail::max_of;

// Called from a constructor, which cannot return an error, so a failed plan goes to
// precondition_failed. The dereference at the end relies on that call not returning.
StftPlan plan_for(const FrameSpec& framing) {
    pcm_core::require(framing.frame_size != 0, "feature extraction requires a nonzero FFT frame size");
    auto plan = StftPlan::create(framing.frame_size);
    if (!plan) {
        pcm_core::precondition_failed(to_string(plan.error()));
    }
    return std::move(*plan);
}

// Everything of one frame except onset and percussiveness, which need the
// run's largest flux.
FeatureFrame frame_features(std::span<const float> samples, std::span<const float> magnitudes,
                            std::optional<std::span<const float>> previous, float time_seconds,
                            std::uint32_t sample_rate, std::size_t fft_size) {
    const float level = rms(samples);
    const float centroid = spectral_centroid(magnitudes, sample_rate, fft_size);
    const float low_share = low_band_share(magnitudes, sample_rate, fft_size, 250.0f);
    const float rolloff = spectral_rolloff(magnitudes, sample_rate, fft_size, 0.85f);
    // The first frame has nothing to compare with and gets flux 0, so the start of the signal does
    // not count as an onset.
    const float flux = previous ? spectral_flux(*previous, magnitudes) : 0.0f;
    const TuningDeviation tuning = accumulate_chroma(magnitudes, sample_rate, fft_size);
    const Chroma chroma = frame_chroma(magnitudes, sample_rate, fft_size);
    const std::array<float, kMelBandCount> mel = mel_bands(magnitudes, sample_rate, fft_size);

    // How far the strongest pitch class stands above the mean class.
    float chroma_sum = 0.0f;
    float peak = 0.0f;
    for (float c : chroma) {
        chroma_sum += c;
        peak = max_of(peak, c);
    }
    float tonalness = 0.0f;
    if (level > kSilenceFloor && chroma_sum > kSilenceFloor) {
        // A single sounding class with value 1 gives 1 - 1/12, about 0.92, and twelve equal
        // classes give 0. The silence test above keeps noise-level frames from scoring as tonal.
        tonalness = clamp_to(max_of(peak - chroma_sum / 12.0f, 0.0f) / max_of(peak, kSilenceFloor), 0.0f, 1.0f);
    }
    // Averages the top four and the bottom four of the 16 mel bands.
    const float high = (mel[12] + mel[13] + mel[14] + mel[15]) / 4.0f;
    const float low = (mel[0] + mel[1] + mel[2] + mel[3]) / 4.0f;
    // The absolute value drops the direction: a bass-heavy and a treble-heavy frame with the same
    // difference get the same tilt.
    const float tilt = detail::min_of(1.0f, std::fabs(high - low));

    FeatureFrame frame;
    frame.set_mel(mel);
    frame.set_chroma(chroma);
    frame.set_rms_level(clamp_to(level, 0.0f, 1.0f));
    frame.set_low_band_share(clamp_to(low_share, 0.0f, 1.0f));
    // The level fields squeeze Hz into 0 to 1, with 8000 Hz as full scale for the centroid and
    // 16000 Hz for the rolloff. A centroid of 2000 Hz becomes 0.25; anything above full scale
    // becomes 1. The unscaled values are stored separately below.
    frame.set_centroid_level(clamp_to(centroid / 8000.0f, 0.0f, 1.0f));
    frame.set_rolloff_level(clamp_to(rolloff / 16000.0f, 0.0f, 1.0f));
    frame.set_tonalness(tonalness);
    frame.set_tilt(tilt);
    frame.set_time_seconds(time_seconds);
    frame.set_rms(level);
    frame.set_centroid_hz(centroid);
    frame.set_flux(flux);
    frame.set_rolloff_hz(rolloff);
    frame.set_tuning_cents(tuning.found ? tuning.cents : 0.0f);
    frame.set_onset(0.0f);
    frame.set_percussive(0.0f);
    return frame;
}

}  // namespace

// The plan is made from the parameter, not from framing_, so the declaration order of the two
// members does not matter.
FeatureExtractor::FeatureExtractor(FrameSpec framing) : plan_(plan_for(framing)), framing_(framing) {}

std::expected<std::vector<FeatureFrame>, std::string> extract_feature_frames(const FeatureExtractor& extractor,
                                                                             std::span<const float> signal) {
    const StftPlan& plan = extractor.plan();
    const FrameSpec& framing = extractor.framing();
    // windowed_magnitudes does not check its limit, so a frame longer than the plan must be turned
    // away here.
    if (plan.frame_size() < framing.frame_size) {
        return std::unexpected(
            to_string(StftError{StftError::InputLimitExceedsPlan{framing.frame_size, plan.frame_size()}}));
    }

    detail::FrameWalk walk(signal, framing);
    std::vector<FeatureFrame> frames;
    frames.reserve(walk.count());
    // One zero-padded frame, reused: the frame's level counts its padding.
    std::vector<float> samples(framing.frame_size, 0.0f);
    std::vector<float> previous;
    // The transform buffers serve every frame of the run.
    RealFftBuffers buffers(plan.frame_size());
    // Without frames the buffers are never touched, so failing to get them is an error only when
    // there is something to transform.
    if (auto ok = detail::check_buffers(buffers, plan.frame_size()); walk.count() > 0 && !ok) {
        return std::unexpected(to_string(ok.error()));
    }
    while (const auto position = walk.next()) {
        std::copy(position->present.begin(), position->present.end(), samples.begin());
        // The tail still holds the previous frame's samples and must be cleared. With 10 samples,
        // frame size 8 and hop 4, the frames have 8, 6 and 2 samples present, so the last one
        // clears 6.
        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(position->present.size()), samples.end(), 0.0f);
        std::vector<float> magnitudes = detail::windowed_magnitudes(plan, samples, framing.frame_size, buffers);
        // This span looks into previous, so the frame must be measured before the new magnitudes
        // are moved in below.
        const auto before = frames.empty() ? std::nullopt : std::optional<std::span<const float>>(previous);
        frames.push_back(frame_features(samples, magnitudes, before, position->time_seconds, framing.sample_rate,
                                        plan.frame_size()));
        previous = std::move(magnitudes);
    }

    float peak_flux = 0.0f;
    for (const FeatureFrame& frame : frames) {
        peak_flux = max_of(peak_flux, frame.flux());
    }
    // When no frame shows a real rise, dividing by the peak would blow up rounding noise, so onset
    // and percussiveness keep their 0.
    if (peak_flux > kSilenceFloor) {
        for (FeatureFrame& frame : frames) {
            const float onset = clamp_to(frame.flux() / peak_flux, 0.0f, 1.0f);
            frame.set_onset(onset);
            // Tonal frames lose up to 45 percent of their onset: tonalness 0.5 with onset 0.8
            // gives 0.775 * 0.8 = 0.62.
            frame.set_percussive(clamp_to((1.0f - 0.45f * frame.tonalness()) * onset, 0.0f, 1.0f));
        }
    }
    return frames;
}

std::string fmt_analysis_failed(std::string_view text) { return fmt::format("analysis failed: {}", text); }

}  // namespace spectrum_core
