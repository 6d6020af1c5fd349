/*
 * Carries the application's state from one frame to the next. In a frame's first pass `logic`
 * collects what has finished elsewhere (font lookup, playback error, engine job, chooser answer)
 * and then turns close requests and dropped files into actions. `ui` lets the layers draw against
 * a scratch view state and a read-only page model, and applies their queued actions once a pass is
 * kept. Documents enter through `install_session`, which replaces what is derived from the session
 * and raises the document generation. Jobs are stamped with the generations current at their
 * start, so a late answer can be told from a current one.
 */
#include "state/desktop_app.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "state/catalog.hpp"
#include "state/demo_session.hpp"
#include "state/worker_jobs.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_ui/geometry.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane {

namespace le = lorvane_engine;

namespace {

// Without a chooser (a build that has none) every pick fails visibly.
class MissingFileChooser final : public FileChooser {
public:
    ChooserAnswer pick_open(const OpenFileRequest&) override { return ChooserFailed{"No file chooser is available."}; }
    ChooserAnswer pick_save(const SaveFileRequest&) override { return ChooserFailed{"No file chooser is available."}; }
};

// Fills in the three services that later code calls without a null check. The font, theme and
// dialog hooks stay optional and are tested where they are used.
AppServices with_defaults(AppServices services) {
    if (!services.engine) {
        services.engine = std::make_shared<RealEngineServices>();
    }
    if (!services.chooser) {
        services.chooser = std::make_shared<MissingFileChooser>();
    }
    if (!services.playback) {
        services.playback = std::make_shared<PlaybackRecorder>();
    }
    return services;
}

std::string path_text(const std::filesystem::path& path) { return text_core::printable_text(path.native()); }

bool is_cjk_language(tessix_kit::UiLanguage language) {
    using tessix_kit::UiLanguage;
    return language == UiLanguage::ZhCn || language == UiLanguage::ZhHant || language == UiLanguage::Ja ||
           language == UiLanguage::Ko;
}

// Whether a character lies in a block only the CJK fallback draws: Hangul
// jamo and syllables, CJK radicals to ideographs (kana and bopomofo among
// them), compatibility ideographs and forms, full-width and half-width
// forms, and the ideographs beyond the first plane.
bool is_cjk_block_character(char32_t c) {
    // Both ends of each range are included. U+3042 (hiragana) falls in the second range and gives
    // true; U+00E9 (e with acute) falls in none and gives false.
    return (c >= U'\u1100' && c <= U'\u11ff') || (c >= U'\u2e80' && c <= U'\u9fff') ||
           (c >= U'\ua960' && c <= U'\ua97f') || (c >= U'\uac00' && c <= U'\ud7ff') ||
           (c >= U'\uf900' && c <= U'\ufaff') || (c >= U'\ufe30' && c <= U'\ufe4f') ||
           (c >= U'\uff00' && c <= U'\uffef') || (c >= U'\U00020000' && c <= U'\U0003ffff');
}

// Whether a character of the text (as it is shown) passes the test.
template <class Test>
bool any_shown_character(std::string_view bytes, Test&& test) {
    // `rest` is only a view, so the converted text needs a local that outlives the loop.
    const std::string text = text_core::printable_text(bytes);
    for (std::string_view rest = text; !rest.empty();) {
        const text_core::Utf8Char c = text_core::decode_utf8_char(rest);
        // A length of zero would leave `rest` as it is and the loop would never end, so the scan
        // stops there and reports no match.
        if (c.length == 0) {
            break;
        }
        rest.remove_prefix(c.length);
        if (test(c.code)) {
            return true;
        }
    }
    return false;
}

// Whether the text (as it is shown) has such a character.
bool has_cjk_range_character(std::string_view bytes) { return any_shown_character(bytes, is_cjk_block_character); }

// Whether the context's fonts lack a character of the text (as it is shown).
bool fonts_lack_a_character(const tessix_ui::Context& ctx, std::string_view bytes) {
    const std::shared_ptr<tessix_ui::Fonts> fonts = ctx.fonts();
    // Without fonts, or with fixed-advance ones, nothing counts as lacking, so the constructor
    // does not wait for the CJK fallback on account of a file name.
    if (!fonts || fonts->is_fixed_advance()) {
        return false;
    }
    return any_shown_character(bytes, [&](char32_t c) {
        // Space and the control codes below it are skipped, so they never count as lacking. An
        // empty font name means that no registered font covers the character.
        return c > U' ' && fonts->font_for_char(c, tessix_ui::FontFamily::proportional()).empty();
    });
}

}  // namespace

