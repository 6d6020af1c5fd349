// DesktopApp: the one application record that the window runs. Each frame
// the shell calls `logic` (poll the playback and the engine job, drop stale
// results, install documents, handle the close request and dropped files)
// and then `ui` for each pass of the frame (draw from a scratch copy of the
// view state, commit it after the frame's last pass and run, in order, the
// actions every pass of the frame queued, each once). Long work runs as one engine job at a time; requests
// that would replace or close a dirty document wait behind the replace
// prompt. UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lorvane_engine/api/session/session.hpp"
#include "lorvane_engine/service/jobs/job_progress.hpp"
#include "state/engine_services.hpp"
#include "state/file_kinds.hpp"
#include "state/playback_port.hpp"
#include "state/settings_store.hpp"
#include "state/status_line.hpp"
#include "state/ui_action.hpp"
#include "state/workspace_view_state.hpp"
#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/memory.hpp"

namespace tessix_kit {
class CjkFontLoad;
}

namespace lorvane {

// The selected notes, shared by the staff view, the piano roll and the
// inspector.
using NoteSelection = tessix_studio_kit::NoteIdSet;

// The one engine job, or idle, with the generations current at its start.
struct JobSlot {
    struct Open {
        JobHandle<LoadOutcome> handle;
        std::filesystem::path path;
        SeparationMode mode = SeparationMode::Unset;
    };
    struct Analyse {
        JobHandle<LoadOutcome> handle;
    };
    struct Save {
        JobHandle<WriteOutcome> handle;
        // The snapshot the job writes: the document's saved state once it
        // has been written.
        ProjectSnapshot project;
    };
    struct Export {
        JobHandle<WriteOutcome> handle;
    };

    std::variant<std::monostate, Open, Analyse, Save, Export> job;
    std::uint64_t document_generation = 0;
    std::uint64_t job_generation = 0;

    bool idle() const { return std::holds_alternative<std::monostate>(job); }
    bool is_analysis() const { return std::holds_alternative<Analyse>(job); }
    bool is_write() const { return std::holds_alternative<Save>(job) || std::holds_alternative<Export>(job); }
    // "error.open", "error.transcribe" or "error.write"; "" when idle.
    std::string_view error_key() const;
    // The running job's progress cell; null when idle.
    const lorvane_engine::JobProgress* progress() const;
};

// What one poll of the job yields once the job has answered.
struct JobEvent {
    struct Opened {
        lorvane_engine::LoadedDocument document;
        std::filesystem::path path;
        SeparationMode mode = SeparationMode::Unset;
    };
    struct Analysed {
        lorvane_engine::LoadedDocument document;
    };
    struct Saved {
        std::filesystem::path path;
        ProjectSnapshot project;
    };
    struct Exported {
        std::filesystem::path path;
    };
    struct Failed {
        std::string text;
    };

