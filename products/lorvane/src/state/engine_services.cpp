/*
 * Turns the application's requests into engine jobs in two interchangeable ways. The real services
 * translate plain UI values into engine types and pass them on; the state they keep is the
 * remembered verdict on the separation model. The scripted services log a call, build a job around
 * an outcome channel and return its handle, then either send a queued answer at once or keep the
 * job for the test to answer. Open and analysis share one queue of load answers, save and export
 * one queue of write answers, so answers must be queued in the order the jobs start.
 */
#include "state/engine_services.hpp"

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include "lorvane_engine/infra/resources/resource_status.hpp"
#include "lorvane_engine/service/analysis/run_analysis.hpp"
#include "lorvane_engine/service/jobs/render_job.hpp"

namespace lorvane {

namespace le = lorvane_engine;

// Keep this in step with patch_instrument: a patch missing from either switch would come back as
// another instrument after a round trip.
le::PianoPatch instrument_patch(std::uint8_t instrument) {
    switch (instrument) {
    case 1:
        return le::PianoPatch::Electric;
    case 2:
        return le::PianoPatch::Synth;
    default:
        return le::PianoPatch::Acoustic;
    }
}

// Undoes instrument_patch for bytes 0 to 2. An unknown byte does not survive the trip: 7 reads as
// Acoustic and comes back as 0.
std::uint8_t patch_instrument(le::PianoPatch patch) {
    switch (patch) {
    case le::PianoPatch::Electric:
        return 1;
    case le::PianoPatch::Synth:
        return 2;
    default:
        return 0;
    }
}

JobHandle<LoadOutcome> RealEngineServices::start_open_job(std::filesystem::path path) {
    return le::start_open_job(std::move(path));
}

std::optional<JobHandle<LoadOutcome>> RealEngineServices::start_analysis_job(const le::AudioTracks& tracks,
                                                                             ProjectSnapshot project,
                                                                             std::uint8_t instrument,
                                                                             AnalysisOptions options) {
    const le::AudioTrack* original = tracks.get(le::TrackKind::Original);
    if (original == nullptr) {
        return std::nullopt;
    }
    // Unset packs the same as Off here, while resolve_separation_mode can turn Unset into
    // separation, so a caller that wants that default must resolve the mode first.
    const std::uint64_t word = le::pack_analysis_settings(le::AnalysisSettings{
        .sensitivity = options.sensitivity,
        .split_pitch = options.staff_split,
        .separate = options.separation == SeparationMode::On,
    });
    // The title is read through the snapshot, so project must not be null.
    return le::start_analysis_job(*original, project->title, word, instrument_patch(instrument));
}

JobHandle<WriteOutcome> RealEngineServices::start_save_job(std::filesystem::path path, ProjectSnapshot project,
                                                           le::AudioTracks tracks, std::uint8_t instrument) {
    // The snapshot is a shared pointer to a const project, so moving it hands on a reference and
    // does not copy the project.
    return le::start_save_job(std::move(path), std::move(project), std::move(tracks), instrument_patch(instrument));
}

JobHandle<WriteOutcome> RealEngineServices::start_export_job(std::filesystem::path path, ProjectSnapshot project,
                                                             std::uint8_t instrument, ExportFormat format,
                                                             bool chord_symbols) {
    return le::start_export_job(std::move(path), std::move(project),
                                le::ExportOptions{.chord_symbols = chord_symbols,
                                                  .format = format,
                                                  .patch = instrument_patch(instrument)});
}

JobHandle<RenderOutcome> RealEngineServices::start_render_job(ProjectSnapshot project, le::AudioTracks tracks,
                                                              std::uint8_t instrument) {
    return le::start_render_job(std::move(project), std::move(tracks), instrument_patch(instrument));
}

bool RealEngineServices::separation_model_available() {
    const auto now = std::chrono::steady_clock::now();
    // The first call finds no earlier time and goes on. After a lookup at 0.0 s, a call at 0.4 s
    // returns the stored verdict and one at 1.0 s looks again. The steady clock keeps changes to
    // the system time out of this.
    if (model_checked_ && now - *model_checked_ < std::chrono::seconds(1)) return model_found_;
    // Set before the lookup, so a failed lookup also holds for a second.
    model_checked_ = now;
    const std::expected<std::filesystem::path, std::string> path = le::check_stem_model();
    // The error_code overloads report a file that vanished after the lookup instead of throwing.
    // Two codes are needed because a successful second call would clear the first one's error.
    std::error_code size_error;
    std::error_code time_error;
    std::optional<ModelStamp> stamp;
    if (path) {
        stamp = ModelStamp{*path, std::filesystem::file_size(*path, size_error),
                           std::filesystem::last_write_time(*path, time_error)};
        if (size_error || time_error) stamp.reset();
    }
    if (!stamp) {
        // Forgetting the stamp matters: if the same file came back with the same size and time, it
        // would otherwise match the old stamp and model_found_ would stay false.
        model_judged_.reset();
        model_found_ = false;
    } else if (stamp != model_judged_) {
        // The stamp is kept whether the file is accepted or refused, so a refused file is not
        // judged again until it changes. When the stamp is unchanged neither branch runs and the
        // earlier verdict stands.
        model_judged_ = stamp;
        model_found_ = le::separation_models_accepted(stamp->path);
    }
    return model_found_;
}

// Members are built in the order the class declares them, so channel_ must stay declared before
// sender_, which is built from it.
template <typename Outcome>
ScriptedJob<Outcome>::ScriptedJob()
    : channel_(std::make_shared<le::detail::OutcomeChannel<Outcome>>()),
      sender_(std::make_unique<le::detail::OutcomeSender<Outcome>>(channel_)),
      progress_(std::make_shared<le::JobProgress>()) {}

template <typename Outcome>
JobHandle<Outcome> ScriptedJob<Outcome>::take_handle() {
    handle_taken_ = true;
    return JobHandle<Outcome>(channel_, token_, progress_);
}

// A job gives one outcome. Sending releases the sender, so a second answer, or one after abandon,
// does nothing and open() turns false. The notify comes last so that a woken reader finds the
// outcome already sent.
template <typename Outcome>
void ScriptedJob<Outcome>::answer(Outcome outcome) {
    if (sender_) {
        sender_->send(std::move(outcome));
        sender_.reset();
        progress_->notify();
    }
}

template <typename Outcome>
void ScriptedJob<Outcome>::report(le::ProgressStage stage, float fraction) {
    le::report_progress(*progress_, stage, fraction);
}

// The template bodies live in this source file, so other sources can link just the outcome types
// listed here. A new outcome type needs its own line.
template class ScriptedJob<LoadOutcome>;
template class ScriptedJob<WriteOutcome>;
template class ScriptedJob<RenderOutcome>;

namespace {

// A scripted job at the given stage, answered at once when an answer waits.
template <typename Outcome>
JobHandle<Outcome> start_scripted_job(le::ProgressStage stage, std::deque<Outcome>& queued,
                                      std::vector<std::shared_ptr<ScriptedJob<Outcome>>>& open_jobs) {
    auto job = std::make_shared<ScriptedJob<Outcome>>();
    job->report(stage, 0.0f);
    JobHandle<Outcome> handle = job->take_handle();
    if (!queued.empty()) {
        // Answers leave the queue in the order they were put in.
        job->answer(std::move(queued.front()));
        queued.pop_front();
    } else {
        // The list keeps the job alive. Without it the job and its sender would end on return, as
        // if the test had abandoned it.
        open_jobs.push_back(job);
    }
    return handle;
}

}  // namespace

JobHandle<LoadOutcome> ScriptedEngineServices::start_open_job(std::filesystem::path path) {
    calls.push_back(Call{.kind = CallKind::Open, .path = path});
    return start_scripted_job(le::ProgressStage::Opening, queued_loads, load_jobs);
}

std::optional<JobHandle<LoadOutcome>> ScriptedEngineServices::start_analysis_job(const le::AudioTracks& tracks,
                                                                                 ProjectSnapshot project,
                                                                                 std::uint8_t instrument,
                                                                                 AnalysisOptions options) {
    // A refused analysis is not logged and uses up no queued answer.
    if (tracks.get(le::TrackKind::Original) == nullptr) {
        return std::nullopt;
    }
    calls.push_back(
        Call{.kind = CallKind::Analysis, .instrument = instrument, .analysis = options, .project = std::move(project)});
    return start_scripted_job(le::ProgressStage::Notes, queued_loads, load_jobs);
}

// The tracks are not recorded, as Call has no field for them; a test can check the path,
// instrument and project of a save.
JobHandle<WriteOutcome> ScriptedEngineServices::start_save_job(std::filesystem::path path, ProjectSnapshot project,
                                                               le::AudioTracks, std::uint8_t instrument) {
    calls.push_back(
        Call{.kind = CallKind::Save, .path = std::move(path), .instrument = instrument, .project = std::move(project)});
    return start_scripted_job(le::ProgressStage::Writing, queued_writes, write_jobs);
}

JobHandle<WriteOutcome> ScriptedEngineServices::start_export_job(std::filesystem::path path, ProjectSnapshot project,
                                                                 std::uint8_t instrument, ExportFormat format,
                                                                 bool chord_symbols) {
    calls.push_back(Call{.kind = CallKind::Export,
                         .path = std::move(path),
                         .instrument = instrument,
                         .format = format,
                         .chord_symbols = chord_symbols,
                         .project = std::move(project)});
    return start_scripted_job(le::ProgressStage::Writing, queued_writes, write_jobs);
}

JobHandle<RenderOutcome> ScriptedEngineServices::start_render_job(ProjectSnapshot project, le::AudioTracks,
                                                                  std::uint8_t instrument) {
    calls.push_back(Call{.kind = CallKind::Render, .instrument = instrument, .project = std::move(project)});
    // Renders have no queue of prepared answers. The empty one sends the helper down its other
    // branch, so a render stays in render_jobs until the test answers it.
    std::deque<RenderOutcome> none;
    return start_scripted_job(le::ProgressStage::Preparing, none, render_jobs);
}

}  // namespace lorvane
