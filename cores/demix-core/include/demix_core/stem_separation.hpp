// The six-stem separation run: the recording is converted to 44,100 Hz
// stereo, cut into overlapping segments of 343,980 frames (hop 257,985),
// each segment run through the model, the outputs blended with a trapezoid
// weight and every stem streamed into its own 16-bit stereo WAV file
// (drums.wav, bass.wav, other.wav, vocals.wav, guitar.wav, piano.wav) as
// soon as a stretch of it is final. Each stem's confidence is its RMS level
// relative to the loudest stem.
//
// Memory is bounded by the segment (six stem buffers, the weight sum and
// window, the input planes and tensor) besides the prepared input buffer.
// The run blocks the calling thread, which also receives the progress
// reports; the request's token is polled between steps and every 16,384
// frames, and terminates a model run in progress.
//
// Files: stem files are created 0600 without following symbolic links. On a
// failure or cancellation the files written so far stay, each closed with
// consistent chunk sizes for the frames it holds; removing the scratch
// directory is the caller's business.
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "demix_core/separation_error.hpp"
#include "demix_core/separation_request.hpp"
#include "demix_core/stem_model.hpp"
#include "demix_core/stem_set.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace demix_core {

// The mode must be SixStemExperimental; an output rate, when given, 44,100.
[[nodiscard]] std::expected<void, SeparationError> check_stem_output_rate(const SeparationRequest& request);

// The input at 44,100 Hz, stereo, interleaved; refuses empty audio and
// non-finite samples. Reports (1, 0.1) and (1, 0.2).
[[nodiscard]] std::expected<pcm_core::AudioBuffer, SeparationError> prepare_separation_input(
    const pcm_core::AudioBuffer& buffer, const SeparationRequest& request);

[[nodiscard]] std::expected<void, SeparationError> separation_cancelled(const SeparationRequest& request);

// 44,100 Hz (else UnsupportedSampleRate) and two channels.
[[nodiscard]] std::expected<void, SeparationError> validate_separation_input(const pcm_core::AudioBuffer& buffer);

// The six stem files in output_dir, one entry per source in model order.
// A model giving anything but [1, 6, 2, T] is refused at its output shape.
// Precondition: the runtime is bound.
[[nodiscard]] std::expected<std::vector<StemEntry>, SeparationError> run_stem_separation(
    const StemModelIdentity& model, const std::filesystem::path& output_dir, const pcm_core::AudioBuffer& buffer,
    const SeparationRequest& request);

// Runs `body` (returning std::expected<T, SeparationError>) and turns an
// exception escaping it into InferenceFailed "universal streaming separator
// panicked at the model boundary: {}".
template <typename Body>
auto catch_separation_panic(Body&& body) -> std::invoke_result_t<Body> {
    using Result = std::invoke_result_t<Body>;
    const std::string prefix = "universal streaming separator panicked at the model boundary: ";
    try {
        return body();
    } catch (const std::exception& failure) {
        return Result(std::unexpect, inference_failed(prefix + failure.what()));
    } catch (...) {
        return Result(std::unexpect, inference_failed(prefix + "non-string panic payload"));
    }
}

// The run as every caller makes it once the model is verified and the
// runtime bound: the input prepared, then, guarded by
// catch_separation_panic, the cancellation check, the input check and
// run_stem_separation.
[[nodiscard]] std::expected<std::vector<StemEntry>, SeparationError> separate_stem_files(
    const StemModelIdentity& model, const std::filesystem::path& output_dir, const pcm_core::AudioBuffer& audio,
    const SeparationRequest& request);

}  // namespace demix_core
