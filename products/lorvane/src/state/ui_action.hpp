// What a view asks of the application: `UiAction`, queued during a frame's
// drawing and run by the application record after the frame's view state
// has been committed, in the order queued; and `PendingAction`, a request
// that replaces or closes the document and waits behind the replace prompt
// while the document has unsaved changes. Plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "lorvane_engine/api/session/edit_command.hpp"
#include "lorvane_engine/service/jobs/write_jobs.hpp"

namespace lorvane {

// Whether an opened recording is separated into a keyboard stem before the
// transcription. Stored with the recent files by number: do not renumber.
enum class SeparationMode : std::uint8_t { Off = 0, On = 1, Unset = 2 };

// Which files the open dialog offers; any other byte reads as Any.
enum class OpenKind : std::uint8_t { Any = 0, SongAudio = 1, KeyboardStem = 2, Midi = 3, Project = 4 };

using lorvane_engine::ExportFormat;

// Variant order is the declared order: do not reorder.
struct PendingAction {
    struct New {};
    struct Demo {};
    struct Open {
        std::filesystem::path path;
        SeparationMode mode = SeparationMode::Unset;
    };
    struct Analyse {};
    struct Quit {};

    std::variant<New, Demo, Open, Analyse, Quit> value;
};

// The 34 actions, in their declared order: do not reorder.
struct UiAction {
    struct Open {
        OpenKind kind = OpenKind::Any;
    };
    struct Load {
        PendingAction action;
    };
    struct ContinuePending {};
    struct CancelPending {};
    struct SaveProject {};
    struct Save {
        bool save_as = false;
    };
    struct Export {
        ExportFormat format = ExportFormat::Midi;
    };
    struct CancelJob {};
    struct SelectNote {
        std::optional<std::uint64_t> id;
    };
    struct ToggleNoteSelection {
        std::uint64_t id = 0;
    };
    struct SelectNotes {
        std::vector<std::uint64_t> ids;
        bool add = false;
    };
    struct Edit {
        lorvane_engine::EditCommand command;
    };
    struct Undo {};
    struct Redo {};
    struct Play {};
    struct PlayFrom {
        double seconds = 0.0;
    };
    struct AuditionNote {
        std::uint8_t pitch = 60;
        std::uint8_t velocity = 92;
    };
    struct Pause {};
    struct Stop {};
    struct Seek {
        double seconds = 0.0;
    };
    struct SetSpeed {
        double rate = 1.0;
    };
    struct ToggleLoop {};
    struct SetLoopStart {
        double seconds = 0.0;
    };
    struct SetLoopEnd {
        double seconds = 0.0;
    };
    struct SetLoop {
        double start = 0.0;
        double end = 0.0;
    };
    struct ClearLoop {};
    struct ToggleClick {};
    // 0 original mix, 1 keyboard stem, 2 backing, 3 backing and score, 4 score.
    struct ApplyListenPreset {
        std::uint8_t preset = 0;
    };
    // 0 acoustic piano, 1 electric piano, 2 synth keys.
    struct SetInstrument {
        std::uint8_t instrument = 0;
    };
    struct SetChannelGain {
        std::uint8_t channel = 0;
        float gain = 1.0f;
    };
    struct SetMasterGain {
        float gain = 1.0f;
    };
    struct ToggleMute {
        std::uint8_t channel = 0;
    };
    struct ToggleSolo {
        std::uint8_t channel = 0;
    };
    struct ClearStatus {};

    std::variant<Open, Load, ContinuePending, CancelPending, SaveProject, Save, Export, CancelJob, SelectNote,
                 ToggleNoteSelection, SelectNotes, Edit, Undo, Redo, Play, PlayFrom, AuditionNote, Pause, Stop, Seek,
                 SetSpeed, ToggleLoop, SetLoopStart, SetLoopEnd, SetLoop, ClearLoop, ToggleClick, ApplyListenPreset,
                 SetInstrument, SetChannelGain, SetMasterGain, ToggleMute, ToggleSolo, ClearStatus>
        value;
};

}  // namespace lorvane
