/*
 * Turns one recording into a time-ordered list of chord class probabilities. The buffer is
 * resampled once, then cut into fixed windows that do not overlap. In each window the front end's
 * spectrogram feeds the chord model, whose logits become frames appended to one shared list. The
 * valid frame count of a window governs both the padding before the chord model and the number of
 * frames kept after it, so the two must agree. The first failure ends the run.
 */
#include "tonality_core/btc_inference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "chord/onnx/btc_error.hpp"
#include "chord/onnx/btc_output_reader.hpp"
#include "resample_core/whole_clip_resample.hpp"

namespace tonality_core {

namespace {

constexpr std::size_t kClasses = kPosteriorClassCount;

// Appends the posterior frames of window `window` (F valid frames) to
// `frames`: softmax of each frame's logits, times in seconds from the
// buffer's start (all 32-bit), clipped to the duration `duration`.
void append_window_frames(std::span<const float> logits, std::size_t window, std::size_t valid_frames,
                          float duration, std::vector<PosteriorFrame>& frames) {
    // Start times are computed from the indices rather than accumulated, so rounding does not
    // build up: window 2, frame 5 starts at 20 + 5 x 0.09259259, about 20.463 s.
    const float window_start = 10.0F * static_cast<float>(window);
    const float window_end = std::min(duration, 10.0F * static_cast<float>(window + 1));
    const std::size_t count = std::min(kBtcWindowFrames, valid_frames);
    for (std::size_t k = 0; k < count; ++k) {
        const float start = window_start + static_cast<float>(k) * kBtcFrameSeconds;
        // Ends are clipped to the duration, so a frame starting beyond it would end before it
        // starts.
        if (!(start < duration)) {
            break;
        }
        const std::span<const float> row = logits.subspan(k * kClasses, kClasses);
        PosteriorFrame frame;
        // Subtracting the largest logit keeps every exponent at or below
        // 0, so nothing overflows and the largest term is exactly 1.
        const float largest = *std::max_element(row.begin(), row.end());
        // With finite logits the sum is at least 1, because the largest class contributes exactly
        // 1, so the division below cannot be by zero.
        float sum = 0.0F;
        for (std::size_t c = 0; c < kClasses; ++c) {
            frame.probabilities[c] = std::exp(row[c] - largest);
            sum += frame.probabilities[c];
        }
        for (float& p : frame.probabilities) {
            p /= sum;
        }
        frame.start = start;
        // The last valid frame takes the window's end instead of start + frame length, so it meets
        // the next window's start or the end of the audio without a rounding gap.
        frame.end = k + 1 == valid_frames ? window_end : std::min(duration, start + kBtcFrameSeconds);
        frames.push_back(frame);
    }
}

}  // namespace

// For 22,050 samples, half is 11,025, 11,025 / 1024 gives 10, and the result is 11 frames. A full
// window gives 107 + 1 = 108.
std::size_t btc_valid_frames(std::size_t samples) {
    const std::size_t half = samples / 2 + samples % 2;  // ceil(n / 2)
    return std::min<std::size_t>(half / 1024, kBtcWindowFrames - 1) + 1;
}

std::expected<std::vector<PosteriorFrame>, ChordAnalysisError> run_btc_inference(const BtcChordModel& model,
                                                                                  const pcm_core::AudioBuffer& buffer) {
    const resample_core::ResampleTarget target{pcm_core::PcmLayout::mono(), kBtcSampleRate, false};
    auto mono = resample_core::resample_buffer(target, buffer);
    if (!mono) {
        return std::unexpected(ChordAnalysisError{std::move(mono.error())});
    }
    const std::span<const float> x = mono->samples;
    std::vector<PosteriorFrame> frames;
    if (x.empty()) {
        return frames;
    }
    // Measured on the resampled audio, the same samples the windows are cut from.
    const float duration = static_cast<float>(x.size()) / static_cast<float>(kBtcSampleRate);

    const std::array<std::int64_t, 2> audio_shape = {1, static_cast<std::int64_t>(kBtcWindowSamples)};
    const std::array<std::int64_t, 3> cqt_shape = {1, static_cast<std::int64_t>(kBtcWindowFrames),
                                                   static_cast<std::int64_t>(kBtcCqtBins)};
    std::size_t window = 0;
    for (std::size_t offset = 0; offset < x.size(); offset += kBtcWindowSamples, ++window) {
        const std::size_t n = std::min(x.size() - offset, kBtcWindowSamples);
        // Only the last window can be this short: 220,501 samples give one full window and then
        // stop here, keeping its frames.
        if (n == 1) {
            break;
        }
        // The model input has a fixed length, so a short last window keeps zeros after its n
        // samples, and valid_samples carries the real count.
        std::vector<float> audio(kBtcWindowSamples, 0.0F);
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(offset), n, audio.begin());
        const std::int64_t valid_samples = static_cast<std::int64_t>(n);
        const std::array<onnx_core::TensorInput, 2> front_inputs = {
            onnx_core::TensorInput::of<float>("audio", audio, {audio_shape.begin(), audio_shape.end()}),
            onnx_core::TensorInput::of<std::int64_t>("valid_samples", std::span(&valid_samples, 1), {1}),
        };
        auto front_outputs = model.front_end().run(front_inputs);
        if (!front_outputs) {
            return std::unexpected(detail::btc_error(front_outputs.error().message()));
        }
        auto cqt = detail::read_btc_output(model.front_end().outputs(), *front_outputs, "log_cqt", kBtcCqtBins);
        if (!cqt) {
            return std::unexpected(std::move(cqt.error()));
        }
        // The spectrogram was copied out above, so the front end's tensors can be released before
        // the chord model runs.
        front_outputs->clear();

        // Spectrogram frames past the window's real samples get the pad
        // value, as the chord model saw them in training.
        const std::size_t valid_frames = btc_valid_frames(n);
        // With 11 valid frames the fill starts at value 11 x 144 = 1584; with 108 the range is
        // empty.
        std::fill(cqt->begin() + static_cast<std::ptrdiff_t>(valid_frames * kBtcCqtBins), cqt->end(), kBtcPadValue);

        const std::array<onnx_core::TensorInput, 1> chord_inputs = {
            onnx_core::TensorInput::of<float>("log_cqt", std::span<const float>(*cqt),
                                              {cqt_shape.begin(), cqt_shape.end()}),
        };
        auto chord_outputs = model.chord_model().run(chord_inputs);
        if (!chord_outputs) {
            return std::unexpected(detail::btc_error(chord_outputs.error().message()));
        }
        auto logits = detail::read_btc_output(model.chord_model().outputs(), *chord_outputs, "logits", kClasses);
        if (!logits) {
            return std::unexpected(std::move(logits.error()));
        }
        append_window_frames(*logits, window, valid_frames, duration, frames);
    }
    return frames;
}

}  // namespace tonality_core
