/*
 * Derives the page's look from a kit theme and paints its two custom pieces. The palette function
 * overwrites colour roles on its own copy, and the per-frame entry runs it between building the
 * kit theme and applying the result to the context. The group frame then reads the theme back
 * through its Ui, so the palette has to be applied earlier in the frame. The frame's fill goes
 * behind content that is drawn first, by way of a reserved shape. The glyph takes its theme as an
 * argument and sizes itself from the given rectangle, so it needs no context.
 */
#include "views/product_theme.hpp"

#include <algorithm>
#include <cmath>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace lorvane {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

namespace {

// Scales alpha along with the colour channels, so the result fades as well as darkens. The factor
// must stay within 0 to 1, since the product is narrowed without a clamp. At 0.8 a channel of 206
// becomes 165 and an alpha of 255 becomes 204.
Color32 glyph_scaled(Color32 c, float factor) {
    const auto scale = [factor](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * factor)); };
    return Color32{scale(c.r), scale(c.g), scale(c.b), scale(c.a)};
}

// The clamp comes before the cast because converting an out-of-range float to an 8-bit integer is
// undefined. Fractions are cut off, not rounded.
std::uint8_t glyph_radius(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); }

}  // namespace

// Works on a copy and only reads the dark flag, so the flag must already be resolved when the
// theme arrives.
tessix_kit::KitTheme with_product_palette(tessix_kit::KitTheme base) {
    if (base.dark) {
        base.background = Color32::from_rgb(0x0F, 0x0E, 0x11);
        base.surface = Color32::from_rgb(0x16, 0x15, 0x19);
        base.raised = Color32::from_rgb(0x1F, 0x1E, 0x23);
        base.border = Color32::from_rgb(0x30, 0x2E, 0x36);
        base.accent = Color32::from_rgb(0xCE, 0xA2, 0x48);
        base.accent_strong = Color32::from_rgb(0xEA, 0xC6, 0x76);
        base.on_accent = Color32::from_rgb(0x14, 0x10, 0x09);
        base.accent_tint = Color32::from_rgb(0x2E, 0x27, 0x19);
        base.hover = Color32::from_rgb(0x29, 0x27, 0x2E);
    } else {
        base.background = Color32::from_rgb(0xFA, 0xF9, 0xF6);
        base.surface = Color32::from_rgb(0xF2, 0xF0, 0xEB);
        base.raised = Color32::from_rgb(0xFF, 0xFF, 0xFF);
        base.border = Color32::from_rgb(0xE0, 0xDC, 0xD4);
        base.accent = Color32::from_rgb(0x94, 0x66, 0x12);
        base.accent_strong = Color32::from_rgb(0x7E, 0x54, 0x0A);
        base.on_accent = Color32::from_rgb(0xFF, 0xFF, 0xFF);
        base.accent_tint = Color32::from_rgb(0xF3, 0xEC, 0xDD);
        base.hover = Color32::from_rgb(0xEB, 0xE8, 0xE0);
    }
    return base;
}

void apply_product_theme(const tessix_ui::Context& ctx, tessix_kit::ThemeMode appearance) {
    // Indigo only feeds the kit's own derivation; the palette replaces the four accent roles
    // before the theme is applied.
    const auto prefs = tessix_kit::AppearancePrefs::pack(appearance, tessix_kit::AccentColor::Indigo, true, false);
    tessix_kit::apply_theme(with_product_palette(tessix_kit::theme_from_appearance(prefs, ctx)), ctx);
}

float toolbar_group_row_height(std::uint8_t size, bool comfortable) {
    switch (size) {
        case 1: return 24.0f;
        case 2: return 28.0f;
        case 3: return 34.0f;
        // Size 0 and anything above 3 land here and take the medium or the small height.
        default: return comfortable ? 28.0f : 24.0f;
    }
}

float toolbar_group_radius(std::uint8_t size) { return size == 3 ? 6.0f : 5.0f; }

