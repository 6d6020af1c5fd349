/*
 * Transcribes a recording into piano notes by running a model over overlapping segments. The audio
 * is made mono at 16 kHz, the packed model is unpacked and loaded, and each segment's four output
 * matrices go to one note decoder that carries sounding notes across segment borders. Of an
 * overlap, each frame is decoded from just one segment, so the decoder sees the recording's frames
 * once and in order. Cancellation is checked between the steps and can also interrupt a model run,
 * and notes are returned only after the last segment.
 */
#include "pitch_core/piano_transcription.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ceil_div.hpp"
#include "embedded_models.hpp"
#include "onnx_core/packed_model.hpp"
#include "onnx_core/run_options.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/session.hpp"
#include "onnx_core/session_options.hpp"
#include "piano_transcription_run.hpp"
#include "pitch_core/model_audio.hpp"
#include "pitch_core/piano_note_decoder.hpp"

namespace pitch_core {

namespace {

constexpr std::uint32_t piano_model_rate = 16000;
// Output frames of a segment that only the first and the last segment
// decode: the outer 2.5 s on each side overlap the neighbouring segments.
constexpr std::size_t decoded_from = 250;
// The 500 frames from 250 to 749 equal the distance between segment starts, so the decoded parts
// of neighbouring segments meet without gap or overlap.
constexpr std::size_t decoded_until = 750;
// Global frames between consecutive segment starts (80,000 / 160).
constexpr std::uint64_t segment_frame_hop = 500;
constexpr unsigned most_threads = 4;

constexpr const char* output_names[] = {"reg_onset_output", "reg_offset_output", "frame_output", "velocity_output"};

unsigned intra_op_threads() {
    // The standard library may return 0 when the processor count is unknown; one thread is used
    // then.
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : std::min(processors, most_threads);
}

// d x 1000 / 16,000 ms, rounded half away from zero, held to the unsigned
// 64-bit range.
std::uint64_t duration_ms(std::size_t samples) {
    // For example, 24,008 samples are 1,500.5 ms and give 1,501.
    const double ms = std::round(static_cast<double>(samples) * 1000.0 / static_cast<double>(piano_model_rate));
    if (!(ms > 0.0)) {
        return 0;
    }
    // The limit is 2 to the power of 64; converting a double that large to the integer type would
    // be undefined behaviour.
    if (ms >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(ms);
}

}  // namespace

bool piano_transcription_model_in_build() { return !embedded_models().piano_container.empty(); }

// Names and tensors are matched by position, and the first output with the name is taken. The
// returned span views the tensor's values, so the outputs must outlive it.
std::expected<std::span<const float>, TranscriptionError> read_piano_output(
    std::span<const onnx_core::ValueInfo> declared, std::span<const onnx_core::Tensor> outputs,
    std::string_view name) {
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < declared.size() && i < outputs.size(); ++i) {
        if (declared[i].name == name) {
            index = i;
            break;
        }
    }
    if (!index) {
        return std::unexpected(analysis_failed(fmt::format("missing piano output {}", name)));
    }
    const onnx_core::Tensor& tensor = outputs[*index];
    if (tensor.element_type() != onnx_core::ElementType::Float) {
        return std::unexpected(analysis_failed(fmt::format("piano output {} holds {} values, not float", name,
                                                           onnx_core::element_type_name(tensor.element_type()))));
    }
    const std::vector<std::int64_t> expected_shape = {1, static_cast<std::int64_t>(piano_segment_frames),
                                                      static_cast<std::int64_t>(piano_key_count)};
    // An exact match is required because the decoder indexes the values as whole rows of keys and
    // trusts the frame count of a segment.
    if (tensor.shape() != expected_shape) {
        return std::unexpected(
            analysis_failed(fmt::format("invalid piano output {} shape {}", name, tensor.shape())));
    }
    return tensor.values<float>();
}

std::expected<std::vector<TranscribedNote>, TranscriptionError> run_piano_transcription_with(
    std::span<const std::byte> container, const pcm_core::AudioBuffer& audio,
    const onnx_core::RuntimeExpectation& runtime, const onnx_core::CancelToken& token,
    const TranscriptionProgress& progress, float onset_threshold) {
    if (token.is_cancelled()) {
        return std::unexpected(transcription_cancelled());
    }
    // The finite check also refuses a threshold that is not a number, with which no onset would
    // ever be found.
    if (!(std::isfinite(onset_threshold) && onset_threshold >= 0.0F && onset_threshold <= 1.0F)) {
        return std::unexpected(analysis_failed("invalid piano onset threshold"));
    }
    auto prepared = prepare_model_audio(audio, piano_model_rate);
    if (!prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    const std::vector<float>& samples = prepared->samples;
    const std::size_t d = samples.size();
    // Silence of zero length needs no model, so it gives an empty list even when the build carries
    // none.
    if (d == 0) {
        return std::vector<TranscribedNote>{};
    }
    if (container.empty()) {
        return std::unexpected(backend_unavailable(std::string(piano_model_missing_text)));
    }
    if (auto bound = onnx_core::bind_verified_onnx_runtime(runtime); !bound) {
        return std::unexpected(backend_unavailable(onnx_core::to_string(bound.error())));
    }

    // Declared outside the block so that the session outlives the unpacked bytes and the options
    // used to build it.
    std::optional<onnx_core::Session> session;
    {
        auto model = onnx_core::unpack_packed_model(container);
        if (!model) {
            return std::unexpected(backend_unavailable(fmt::format("model runtime unavailable: {}", model.error())));
        }
        // Checked between unpacking and loading, so that a cancel during the first does not have
        // to wait for the second.
        if (token.is_cancelled()) {
            return std::unexpected(transcription_cancelled());
        }
        auto options = onnx_core::new_session_builder(intra_op_threads());
        if (!options) {
            return std::unexpected(backend_unavailable(onnx_core::to_string(options.error())));
        }
        auto loaded = onnx_core::load_onnx_session_from_bytes(std::move(*options), *model);
        if (!loaded) {
            return std::unexpected(backend_unavailable(loaded.error().message()));
        }
        session.emplace(std::move(*loaded));
    }  // the unpacked model bytes are released here; the runtime keeps its copy

    auto run_options = onnx_core::create_run_options();
    if (!run_options) {
        return std::unexpected(analysis_failed(run_options.error().message()));
    }
    // A cancel during a model run ends it through this hook; the registration is destroyed before
    // the run options it refers to, as it is declared after them.
    const auto registration = token.register_hook(onnx_core::terminate_hook(*run_options));

    PianoNoteDecoder decoder(onset_threshold);
    const std::size_t total_frames = ceil_div(d, piano_frame_samples);
    const std::size_t segment_bound = ceil_div(d, piano_segment_hop);
    for (std::size_t k = 0;; ++k) {
        if (token.is_cancelled()) {
            return std::unexpected(transcription_cancelled());
        }
        const std::size_t start = piano_segment_hop * k;
        const std::size_t end = start + piano_segment_samples;
        // The start lies inside the audio, so this cannot wrap: the loop goes on only while k + 1
        // is below the segment bound, which means the next start is less than d.
        const std::size_t available = std::min(d, end) - start;
        // Filled with zeros because the model takes a fixed length; a short last segment keeps
        // them as its tail.
        std::vector<float> segment(piano_segment_samples, 0.0F);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), available, segment.begin());

        const onnx_core::TensorInput input = onnx_core::TensorInput::of<float>(
            "waveform", segment, {1, static_cast<std::int64_t>(piano_segment_samples)});
        auto outputs = session->run(std::span(&input, 1), run_options->get());
        if (!outputs) {
            // An interrupted run fails like any other, so the token is asked before the error is
            // reported as an analysis failure.
            if (token.is_cancelled()) {
                return std::unexpected(transcription_cancelled());
            }
            return std::unexpected(analysis_failed(outputs.error().message()));
        }
        // These spans view the outputs of this pass and are used up before the next run replaces
        // them.
        std::span<const float> values[4];
        for (std::size_t i = 0; i < 4; ++i) {
            auto read = read_piano_output(session->outputs(), *outputs, output_names[i]);
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
            values[i] = *read;
        }

        // Segment 0 decodes local frames 0 to 749 when more follows. Segment 1 starts 500 frames
        // later, so its local frame 250 is global frame 750, just where segment 0 stopped.
        const std::size_t first = k == 0 ? 0 : decoded_from;
        const bool more_follows = d > end;
        // The last segment is decoded up to the end of its audio and not into the padding: 90,000
        // samples cover 562.5 frames and give 563.
        const std::size_t last = more_follows ? decoded_until : ceil_div(available, piano_frame_samples);
        decode_piano_notes(decoder, PianoSegmentOutputs{values[0], values[1], values[2], values[3]},
                           segment_frame_hop * k, first, last);
        // A cancel that came in during the run or the decoding returns here, before progress is
        // reported.
        if (token.is_cancelled()) {
            return std::unexpected(transcription_cancelled());
        }
        if (progress) {
            // The numerator is the count of global frames decoded so far, which equals the total
            // after the last segment, so the final report is 1.
            progress(static_cast<float>(last + segment_frame_hop * k) / static_cast<float>(total_frames));
        }
        // Stops once a segment reaches the end of the audio; the second test keeps the next
        // segment from starting at or past it.
        if (!more_follows || k + 1 >= segment_bound) {
            break;
        }
    }
    // Notes still sounding are closed at the length of the prepared audio, so the decoder must not
    // be finished before the last segment.
    return finish_piano_notes(decoder, duration_ms(d));
}

std::expected<std::vector<TranscribedNote>, TranscriptionError> run_piano_transcription(
    const pcm_core::AudioBuffer& audio, const onnx_core::RuntimeExpectation& runtime,
    const onnx_core::CancelToken& token, const TranscriptionProgress& progress, float onset_threshold) {
    return run_piano_transcription_with(embedded_models().piano_container, audio, runtime, token, progress,
                                        onset_threshold);
}

}  // namespace pitch_core
