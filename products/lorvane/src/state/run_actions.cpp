// Running the frame's actions and the document-replacing requests.
#include <utility>

#include "state/catalog.hpp"
#include "state/demo_session.hpp"
#include "state/desktop_app.hpp"
#include "state/mixer_content.hpp"
#include "state/worker_jobs.hpp"

namespace lorvane {

namespace le = lorvane_engine;

// Gate in front of run_pending_action. While a job occupies the slot the request is dropped, not
// queued; with unsaved changes it is parked in pending_ until ContinuePending or CancelPending;
// otherwise it runs at once. There is one parking place, so a later request replaces the one
// waiting there.
void DesktopApp::request_action(const tessix_ui::Context& ctx, PendingAction action) {
    if (!job_.idle()) {
        return;
    }
    if (dirty()) {
        pending_ = std::move(action);
        return;
    }
    run_pending_action(ctx, std::move(action));
}

// Carries the request out without asking dirty() again, which is what lets ContinuePending go
// through with unsaved changes. New and Demo replace the session before this returns, while Open
// and Analyse only start a job and leave it in the slot.
void DesktopApp::run_pending_action(const tessix_ui::Context& ctx, PendingAction action) {
    view_.show_start = false;
    status_.reset();
    std::visit(
        [&](auto& request) {
            using Kind = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<Kind, PendingAction::New>) {
                install_session(new_untitled_session(std::string(catalog_text(view_.language, "file.untitled"))), 0,
                                std::nullopt, false);
            } else if constexpr (std::is_same_v<Kind, PendingAction::Demo>) {
                install_session(build_demo_session(std::string(catalog_text(view_.language, "demo.title"))), 0,
                                std::nullopt, false);
            } else if constexpr (std::is_same_v<Kind, PendingAction::Open>) {
                // The path is read here and moved into the slot on the next line; the other order
                // would hand the job a moved-from path.
                JobHandle<LoadOutcome> handle = attach_repaint(services_.engine->start_open_job(request.path), ctx);
                set_job_slot(JobSlot{.job = JobSlot::Open{std::move(handle), std::move(request.path), request.mode}});
            } else if constexpr (std::is_same_v<Kind, PendingAction::Analyse>) {
                services_.playback->stop();
                // Without the separation model a song is transcribed whole
                // rather than failing; the status says so once it is done,
                // and the switch stays off from then on.
                transcribed_whole_ = false;
                // This has to come before the options below are built, because they take
                // view_.separation as it stands: On, with audio but no model, reaches the job as
                // Off.
                if (view_.separation == SeparationMode::On && !services_.engine->separation_model_available() &&
                    session_.has_audio()) {
                    view_.separation = SeparationMode::Off;
                    transcribed_whole_ = true;
                }
                std::optional<JobHandle<LoadOutcome>> handle = services_.engine->start_analysis_job(
                    session_.tracks(), session_.project_arc(), instrument_,
                    AnalysisOptions{view_.sensitivity, view_.staff_split, view_.separation});
                // No handle means no job was started, and the slot stays as it was.
                if (handle) {
                    set_job_slot(JobSlot{.job = JobSlot::Analyse{attach_repaint(std::move(*handle), ctx)}});
                }
            } else {
                // Every request kind not named above ends here, so a new kind without its own
                // branch would close the window.
                quit_confirmed_ = true;
                ctx.send_command(tessix_ui::command::Close{});
            }
        },
        action.value);
}

// Returns the started job instead of storing it. An idle slot means that nothing was started: no
// notes to export, or a chooser that was cancelled, failed or is still waiting. Only a project
// save with a known path skips the chooser.
JobSlot DesktopApp::start_write_job(const tessix_ui::Context& ctx, std::optional<std::filesystem::path> path,
                                    std::uint8_t kind) {
    const le::Project& project = session_.project();
    if (kind == kProjectWriteKind && path) {
        return write_job_to(ctx, std::move(*path), kind);
    }
    // Tested before the chooser opens, so that nobody picks a name for an export without notes. A
    // project may be saved without any.
    if (kind != kProjectWriteKind && project.notes.empty()) {
        return {};
    }
    return answer_save_pick(ctx, kind,
                            services_.chooser->pick_save(save_file_request(kind, view_.language, project.title)));
}