    std::variant<Opened, Analysed, Saved, Exported, Failed> value;
    std::string_view error_key;
    std::uint64_t document_generation = 0;
    std::uint64_t job_generation = 0;
};

// Never blocks; nothing while the job runs (or when idle).
std::optional<JobEvent> poll_engine_job(JobSlot& slot);

// A failure text that counts as a cancellation: exactly "Operation
// cancelled." or holding "cancelled" in any letter case.
bool is_cancellation_text(std::string_view text);

struct JobState {
    float fraction = 0.0f;
    lorvane_engine::ProgressStage stage = lorvane_engine::ProgressStage::Opening;
    bool analysis = false;
};
std::optional<JobState> job_progress_of(const JobSlot& slot);

struct PageModel;

// One layer of the frame: draws from the page model, edits the scratch view
// state and queues actions. An empty slot draws nothing.
using FrameLayer =
    std::function<void(const tessix_ui::Context&, const PageModel&, WorkspaceViewState&, std::vector<UiAction>&)>;

// The eight layers of a frame in drawing order, the product theme applied
// before them and the update dialog drawn after them.
struct FrameSlots {
    FrameLayer title_bar;
    FrameLayer status_bar;
    FrameLayer workspace_panel;
    FrameLayer drop_overlay;
    FrameLayer window_edges;
    FrameLayer start_screen;
    FrameLayer shortcuts;
    FrameLayer dialogs;
    // A file chooser drawn in the window, over everything else.
    FrameLayer file_chooser;
    std::function<void(const tessix_ui::Context&, tessix_kit::ThemeMode)> apply_theme;
    std::function<void(const tessix_ui::Context&)> update_dialog;
};

// What waits for a chooser that answers in a later frame: an open of a
// kind, or a write of a kind (0 MIDI, 1 MusicXML, 2 PDF, 3 project).
struct ChooserWait {
    bool save = false;
    OpenKind open_kind = OpenKind::Any;
    std::uint8_t write_kind = 0;
};

// Everything the record calls outside itself.
struct AppServices {
    std::shared_ptr<EngineServices> engine;
    std::shared_ptr<FileChooser> chooser;
    std::shared_ptr<PlaybackPort> playback;
    // Registers the kit's fonts at start-up; none in headless tests.
    std::function<void(const tessix_ui::Context&)> register_fonts;
    // The CJK fallback face still being looked up, or to be looked up once
    // the window is shown (the fonts of `register_fonts` lack it):
    // registered once the lookup has ended, and waited for before the first
    // frame when that frame would show CJK text (the UI language, a recent
    // file's or the opened file's name).
    std::shared_ptr<tessix_kit::CjkFontLoad> cjk_font;
    // LORVANE_LANGUAGE as the process has it.
    std::optional<std::string> language_variable;
    // The desktop reports a light or dark preference: a profile without a
    // stored appearance follows it (the System appearance) instead of
    // starting dark.
    bool desktop_reports_appearance = false;
    FrameSlots slots;
};

class DesktopApp;

struct PageModel {
    std::optional<std::uint64_t> single_selection;
    std::optional<JobState> job;
    const lorvane_engine::Session* session = nullptr;
    const NoteSelection* selection = nullptr;
    const PlaybackPort* playback = nullptr;
    const tessix_studio_kit::RollContent* roll_content = nullptr;
    std::span<const RecentEntry> recent;
    double playhead = 0.0;
    double loop_start = 0.0;
    double loop_end = 0.0;
    std::span<const lorvane_engine::TrackBuffer> rendered_tracks;
    const StatusLine* status = nullptr;
    const PendingAction* pending = nullptr;
    bool dirty = false;
    std::uint8_t instrument = 0;
    // The stem separation model is installed; without it the analysis
    // toolbar's separation switch is off and disabled.
    bool separation_available = true;
    // A file chooser drawn in the window waits for the user.
    bool file_chooser_open = false;
};

// Queues one Edit that applies `operation` (its pitch, time or velocity
// deltas, or a delete) to every note selected now. For views whose changes
// apply to the whole selection.
void queue_edit_selected_notes(std::vector<UiAction>& actions, const PageModel& page,
                               lorvane_engine::NoteEdit operation);

// Draws the frame's layers in order (the drop overlay only while files are
// dragged over the window); returns the actions they queued.
std::vector<UiAction> draw_frame(const tessix_ui::Context& ctx, const FrameSlots& slots, const PageModel& page,
                                 WorkspaceViewState& scratch);

// The close request and the first dropped file of this frame: a pending
// action to request (Quit for a close that must wait, Open with mode Unset
// for a dropped file), or nothing. Sends the window's CancelClose where a
// close is held back.
std::optional<PendingAction> handle_close_and_drop(const tessix_ui::Context& ctx, bool quit_confirmed, bool dirty,
                                                   const JobSlot* running_job, const PendingAction* pending);

// The piano roll's index of the project's notes, in project order, with
// their times in seconds through the project's clock.
tessix_studio_kit::RollContent build_roll_content(const lorvane_engine::Project& project);

// Transport time: "mm:ss.t" with the minutes at least two
// digits (65.27 s reads 01:05.2).
std::string format_transport_time(double seconds);

class DesktopApp {
public:
    // Loads the settings, names an untitled document and, with a path, starts
    // opening it at once.
    DesktopApp(const tessix_ui::Context& ctx, const tessix_ui::KeyValueStorage* storage,
               std::optional<std::filesystem::path> path, AppServices services);
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Both steps read the frame's input: `logic` runs in the first pass of
    // a frame, before `ui`; `frame` runs one pass as the shell should.
    void logic(const tessix_ui::Context& ctx);
    void ui(const tessix_ui::Context& ctx);
    void frame(const tessix_ui::Context& ctx);
    // Once the window's first frame is up: a CJK fallback that frame did
    // not need starts its lookup now.
    void window_shown();
    void save(tessix_ui::KeyValueStorage& storage) const;
    // Premultiplied RGBA 0..1 of (12, 12, 12, 180).
    static std::array<float, 4> clear_color();
    static constexpr double auto_save_interval_seconds = 30.0;

    PageModel build_page_model() const;

