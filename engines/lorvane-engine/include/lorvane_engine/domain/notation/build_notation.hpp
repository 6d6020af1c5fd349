// build_notation: turns a project into its two-staff notation.
//
// Notes go to a staff by their hand (right: staff 1, left: staff 2), snap
// to the project's grid measure by measure, transcribed chords get even
// ends, overlapping notes take voices (staff + 2 x lane), notes are cut at
// barlines into tied pieces of notatable length, every voice's gaps are
// filled with rests, and each tempo change becomes a tempo mark.
//
// Deterministic: the same project gives equal notations. Never fails;
// relies on a validated project. Allocates the result; runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <expected>

#include "lorvane_engine/domain/notation/notation.hpp"
#include "lorvane_engine/domain/notation/notation_size.hpp"
#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine {

Notation build_notation(const Project& project);

// build_notation, unless the notation would hold more than max_note_events
// note events: then nothing is built and the result is its size (counted
// as notation_size counts it). The exports weigh a score with it.
[[nodiscard]] std::expected<Notation, NotationSize> build_notation_within(const Project& project,
                                                                         std::uint64_t max_note_events);

}  // namespace lorvane_engine
