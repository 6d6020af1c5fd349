// A test seam of the bundle writer: when set, called with the asset's index
// just before each staged asset is copied into the archive, so that a test
// can change a staged file between staging and writing. Not thread-safe;
// null in the program.
#pragma once

#include <cstddef>
#include <functional>

namespace project_core::detail {

extern std::function<void(std::size_t)> before_asset_copy;

}  // namespace project_core::detail
