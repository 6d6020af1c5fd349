// The model services of the installed libraries: each call reaches the
// runtime lookup, the model files of the resources directories and the
// model runtime libraries directly, and turns their errors into display
// texts. Nothing is kept between calls: every model session is opened and
// released within the call that needs it (the chord pair within its run
// object).
#include <memory>
#include <utility>
#include <vector>

#include "demix_core/separation_error.hpp"
#include "demix_core/stem_kind.hpp"
#include "demix_core/stem_model.hpp"
#include "demix_core/stem_separation.hpp"
#include "demix_core/stem_set.hpp"
#include "demix_core/stem_storage.hpp"
#include "lorvane_engine/infra/resources/resource_status.hpp"
#include "lorvane_engine/service/analysis/model_services.hpp"
#include "lorvane_engine/service/harmony/chord_models.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "pitch_core/basic_pitch_inference.hpp"
#include "pitch_core/basic_pitch_model.hpp"
#include "pitch_core/piano_transcription.hpp"
#include "pitch_core/transcription_error.hpp"
#include "service/analysis/passage_mask_outcome.hpp"
#include "tonality_core/btc_chord_model.hpp"
#include "tonality_core/btc_inference.hpp"
#include "tonality_core/chord_analysis_error.hpp"

namespace lorvane_engine {

// Kept outside the class and declared in its own header, so the mapping from result to mask can be
// called without running a classifier.
std::expected<pitch_core::PassageMask, std::string> passage_mask_outcome(
    std::expected<pitch_core::PassageMask, pitch_core::TranscriptionError> result) {
    if (result) {
        return std::move(*result);
    }
    const pitch_core::TranscriptionError& error = result.error();
    // The error type alone does not decide: only the exact text passage_model_missing_text marks
    // the absent classifier. BackendUnavailable with another message stays a failure, so the
    // comparison must keep using the same constant as the code that raises the error.
    if (error.is<pitch_core::TranscriptionError::BackendUnavailable>() &&
        error.as<pitch_core::TranscriptionError::BackendUnavailable>().message ==
            pitch_core::passage_model_missing_text) {
        return pitch_core::PassageMask{};
    }
    return std::unexpected(pitch_core::to_string(error));
}

namespace {

using demix_core::SeparationError;

// The separation after the model check: the stem files in the scratch
// directory, checked and read back as a set.
std::expected<demix_core::StemSet, SeparationError> separate_stems(const demix_core::StemModelIdentity& model,
                                                                   const pcm_core::AudioBuffer& original,
                                                                   const std::filesystem::path& scratch,
                                                                   const demix_core::SeparationRequest& request) {
    using namespace demix_core;
    // The request is checked first, so an unsuitable output rate is refused before the scratch
    // directory is prepared or a stem is computed.
    if (auto ok = check_stem_output_rate(request); !ok) {
        return std::unexpected(ok.error());
    }
    auto storage = estimate_stem_storage(original.frames(), original.sample_rate);
    if (!storage) {
        return std::unexpected(storage.error());
    }
    // The estimate from the recording's frames and rate is passed on here, ahead of the
    // separation, so that a storage problem shows before the long work starts.
    if (auto ok = prepare_stem_scratch(storage->required, scratch); !ok) {
        return std::unexpected(ok.error());
    }
    auto entries = separate_stem_files(model, scratch, original, request);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    // The entries are checked as a set before they are read back; a failed check ends the
    // separation without reading them here.
    if (auto ok = check_stem_set(*entries); !ok) {
        return std::unexpected(ok.error());
    }
    return read_stem_files(std::move(*entries));
}

// Owns the chord model between chunks: open_chord_models creates it, the caller holds it, and
// destroying it releases the model.
class InstalledChordModelRun final : public ChordModelRun {
public:
    explicit InstalledChordModelRun(tonality_core::BtcChordModel model) : model_(std::move(model)) {}

    std::expected<std::vector<tonality_core::PosteriorFrame>, std::string> run(
        const pcm_core::AudioBuffer& chunk) override {
        // Each chunk goes to the same model_, and a failed chunk returns its error as text without
        // replacing the model.
        auto frames = tonality_core::run_btc_inference(model_, chunk);
        if (!frames) {
            return std::unexpected(tonality_core::to_string(frames.error()));
        }
        return std::move(*frames);
    }

private:
    tonality_core::BtcChordModel model_;
};

// Has no data members, so calls share no state through this object. Each method hands on either a
// plain value or a text, which keeps the libraries' own error types out of the pipeline.
class InstalledModelServices final : public ModelServices {
public:
    std::expected<RuntimeLibraryIdentity, std::string> locate_runtime() override { return locate_onnx_runtime(); }

    std::expected<bpm_core::TempoAnalysis, std::string> analyze_tempo(const pcm_core::AudioBuffer& mix,
                                                                      unsigned workers) override {
        // A failure here does not end the analysis: run_analysis then keeps its default tempo of
        // 120 BPM.
        auto tempo = bpm_core::analyze_tempo(mix, {60.0F, 168.0F}, workers);
        if (!tempo) {
            return std::unexpected(std::move(tempo.error().message));
        }
        return std::move(*tempo);
    }

