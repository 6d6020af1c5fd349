/*
 * Formats a JSON error as its message followed by line and column.
 */
#include "project_core/json_error.hpp"

#include <fmt/format.h>

namespace project_core {

std::string JsonError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

}  // namespace project_core
