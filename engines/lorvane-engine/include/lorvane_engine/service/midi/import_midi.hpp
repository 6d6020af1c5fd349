// import_midi: a Standard MIDI File opened as a new project.
//
// The file's keyboard tracks become notes (percussion never; other
// instruments only when the file has no keyboard material), each track's
// hand comes from its name or, failing that, each note's from the staff
// split at 60; the file's tempo map becomes the project's clock. Reads only
// a regular file, at most max_midi_file_bytes + 1 bytes whatever its
// metadata claims. Errors are whole sentences, shown to the user as they
// are; one that stops the reading is "I/O error while reading the MIDI
// file at PATH: REASON" (the reason "not a regular file" or the system's
// text). Runs on the calling (worker) thread; allocates the project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lorvane_engine/domain/project/note.hpp"
#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine {

// 32 MiB; a file of exactly this size is read.
inline constexpr std::size_t max_midi_file_bytes = 32u * 1024 * 1024;

// The hand a track name sets: the name lower-cased (ASCII letters) and
// trimmed of white space, then compared with the fixed names ("rh",
// "right", "treble", "right hand", "keys right", "upper staff", "右手" for
// the right hand; "lh", "left", "left hand", "keys left", "bass clef",
// "lower staff", "左手" for the left). None for every other name.
std::optional<NoteHand> hand_from_track_name(std::string_view name);

// No program, or a program of the keyboard families: pianos, chromatic
// percussion and organs (0..23), synth leads and pads (80..95).
bool is_keyboard_program(std::optional<std::uint8_t> program);

[[nodiscard]] std::expected<Project, std::string> import_midi(const std::filesystem::path& path);

}  // namespace lorvane_engine
