// notation_size: how large the notation of a project is, counted without
// building it: its note events (every tied piece a note becomes, across
// barlines and into notatable lengths) and its measures. A note held over
// many measures becomes one note event per measure or more, so a small
// project can have a very large notation; the exports weigh a project by
// this count before they build anything.
//
// Exactly the counts build_notation gives. Allocates a few bytes per note
// and per measure; the time grows with the notes, not with their length.
// Pure; the caller's thread.
#pragma once

#include <cstdint>

#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine {

struct NotationSize {
    std::uint64_t note_events = 0;
    std::uint64_t measures = 0;

    friend bool operator==(const NotationSize&, const NotationSize&) = default;
};

NotationSize notation_size(const Project& project);

}  // namespace lorvane_engine
