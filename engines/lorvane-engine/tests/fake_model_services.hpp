// A scripted stand-in for the model services: each call answers from the
// function a test put in place (or a neutral default) and is counted, so
// tests can drive the decision rules of the analysis and see which models
// ran, how often and with what.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lorvane_engine/service/analysis/model_services.hpp"

namespace lorvane_engine::testing {

// Plays the part of an opened chord model. It owns its script but borrows the vector it records
// into, so that vector has to outlive the run; a null pointer turns recording off.
class FakeChordModelRun final : public ChordModelRun {
public:
    using Script = std::function<std::expected<std::vector<tonality_core::PosteriorFrame>, std::string>(
        const pcm_core::AudioBuffer&)>;
    FakeChordModelRun(Script script, std::vector<std::size_t>* chunk_sizes)
        : script_(std::move(script)), chunk_sizes_(chunk_sizes) {}
    std::expected<std::vector<tonality_core::PosteriorFrame>, std::string> run(
        const pcm_core::AudioBuffer& chunk) override {
        // Recorded before the script runs, so a chunk whose script returns an error is still
        // listed. The entry is the number of samples in the buffer, not a duration.
        if (chunk_sizes_ != nullptr) {
            chunk_sizes_->push_back(chunk.samples.size());
        }
        if (script_) {
            return script_(chunk);
        }
        // Without a script the run succeeds with no frames, which is a different case for the
        // caller than an error.
        return std::vector<tonality_core::PosteriorFrame>{};
    }

private:
    Script script_;
    // Not owned. In a run opened by FakeModelServices with its default, this points at that
    // object's chord_chunk_sizes.
    std::vector<std::size_t>* chunk_sizes_;
};

// The counted overrides share one order: count the call, then ask the script if one is set, else
// return the default. A scripted failure therefore still counts. The three path lookups
// (stem_model_path, basic_pitch_model_path and locate_chord_models) keep no count. Counters and
// vectors are plain members without locking, so calls on one object must not overlap between
// threads, and they keep growing until a test resets them.
struct FakeModelServices final : ModelServices {
    // Scripts; an empty one gives the default named beside it.
    std::function<std::expected<RuntimeLibraryIdentity, std::string>()> runtime;  // an identity of "/fake/libonnxruntime.so"
    std::function<std::expected<bpm_core::TempoAnalysis, std::string>(const pcm_core::AudioBuffer&)>
        tempo;                                                                           // an error
    std::function<std::expected<std::filesystem::path, std::string>()> stem_model;    // "/fake/stem.onnx"
    std::function<std::expected<pcm_core::AudioBuffer, std::string>(
        const pcm_core::AudioBuffer&, const std::filesystem::path&, const demix_core::SeparationRequest&)>
        separate;                                                                        // the original, as stereo
    std::function<std::expected<std::filesystem::path, std::string>()> basic_pitch_path;  // "/fake/basic-pitch.onnx"
    std::function<std::expected<pitch_core::Activations, std::string>(
        const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress&)>
        basic_pitch;                                                                     // empty activations
    std::function<std::expected<pitch_core::PassageMask, std::string>(const pcm_core::AudioBuffer&,
                                                                      const CancelToken&)>
        passages;                                                                        // an empty mask
    std::function<std::expected<std::vector<pitch_core::TranscribedNote>, std::string>(
        const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress&, float)>
        piano;                                                                           // no notes
    std::function<std::optional<std::filesystem::path>()> chord_models;                // none installed
    std::function<std::expected<std::unique_ptr<ChordModelRun>, std::string>(const std::filesystem::path&)>
        open_chords;                                                                     // a run with no frames

    // Calls made.
    int runtime_calls = 0;
    int tempo_calls = 0;
    int separate_calls = 0;
    int basic_pitch_calls = 0;
    int passage_calls = 0;
    int piano_calls = 0;
    // Gets one entry per piano run in call order, so entry i is the onset threshold of run i and
    // the size matches piano_calls.
    std::vector<float> piano_thresholds;
    int chord_open_calls = 0;
    // Shared by the runs opened through the default: chunks are appended in the order they are
    // run, with nothing to mark where one run ends and the next begins.
    std::vector<std::size_t> chord_chunk_sizes;
    // Copied into a run when it is opened, so it has to be set before open_chord_models; a later
    // change does not reach a run already open.
    FakeChordModelRun::Script chord_script;  // what each chunk of the default run gives