// Turns a chooser's answer into a write job. A failure sets the error status, a pending answer is
// remembered with its kind in chooser_wait_, and a cancel does nothing; all three return an idle
// slot.
JobSlot DesktopApp::answer_save_pick(const tessix_ui::Context& ctx, std::uint8_t kind, ChooserAnswer answer) {
    if (auto* path = std::get_if<std::filesystem::path>(&answer)) {
        return write_job_to(ctx, with_target_extension(std::move(*path), kind), kind);
    }
    if (auto* failed = std::get_if<ChooserFailed>(&answer)) {
        // A chooser that could not be shown is a failure, not a cancel.
        set_error_status("error.write", std::move(failed->text));
    } else if (std::holds_alternative<ChooserPending>(answer)) {
        chooser_wait_ = ChooserWait{.save = true, .open_kind = OpenKind::Any, .write_kind = kind};
    }
    return {};
}

JobSlot DesktopApp::write_job_to(const tessix_ui::Context& ctx, std::filesystem::path target, std::uint8_t kind) {
    if (kind == kProjectWriteKind) {
        // One snapshot serves both the job and the slot, so the slot names exactly the project
        // being written. It is moved only after the job has been given it.
        ProjectSnapshot project = session_.project_arc();
        JobHandle<WriteOutcome> handle = attach_repaint(
            services_.engine->start_save_job(std::move(target), project, session_.tracks(), instrument_), ctx);
        return JobSlot{.job = JobSlot::Save{.handle = std::move(handle), .project = std::move(project)}};
    }
    // Tested again at the write itself, since run_action lets edits through while a chooser waits
    // and the last note may have gone by then.
    if (session_.project().notes.empty()) {
        return {};
    }
    // For an export the kind is the format's own number, cast in run_action: 2 becomes the format
    // with value 2 again, while 3 or more falls back to Midi.
    const ExportFormat format = kind <= 2 ? static_cast<ExportFormat>(kind) : ExportFormat::Midi;
    return JobSlot{.job = JobSlot::Export{attach_repaint(
                       services_.engine->start_export_job(std::move(target), session_.project_arc(), instrument_,
                                                          format, view_.show_score_chords),
                       ctx)}};
}

// A chosen path goes through request_action, so opening a file still stops at unsaved changes. A
// cancel leaves everything as it was.
void DesktopApp::answer_open_pick(const tessix_ui::Context& ctx, OpenKind kind, ChooserAnswer answer) {
    if (auto* path = std::get_if<std::filesystem::path>(&answer)) {
        request_action(ctx, PendingAction{PendingAction::Open{std::move(*path), open_kind_mode(kind)}});
    } else if (auto* failed = std::get_if<ChooserFailed>(&answer)) {
        // A chooser that could not be shown is a failure, not a cancel.
        set_error_status("error.open", std::move(failed->text));
    } else if (std::holds_alternative<ChooserPending>(answer)) {
        // The write kind is only a filler here, as the wait is for an open.
        chooser_wait_ = ChooserWait{.save = false, .open_kind = kind, .write_kind = 0};
    }
}

bool DesktopApp::listen_preset_has_content(std::uint8_t preset) const {
    return listen_preset_available(preset, mixer_content(session_));
}

