// The engine's jobs as the application starts them: open, analysis, save,
// export and render, each a JobHandle on the engine's job runner. A seam:
// `RealEngineServices` calls the engine; `ScriptedEngineServices` (tests)
// records every call and answers each job when the test says so, or at once
// from a queued answer. UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lorvane_engine/domain/project/piano_patch.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "lorvane_engine/service/jobs/write_jobs.hpp"
#include "state/ui_action.hpp"

namespace lorvane {

using lorvane_engine::JobHandle;
using lorvane_engine::LoadOutcome;
using lorvane_engine::RenderOutcome;
using lorvane_engine::WriteOutcome;
using ProjectSnapshot = std::shared_ptr<const lorvane_engine::Project>;

// The instrument byte: 0 acoustic piano, 1 electric piano, 2 synth keys;
// any other byte reads as the acoustic piano.
lorvane_engine::PianoPatch instrument_patch(std::uint8_t instrument);
std::uint8_t patch_instrument(lorvane_engine::PianoPatch patch);

struct AnalysisOptions {
    float sensitivity = 0.5f;
    std::uint8_t staff_split = 60;
    SeparationMode separation = SeparationMode::On;
    friend bool operator==(const AnalysisOptions&, const AnalysisOptions&) = default;
};

class EngineServices {
public:
    virtual ~EngineServices() = default;
    virtual JobHandle<LoadOutcome> start_open_job(std::filesystem::path path) = 0;
    // No job when the tracks hold no original recording.
    virtual std::optional<JobHandle<LoadOutcome>> start_analysis_job(const lorvane_engine::AudioTracks& tracks,
                                                                     ProjectSnapshot project,
                                                                     std::uint8_t instrument,
                                                                     AnalysisOptions options) = 0;
    virtual JobHandle<WriteOutcome> start_save_job(std::filesystem::path path, ProjectSnapshot project,
                                                   lorvane_engine::AudioTracks tracks, std::uint8_t instrument) = 0;
    virtual JobHandle<WriteOutcome> start_export_job(std::filesystem::path path, ProjectSnapshot project,
                                                     std::uint8_t instrument, ExportFormat format,
                                                     bool chord_symbols) = 0;
    virtual JobHandle<RenderOutcome> start_render_job(ProjectSnapshot project, lorvane_engine::AudioTracks tracks,
                                                      std::uint8_t instrument) = 0;
    // Whether the stem separation model is installed: without it every
    // recording is transcribed whole.
    virtual bool separation_model_available() = 0;
};

class RealEngineServices final : public EngineServices {
public:
    JobHandle<LoadOutcome> start_open_job(std::filesystem::path path) override;
    std::optional<JobHandle<LoadOutcome>> start_analysis_job(const lorvane_engine::AudioTracks& tracks,
                                                             ProjectSnapshot project, std::uint8_t instrument,
                                                             AnalysisOptions options) override;
    JobHandle<WriteOutcome> start_save_job(std::filesystem::path path, ProjectSnapshot project,
                                           lorvane_engine::AudioTracks tracks, std::uint8_t instrument) override;
    JobHandle<WriteOutcome> start_export_job(std::filesystem::path path, ProjectSnapshot project,
                                             std::uint8_t instrument, ExportFormat format,
                                             bool chord_symbols) override;
    JobHandle<RenderOutcome> start_render_job(ProjectSnapshot project, lorvane_engine::AudioTracks tracks,
                                              std::uint8_t instrument) override;
    // The installed model file, accepted only when its identity is the one
    // this build verifies before separating (a build without a model
    // identity accepts none) and the build carries the piano transcription
    // model that transcribes the separated keyboard. The resources are looked up again at most
    // once a second, as the views ask every frame; a file is read for its
    // identity again only when its path, size or modification time change.
    bool separation_model_available() override;

private:
    struct ModelStamp {
        std::filesystem::path path;
        std::uintmax_t bytes = 0;
        std::filesystem::file_time_type modified;
        friend bool operator==(const ModelStamp&, const ModelStamp&) = default;
    };
    std::optional<std::chrono::steady_clock::time_point> model_checked_;
    std::optional<ModelStamp> model_judged_;  // the file last judged
    bool model_found_ = false;
};

// A job whose outcome the test delivers: no thread; the handle sees
// "nothing yet" until `answer` (or the worker-exited text after `abandon`).
template <typename Outcome>
class ScriptedJob {
public:
    ScriptedJob();
    JobHandle<Outcome> take_handle();
    void answer(Outcome outcome);
    void abandon() { sender_.reset(); }
    void report(lorvane_engine::ProgressStage stage, float fraction);
    bool cancelled() const { return token_.is_cancelled(); }
    bool open() const { return sender_ != nullptr; }

private:
    std::shared_ptr<lorvane_engine::detail::OutcomeChannel<Outcome>> channel_;
    std::unique_ptr<lorvane_engine::detail::OutcomeSender<Outcome>> sender_;
    lorvane_engine::CancelToken token_;
    std::shared_ptr<lorvane_engine::JobProgress> progress_;
    bool handle_taken_ = false;
};

class ScriptedEngineServices final : public EngineServices {
public:
    enum class CallKind : std::uint8_t { Open, Analysis, Save, Export, Render };
    struct Call {
        CallKind kind = CallKind::Open;
        std::filesystem::path path{};
        std::uint8_t instrument = 0;
        AnalysisOptions analysis{};
        ExportFormat format = ExportFormat::Midi;
        bool chord_symbols = false;
        ProjectSnapshot project{};
    };

    JobHandle<LoadOutcome> start_open_job(std::filesystem::path path) override;
    std::optional<JobHandle<LoadOutcome>> start_analysis_job(const lorvane_engine::AudioTracks& tracks,
                                                             ProjectSnapshot project, std::uint8_t instrument,
                                                             AnalysisOptions options) override;
    JobHandle<WriteOutcome> start_save_job(std::filesystem::path path, ProjectSnapshot project,
                                           lorvane_engine::AudioTracks tracks, std::uint8_t instrument) override;
    JobHandle<WriteOutcome> start_export_job(std::filesystem::path path, ProjectSnapshot project,
                                             std::uint8_t instrument, ExportFormat format,
                                             bool chord_symbols) override;
    JobHandle<RenderOutcome> start_render_job(ProjectSnapshot project, lorvane_engine::AudioTracks tracks,
                                              std::uint8_t instrument) override;
    bool separation_model_available() override { return separation_model; }

    // Whether the separation model counts as installed.
    bool separation_model = true;
    // Answers given before the job starts are delivered at its start.
    std::deque<LoadOutcome> queued_loads;
    std::deque<WriteOutcome> queued_writes;

    std::vector<Call> calls;
    // The jobs started and not answered at their start, newest last.
    std::vector<std::shared_ptr<ScriptedJob<LoadOutcome>>> load_jobs;
    std::vector<std::shared_ptr<ScriptedJob<WriteOutcome>>> write_jobs;
    std::vector<std::shared_ptr<ScriptedJob<RenderOutcome>>> render_jobs;
};

}  // namespace lorvane
