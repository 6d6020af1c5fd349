// The eleven edit commands, each applied to the session's working copy of
// the project (normalization and validation follow in the session).
#pragma once

#include <expected>
#include <string>

#include "lorvane_engine/api/session/edit_command.hpp"
#include "lorvane_engine/domain/project/project.hpp"

namespace lorvane_engine::detail {

// Fails only for a chord label that the chord-name parser refuses.
[[nodiscard]] std::expected<EditOutcome, std::string> apply_command(Project& copy, const EditCommand& command);

}  // namespace lorvane_engine::detail