std::string_view JobSlot::error_key() const {
    if (std::holds_alternative<Open>(job)) {
        return "error.open";
    }
    if (std::holds_alternative<Analyse>(job)) {
        return "error.transcribe";
    }
    if (is_write()) {
        return "error.write";
    }
    return "";
}

const le::JobProgress* JobSlot::progress() const {
    return std::visit(
        [](const auto& running) -> const le::JobProgress* {
            // The idle alternative is the only one without a handle; the other four share the
            // second branch.
            if constexpr (std::is_same_v<std::decay_t<decltype(running)>, std::monostate>) {
                return nullptr;
            } else {
                return &running.handle.progress();
            }
        },
        job);
}

std::optional<JobEvent> poll_engine_job(JobSlot& slot) {
    // Reads the key and the generations from the slot, so the slot must still hold its job here;
    // `logic` empties it only after the poll. The key views a string literal and so outlives the
    // slot.
    const auto event_of = [&slot](auto value) {
        return JobEvent{.value = std::move(value),
                        .error_key = slot.error_key(),
                        .document_generation = slot.document_generation,
                        .job_generation = slot.job_generation};
    };
    // Shared by opening and analysis. No outcome yet means the job still runs, an outcome without
    // a value becomes Failed with its text, and a value goes through `make`, which picks the event
    // type.
    const auto loaded = [&](JobHandle<LoadOutcome>& handle, auto make) -> std::optional<JobEvent> {
        std::optional<LoadOutcome> outcome = receive_job_result(handle);
        if (!outcome) {
            return std::nullopt;
        }
        if (!outcome->has_value()) {
            return event_of(JobEvent::Failed{std::move(outcome->error())});
        }
        // The first star unwraps the optional, the second the outcome's value.
        return event_of(make(std::move(**outcome)));
    };
    const auto written = [&](JobHandle<WriteOutcome>& handle, auto make) -> std::optional<JobEvent> {
        std::optional<WriteOutcome> outcome = receive_job_result(handle);
        if (!outcome) {
            return std::nullopt;
        }
        if (!outcome->has_value()) {
            return event_of(JobEvent::Failed{std::move(outcome->error())});
        }
        return event_of(make(std::move(**outcome)));
    };
    if (auto* open = std::get_if<JobSlot::Open>(&slot.job)) {
        // Path and mode are copied into the event because the slot that holds them is emptied
        // before the event is handled.
        return loaded(open->handle, [&](le::LoadedDocument document) {
            return JobEvent::Opened{std::move(document), open->path, open->mode};
        });
    }
    if (auto* analyse = std::get_if<JobSlot::Analyse>(&slot.job)) {
        return loaded(analyse->handle,
                      [](le::LoadedDocument document) { return JobEvent::Analysed{std::move(document)}; });
    }
    if (auto* save = std::get_if<JobSlot::Save>(&slot.job)) {
        // The path in the event is the one the job returned; the snapshot is the one stored when
        // the job was started.
        return written(save->handle, [&](std::filesystem::path path) {
            return JobEvent::Saved{std::move(path), save->project};
        });
    }
    if (auto* exported = std::get_if<JobSlot::Export>(&slot.job)) {
        return written(exported->handle,
                       [](std::filesystem::path path) { return JobEvent::Exported{std::move(path)}; });
    }
    return std::nullopt;
}

