// The program's update service: the endpoints the build was configured
// with (none by default, and then no service at all) and the frame's call
// of the update dialog.
#pragma once

#include <functional>
#include <optional>

#include "tessix_ui/context.hpp"
#include "update_kit/release.hpp"

namespace lorvane {

// The configured endpoints; none when any of them is empty. A test build
// (LORVANE_TEST_UPDATE_ENDPOINTS) takes them, and a CA file, from the
// environment variables LORVANE_TEST_UPDATE_FEED, _DOWNLOAD, _KEY and _CA.
[[nodiscard]] std::optional<update_kit::UpdateEndpoints> configured_update_endpoints();

// The frame's update dialog; empty without endpoints.
[[nodiscard]] std::function<void(const tessix_ui::Context&)> product_update_dialog();

}  // namespace lorvane
