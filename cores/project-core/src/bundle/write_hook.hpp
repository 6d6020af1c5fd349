// Test seams of the bundle writer, not thread-safe, null in the program.
// before_asset_copy, when set, is called with the asset's index just before
// each staged asset is copied into the archive, so that a test can change a
// staged file between staging and writing. archive_write, when set, stands
// in for the archive's positioned writes (a disk that fills up, say).
#pragma once

#include <cstddef>
#include <functional>

#include "zip/zip_writer.hpp"

namespace project_core::detail {

extern std::function<void(std::size_t)> before_asset_copy;
extern zip::PositionedWrite archive_write;

}  // namespace project_core::detail