// Dispatches one action. While a job runs, edits, undo, redo, instrument changes and new file
// choosers are ignored, but selection, audition and transport still pass. A waiting chooser holds
// back only Open, SaveProject, Save and Export here.
void DesktopApp::run_action(const tessix_ui::Context& ctx, UiAction action) {
    // While a chooser drawn in the window waits, no other file is asked for.
    const bool job_runs = !job_.idle();
    const bool asking = chooser_wait_.has_value();
    const auto write = [&](std::optional<std::filesystem::path> path, std::uint8_t kind) {
        JobSlot slot = start_write_job(ctx, std::move(path), kind);
        // The status is cleared only once a job has begun; clearing it earlier or regardless would
        // wipe the error that a failed chooser has just set.
        if (!slot.idle()) {
            status_.reset();
            set_job_slot(std::move(slot));
        }
    };
    std::visit(
        [&](auto& request) {
            using Kind = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<Kind, UiAction::Open>) {
                if (job_runs || asking) {
                    return;
                }
                answer_open_pick(ctx, request.kind,
                                 services_.chooser->pick_open(open_file_request(request.kind, view_.language)));
            } else if constexpr (std::is_same_v<Kind, UiAction::Load>) {
                request_action(ctx, std::move(request.action));
            } else if constexpr (std::is_same_v<Kind, UiAction::ContinuePending>) {
                if (pending_) {
                    // Moving out of an optional does not empty it, so without the reset the same
                    // request would stay parked after it had run.
                    PendingAction waiting = std::move(*pending_);
                    pending_.reset();
                    run_pending_action(ctx, std::move(waiting));
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::CancelPending>) {
                pending_.reset();
            } else if constexpr (std::is_same_v<Kind, UiAction::SaveProject>) {
                if (!job_runs && !asking) {
                    write(saved_path_, kProjectWriteKind);
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::Save>) {
                if (!job_runs && !asking) {
                    // Save as passes no path, which forces the chooser even when the project
                    // already has a file.
                    write(request.save_as ? std::nullopt : saved_path_, kProjectWriteKind);
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::Export>) {
                if (!job_runs && !asking) {
                    write(std::nullopt, static_cast<std::uint8_t>(request.format));
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::CancelJob>) {
                // Only an analysis can be cancelled. The slot is not emptied here, so the job
                // still counts as running after the request.
                if (const auto* analyse = std::get_if<JobSlot::Analyse>(&job_.job)) {
                    analyse->handle.cancel().cancel();
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::SelectNote>) {
                select_note_and_seek(request.id);
            } else if constexpr (std::is_same_v<Kind, UiAction::ToggleNoteSelection>) {
                toggle_note_selection(request.id);
            } else if constexpr (std::is_same_v<Kind, UiAction::SelectNotes>) {
                select_notes(request.ids, request.add);
            } else if constexpr (std::is_same_v<Kind, UiAction::Edit>) {
                if (job_runs) {
                    return;
                }
                // Both are taken before the edit, because refresh_after_edit needs the project as
                // it was and the revision tells whether anything changed.
                const ProjectSnapshot before = session_.project_arc();
                const std::uint64_t revision = session_.revision();
                std::expected<le::EditOutcome, std::string> outcome = session_.apply_edit(request.command);
                if (!outcome) {
                    set_error_status("error.edit", std::move(outcome.error()));
                    return;
                }
                if (outcome->selected_note) {
                    select_only(outcome->selected_note);
                }
                // An accepted edit may change nothing: with revision 7 before and after, the
                // selection above still applies but the refresh is skipped.
                if (session_.revision() != revision) {
                    refresh_after_edit(before);
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::Undo> || std::is_same_v<Kind, UiAction::Redo>) {
                if (job_runs) {
                    return;
                }
                const ProjectSnapshot before = session_.project_arc();
                const bool changed = std::is_same_v<Kind, UiAction::Undo> ? session_.undo() : session_.redo();
                if (changed) {
                    refresh_after_edit(before);
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::AuditionNote>) {
                services_.playback->audition(request.pitch, request.velocity, instrument_);
            } else if constexpr (std::is_same_v<Kind, UiAction::ApplyListenPreset>) {
                // A preset without content in this session never reaches the playback.
                if (listen_preset_has_content(request.preset)) {
                    services_.playback->transport(action, session_);
                }
            } else if constexpr (std::is_same_v<Kind, UiAction::SetInstrument>) {
                if (job_runs) {
                    return;
                }
                instrument_ = request.instrument;
                // The instrument is held here and not in the session, so the session's revision
                // does not show this change and the flag records it. Picking the current
                // instrument again also sets the flag and renders anew.
                changed_outside_history_ = true;
                services_.playback->rerender(session_, instrument_);
            } else if constexpr (std::is_same_v<Kind, UiAction::ClearStatus>) {
                status_.reset();
            } else {
                // Every action without a branch above is passed on whole to the playback, and so
                // would be a new kind that was given none.
                services_.playback->transport(action, session_);
            }
        },
        action.value);
}

}  // namespace lorvane
