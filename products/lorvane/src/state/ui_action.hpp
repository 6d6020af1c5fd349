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
    struct New {
        friend bool operator==(const New&, const New&) = default;
    };
    struct Demo {
        friend bool operator==(const Demo&, const Demo&) = default;
    };
    struct Open {
        std::filesystem::path path;
        SeparationMode mode = SeparationMode::Unset;
        friend bool operator==(const Open&, const Open&) = default;
    };
    struct Analyse {
        friend bool operator==(const Analyse&, const Analyse&) = default;
    };
    struct Quit {
        friend bool operator==(const Quit&, const Quit&) = default;
    };

    std::variant<New, Demo, Open, Analyse, Quit> value;
    friend bool operator==(const PendingAction&, const PendingAction&) = default;
};

// The 34 actions, in their declared order: do not reorder.
struct UiAction {
    struct Open {
        OpenKind kind = OpenKind::Any;
        friend bool operator==(const Open&, const Open&) = default;
    };
    struct Load {
        PendingAction action;
        friend bool operator==(const Load&, const Load&) = default;
    };
    struct ContinuePending {
        friend bool operator==(const ContinuePending&, const ContinuePending&) = default;
    };
    struct CancelPending {
        friend bool operator==(const CancelPending&, const CancelPending&) = default;
    };
    struct SaveProject {
        friend bool operator==(const SaveProject&, const SaveProject&) = default;
    };
    struct Save {
        bool save_as = false;
        friend bool operator==(const Save&, const Save&) = default;
    };
    struct Export {
        ExportFormat format = ExportFormat::Midi;
        friend bool operator==(const Export&, const Export&) = default;
    };
    struct CancelJob {
        friend bool operator==(const CancelJob&, const CancelJob&) = default;
    };
    struct SelectNote {
        std::optional<std::uint64_t> id;
        friend bool operator==(const SelectNote&, const SelectNote&) = default;
    };
    struct ToggleNoteSelection {
        std::uint64_t id = 0;
        friend bool operator==(const ToggleNoteSelection&, const ToggleNoteSelection&) = default;
    };
    struct SelectNotes {
        std::vector<std::uint64_t> ids;
        bool add = false;
        friend bool operator==(const SelectNotes&, const SelectNotes&) = default;
    };
    struct Edit {
        lorvane_engine::EditCommand command;
        friend bool operator==(const Edit&, const Edit&) = default;
    };
    struct Undo {
        friend bool operator==(const Undo&, const Undo&) = default;
    };
    struct Redo {
        friend bool operator==(const Redo&, const Redo&) = default;
    };
    struct Play {
        friend bool operator==(const Play&, const Play&) = default;
    };
    struct PlayFrom {
        double seconds = 0.0;
        friend bool operator==(const PlayFrom&, const PlayFrom&) = default;
    };
    struct AuditionNote {
        std::uint8_t pitch = 60;
        std::uint8_t velocity = 92;
        friend bool operator==(const AuditionNote&, const AuditionNote&) = default;
    };
    struct Pause {
        friend bool operator==(const Pause&, const Pause&) = default;
    };
    struct Stop {
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    struct Seek {
        double seconds = 0.0;
        friend bool operator==(const Seek&, const Seek&) = default;
    };
    struct SetSpeed {
        double rate = 1.0;
        friend bool operator==(const SetSpeed&, const SetSpeed&) = default;
    };
    struct ToggleLoop {
        friend bool operator==(const ToggleLoop&, const ToggleLoop&) = default;
    };
    struct SetLoopStart {
        double seconds = 0.0;
        friend bool operator==(const SetLoopStart&, const SetLoopStart&) = default;
    };
    struct SetLoopEnd {
        double seconds = 0.0;
        friend bool operator==(const SetLoopEnd&, const SetLoopEnd&) = default;
    };
    struct SetLoop {
        double start = 0.0;
        double end = 0.0;
        friend bool operator==(const SetLoop&, const SetLoop&) = default;
    };
    struct ClearLoop {
        friend bool operator==(const ClearLoop&, const ClearLoop&) = default;
    };
    struct ToggleClick {
        friend bool operator==(const ToggleClick&, const ToggleClick&) = default;
    };
    // 0 original mix, 1 keyboard stem, 2 backing, 3 backing and score, 4 score.
    struct ApplyListenPreset {
        std::uint8_t preset = 0;
        friend bool operator==(const ApplyListenPreset&, const ApplyListenPreset&) = default;
    };
    // 0 acoustic piano, 1 electric piano, 2 synth keys.
    struct SetInstrument {
        std::uint8_t instrument = 0;
        friend bool operator==(const SetInstrument&, const SetInstrument&) = default;
    };
    struct SetChannelGain {
        std::uint8_t channel = 0;
        float gain = 1.0f;
        friend bool operator==(const SetChannelGain&, const SetChannelGain&) = default;
    };
    struct SetMasterGain {
        float gain = 1.0f;
        friend bool operator==(const SetMasterGain&, const SetMasterGain&) = default;
    };
    struct ToggleMute {
        std::uint8_t channel = 0;
        friend bool operator==(const ToggleMute&, const ToggleMute&) = default;
    };
    struct ToggleSolo {
        std::uint8_t channel = 0;
        friend bool operator==(const ToggleSolo&, const ToggleSolo&) = default;
    };
    struct ClearStatus {
        friend bool operator==(const ClearStatus&, const ClearStatus&) = default;
    };

    std::variant<Open, Load, ContinuePending, CancelPending, SaveProject, Save, Export, CancelJob, SelectNote,
                 ToggleNoteSelection, SelectNotes, Edit, Undo, Redo, Play, PlayFrom, AuditionNote, Pause, Stop, Seek,
                 SetSpeed, ToggleLoop, SetLoopStart, SetLoopEnd, SetLoop, ClearLoop, ToggleClick, ApplyListenPreset,
                 SetInstrument, SetChannelGain, SetMasterGain, ToggleMute, ToggleSolo, ClearStatus>
        value;
    friend bool operator==(const UiAction&, const UiAction&) = default;
};

}  // namespace lorvane
