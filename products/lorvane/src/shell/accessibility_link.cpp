/*
 * Translates the toolkit's accessibility tree into the bridge's node list and passes it on only
 * when it differs from the last one sent. A registration asks for a repaint, so that a frame comes
 * in which before_frame sees it and switches the tree on. Clicks travel the other way, under the
 * same ids the nodes were published with.
 */
#include "shell/accessibility_link.hpp"

#include <cmath>
#include <string>

namespace lorvane {

namespace {

using platform_core::AccessibleNode;
using platform_core::AccessibleRole;
using tessix_ui::AccessRole;

// SelectableLabel must map to ListItem, because accessible_nodes picks "selected" or "checked" by
// the mapped role. A value outside the list falls back to Label.
AccessibleRole bridge_role(AccessRole role) {
    switch (role) {
        case AccessRole::Label: return AccessibleRole::Label;
        case AccessRole::Link: return AccessibleRole::Link;
        case AccessRole::Button: return AccessibleRole::PushButton;
        case AccessRole::CheckBox: return AccessibleRole::CheckBox;
        case AccessRole::RadioButton: return AccessibleRole::RadioButton;
        case AccessRole::SelectableLabel: return AccessibleRole::ListItem;
        case AccessRole::ComboBox: return AccessibleRole::ComboBox;
        case AccessRole::ProgressIndicator: return AccessibleRole::ProgressBar;
        case AccessRole::TextInput: return AccessibleRole::Entry;
    }
    return AccessibleRole::Label;
}

}  // namespace

std::vector<AccessibleNode> accessible_nodes(const tessix_ui::AccessTree& tree,
                                             const tessix_ui_sdl::WindowPlacement& placement) {
    std::vector<AccessibleNode> nodes;
    nodes.reserve(tree.nodes.size());
    for (const tessix_ui::AccessNode& n : tree.nodes) {
        AccessibleNode out;
        out.id = n.id.value;
        out.role = bridge_role(n.info.role);
        // A text field without a label is named by its hint; its text is
        // never its name.
        out.name = n.info.label;
        if (out.name.empty() && out.role == AccessibleRole::Entry && n.info.second_text) out.name = *n.info.second_text;
        out.enabled = n.info.enabled;
        // A widget that has no on/off state counts as off.
        const bool on = n.info.selected.value_or(false);
        if (out.role == AccessibleRole::ListItem) out.selected = on;
        else out.checked = on;
        out.focused = n.focused;
        const tessix_ui::Rect screen = placement.to_screen(n.bounds);
        out.x = static_cast<int>(std::lround(screen.min.x));
        out.y = static_cast<int>(std::lround(screen.min.y));
        // The size is taken between the rounded edges, so that neighbours sharing an edge still
        // meet. Edges at 10.4 and 20.6 give x 10 and width 11, where rounding the width of 10.2
        // would give 10.
        out.width = static_cast<int>(std::lround(screen.max.x)) - out.x;
        out.height = static_cast<int>(std::lround(screen.max.y)) - out.y;
        nodes.push_back(std::move(out));
    }
    return nodes;
}

WindowAccessibility::WindowAccessibility(const tessix_ui::Context& ctx)
    : bridge_("Lorvane", {.on_registered = [ctx] { ctx.request_repaint(); },
                          .on_click = [ctx](std::uint64_t id) { ctx.request_activation(tessix_ui::Id{id}); }}) {}

void WindowAccessibility::before_frame(const tessix_ui::Context& ctx) const {
    const bool wanted = bridge_.registered();
    // This also switches the tree off again when the bridge is no longer registered.
    if (ctx.access_tree_wanted() != wanted) ctx.set_access_tree_wanted(wanted);
}

void WindowAccessibility::publish(const tessix_ui::AccessTree& tree, const tessix_ui_sdl::WindowPlacement& placement) {
    std::vector<AccessibleNode> nodes = accessible_nodes(tree, placement);
    if (nodes == published_) return;
    // The copy for the next comparison has to be made before the nodes are moved away.
    published_ = nodes;
    bridge_.publish(std::move(nodes));
}

}  // namespace lorvane