bool is_cancellation_text(std::string_view text) {
    if (text == "Operation cancelled.") {
        return true;
    }
    std::string lowered(text);
    // Lowers ASCII letters only, whatever the locale. "Export CANCELLED by user" counts as a
    // cancellation; "canceled" with one l does not.
    std::ranges::transform(lowered, lowered.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered.find("cancelled") != std::string::npos;
}

std::optional<JobState> job_progress_of(const JobSlot& slot) {
    const le::JobProgress* progress = slot.progress();
    if (progress == nullptr) {
        return std::nullopt;
    }
    // Read once, so that the fraction and the stage come from the same reading.
    const le::ProgressReading reading = progress->read();
    return JobState{.fraction = reading.fraction, .stage = reading.stage, .analysis = slot.is_analysis()};
}

std::vector<UiAction> draw_frame(const tessix_ui::Context& ctx, const FrameSlots& slots, const PageModel& page,
                                 WorkspaceViewState& scratch) {
    std::vector<UiAction> actions;
    // The drop overlay only while files are dragged over the window.
    const bool hovering = ctx.read([](const tessix_ui::ContextState& s) { return !s.input.hovered_files.empty(); });
    // The list order is the drawing order, and the layers share one scratch state, so a later
    // layer sees the edits of an earlier one. The list holds addresses so that the drop overlay
    // can be told apart by identity.
    for (const FrameLayer* layer : {&slots.title_bar, &slots.status_bar, &slots.workspace_panel, &slots.drop_overlay,
                                    &slots.window_edges, &slots.start_screen, &slots.shortcuts, &slots.dialogs,
                                    &slots.file_chooser}) {
        // Calling an empty std::function would throw, so an unset layer is skipped.
        if (*layer && (layer != &slots.drop_overlay || hovering)) {
            (*layer)(ctx, page, scratch, actions);
        }
    }
    return actions;
}

void queue_edit_selected_notes(std::vector<UiAction>& actions, const PageModel& page, le::NoteEdit operation) {
    // The ids are copied when the edit is queued, so it applies to the notes selected while
    // drawing, even if an action ahead of it in the queue changes the selection. With nothing
    // selected an edit without ids is still queued.
    le::EditCommand::EditNotes edit{.ids = {}, .edit = std::move(operation)};
    if (page.selection != nullptr) {
        edit.ids.insert(page.selection->begin(), page.selection->end());
    }
    actions.push_back(UiAction{UiAction::Edit{le::EditCommand{std::move(edit)}}});
}

std::optional<PendingAction> handle_close_and_drop(const tessix_ui::Context& ctx, bool quit_confirmed, bool dirty,
                                                   const JobSlot* running_job, const PendingAction* pending) {
    // Flag and paths are copied out of the context's state, so nothing below refers to it while a
    // command is sent.
    const auto [close_requested, dropped] = ctx.read([](const tessix_ui::ContextState& s) {
        return std::pair{s.input.viewport.close_requested, s.input.dropped_files};
    });
    if (close_requested && !quit_confirmed) {
        // Unsaved changes or a running write hold the close back. A running open or analysis does
        // not: with a clean document the close goes ahead.
        if (dirty || (running_job != nullptr && running_job->is_write())) {
            ctx.send_command(tessix_ui::command::CancelClose{});
            return PendingAction{PendingAction::Quit{}};
        }
        // No CancelClose is sent on this way out, so the window closes; a file dropped in the same
        // frame is ignored.
        if (running_job != nullptr || pending != nullptr) {
            return std::nullopt;
        }
    } else if (running_job != nullptr || pending != nullptr) {
        // Dropped files are ignored while a job runs or an action already waits.
        return std::nullopt;
    }
    for (const std::string& path : dropped) {
        // Only the first path that is not empty is opened; further files of the same drop are
        // ignored.
        if (!path.empty()) {
            return PendingAction{PendingAction::Open{.path = std::filesystem::path(path), .mode = SeparationMode::Unset}};
        }
    }
    return std::nullopt;
}

tessix_studio_kit::RollContent build_roll_content(const le::Project& project) {
    tessix_studio_kit::RollContent content;
    content.reserve(project.notes.size());
    for (const le::Note& note : project.notes) {
        // Start and end each go through the clock, so the seconds stored here are out of date once
        // the clock changes. `refresh_after_edit` therefore compares the clock as well as the
        // notes.
        content.insert(tessix_studio_kit::RollNote{.bends = {},
                                                   .id = note.id,
                                                   .start = project.clock.tick_to_seconds(note.start),
                                                   .end = project.clock.tick_to_seconds(note.end),
                                                   .pitch = note.pitch,
                                                   .velocity = note.velocity});
    }
    return content;
}

void WorkspaceViewState::reset_for_document(bool has_notes) {
    staff_state.reset();
    // Only the fields copied below go back to their starting values; whatever else `roll_view`
    // holds carries over to the next document. A gesture or menu target left from the old document
    // could otherwise act on the new one.
    const tessix_studio_kit::PianoRollState initial = tessix_studio_kit::PianoRollState::make();
    roll_view.menu_target = initial.menu_target;
    roll_view.draw_anchor = initial.draw_anchor;
    roll_view.marquee = initial.marquee;
    roll_view.velocity_drag = initial.velocity_drag;
    roll_view.note_gesture = initial.note_gesture;
    roll_view.zoom = initial.zoom;
    roll_view.scroll = initial.scroll;
    // Rows start taller in a document that has no notes yet.
    roll_view.row_height = has_notes ? 10.0f : 16.0f;
}

std::string format_transport_time(double seconds) {
    // Negative times become 0. A NaN passes through std::max, because comparing it gives false and
    // the first argument is returned, so it is caught separately below.
    const double scaled = std::max(seconds, 0.0) * 10.0;
    std::uint64_t tenths = 0;
    if (std::isnan(scaled)) {
        tenths = 0;
    } else if (scaled >= 18446744073709551615.0) {
        // Converting a double that does not fit the integer is undefined. The literal above rounds
        // to 2^64, the first value too large, so this branch catches it and everything beyond,
        // infinity included.
        tenths = std::numeric_limits<std::uint64_t>::max();
    } else {
        tenths = static_cast<std::uint64_t>(scaled);
    }
    // Tenths are cut off, not rounded, and there is no hours field: 3725.96 s gives 37259 tenths,
    // which is 62 minutes, 3725 % 60 = 5 seconds and 9 tenths, shown as 62:05.9.
    return fmt::format("{:02}:{:02}.{}", tenths / 600, (tenths / 10) % 60, tenths % 10);
}

// The untitled session is made twice: first with a fixed name, since the language is not known
// before the settings are read, then with the name from that language's catalog.
DesktopApp::DesktopApp(const tessix_ui::Context& ctx, const tessix_ui::KeyValueStorage* storage,
                       std::optional<std::filesystem::path> path, AppServices services)
    : services_(with_defaults(std::move(services))),
      session_(new_untitled_session("Untitled")) {
    // The fonts are registered once the settings are read, so that a first
    // frame that will likely wait for the CJK fallback has its lookup run
    // beside the registration.
    StoredSettings settings = load_settings(ctx, storage, services_.language_variable);
    if (services_.cjk_font) {
        // A guess from character ranges, because the fonts cannot be asked before they are
        // registered. It only decides whether the lookup starts early; whether the first frame
        // waits is decided further down.
        bool likely = is_cjk_language(settings.language) || (path && has_cjk_range_character(path->native()));
        for (const RecentEntry& entry : settings.recent) {
            likely = likely || has_cjk_range_character(entry.path.native());
        }
        if (likely) {
            services_.cjk_font->begin();
        }
    }
    if (services_.register_fonts) {
        services_.register_fonts(ctx);
    }
    view_.appearance = settings.appearance;
    // A stored appearance wins over the desktop's preference.
    if (!settings.appearance_stored && services_.desktop_reports_appearance) {
        view_.appearance = tessix_kit::ThemeMode::System;
    }
    view_.language = settings.language;
    session_ = new_untitled_session(std::string(catalog_text(view_.language, "file.untitled")));
    // The new document counts as saved in this snapshot, so an untouched untitled document is
    // clean and can be closed without a prompt.
    saved_snapshot_ = session_.project_arc();
    recent_ = std::move(settings.recent);
    if (services_.cjk_font) {
        // The first frame waits for the CJK fallback only when it shows
        // CJK text; otherwise the font comes in a later frame.
        bool needed = is_cjk_language(view_.language) || (path && fonts_lack_a_character(ctx, path->native()));
        for (const RecentEntry& entry : recent_) {
            needed = needed || fonts_lack_a_character(ctx, entry.path.native());
        }
        take_cjk_font(ctx, needed);
    }
    // Comes last, so the open starts with language, recent files and fonts in place. It skips
    // `request_action`, as there is no earlier work to lose.
    if (path) {
        run_pending_action(ctx, PendingAction{PendingAction::Open{.path = std::move(*path), .mode = SeparationMode::Unset}});
    }
}

void DesktopApp::window_shown() {
    // Once `take_cjk_font` has registered the font it drops the loader, and this does nothing.
    if (services_.cjk_font) {
        services_.cjk_font->begin();
    }
}

void DesktopApp::take_cjk_font(const tessix_ui::Context& ctx, bool now) {
    if (!services_.cjk_font || (!now && !services_.cjk_font->ready())) {
        return;
    }
    (void)tessix_kit::register_cjk_font(ctx, services_.cjk_font->wait());
    // Dropping the loader makes the registration happen once; later calls return at the top. The
    // repaint replaces text that was drawn without the font.
    services_.cjk_font.reset();
    ctx.request_repaint();
}

void DesktopApp::logic(const tessix_ui::Context& ctx) {
    // Runs in each frame's first pass, so after a switch to a CJK language the next frame waits
    // for the font instead of drawing without it.
    take_cjk_font(ctx, is_cjk_language(view_.language));
    if (std::optional<std::string> error = services_.playback->poll()) {
        set_error_status("error.playback", std::move(*error));
    }
    if (!job_.idle()) {
        if (std::optional<JobEvent> event = poll_engine_job(job_)) {
            // The slot is emptied before the event is handled: an opened recording starts its
            // analysis from the handler, and emptying the slot afterwards would wipe out that new
            // job.
            job_ = JobSlot{};
            // A result of a job started for an older document, or replaced
            // by a newer job, is dropped; the close and the dropped files of
            // this frame are still handled below.
            if (event->document_generation == document_generation_ && event->job_generation == job_generation_) {
                handle_job_event(ctx, std::move(*event));
            }
        }
    }
    // Comes after the job poll, so a job that ended in this frame no longer blocks a save answer.
    // The close check follows both and sees a save that has just finished.
    poll_chooser(ctx);
    std::optional<PendingAction> action = handle_close_and_drop(ctx, quit_confirmed_, dirty(),
                                                                job_.idle() ? nullptr : &job_,
                                                                pending_ ? &*pending_ : nullptr);
    // A file dropped while a chooser waits is not opened: the chooser's
    // answer would start a second job.
    if (action && chooser_wait_ && std::holds_alternative<PendingAction::Open>(action->value)) {
        // Only an open is dropped; a quit still goes through.
        action.reset();
    }
    if (action) {
        request_action(ctx, std::move(*action));
    }
}

void DesktopApp::poll_chooser(const tessix_ui::Context& ctx) {
    if (!chooser_wait_) {
        return;
    }
    std::optional<ChooserAnswer> answer = services_.chooser->poll();
    if (!answer) {
        return;
    }
    const ChooserWait wait = *chooser_wait_;
    // Cleared before the answer is used, so that what the answer starts does not find a chooser
    // still waiting.
    chooser_wait_.reset();
    if (!wait.save) {
        answer_open_pick(ctx, wait.open_kind, std::move(*answer));
        return;
    }
    // Only one engine job may run, so a save target picked while another job is running is
    // discarded.
    if (!job_.idle()) {
        return;
    }
    JobSlot slot = answer_save_pick(ctx, wait.write_kind, std::move(*answer));
    // An idle slot means that nothing was started; the status line and the job generation then
    // stay as they are.
    if (!slot.idle()) {
        status_.reset();
        set_job_slot(std::move(slot));
    }
}

void DesktopApp::handle_job_event(const tessix_ui::Context& ctx, JobEvent event) {
    std::visit(
        [&](auto& happened) {
            using Kind = std::decay_t<decltype(happened)>;
            if constexpr (std::is_same_v<Kind, JobEvent::Opened>) {
                SeparationMode mode = SeparationMode::Unset;
                // A document without a path of its own but with an original track is a recording
                // still to be transcribed. Its mode is settled to On or Off here; in other cases
                // it stays Unset and no analysis follows. The recent list is consulted before the
                // entry for this file is written to it.
                if (!happened.document.path && happened.document.tracks.get(le::TrackKind::Original) != nullptr) {
                    mode = resolve_separation_mode(happened.path, happened.mode, recent_) ? SeparationMode::On
                                                                                           : SeparationMode::Off;
                }
                remember_recent_file(recent_, happened.path, mode);
                // Taken now, because the next line moves the document away.
                const bool cut_short = happened.document.recording_cut_short;
                apply_job_document(std::move(happened.document), false);
                if (mode != SeparationMode::Unset) {
                    view_.separation = mode;
                    run_pending_action(ctx, PendingAction{PendingAction::Analyse{}});
                }
                // After the analysis's start, which clears the status line:
                // the notice stays while the recording is transcribed.
                if (cut_short) {
                    status_ = StatusLine{StatusLine::Notice{"status.recording_cut_short"}};
                }
            } else if constexpr (std::is_same_v<Kind, JobEvent::Analysed>) {
                const bool weak = happened.document.weak_keyboard_stem;
                apply_job_document(std::move(happened.document), true);
                // Only one notice fits the status line, so the order sets the priority: weak stem,
                // then no notes, then whole recording.
                if (weak) {
                    status_ = StatusLine{StatusLine::Notice{"status.weak_keyboard_stem"}};
                } else if (session_.project().notes.empty()) {
                    status_ = StatusLine{StatusLine::Notice{"status.no_notes"}};
                } else if (transcribed_whole_) {
                    status_ = StatusLine{StatusLine::Notice{"status.transcribed_whole"}};
                }
                // Cleared whichever notice was shown, so it cannot carry over to the next
                // analysis.
                transcribed_whole_ = false;
            } else if constexpr (std::is_same_v<Kind, JobEvent::Saved>) {
                status_ = StatusLine{StatusLine::Success{"status.saved", path_text(happened.path)}};
                saved_path_ = happened.path;
                // This is the snapshot the job wrote, not the project as it is now, so an edit
                // made while the save ran leaves the document dirty.
                saved_snapshot_ = happened.project;
                changed_outside_history_ = false;
                if (pending_) {
                    // The action that waited for this save goes ahead. It is moved out first, so
                    // that it does not find itself still pending while it runs.
                    PendingAction waiting = std::move(*pending_);
                    pending_.reset();
                    run_pending_action(ctx, std::move(waiting));
                }
            } else if constexpr (std::is_same_v<Kind, JobEvent::Exported>) {
                // An export leaves the saved path and the saved snapshot alone: it does not make
                // the document clean.
                status_ = StatusLine{StatusLine::Success{"status.exported", path_text(happened.path)}};
            } else {
                if (is_cancellation_text(happened.text)) {
                    status_ = StatusLine{StatusLine::Notice{"status.cancelled"}};
                } else {
                    // After a real failure the waiting quit or open is dropped, so it cannot run
                    // on the strength of a save that did not happen. A cancellation leaves it
                    // waiting.
                    pending_.reset();
                    set_error_status(std::string(event.error_key), std::move(happened.text));
                }
            }
        },
        event.value);
}

void DesktopApp::frame(const tessix_ui::Context& ctx) {
    // A frame can take several passes; only the drawing is repeated.
    if (ctx.pass_index() == 0) {
        logic(ctx);
    }
    ui(ctx);
}

void DesktopApp::ui(const tessix_ui::Context& ctx) {
    begin_frame_scratch(ctx);
    if (!scratch_) {
        return;
    }
    WorkspaceViewState scratch = std::move(*scratch_);
    scratch_.reset();
    if (services_.slots.apply_theme) {
        services_.slots.apply_theme(ctx, scratch.appearance);
    }
    // The model points into this record. That holds while the layers draw, because their actions
    // are queued and change the record only after the last pass.
    const PageModel page = build_page_model();
    std::vector<UiAction> actions = draw_frame(ctx, services_.slots, page, scratch);
    if (services_.slots.update_dialog) {
        services_.slots.update_dialog(ctx);
    }
    store_frame_scratch(std::move(scratch), std::move(actions));
    // A discarded pass is followed by another one, which goes on from the stored scratch and the
    // collected queue; nothing is committed yet.
    if (ctx.will_discard()) {
        return;
    }
    WorkspaceViewState committed = std::move(*scratch_);
    scratch_.reset();
    // The queue is moved into a local, so an action that runs cannot disturb the list being
    // walked.
    std::vector<UiAction> queue = std::exchange(action_queue_, {});
    if (committed.language != view_.language) {
        tessix_kit::store_language_selection(ctx, committed.language);
    }
    // Compared before `view_` is overwritten below, since afterwards old and new would be equal.
    const bool repaint =
        committed.appearance != view_.appearance || committed.show_start != view_.show_start || !queue.empty();
    // The view is committed before the actions run. An action may change `view_` itself, for
    // instance by installing a document, and a later commit would undo that.
    view_ = std::move(committed);
    for (UiAction& action : queue) {
        run_action(ctx, std::move(action));
    }
    if (repaint) {
        // What is on screen was drawn before the actions ran, so another frame has to show their
        // effect.
        ctx.request_repaint();
    }
}

// The language is not among these settings: `ui` stores it as soon as it changes.
void DesktopApp::save(tessix_ui::KeyValueStorage& storage) const { save_settings(storage, view_.appearance, recent_); }

std::array<float, 4> DesktopApp::clear_color() {
    const tessix_ui::Color32 color = tessix_ui::Color32::from_rgba_unmultiplied(12, 12, 12, 180);
    // Bytes become fractions of 255; the alpha of 180 becomes about 0.706.
    return {color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f};
}

// Single values are copied, while the session, selection, notes, recent files and status are only
// referred to. A model must therefore not be kept once the record changes.
PageModel DesktopApp::build_page_model() const {
    PageModel page;
    if (selection_.len() == 1) {
        page.single_selection = selection_.first();
    }
    page.job = job_progress_of(job_);
    page.session = &session_;
    page.selection = &selection_;
    page.playback = services_.playback.get();
    page.roll_content = &roll_content_;
    page.recent = recent_;
    page.playhead = services_.playback->playhead();
    page.loop_start = services_.playback->loop_start();
    page.loop_end = services_.playback->loop_end();
    page.rendered_tracks = services_.playback->rendered_tracks();
    page.status = status_ ? &*status_ : nullptr;
    page.pending = pending_ ? &*pending_ : nullptr;
    page.dirty = dirty();
    page.instrument = instrument_;
    page.separation_available = services_.engine->separation_model_available();
    page.file_chooser_open = chooser_wait_.has_value();
    return page;
}

void DesktopApp::begin_frame_scratch(const tessix_ui::Context& ctx) {
    // Later passes keep the scratch of the pass before. Clearing the queue also drops actions left
    // by a frame that never reached its commit.
    if (ctx.pass_index() == 0) {
        scratch_ = view_;
        action_queue_.clear();
    }
}

void DesktopApp::store_frame_scratch(WorkspaceViewState scratch, std::vector<UiAction> actions) {
    scratch_ = std::move(scratch);
    // The frame runs what every pass queued: a click reaches only the pass
    // that saw the frame's input (or the one a widget's latch hands it to),
    // and its action stands whichever pass that was. A later pass sees none
    // of the input; an action it queues again, drawn from state that did
    // not change, is already queued and is kept once.
    const std::size_t earlier = action_queue_.size();
    // Each queued action can match only one new action, and only actions of earlier passes are
    // compared. With A, A queued, a pass that brings A, A, A matches two and appends the third;
    // two equal actions from one pass are both kept.
    std::vector<bool> matched(earlier, false);
    for (UiAction& action : actions) {
        bool again = false;
        for (std::size_t i = 0; i < earlier && !again; ++i) {
            if (!matched[i] && action_queue_[i] == action) {
                matched[i] = true;
                again = true;
            }
        }
        if (!again) {
            action_queue_.push_back(std::move(action));
        }
    }
}

void DesktopApp::set_error_status(std::string key, std::string detail) {
    status_ = StatusLine{StatusLine::Error{std::move(key), std::move(detail)}};
}

void DesktopApp::set_job_slot(JobSlot slot) {
    // Lets go of the old job before the new one is moved in.
    job_ = JobSlot{};
    job_ = std::move(slot);
    // Raised for each job, so an answer of the one it replaces no longer matches. The stamps are
    // set here, whatever the caller left in the slot.
    ++job_generation_;
    job_.document_generation = document_generation_;
    job_.job_generation = job_generation_;
}

void DesktopApp::install_session(le::Session session, std::uint8_t instrument,
                                 std::optional<std::filesystem::path> saved_path, bool dirty) {
    // Makes the results of jobs started for the previous document stale.
    ++document_generation_;
    roll_content_ = build_roll_content(session.project());
    session_ = std::move(session);
    saved_path_ = std::move(saved_path);
    instrument_ = instrument;
    // Without a saved snapshot `dirty` reports true, which is what a document installed dirty
    // needs.
    saved_snapshot_.reset();
    if (!dirty) {
        // Taken from `session_` after the move, so that it is the very snapshot `dirty` later
        // compares with.
        saved_snapshot_ = session_.project_arc();
    }
    changed_outside_history_ = false;
    selection_.clear();
    // Needs the new session in place, since the row height depends on whether it has notes.
    view_.reset_for_document(!session_.project().notes.empty());
    view_.staff_split = session_.project().split;
    services_.playback->reset(session_, instrument_);
}

void DesktopApp::apply_job_document(le::LoadedDocument document, bool from_analysis) {
    // An analysis keeps the path of the document it belongs to. An opened document brings its own,
    // which is empty for a plain recording.
    std::optional<std::filesystem::path> saved = from_analysis ? saved_path_ : document.path;
    const std::uint8_t instrument = patch_instrument(document.patch);
    install_session(le::Session(std::move(document.project), std::move(document.tracks)), instrument,
                    std::move(saved), from_analysis);
}

bool DesktopApp::dirty() const {
    // An expired handle covers two cases: there never was a saved state, or the history has
    // dropped the saved snapshot.
    if (changed_outside_history_ || saved_snapshot_.expired()) {
        return true;
    }
    const ProjectSnapshot& current = session_.project_arc();
    // A weak and a shared pointer cannot be compared with ==. When neither orders before the other
    // they share a control block, which means the same snapshot.
    return saved_snapshot_.owner_before(current) || current.owner_before(saved_snapshot_);
}

void DesktopApp::refresh_after_edit(const ProjectSnapshot& before) {
    const le::Project& now = session_.project();
    // Updated before the early return, because a change of the split alone leaves notes, clock and
    // end as they were and needs no new rendering.
    view_.staff_split = now.split;
    if (before && before->notes == now.notes && before->clock == now.clock && before->end_tick == now.end_tick) {
        return;
    }
    // An edit or an undo can remove notes that are selected; their ids must not stay behind.
    prune_selection(now);
    roll_content_ = build_roll_content(now);
    // Only the step from no notes to some notes in a document without audio switches the preset;
    // later edits leave the listener's choice alone.
    if (before && before->notes.empty() && !now.notes.empty() && !session_.has_audio()) {
        services_.playback->apply_preset_plain(4);
    }
    services_.playback->rerender(session_, instrument_);
}

void DesktopApp::select_only(std::optional<std::uint64_t> id) {
    selection_.clear();
    if (id) {
        selection_.insert(*id);
    }
}

void DesktopApp::select_note_and_seek(std::optional<std::uint64_t> id) {
    select_only(id);
    // While playback runs, a click only selects and does not move the playhead.
    if (!id || services_.playback->playing()) {
        return;
    }
    // An id that the project does not hold stays selected but causes no seek.
    if (const le::Note* note = session_.project().note(*id)) {
        view_.staff_state.reset();
        const double start = session_.project().clock.tick_to_seconds(note->start);
        services_.playback->transport(UiAction{UiAction::Seek{start}}, session_);
    }
}

void DesktopApp::select_notes(const std::vector<std::uint64_t>& ids, bool add) {
    if (!add) {
        selection_.clear();
    }
    for (const std::uint64_t id : ids) {
        selection_.insert(id);
    }
}

void DesktopApp::toggle_note_selection(std::uint64_t id) {
    // `remove` reports whether the id was there, so only an id that was not selected is inserted.
    if (!selection_.remove(id)) {
        selection_.insert(id);
    }
}

void DesktopApp::prune_selection(const le::Project& project) {
    if (selection_.empty()) {
        return;
    }
    // The ids are collected first, because removing from the set while walking it could invalidate
    // the iteration.
    std::vector<std::uint64_t> gone;
    for (const std::uint64_t id : selection_) {
        if (project.note(id) == nullptr) {
            gone.push_back(id);
        }
    }
    for (const std::uint64_t id : gone) {
        selection_.remove(id);
    }
}

}  // namespace lorvane
