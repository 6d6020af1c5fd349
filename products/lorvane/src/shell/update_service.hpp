// The program's update service: the endpoints the build was configured
// with (none by default, and then no service at all) and the frame's call
// of the update dialog.
#pragma once

#include <functional>
#include <optional>

#include "tessix_ui/context.hpp"
#include "update_kit/release.hpp"
#include "update_kit/update_dialog.hpp"

namespace lorvane {

// The configured endpoints; none when any of them is empty. A test build
// (LORVANE_TEST_UPDATE_ENDPOINTS) takes them, and a CA file, from the
// environment variables LORVANE_TEST_UPDATE_FEED, _DOWNLOAD, _KEY and _CA.
[[nodiscard]] std::optional<update_kit::UpdateEndpoints> configured_update_endpoints();

// The frame's update dialog; empty without endpoints.
[[nodiscard]] std::function<void(const tessix_ui::Context&)> product_update_dialog();
// The same over the given back end, with the program's product id and
// version.
[[nodiscard]] std::function<void(const tessix_ui::Context&)> product_update_dialog_over(
    update_kit::UpdateBackend backend);

}  // namespace lorvane