tessix_ui::Response toolbar_group_frame(tessix_ui::Ui& ui, const ToolbarGroupOptions& options,
                                        const std::function<void(tessix_ui::Ui&, float row_height)>& content) {
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const float row_height = toolbar_group_row_height(options.size, theme.comfortable);
    const float radius = toolbar_group_radius(options.size);
    const CornerRadius corners = CornerRadius::same(glyph_radius(radius));
    const Color32 fill = tessix_kit::mix_color(theme.background, theme.surface, theme.dark ? 0.34f : 0.25f);

    // Content first, in a child placed inside the margins; the frame is
    // painted behind it once its size is known.
    const std::size_t background = ui.painter().next_index();
    // Reserves a slot in the paint order below the content. The index is read just before this
    // empty shape is added, and any shape painted between the two would be the one overwritten
    // later.
    ui.painter().rect_filled(Rect{}, CornerRadius{}, Color32{});
    const Rect avail = ui.available_rect();
    // The max keeps the rectangle from turning inside out in a narrow space: with 10 points and
    // margins of 7 and 6 the right edge would fall at 4, left of the start at 7, so the width
    // becomes zero.
    const Rect inner_max{avail.min + options.margin_left_top, Vec2{std::max(avail.max.x - options.margin_right_bottom.x,
                                                                            avail.min.x + options.margin_left_top.x),
                                                                   avail.max.y}};
    tessix_ui::Ui inner = ui.child_ui(inner_max, tessix_ui::Layout::horizontal());
    tessix_ui::Style inner_style = inner.style();
    inner_style.spacing.item_spacing.x = options.item_spacing;
    inner.set_style(std::move(inner_style));
    content(inner, row_height);
    // The frame follows what the content really used, not the row height handed to it. Content of
    // 100 x 24 with the default margins gives a frame of 113 x 24.
    const Rect used = inner.min_rect();
    const Rect frame{used.min - options.margin_left_top, used.max + options.margin_right_bottom};
    const tessix_ui::Response response = ui.allocate_rect(frame, tessix_ui::Sense::hover());
    ui.painter().set(tessix_ui::ShapeIdx{background},
                     tessix_ui::RectShape{.rect = frame, .corner_radius = corners, .fill = fill, .stroke = {}});
    if (ui.is_rect_visible(frame)) {
        const Color32 outline = tessix_kit::mix_color(theme.border, theme.text_muted, theme.dark ? 0.18f : 0.14f);
        ui.painter().rect_stroke(frame, corners, Stroke{1.0f, outline});
        // At radius 5 the frame must be wider than 14 points, which leaves a line of more than 4
        // points between the two insets.
        if (frame.width() > 2.0f * radius + 4.0f) {
            const float inset = std::max(radius, 3.0f);
            // Centred 1.5 points down, the 1-point line covers the second point row inside the
            // frame.
            const float y = frame.min.y + 1.5f;
            const Color32 shade = Color32::from_rgba_unmultiplied(0, 0, 0, theme.dark ? 42 : 12);
            ui.painter().line_segment(Vec2{frame.min.x + inset, y}, Vec2{frame.max.x - inset, y}, Stroke{1.0f, shade});
        }
    }
    return response;
}

void paint_page_glyph(const tessix_ui::Painter& painter, Rect rect, const tessix_kit::KitTheme& theme) {
    const float w = rect.width();
    const float h = rect.height();
    // One unit is a twentieth of the shorter side, so a 20-point square gives 1 and a 40-point
    // square 2. The floor of 0.5 applies below 10 points.
    const float u = std::max(std::min(w, h) / 20.0f, 0.5f);
    const Color32 card_fill = theme.dark ? Color32::from_rgb(0x18, 0x14, 0x10) : theme.raised;
    const float card_radius = std::clamp(std::round(5.0f * u), 3.0f, 12.0f);
    painter.rect(rect, CornerRadius::same(glyph_radius(card_radius)), card_fill,
                 Stroke{std::clamp(u, 1.0f, 1.8f), glyph_scaled(theme.accent, 0.8f)});

    const float a = 3.2f * u;
    const Stroke header{std::max(0.9f * u, 0.8f), glyph_scaled(theme.accent, 0.75f)};
    for (const float y : {4.4f * u, 6.6f * u}) {
        painter.line_segment(Vec2{rect.min.x + a, rect.min.y + y}, Vec2{rect.max.x - a, rect.min.y + y}, header);
    }
    painter.circle_filled(Vec2{rect.max.x - 5.2f * u, rect.min.y + 4.4f * u}, 1.45f * u, theme.accent);

    const float top = rect.min.y + 9.2f * u;
    const float bottom = rect.max.y - 2.6f * u;
    const float g = 0.8f * u;
    // Three white keys and two gaps fill the width between the side insets. At 20 points wide with
    // a unit of 1 this is (20 - 6.4 - 1.6) / 3 = 4.
    const float k = (w - 2.0f * a - 2.0f * g) / 3.0f;
    const Color32 white = theme.dark ? Color32::from_rgb(0xEE, 0xE8, 0xE0) : Color32::from_rgb(0xFF, 0xFF, 0xFF);
    const CornerRadius key_radius = CornerRadius::same(glyph_radius(std::clamp(std::round(1.2f * u), 1.0f, 3.0f)));
    for (int i = 0; i < 3; ++i) {
        const float x = rect.min.x + a + static_cast<float>(i) * (k + g);
        painter.rect(Rect{Vec2{x, top}, Vec2{x + k, bottom}}, key_radius, white,
                     Stroke{std::max(0.6f * u, 0.5f), theme.border});
    }
    const float black_bottom = top + 0.58f * (bottom - top);
    const Color32 black_fills[2] = {theme.accent, Color32::from_rgb(0x1C, 0x18, 0x15)};
    for (int i = 0; i < 2; ++i) {
        // Centres a black key on the gap after white key i. In the 20-point square the centres are
        // 7.6 and 12.4, symmetric about 10. These are painted after the white keys so that they
        // lie on top.
        const float gap_centre = rect.min.x + a + static_cast<float>(i + 1) * k + (static_cast<float>(i) + 0.5f) * g;
        const float half = 0.31f * k;
        painter.rect_filled(Rect{Vec2{gap_centre - half, top}, Vec2{gap_centre + half, black_bottom}},
                            CornerRadius::same(1), black_fills[i]);
    }
}

}  // namespace lorvane