    // Runs one action now, as the frame's end does.
    void run_action(const tessix_ui::Context& ctx, UiAction action);
    // The gate of the document-replacing requests.
    void request_action(const tessix_ui::Context& ctx, PendingAction action);
    void run_pending_action(const tessix_ui::Context& ctx, PendingAction action);
    // A Save or Export slot, or an idle one when nothing was started (also
    // while a chooser drawn in the window waits: its answer starts the job).
    JobSlot start_write_job(const tessix_ui::Context& ctx, std::optional<std::filesystem::path> path,
                            std::uint8_t kind);
    void set_job_slot(JobSlot slot);
    // A document installed clean counts as saved in its first snapshot; one
    // installed dirty (a fresh transcription) has no saved state to go back to.
    void install_session(lorvane_engine::Session session, std::uint8_t instrument,
                         std::optional<std::filesystem::path> saved_path, bool dirty);
    void apply_job_document(lorvane_engine::LoadedDocument document, bool from_analysis);
    void refresh_after_edit(const ProjectSnapshot& before);
    void set_error_status(std::string key, std::string detail);

    void begin_frame_scratch(const tessix_ui::Context& ctx);
    void store_frame_scratch(WorkspaceViewState scratch, std::vector<UiAction> actions);

    void select_only(std::optional<std::uint64_t> id);
    void select_note_and_seek(std::optional<std::uint64_t> id);
    void select_notes(const std::vector<std::uint64_t>& ids, bool add);
    void toggle_note_selection(std::uint64_t id);
    void prune_selection(const lorvane_engine::Project& project);

    const lorvane_engine::Session& session() const { return session_; }
    const WorkspaceViewState& view() const { return view_; }
    WorkspaceViewState& view() { return view_; }
    const NoteSelection& selection() const { return selection_; }
    const tessix_studio_kit::RollContent& roll_content() const { return roll_content_; }
    const JobSlot& job() const { return job_; }
    const std::optional<StatusLine>& status() const { return status_; }
    const std::optional<PendingAction>& pending() const { return pending_; }
    const std::optional<std::filesystem::path>& saved_path() const { return saved_path_; }
    const std::vector<RecentEntry>& recent() const { return recent_; }
    const std::vector<UiAction>& action_queue() const { return action_queue_; }
    const std::optional<ChooserWait>& chooser_wait() const { return chooser_wait_; }
    bool has_scratch() const { return scratch_.has_value(); }
    std::uint64_t document_generation() const { return document_generation_; }
    std::uint64_t job_generation() const { return job_generation_; }
    // The document has changes that are not saved: the project shown is not
    // the snapshot last opened or saved (undo or redo back to that snapshot
    // makes it clean again, a new edit after undoing past it leaves it out
    // of reach), or a change outside the undo history (the instrument) came
    // after it. The title's mark and the unsaved-changes prompt both read it.
    bool dirty() const;
    bool quit_confirmed() const { return quit_confirmed_; }
    std::uint8_t instrument() const { return instrument_; }

private:
    void handle_job_event(const tessix_ui::Context& ctx, JobEvent event);
    // What a chooser's answer starts: the open request of the kind, or the
    // write job of the kind (idle when nothing started).
    void answer_open_pick(const tessix_ui::Context& ctx, OpenKind kind, ChooserAnswer answer);
    JobSlot answer_save_pick(const tessix_ui::Context& ctx, std::uint8_t kind, ChooserAnswer answer);
    JobSlot write_job_to(const tessix_ui::Context& ctx, std::filesystem::path target, std::uint8_t kind);
    void poll_chooser(const tessix_ui::Context& ctx);
    // Registers the CJK fallback when its lookup has ended, or waits for it
    // when `now`.
    void take_cjk_font(const tessix_ui::Context& ctx, bool now);
    bool listen_preset_has_content(std::uint8_t preset) const;

    AppServices services_;
    lorvane_engine::Session session_;
    WorkspaceViewState view_;
    tessix_studio_kit::RollContent roll_content_;
    NoteSelection selection_;
    JobSlot job_;
    std::optional<StatusLine> status_;
    std::optional<PendingAction> pending_;
    std::optional<std::filesystem::path> saved_path_;
    std::vector<RecentEntry> recent_;
    std::optional<WorkspaceViewState> scratch_;
    std::vector<UiAction> action_queue_;
    std::uint64_t document_generation_ = 0;
    std::uint64_t job_generation_ = 0;
    // The snapshot last opened or saved, compared by identity (its control
    // block): undo and redo hand back the very snapshots the history keeps.
    // A weak handle leaves the project to the history (one it drops is out
    // of reach for good) and keeps the control block allocated, so no later
    // snapshot can be given the same one. Empty when the document has no
    // saved state.
    std::weak_ptr<const lorvane_engine::Project> saved_snapshot_;
    bool changed_outside_history_ = false;
    bool quit_confirmed_ = false;
    std::uint8_t instrument_ = 0;
    // The running analysis was asked to separate and transcribes the whole
    // recording instead: the separation model is not installed.
    bool transcribed_whole_ = false;
    std::optional<ChooserWait> chooser_wait_;
};

}  // namespace lorvane