    std::expected<std::filesystem::path, std::string> stem_model_path() override { return check_stem_model(); }

    std::expected<pcm_core::AudioBuffer, std::string> separate_piano(
        const std::filesystem::path& model, const RuntimeLibraryIdentity& runtime,
        const pcm_core::AudioBuffer& original, const std::filesystem::path& scratch,
        const demix_core::SeparationRequest& request) override {
        // Verification yields the model identity that separate_stems needs, so it has to come
        // first; what is passed on is that identity, not the path.
        auto verified = demix_core::verify_stem_model_bytes(model, &request);
        if (!verified) {
            return std::unexpected(to_string(verified.error()));
        }
        // The runtime is bound before the separation that runs on it. Its error is first converted
        // to a SeparationError so that its text is formed like those of the other steps.
        if (auto bound = onnx_core::bind_verified_onnx_runtime(runtime); !bound) {
            return std::unexpected(to_string(SeparationError::from_runtime_error(bound.error())));
        }
        auto stems = separate_stems(*verified, original, scratch, request);
        if (!stems) {
            return std::unexpected(to_string(stems.error()));
        }
        // Only the piano stem is decoded; the caller gets its buffer, while the stem set ends with
        // this call.
        auto piano = stems->decode(demix_core::StemKind::piano());
        if (!piano) {
            return std::unexpected(to_string(piano.error()));
        }
        return std::move(piano->buffer);
    }

    std::expected<std::filesystem::path, std::string> basic_pitch_model_path() override {
        // The qualification is needed: inside the class the bare name finds this method itself,
        // which would call itself without end.
        return lorvane_engine::basic_pitch_model_path();
    }

    std::expected<pitch_core::Activations, std::string> run_basic_pitch(const std::filesystem::path& model,
                                                                        const RuntimeLibraryIdentity& runtime,
                                                                        const pcm_core::AudioBuffer& mix,
                                                                        const CancelToken& cancel,
                                                                        const ModelProgress& progress,
                                                                        unsigned workers) override {
        // The windows run side by side, each run on one thread of its own.
        const auto session = pitch_core::load_basic_pitch_model(model, runtime, 1);
        // A model that fails to load is reported before any of the mix is processed.
        if (!session) {
            return std::unexpected(pitch_core::to_string(session.error()));
        }
        // The worker count goes to the run, not to the session. The session is a local, so it is
        // released on return, before the pipeline decodes the activations.
        auto activations = pitch_core::run_basic_pitch(*session, mix, cancel, progress, workers);
        if (!activations) {
            return std::unexpected(pitch_core::to_string(activations.error()));
        }
        return std::move(*activations);
    }

    std::expected<pitch_core::PassageMask, std::string> detect_piano_passages(const pcm_core::AudioBuffer& mix,
                                                                              const RuntimeLibraryIdentity& runtime,
                                                                              const CancelToken& cancel) override {
        // The outcome mapping decides which errors count: a missing classifier comes back as a
        // successful empty mask, while other errors keep their text.
        return passage_mask_outcome(pitch_core::detect_piano_passages(mix, runtime, cancel));
    }

    std::expected<std::vector<pitch_core::TranscribedNote>, std::string> run_piano_transcription(
        const pcm_core::AudioBuffer& signal, const RuntimeLibraryIdentity& runtime, const CancelToken& cancel,
        const ModelProgress& progress, float onset_threshold) override {
        // No model path is passed, unlike for Basic Pitch: this call gets only the runtime. The
        // threshold goes through unchanged, so its range is the caller's concern.
        auto notes = pitch_core::run_piano_transcription(signal, runtime, cancel, progress, onset_threshold);
        if (!notes) {
            return std::unexpected(pitch_core::to_string(notes.error()));
        }
        return std::move(*notes);
    }

    std::optional<std::filesystem::path> locate_chord_models() override {
        // Qualified for the same reason as the Basic Pitch path. The answer is an optional, so an
        // absent result carries no error text.
        return lorvane_engine::locate_chord_models();
    }

    std::expected<std::unique_ptr<ChordModelRun>, std::string> open_chord_models(
        const std::filesystem::path& log_cqt_model, const RuntimeLibraryIdentity& runtime) override {
        // The identity is established before the run object exists, so a caller that receives a
        // run object also has a model in it.
        auto model = tonality_core::btc_model_identity(log_cqt_model, runtime);
        if (!model) {
            return std::unexpected(tonality_core::to_string(model.error()));
        }
        // The model moves into the run object, whose lifetime is then the caller's to decide.
        return std::make_unique<InstalledChordModelRun>(std::move(*model));
    }
};

}  // namespace

ModelServices& installed_model_services() {
    // The first call creates the object; the language guarantees that simultaneous first calls
    // still create just one. Callers may keep the reference for the life of the process.
    static auto& services = *new InstalledModelServices;  // never destroyed: jobs may still run at exit
    return services;
}

}  // namespace lorvane_engine
