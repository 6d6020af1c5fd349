/*
 * Builds named empty parts and hands out event ids in rising order from a counter kept in the
 * score.
 */
#include "score_core/score_model.hpp"

#include <limits>
#include <utility>

namespace score_core {

ScorePart ScorePart::create(std::string id, std::string name) {
    ScorePart part;
    part.id = std::move(id);
    part.name = std::move(name);
    return part;
}

std::uint64_t ScoreModel::next_event_id() {
    const std::uint64_t id = next_id;
    // Stopping here keeps the counter from wrapping to 0; further calls repeat the largest id.
    if (next_id != std::numeric_limits<std::uint64_t>::max()) {
        ++next_id;
    }
    return id;
}

}  // namespace score_core
