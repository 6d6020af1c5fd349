// Every model the analysis runs, and its tempo analysis, behind one
// interface: the pipeline, the piano transcription service, the keyboard
// separation step and the harmony service reach the runtime, the models
// and the tempo library only through a ModelServices. The real services
// call the libraries; tests hand in a scripted stand-in to drive the
// decision rules without model files.
//
// Every failure is the display text of the library's error. Calls run on
// the calling (analysis worker) thread, those given a worker count on up to
// that many threads in all (their results do not depend on it); the
// progress callbacks are called on the calling thread, with the run's own
// fraction in 0..1. The pipeline calls analyze_tempo on one thread while
// the Basic Pitch run and the passage classifier go on on another.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bpm_core/tempo_analysis.hpp"
#include "demix_core/separation_request.hpp"
#include "lorvane_engine/infra/resources/resources_lookup.hpp"
#include "lorvane_engine/service/jobs/cancel_token.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "pitch_core/basic_pitch_activations.hpp"
#include "pitch_core/piano_passages.hpp"
#include "pitch_core/transcribed_note.hpp"
#include "tonality_core/posterior_frame.hpp"

namespace lorvane_engine {

using ModelProgress = std::function<void(float)>;

// The chord model pair, open for one run of the harmony service: each call
// gives the posterior frames of one chunk of at most 10 s of mono audio,
// times relative to the chunk's start. Released (both sessions) with the
// object.
class ChordModelRun {
public:
    virtual ~ChordModelRun() = default;
    [[nodiscard]] virtual std::expected<std::vector<tonality_core::PosteriorFrame>, std::string> run(
        const pcm_core::AudioBuffer& chunk) = 0;
};

class ModelServices {
public:
    virtual ~ModelServices() = default;

    // The ONNX Runtime library, found and measured (locate_onnx_runtime).
    [[nodiscard]] virtual std::expected<RuntimeLibraryIdentity, std::string> locate_runtime() = 0;

    // The tempo of the analysis mix with the preferred range 60..168 BPM.
    [[nodiscard]] virtual std::expected<bpm_core::TempoAnalysis, std::string> analyze_tempo(
        const pcm_core::AudioBuffer& mix, unsigned workers) = 0;

    // The six-stem model's path, or "Piano separation requires the local
    // separation model. Choose Keyboard recording for a solo take."
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> stem_model_path() = 0;

    // Verifies the stem model, binds the runtime, separates `original` into
    // six stem files inside `scratch` (which exists) and gives the decoded
    // piano stem (stereo, 44,100 Hz).
    [[nodiscard]] virtual std::expected<pcm_core::AudioBuffer, std::string> separate_piano(
        const std::filesystem::path& model, const RuntimeLibraryIdentity& runtime,
        const pcm_core::AudioBuffer& original, const std::filesystem::path& scratch,
        const demix_core::SeparationRequest& request) = 0;

    // The Basic Pitch model's path, or the lookup's status message.
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> basic_pitch_model_path() = 0;

    // Loads the Basic Pitch model and runs it over the mono 22,050 Hz mix;
    // the session is released before this returns.
    [[nodiscard]] virtual std::expected<pitch_core::Activations, std::string> run_basic_pitch(
        const std::filesystem::path& model, const RuntimeLibraryIdentity& runtime, const pcm_core::AudioBuffer& mix,
        const CancelToken& cancel, const ModelProgress& progress, unsigned workers) = 0;

    // The piano passage mask of the mix, one flag per 480 ms frame. A build
    // without the passage classifier gives an empty mask (no passages); any
    // other failure is its text.
    [[nodiscard]] virtual std::expected<pitch_core::PassageMask, std::string> detect_piano_passages(
        const pcm_core::AudioBuffer& mix, const RuntimeLibraryIdentity& runtime, const CancelToken& cancel) = 0;

    // The piano transcription model over a mono signal.
    [[nodiscard]] virtual std::expected<std::vector<pitch_core::TranscribedNote>, std::string>
    run_piano_transcription(const pcm_core::AudioBuffer& signal, const RuntimeLibraryIdentity& runtime,
                            const CancelToken& cancel, const ModelProgress& progress, float onset_threshold) = 0;

    // The log-CQT chord model's path when the whole pair is installed.
    [[nodiscard]] virtual std::optional<std::filesystem::path> locate_chord_models() = 0;

    // Verifies and opens the chord model pair.
    [[nodiscard]] virtual std::expected<std::unique_ptr<ChordModelRun>, std::string> open_chord_models(
        const std::filesystem::path& log_cqt_model, const RuntimeLibraryIdentity& runtime) = 0;
};

// The services of the installed libraries and the resources directories.
// Stateless: one object serves any number of analyses, from any thread.
ModelServices& installed_model_services();

}  // namespace lorvane_engine
