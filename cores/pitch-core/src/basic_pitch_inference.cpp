#include "pitch_core/basic_pitch_inference.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "basic_pitch_output.hpp"
#include "onnx_core/run_options.hpp"
#include "pcm_core/parallel_for.hpp"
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

namespace {

// What one window run gives: its kept note and onset rows, or the error
// that ended it.
struct WindowRows {
    std::vector<float> note;
    std::vector<float> onset;
    std::optional<TranscriptionError> error;
};

class WindowRunner {
public:
    WindowRunner(const onnx_core::Session& session, const std::vector<float>& padded, const onnx_core::RunOptions& options,
                 const onnx_core::CancelToken& cancel)
        : session_(session), padded_(padded), options_(options), cancel_(cancel) {
        // Only outputs the model declares are asked for, so that a missing one
        // is reported by name when its turn comes rather than failing the run.
        for (const auto wanted : {note_output, onset_output}) {
            for (const auto& info : session.outputs()) {
                if (info.name == wanted) {
                    output_names_.emplace_back(wanted);
                    break;
                }
            }
        }
    }

    // The window starting at `start` of the padded input, zero-filled past
    // its end.
    WindowRows run(std::size_t start) const {
        WindowRows rows;
        std::vector<float> window(window_samples, 0.0F);
        const std::size_t count = std::min(window_samples, padded_.size() - start);
        std::copy_n(padded_.begin() + static_cast<std::ptrdiff_t>(start), count, window.begin());
        if (cancel_.is_cancelled()) {
            rows.error = transcription_cancelled();
            return rows;
        }
        const std::array<onnx_core::TensorInput, 1> inputs = {onnx_core::TensorInput::of<float>(
            std::string(input_name), window, {1, static_cast<std::int64_t>(window_samples), 1})};
        auto outputs = output_names_.empty()
                           ? std::expected<std::vector<onnx_core::Tensor>, onnx_core::ModelRuntimeError>{}
                           : session_.run(inputs, output_names_, &options_);
        if (!outputs) {
            rows.error = cancel_.is_cancelled() ? transcription_cancelled() : analysis_failed(outputs.error().message());
            return rows;
        }
        if (cancel_.is_cancelled()) {
            rows.error = transcription_cancelled();
            return rows;
        }
        std::vector<NamedOutput> named;
        for (std::size_t i = 0; i < outputs->size() && i < output_names_.size(); ++i) {
            named.push_back({output_names_[i], &(*outputs)[i]});
        }
        if (auto ok = decode_tensor_output(note_output, named, rows.note); !ok) {
            rows.error = std::move(ok.error());
        } else if (auto ok = decode_tensor_output(onset_output, named, rows.onset); !ok) {
            rows.error = std::move(ok.error());
        }
        return rows;
    }

private:
    const onnx_core::Session& session_;
    const std::vector<float>& padded_;
    const onnx_core::RunOptions& options_;
    const onnx_core::CancelToken& cancel_;
    std::vector<std::string> output_names_;
};

// Window starts: 0, hop, 2 hop, ... while below the padded length.
std::size_t window_count(std::size_t padded_length) { return (padded_length + hop_samples - 1) / hop_samples; }

}  // namespace

std::expected<Activations, TranscriptionError> run_basic_pitch(const onnx_core::Session& session,
                                                               const pcm_core::AudioBuffer& audio,
                                                               const onnx_core::CancelToken& cancel,
                                                               const BasicPitchProgress& progress, unsigned workers) {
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

    // The windows are taken in order, and the rows of each are appended
    // until the expected frame count is reached. The first window shows how
    // many rows one window gives; the windows the rest of the recording
    // needs then run side by side on `workers` threads, each into rows of
    // its own, and are appended in order afterwards, so the result is the
    // one window after window would give.
    const WindowRunner runner(session, padded, *run_options->get(), cancel);
    const std::size_t windows = window_count(padded.size());
    std::vector<float> note;
    std::vector<float> onset;
    std::uint64_t frames = 0;
    const auto report = [&](std::uint64_t done) {
        if (expected > 0 && progress) {
            progress(std::min(1.0F, static_cast<float>(done) / static_cast<float>(expected)));
        }
    };
    const auto append = [&](WindowRows& rows) -> std::expected<void, TranscriptionError> {
        if (rows.error) {
            return std::unexpected(std::move(*rows.error));
        }
        note.insert(note.end(), rows.note.begin(), rows.note.end());
        onset.insert(onset.end(), rows.onset.begin(), rows.onset.end());
        frames = note.size() / basic_pitch_keys;
        return {};
    };
    std::size_t next = 0;
    while (next < windows && (next == 0 || frames < expected)) {
        // Window after window until one has shown its row count, then all
        // the windows that should reach the expected count at once.
        std::size_t batch = 1;
        const std::uint64_t rows_per_window = next == 0 ? 0 : frames / next;
        if (rows_per_window > 0) {
            const std::uint64_t missing = expected - frames;
            batch = static_cast<std::size_t>(
                std::min<std::uint64_t>(windows - next, (missing + rows_per_window - 1) / rows_per_window));
        }
        std::vector<WindowRows> results(batch);
        std::atomic<std::uint64_t> rows_done{frames};
        const std::thread::id caller = std::this_thread::get_id();
        pcm_core::parallel_for(batch, workers, [&](std::size_t i) {
            results[i] = runner.run((next + i) * hop_samples);
            const std::uint64_t done = rows_done.fetch_add(results[i].note.size() / basic_pitch_keys) +
                                       results[i].note.size() / basic_pitch_keys;
            if (batch > 1 && !results[i].error && std::this_thread::get_id() == caller) {
                report(done);  // the caller's own windows tell how far the batch is
            }
        });
        for (WindowRows& rows : results) {
            if (auto ok = append(rows); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
            ++next;
            if (batch == 1) {
                report(frames);
            }
            if (frames >= expected) {
                break;
            }
        }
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