    std::expected<RuntimeLibraryIdentity, std::string> locate_runtime() override {
        ++runtime_calls;
        if (runtime) {
            return runtime();
        }
        // Just the path is filled in; other fields keep what default construction gives them. No
        // file has to exist there for the fake itself.
        RuntimeLibraryIdentity identity;
        identity.path = "/fake/libonnxruntime.so";
        return identity;
    }
    // The last argument is ignored and not passed to the script, so a test cannot observe it here.
    std::expected<bpm_core::TempoAnalysis, std::string> analyze_tempo(const pcm_core::AudioBuffer& mix,
                                                                      unsigned) override {
        ++tempo_calls;
        if (tempo) {
            return tempo(mix);
        }
        // This default is a failure, unlike the others: a test that needs a tempo has to set the
        // script.
        return std::unexpected(std::string("no tempo in the fake"));
    }
    std::expected<std::filesystem::path, std::string> stem_model_path() override {
        if (stem_model) {
            return stem_model();
        }
        return std::filesystem::path("/fake/stem.onnx");
    }
    // The script sees the audio, the scratch path and the request; the model path and the runtime
    // identity are dropped.
    std::expected<pcm_core::AudioBuffer, std::string> separate_piano(const std::filesystem::path&,
                                                                      const RuntimeLibraryIdentity&,
                                                                      const pcm_core::AudioBuffer& original,
                                                                      const std::filesystem::path& scratch,
                                                                      const demix_core::SeparationRequest& request) override {
        ++separate_calls;
        if (separate) {
            return separate(original, scratch, request);
        }
        // Returns a copy of the input buffer as it came in, so later steps work on the same
        // samples the caller passed.
        return original;
    }
    std::expected<std::filesystem::path, std::string> basic_pitch_model_path() override {
        if (basic_pitch_path) {
            return basic_pitch_path();
        }
        return std::filesystem::path("/fake/basic-pitch.onnx");
    }
    // The model path, the runtime identity and the last argument do not reach the script. Cancel
    // and progress do, so a script can report progress or react to a cancellation; the default
    // touches neither.
    std::expected<pitch_core::Activations, std::string> run_basic_pitch(const std::filesystem::path&,
                                                                        const RuntimeLibraryIdentity&,
                                                                        const pcm_core::AudioBuffer& mix,
                                                                        const CancelToken& cancel,
                                                                        const ModelProgress& progress,
                                                                        unsigned) override {
        ++basic_pitch_calls;
        if (basic_pitch) {
            return basic_pitch(mix, cancel, progress);
        }
        // The dereference relies on create accepting two empty inputs, as it yields a value only
        // on success.
        return *pitch_core::Activations::create({}, {});
    }
    std::expected<pitch_core::PassageMask, std::string> detect_piano_passages(const pcm_core::AudioBuffer& mix,
                                                                              const RuntimeLibraryIdentity&,
                                                                              const CancelToken& cancel) override {
        ++passage_calls;
        if (passages) {
            return passages(mix, cancel);
        }
        return pitch_core::PassageMask{};
    }
    std::expected<std::vector<pitch_core::TranscribedNote>, std::string> run_piano_transcription(
        const pcm_core::AudioBuffer& signal, const RuntimeLibraryIdentity&, const CancelToken& cancel,
        const ModelProgress& progress, float onset_threshold) override {
        ++piano_calls;
        // Stored before the script is asked, so a run that fails still shows which threshold it
        // was given.
        piano_thresholds.push_back(onset_threshold);
        if (piano) {
            return piano(signal, cancel, progress, onset_threshold);
        }
        return std::vector<pitch_core::TranscribedNote>{};
    }
    std::optional<std::filesystem::path> locate_chord_models() override {
        if (chord_models) {
            return chord_models();
        }
        // An empty optional means that no chord models are installed, which is a normal answer and
        // not an error.
        return std::nullopt;
    }
    std::expected<std::unique_ptr<ChordModelRun>, std::string> open_chord_models(
        const std::filesystem::path& log_cqt_model, const RuntimeLibraryIdentity&) override {
        ++chord_open_calls;
        if (open_chords) {
            // A run returned by this script does not write to chord_chunk_sizes unless the script
            // hands it that vector itself.
            return open_chords(log_cqt_model);
        }
        // The run receives the address of a member, so this object must stay alive and in place
        // for as long as the run is used.
        return std::unique_ptr<ChordModelRun>(std::make_unique<FakeChordModelRun>(chord_script, &chord_chunk_sizes));
    }
};

}  // namespace lorvane_engine::testing
