#include "lorvane_engine/service/export/engraving_bound.hpp"

#include <fmt/format.h>

#include "lorvane_engine/domain/notation/notation_size.hpp"

namespace lorvane_engine {

std::expected<void, std::string> check_engraving_bound(const Project& project) {
    const NotationSize size = notation_size(project);
    if (size.note_events > max_engraved_notes) {
        return std::unexpected(fmt::format("The score is too long to engrave: {} notes in {} measures.",
                                           size.note_events, size.measures));
    }
    return {};
}

}  // namespace lorvane_engine
