// Session: the open document as the application holds it: the current
// project as a shared immutable snapshot, its two-staff notation, its audio
// tracks, the undo and redo history and a revision counter.
//
// Every change goes through apply_edit, undo or redo, each of which installs
// a whole new snapshot (and rebuilds the notation), so a job that holds an
// earlier snapshot (project_arc) never sees a later edit. An edit that fails
// or changes nothing leaves the session as it was. The tracks are never
// touched. UI thread only; no locks (snapshots are shared by atomic
// reference counts).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "lorvane_engine/api/session/edit_command.hpp"
#include "lorvane_engine/api/session/undo_history.hpp"
#include "lorvane_engine/domain/notation/notation.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/infra/tracks/audio_tracks.hpp"

namespace lorvane_engine {

class Session {
public:
    // Builds the notation, takes the project and the tracks, starts with an
    // empty history and revision 0. The project is not validated.
    Session(Project project, AudioTracks tracks);

    const Project& project() const { return *project_; }
    // A handle that keeps this snapshot alive past later edits.
    ProjectSnapshot project_arc() const { return project_; }
    const Notation& notation() const { return notation_; }
    const AudioTracks& tracks() const { return tracks_; }
    const UndoHistory& history() const { return history_; }

    // Applies the command to a copy, normalizes and validates it, and installs
    // it when it differs from the current project. The error is the
    // validation message or the chord-name parser's text.
    [[nodiscard]] std::expected<EditOutcome, std::string> apply_edit(const EditCommand& command);

    // False when there was nothing to go back (or forward) to.
    bool undo();
    bool redo();
    bool can_undo() const { return history_.undo_count() > 0; }
    bool can_redo() const { return history_.redo_count() > 0; }

    // The original audio track is present, or the project has a note.
    bool has_content() const;
    // The original audio track is present.
    bool has_audio() const;

    // Snapshots installed since creation; grows by one per applied edit,
    // undo and redo.
    std::uint64_t revision() const { return revision_; }

private:
    void install(ProjectSnapshot snapshot);

    Notation notation_;
    UndoHistory history_;
    ProjectSnapshot project_;
    AudioTracks tracks_;
    std::uint64_t revision_ = 0;
};

}  // namespace lorvane_engine
