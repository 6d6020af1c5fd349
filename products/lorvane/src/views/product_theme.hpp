// The product's look: the kit theme of the appearance setting with the gold
// palette in nine colour roles, the rounded group frame of the toolbars and
// the product glyph. UI thread, inside a frame.
#pragma once

#include <cstdint>
#include <functional>

#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/painter.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// `base` with background, surface, raised, border, accent, accent_strong,
// on_accent, accent_tint and hover from the product palette of its dark
// flag; every other role and flag as the kit made them.
[[nodiscard]] tessix_kit::KitTheme with_product_palette(tessix_kit::KitTheme base);

// The kit theme of `appearance` (comfortable, motion on, the kit's first
// accent) with the product palette, applied to the context. Once a frame,
// before anything is drawn.
void apply_product_theme(const tessix_ui::Context& ctx, tessix_kit::ThemeMode appearance);

struct ToolbarGroupOptions {
    std::uint8_t size = 2;  // 1 small, 2 medium, 3 large, other: by density
    tessix_ui::Vec2 margin_left_top{7.0f, 0.0f};
    tessix_ui::Vec2 margin_right_bottom{6.0f, 0.0f};
    float item_spacing = 6.0f;
};

// The group's row height (24, 28, 34; by density otherwise) and radius.
[[nodiscard]] float toolbar_group_row_height(std::uint8_t size, bool comfortable);
[[nodiscard]] float toolbar_group_radius(std::uint8_t size);

// Draws `content` (given the row height) in the rounded group frame: a
// tinted fill, a 1-point outline and, when wider than 2r + 4, a faint line
// along the top inside.
tessix_ui::Response toolbar_group_frame(tessix_ui::Ui& ui, const ToolbarGroupOptions& options,
                                        const std::function<void(tessix_ui::Ui&, float row_height)>& content);

// The product glyph (a card with a header and a three-key keyboard) in
// `rect`.
void paint_page_glyph(const tessix_ui::Painter& painter, tessix_ui::Rect rect, const tessix_kit::KitTheme& theme);

}  // namespace lorvane
