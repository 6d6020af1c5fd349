// Tie links: which tied note events of a part join across time, so that a
// tie can be drawn from one to the other, also across barlines of measures
// that touch. A tie joins a note that ends where a note of the same voice
// and sounding pitch begins. Allocates the returned list; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "score_core/score_model.hpp"
#include "score_core/score_timeline.hpp"

namespace score_core {

struct TieLink {
    std::uint64_t from_slot = 0;
    std::uint64_t from_event = 0;
    std::uint64_t to_slot = 0;
    std::uint64_t to_event = 0;

    friend bool operator==(const TieLink&, const TieLink&) = default;
};

// Links in key order (slot, time, voice, sounding key); within a key in the
// order the tie starts occur.
std::vector<TieLink> collect_tie_links(const ScorePart& part, std::span<const TimelineMeasure> timeline);

}  // namespace score_core
