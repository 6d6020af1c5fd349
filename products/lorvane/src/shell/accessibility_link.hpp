// The window's widgets for assistive technology: each frame's accessibility
// tree of the toolkit becomes the bridge's snapshot (roles, names, states,
// screen extents), and a "click" asked for over the bridge becomes an
// activation of the widget in the next frame, on the UI thread. Nothing is
// built while no accessibility bus is there.
#pragma once

#include <vector>

#include "platform_core/accessibility_bridge.hpp"
#include "tessix_ui/accessibility.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui_sdl/native.hpp"

namespace lorvane {

// The bridge's nodes of a frame's tree, placed on the screen.
[[nodiscard]] std::vector<platform_core::AccessibleNode> accessible_nodes(
    const tessix_ui::AccessTree& tree, const tessix_ui_sdl::WindowPlacement& placement);

class WindowAccessibility {
public:
    // Starts the bridge as "Lorvane"; its clicks activate widgets of `ctx`.
    explicit WindowAccessibility(const tessix_ui::Context& ctx);

    // Before each frame: asks the toolkit for the tree once the application
    // is registered.
    void before_frame(const tessix_ui::Context& ctx) const;
    // After a frame with a tree: publishes it when it changed.
    void publish(const tessix_ui::AccessTree& tree, const tessix_ui_sdl::WindowPlacement& placement);

private:
    std::vector<platform_core::AccessibleNode> published_;
    platform_core::AccessibilityBridge bridge_;
};

}  // namespace lorvane
