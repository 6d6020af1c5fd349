// What the piano roll asks its caller to do: selection changes, seeks, note
// edits and auditions, in the order the user caused them during the frame.
// The roll never edits notes itself; the caller applies these on the same
// frame. The kind numbers are fixed (11 to 16 are not assigned). Values.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace tessix_studio_kit {

enum class RollEventKind : std::uint8_t {
  SelectOnly = 0,
  ToggleSelection = 1,
  SelectMany = 2,
  ClearSelection = 3,
  Seek = 4,
  MoveNote = 5,
  MoveSelection = 6,
  ResizeSelection = 7,
  ResizeNoteStart = 8,
  ResizeNoteEnd = 9,
  AddNote = 10,
  DeleteNote = 17,
  DeleteSelection = 18,
  Audition = 19,
  AuditionWithVelocity = 20,
  ChangeVelocity = 21,
};

namespace roll_event {
// Make this note the only selected note.
struct SelectOnly {
  std::uint64_t id = 0;
  friend bool operator==(const SelectOnly&, const SelectOnly&) = default;
};
// Add the note to the selection, or remove it when present.
struct ToggleSelection {
  std::uint64_t id = 0;
  friend bool operator==(const ToggleSelection&, const ToggleSelection&) = default;
};
// Select these notes; without `additive` the old selection is cleared first.
struct SelectMany {
  std::vector<std::uint64_t> ids;
  bool additive = false;
  friend bool operator==(const SelectMany&, const SelectMany&) = default;
};
struct ClearSelection {
  friend bool operator==(const ClearSelection&, const ClearSelection&) = default;
};
// Move the playhead.
struct Seek {
  double seconds = 0.0;
  friend bool operator==(const Seek&, const Seek&) = default;
};
// Move one note to this start and pitch, keeping its length.
struct MoveNote {
  std::uint64_t id = 0;
  double start = 0.0;
  std::uint8_t pitch = 0;
  friend bool operator==(const MoveNote&, const MoveNote&) = default;
};
// Move every selected note.
struct MoveSelection {
  double seconds_delta = 0.0;
  std::int32_t pitch_delta = 0;
  friend bool operator==(const MoveSelection&, const MoveSelection&) = default;
};
// Move the start edges (end_edge false) or end edges of every selected note.
struct ResizeSelection {
  double seconds_delta = 0.0;
  bool end_edge = false;
  friend bool operator==(const ResizeSelection&, const ResizeSelection&) = default;
};
// A new start for one note, keeping its end.
struct ResizeNoteStart {
  std::uint64_t id = 0;
  double start = 0.0;
  friend bool operator==(const ResizeNoteStart&, const ResizeNoteStart&) = default;
};
// A new end for one note, keeping its start.
struct ResizeNoteEnd {
  std::uint64_t id = 0;
  double end = 0.0;
  friend bool operator==(const ResizeNoteEnd&, const ResizeNoteEnd&) = default;
};
// Create a note; the caller chooses id, velocity and hand.
struct AddNote {
  double start = 0.0;
  double end = 0.0;
  std::uint8_t pitch = 0;
  friend bool operator==(const AddNote&, const AddNote&) = default;
};
struct DeleteNote {
  std::uint64_t id = 0;
  friend bool operator==(const DeleteNote&, const DeleteNote&) = default;
};
struct DeleteSelection {
  friend bool operator==(const DeleteSelection&, const DeleteSelection&) = default;
};
// Sound the pitch at the caller's default velocity.
struct Audition {
  std::uint8_t pitch = 0;
  friend bool operator==(const Audition&, const Audition&) = default;
};
struct AuditionWithVelocity {
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;
  friend bool operator==(const AuditionWithVelocity&, const AuditionWithVelocity&) = default;
};
// Change the velocity by delta; of every selected note when the note is
// part of the selection.
struct ChangeVelocity {
  std::uint64_t id = 0;
  std::int16_t delta = 0;
  friend bool operator==(const ChangeVelocity&, const ChangeVelocity&) = default;
};
}  // namespace roll_event

using RollEvent =
    std::variant<roll_event::SelectOnly, roll_event::ToggleSelection, roll_event::SelectMany,
                 roll_event::ClearSelection, roll_event::Seek, roll_event::MoveNote, roll_event::MoveSelection,
                 roll_event::ResizeSelection, roll_event::ResizeNoteStart, roll_event::ResizeNoteEnd,
                 roll_event::AddNote, roll_event::DeleteNote, roll_event::DeleteSelection, roll_event::Audition,
                 roll_event::AuditionWithVelocity, roll_event::ChangeVelocity>;

// The fixed kind number of an event.
RollEventKind roll_event_kind(const RollEvent& event);

}  // namespace tessix_studio_kit
