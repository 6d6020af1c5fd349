// Projects at the edge of the limits for the export tests and the export
// benchmark: every note held for most of a half-hour piece (the tied pieces
// of one note per measure make the notation far larger than the project),
// and 120,000 notes of random start, length and pitch (the note limit).
// Plain functions; each builds a fresh, validated and normalised project.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine::fixtures {

// `count` notes that all start at tick 0 and end after `seconds`, in 4/4 at
// 120 BPM (960 ticks per quarter); the pitches walk up the keyboard from
// A0 again and again, the hands follow the split at middle C.
inline Project held_notes_project(std::size_t count, double seconds) {
    Project project = Project::create("Held notes");
    project.end_tick = project.clock.seconds_to_tick(seconds);
    for (std::size_t i = 0; i < count; ++i) {
        const auto pitch = static_cast<std::uint8_t>(21 + i % 88);
        project.add_note_with(0, project.end_tick, pitch, pitch < 60 ? NoteHand::Left : NoteHand::Right, 80);
    }
    project.normalize();
    return project;
}

// `count` notes over 30 minutes of 4/4 at 120 BPM: starts anywhere, lengths
// of one tick to four quarters (off the grid, so that quantizing has work),
// any pitch of the keyboard; the seed makes the project repeatable.
inline Project random_notes_project(std::size_t count, std::uint32_t seed) {
    Project project = Project::create("Random notes");
    project.end_tick = project.clock.seconds_to_tick(1800.0);
    std::mt19937_64 random(seed);
    const std::uint64_t longest = 4 * std::uint64_t{project.clock.ppq()};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t length = 1 + random() % longest;
        const std::uint64_t start = random() % (project.end_tick - length);
        const auto pitch = static_cast<std::uint8_t>(21 + random() % 88);
        const auto velocity = static_cast<std::uint8_t>(1 + random() % 127);
        project.add_note_with(start, start + length, pitch, pitch < 60 ? NoteHand::Left : NoteHand::Right, velocity);
    }
    project.normalize();
    return project;
}

}  // namespace lorvane_engine::fixtures
