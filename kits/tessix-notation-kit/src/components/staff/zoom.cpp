// The staff's zoom row, its pinch zoom and the page keys of its scroll area.
#include <algorithm>
#include <cmath>
#include <string>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/number_text.hpp"
#include "tessix_kit/icons/icon_kinds.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_notation_kit/staff_view.hpp"
#include "tessix_ui/text_edit.hpp"

namespace tessix_notation_kit {

using tessix_ui::ContextState;

// Looks for the nearest step strictly beyond the current value, which relies on the steps being in
// ascending order. A value between two steps, as a pinch can leave, goes to the neighbour in the
// chosen direction. There is no result at either end.
std::optional<std::uint16_t> staff_zoom_step_target(std::uint16_t zoom_permille, bool zoom_in) {
    if (zoom_in) {
        for (const std::uint16_t s : STAFF_ZOOM_STEPS) {
            if (s > zoom_permille) return s;
        }
        return std::nullopt;
    }
    for (auto it = STAFF_ZOOM_STEPS.rbegin(); it != STAFF_ZOOM_STEPS.rend(); ++it) {
        if (*it < zoom_permille) return *it;
    }
    return std::nullopt;
}

// Limits the value to the allowed zoom range before rounding to whole percent; 1234, if within the
// range, shows as 123.
std::uint32_t staff_zoom_percent(std::uint16_t zoom_permille) {
    const double clamped = std::clamp<double>(zoom_permille, staff_zoom_min, staff_zoom_max);
    return static_cast<std::uint32_t>(std::round(clamped / 1000.0 * 100.0));
}

// Without a further step the button is shown disabled, and the zoom changes only on a click with a
// target.
void staff_zoom_step_button(tessix_ui::Ui& ui, std::uint16_t& zoom_permille, bool zoom_in) {
    const std::optional<std::uint16_t> target = staff_zoom_step_target(zoom_permille, zoom_in);
    const std::string_view tooltip = tessix_kit::kit_catalog_text(ui.ctx(), zoom_in ? "zoom.in" : "zoom.out");
    const tessix_kit::IconButton button{tooltip, zoom_in ? tessix_kit::icon::zoom_in
                                                         : tessix_kit::icon::zoom_out};
    const tessix_ui::Response r = ui.add_enabled_ui(target.has_value(), [&](tessix_ui::Ui& inner) {
        return button.show(inner);
    });
    if (target && r.clicked) zoom_permille = *target;
}

void staff_zoom_controls(tessix_ui::Ui& ui, std::uint16_t& zoom_permille, std::string_view reset_hint) {
    // The value at the start of the row, so the percent text is not affected by a click on the
    // first button, and the end can tell whether anything changed.
    const std::uint16_t entry = zoom_permille;
    const bool rtl = ui.layout().main_dir == tessix_ui::Direction::RightToLeft;
    // In a right-to-left row the first button lies on the right, so it becomes the zoom-in button
    // and zoom-out stays on the left.
    staff_zoom_step_button(ui, zoom_permille, rtl);
    const std::string percent =
        tessix_kit::format_percent(tessix_kit::active_language(ui.ctx()), staff_zoom_percent(entry));
    const tessix_ui::Response r = tessix_kit::KitButton::ghost(percent).with_min_width(48.0f).show(ui);
    r.on_hover_text(std::string(reset_hint));
    if (r.clicked) zoom_permille = 1000;
    staff_zoom_step_button(ui, zoom_permille, !rtl);
    // The percent text was made from the old value, so another frame is needed to show the new
    // one.
    if (zoom_permille != entry) ui.ctx().request_repaint();
}

void staff_pinch_zoom(tessix_ui::Ui& ui, tessix_ui::Rect rect, std::uint16_t& zoom_permille) {
    const tessix_ui::Rect area = rect.intersect(ui.clip_rect());
    const std::optional<tessix_ui::Vec2> p = ui.ctx().read([](const ContextState& s) { return s.input.pointer.pos; });
    if (!p || !(p->x >= area.min.x && p->x <= area.max.x && p->y >= area.min.y && p->y <= area.max.y)) return;
    const float factor = ui.ctx().read([](const ContextState& s) { return s.input.zoom_factor; });
    if (!std::isfinite(factor) || std::abs(factor - 1.0f) <= 0.0001f) return;
    const double current = std::clamp<double>(zoom_permille, staff_zoom_min, staff_zoom_max);
    const double next = std::clamp(std::round(static_cast<double>(factor) * current / 1000.0 * 1000.0), 0.0, 65535.0);
    zoom_permille = static_cast<std::uint16_t>(std::clamp(next, double{staff_zoom_min}, double{staff_zoom_max}));
    // The gesture is used up as zoom, so code reading the vertical scroll later in the frame finds
    // 0 and does not scroll as well.
    ui.ctx().write([](ContextState& s) { s.input.scroll_delta.y = 0.0f; });
}

// Both checks come before the keys are consumed, so the keys stay available to a modal or a
// focused text field.
void staff_keyboard_scroll(tessix_ui::Ui& ui) {
    const tessix_ui::Context& ctx = ui.ctx();
    if (!tessix_kit::layer_above_modal(ctx, ui.layer())) return;
    if (tessix_ui::wants_keyboard_input(ctx)) return;
    // A page is nine tenths of the view, so some of the old content stays visible: 540 for a
    // height of 600.
    const float page = std::max(0.9f * ui.clip_rect().height(), 1.0f);
    const float content = std::max(ui.min_rect().height(), 0.0f);
    const tessix_kit::PagingKeys keys = tessix_kit::consume_paging_keys(ctx);
    float delta = 0.0f;
    if (keys.page_down) {
        delta = -page;
    } else if (keys.page_up) {
        delta = page;
    } else if (keys.home) {
        // The full content height is enough to reach the start from any position; a positive delta
        // moves towards the start, a negative one towards the end.
        delta = std::max(content, page);
    } else if (keys.end) {
        delta = -std::max(content, page);
    } else {
        return;
    }
    ui.scroll_with_delta({0.0f, delta}, true);
}

}  // namespace tessix_notation_kit
