#include "pitch_core/basic_pitch_inference.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <optional>

#include "basic_pitch_output.hpp"
#include "onnx_core/run_options.hpp"
#include "pitch_core/model_audio.hpp"

namespace pitch_core {

namespace {

constexpr std::size_t window_samples = 43844;  // the model's input length
constexpr std::size_t hop_samples = 36164;     // 142 kept frames x 256 samples - 188 (window overlap 7,680)
constexpr std::size_t lead_zeros = 3840;       // 15 dropped frames x 256 samples
constexpr std::uint64_t kept_frames_per_hop = 142;

constexpr std::string_view input_name = "serving_default_input_2:0";
constexpr std::string_view note_output = "StatefulPartitionedCall:1";
constexpr std::string_view onset_output = "StatefulPartitionedCall:2";

}  // namespace

std::uint64_t basic_pitch_expected_frames(std::uint64_t mono_samples) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(mono_samples) * kept_frames_per_hop /
                                      hop_samples);
}

std::expected<Activations, TranscriptionError> run_basic_pitch(const onnx_core::Session& session,
                                                               const pcm_core::AudioBuffer& audio,
                                                               const onnx_core::CancelToken& cancel,
                                                               const BasicPitchProgress& progress) {
    if (cancel.is_cancelled()) {
        return std::unexpected(transcription_cancelled());
    }
    auto mono = prepare_model_audio(audio, basic_pitch_sample_rate);
    if (!mono) {
        return std::unexpected(std::move(mono.error()));
    }
    const std::size_t n = mono->samples.size();
    if (n == 0) {
        return Activations::create({}, {});
    }
    std::vector<float> padded(lead_zeros, 0.0F);
    padded.insert(padded.end(), mono->samples.begin(), mono->samples.end());
    mono->samples = {};
    const std::uint64_t expected = basic_pitch_expected_frames(n);

    auto run_options = onnx_core::create_run_options();
    if (!run_options) {
        return std::unexpected(analysis_failed(run_options.error().message()));
    }
    // The registration is dropped when this call ends, whatever the outcome.
    const std::optional<onnx_core::CancelRegistration> hook =
        cancel.register_hook(onnx_core::weak_terminate_hook(*run_options));
    if (cancel.is_cancelled()) {
        return std::unexpected(transcription_cancelled());
    }

    std::vector<float> note;
    std::vector<float> onset;
    std::vector<float> window(window_samples);
    // Only outputs the model declares are asked for, so that a missing one is
    // reported by name when its turn comes rather than failing the run.
    std::vector<std::string> output_names;
    for (const auto wanted : {note_output, onset_output}) {
        for (const auto& info : session.outputs()) {
            if (info.name == wanted) {
                output_names.emplace_back(wanted);
                break;
            }
        }
    }
    std::size_t start = 0;
    while (start < padded.size()) {
        const std::size_t next =
            start > std::numeric_limits<std::size_t>::max() - hop_samples ? std::numeric_limits<std::size_t>::max()
                                                                          : start + hop_samples;
        std::fill(window.begin(), window.end(), 0.0F);
        const std::size_t count = std::min(window_samples, padded.size() - start);
        std::copy_n(padded.begin() + static_cast<std::ptrdiff_t>(start), count, window.begin());
        if (cancel.is_cancelled()) {
            return std::unexpected(transcription_cancelled());
        }
        const std::array<onnx_core::TensorInput, 1> inputs = {onnx_core::TensorInput::of<float>(
            std::string(input_name), window, {1, static_cast<std::int64_t>(window_samples), 1})};
        auto outputs = output_names.empty() ? std::expected<std::vector<onnx_core::Tensor>, onnx_core::ModelRuntimeError>{}
                                            : session.run(inputs, output_names, run_options->get());
        if (!outputs) {
            if (cancel.is_cancelled()) {
                return std::unexpected(transcription_cancelled());
            }
            return std::unexpected(analysis_failed(outputs.error().message()));
        }
        if (cancel.is_cancelled()) {
            return std::unexpected(transcription_cancelled());
        }
        std::vector<NamedOutput> named;
        for (std::size_t i = 0; i < outputs->size() && i < output_names.size(); ++i) {
            named.push_back({output_names[i], &(*outputs)[i]});
        }
        if (auto ok = decode_tensor_output(note_output, named, note); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = decode_tensor_output(onset_output, named, onset); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        const std::uint64_t frames = note.size() / basic_pitch_keys;
        if (expected > 0 && progress) {
            progress(std::min(1.0F, static_cast<float>(frames) / static_cast<float>(expected)));
        }
        if (frames >= expected) {
            break;
        }
        start = next;
    }
    if (cancel.is_cancelled()) {
        return std::unexpected(transcription_cancelled());
    }
    if (progress) {
        progress(1.0F);
    }
    const std::size_t keep = static_cast<std::size_t>(expected) * basic_pitch_keys;
    if (note.size() > keep) {
        note.resize(keep);
    }
    if (onset.size() > keep) {
        onset.resize(keep);
    }
    return Activations::create(std::move(note), std::move(onset));
}

}  // namespace pitch_core
