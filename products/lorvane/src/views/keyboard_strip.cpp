/*
 * Paints the piano strip and turns a click on it into a queued audition action. The playhead
 * becomes a tick, the tick and the selection become a highlight table indexed by pitch, and the
 * strip's rectangle becomes a list of key rectangles. Painting and hit testing share that one
 * list, so the key that is drawn is the key that answers. Black keys overlap white ones, so they
 * are painted last but tested first. The project is only read here, and nothing is kept between
 * frames.
 */
#include "views/keyboard_strip.hpp"

#include <algorithm>

#include "state/catalog.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/dialogs/shortcuts.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "views/workspace_page.hpp"

namespace lorvane {

namespace le = lorvane_engine;
using tessix_ui::Color32;
using tessix_ui::Rect;
using tessix_ui::Vec2;

namespace {

// Pitch modulo 12 puts C at 0: 60 gives 0 (white), 61 gives 1 (black). A negative pitch would give
// a negative remainder and count as white.
bool strip_is_black_key(int pitch) {
    const int c = pitch % 12;
    return c == 1 || c == 3 || c == 6 || c == 8 || c == 10;
}

Color32 strip_scaled(Color32 c, float f) {
    // Adding 0.5 before the cast rounds to nearest: 255 at 0.92 gives 235.1, stored as 235. The
    // clamp keeps the cast within a byte. Alpha is scaled as well.
    const auto s = [f](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(v * f + 0.5f, 0.0f, 255.0f)); };
    return Color32{s(c.r), s(c.g), s(c.b), s(c.a)};
}

}  // namespace

std::array<KeyHighlight, 128> key_highlights(std::span<const le::Note> notes, const NoteSelection* selection,
                                             std::uint64_t tick) {
    std::array<KeyHighlight, 128> lit{};
    // An empty selection is treated like none, which spares the lookup for every note.
    if (selection != nullptr && selection->empty()) selection = nullptr;
    for (const le::Note& note : notes) {
        // The table has 128 entries, so a higher pitch would index past its end.
        if (note.pitch >= 128) continue;
        KeyHighlight& key = lit[note.pitch];
        const bool selected = selection != nullptr && selection->contains(note.id);
        // The end tick is excluded: a note from 480 to 960 is lit at 959 but not at 960, where a
        // following note on the same key takes over.
        if (!selected && !(note.start <= tick && tick < note.end)) continue;
        // Flags are only ever set, so notes of both hands on one pitch leave both true, whatever
        // their order.
        if (note.hand == le::NoteHand::Right) {
            key.right = true;
        } else {
            key.left = true;
        }
        if (selected) key.selected = true;
    }
    return lit;
}

// Walks the keys from left to right with x at the left edge of the next white key. For a black key
// that x is the seam between its white neighbours, so the key is centred on it. With an inner
// width of 520 starting at 0, white keys are 10 wide and pitch 22 spans 6.9 to 13.1.
KeyboardLayout keyboard_layout(Rect inner, std::uint8_t split) {
    KeyboardLayout layout;
    layout.white_width = inner.width() / 52.0f;
    const float w = layout.white_width;
    // The floor takes over once white keys are narrower than about 4 points, so black keys stay
    // visible.
    const float black_width = std::max(0.62f * w, 2.5f);
    const float black_bottom = inner.min.y + 0.6f * inner.height();
    layout.c_labels = w >= 13.0f;
    layout.white.reserve(52);
    layout.black.reserve(36);
    int whites = 0;
    for (int pitch = 21; pitch <= 108; ++pitch) {
        const float x = inner.min.x + static_cast<float>(whites) * w;
        if (strip_is_black_key(pitch)) {
            // A split outside 21..108 matches no key, so split_x stays empty and the caller draws
            // neither line nor badges.
            if (pitch == split) layout.split_x = x - black_width / 2.0f;
            layout.black.push_back({static_cast<std::uint8_t>(pitch),
                                    Rect{Vec2{x - black_width / 2.0f, inner.min.y}, Vec2{x + black_width / 2.0f, black_bottom}}});
        } else {
            if (pitch == split) layout.split_x = x;
            layout.white.push_back({static_cast<std::uint8_t>(pitch), Rect{Vec2{x, inner.min.y}, Vec2{x + w, inner.max.y}}});
            // Only white keys advance the position; a black key takes no width of its own.
            ++whites;
        }
    }
    return layout;
}

// Neighbouring white keys share an edge, and a point exactly on it belongs to the lower pitch,
// because the layout lists keys in ascending order. The order of the two spans matters: swapped, a
// white key would answer for the black key lying over it.
std::optional<std::uint8_t> keyboard_key_at(std::span<const KeyRect> black, std::span<const KeyRect> white, Vec2 point) {
    const auto inside = [point](const Rect& r) {
        return point.x >= r.min.x && point.x <= r.max.x && point.y >= r.min.y && point.y <= r.max.y;
    };
    for (const auto keys : {black, white}) {
        for (const KeyRect& key : keys) {
            if (inside(key.rect)) return key.pitch;
        }
    }
    return std::nullopt;
}

// The right hand takes the theme's accent, so a new accent also recolours lit keys. The label
// colours are the same in both themes because the white keys are light in both.
KeyboardColors keyboard_colors(const tessix_kit::KitTheme& theme) {
    KeyboardColors c;
    c.background = theme.dark ? Color32::from_rgb(0x12, 0x13, 0x16) : theme.raised;
    c.white_key = theme.dark ? Color32::from_rgb(0xE4, 0xE1, 0xDC) : Color32::from_rgb(0xFF, 0xFF, 0xFF);
    c.black_key = theme.dark ? Color32::from_rgb(0x1A, 0x1B, 0x20) : Color32::from_rgb(0x22, 0x25, 0x2C);
    c.white_outline = theme.dark ? Color32::from_rgb(0x38, 0x3A, 0x42) : Color32::from_rgb(0xC6, 0xCA, 0xD2);
    c.left_hand = theme.dark ? Color32::from_rgb(0x2D, 0xD4, 0xBF) : Color32::from_rgb(0x0D, 0x94, 0x88);
    c.right_hand = theme.accent;
    c.accent = theme.accent;
    c.label = Color32::from_rgb(0x70, 0x74, 0x7E);
    c.label_lit = Color32::from_rgb(0x12, 0x12, 0x16);
    c.left_badge_text = Color32::from_rgb(0x0E, 0x12, 0x14);
    return c;
}

// The selected flag is not read here: key_highlights sets a hand along with it, so a selected key
// already gets its hand's colour.
Color32 key_fill(const KeyboardColors& colors, const KeyHighlight& highlight, bool black, bool hovered) {
    if (highlight.right) return colors.right_hand;
    if (highlight.left) return colors.left_hand;
    const Color32 base = black ? colors.black_key : colors.white_key;
    if (hovered) return tessix_kit::mix_color(base, colors.accent, black ? 0.45f : 0.25f);
    return base;
}

// Each badge is 24 wide and stands 3 points off the line: a split at 100 gives 73..97 and
// 103..127. Near the ends the clamps keep a badge 2 points inside the rectangle, even if it then
// reaches the line.
SplitBadges split_badges(Rect inner, float split_x) {
    const float top = inner.min.y + 1.5f;
    const Vec2 size{24.0f, 12.5f};
    const float left_x = std::max(inner.min.x + 2.0f, split_x - 27.0f);
    const float right_x = std::min(split_x + 3.0f, inner.max.x - 26.0f);
    return SplitBadges{Rect::from_min_size(Vec2{left_x, top}, size), Rect::from_min_size(Vec2{right_x, top}, size)};
}

void show_keyboard_strip(tessix_ui::Ui& ui, const PageModel& page, const WorkspaceViewState& view,
                         std::vector<UiAction>& actions) {
    if (page.session == nullptr) return;
    const le::Project& project = page.session->project();
    const std::uint64_t tick = project.clock.seconds_to_tick(page.playhead);
    const std::array<KeyHighlight, 128> lit = key_highlights(project.notes, page.selection, tick);
    const tessix_ui::Response response =
        ui.allocate_exact_size(Vec2{ui.available_size().x, kKeyboardStripHeight}, tessix_ui::Sense::click_only());
    // Checked after the space is allocated, so the surrounding layout is the same whether or not
    // the strip is visible.
    if (!ui.is_rect_visible(response.rect)) return;
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const KeyboardColors colors = keyboard_colors(theme);
    const tessix_ui::Painter& painter = ui.painter();
    const Rect strip = response.rect;
    painter.rect(strip, tessix_ui::CornerRadius::same(4), colors.background, tessix_ui::Stroke{1.0f, theme.border});
    const Rect inner = strip.shrink(3.0f);
    const KeyboardLayout layout = keyboard_layout(inner, project.split);

    const std::optional<Vec2> pointer =
        ui.ctx().read([](const tessix_ui::ContextState& s) { return s.input.pointer.pos; });
    std::optional<std::uint8_t> hovered;
    if (response.hovered && pointer) hovered = keyboard_key_at(layout.black, layout.white, *pointer);

    const tessix_ui::CornerRadius bottom_round{0, 0, 2, 2};
    const tessix_ui::FontId label_font = tessix_ui::FontId::proportional(8.5f);
    for (const KeyRect& key : layout.white) {
        const KeyHighlight& h = lit[key.pitch];
        // An empty hovered compares unequal to every pitch, so no key is tinted then.
        painter.rect(key.rect, bottom_round, key_fill(colors, h, false, hovered == key.pitch),
                     tessix_ui::Stroke{0.6f, colors.white_outline});
        if (layout.c_labels && key.pitch % 12 == 0) {
            // Pitch 60 gives 60 / 12 - 1 = 4, hence C4; the lowest label is C1, at pitch 24.
            const std::string text = "C" + std::to_string(key.pitch / 12 - 1);
            const bool marked = h.right || h.left || h.selected;
            (void)tessix_kit::paint_text_at(painter, Vec2{key.rect.center().x, key.rect.max.y - 2.0f},
                                            tessix_kit::Anchor2{tessix_ui::Align::Center, tessix_ui::Align::Max},
                                            text, label_font, marked ? colors.label_lit : colors.label);
        }
    }
    // Painted after all the white keys, since these rectangles cover parts of them.
    for (const KeyRect& key : layout.black) {
        const KeyHighlight& h = lit[key.pitch];
        painter.rect_filled(key.rect, bottom_round, key_fill(colors, h, true, hovered == key.pitch));
        if (h.selected) {
            painter.rect_stroke(key.rect, bottom_round, tessix_ui::Stroke{1.0f, Color32::from_rgb(255, 255, 255)});
        }
    }
    if (layout.split_x) {
        const float x = *layout.split_x;
        painter.line_segment(Vec2{x, strip.min.y + 1.0f}, Vec2{x, strip.max.y - 1.0f},
                             tessix_ui::Stroke{1.5f, theme.accent});
        const SplitBadges badges = split_badges(inner, x);
        const tessix_ui::CornerRadius round = tessix_ui::CornerRadius::same(2);
        painter.rect_filled(badges.left, round, strip_scaled(colors.left_hand, 0.92f));
        painter.rect_filled(badges.right, round, strip_scaled(theme.accent, 0.92f));
        (void)tessix_kit::paint_text_at(painter, badges.left.center(), tessix_kit::Anchor2::center_center(),
                                        catalog_text(view.language, "keyboard.left_hand"), label_font,
                                        colors.left_badge_text);
        (void)tessix_kit::paint_text_at(painter, badges.right.center(), tessix_kit::Anchor2::center_center(),
                                        catalog_text(view.language, "keyboard.right_hand"), label_font,
                                        theme.on_accent);
    }
    // The key comes from the pointer position even for a keyboard activation, so nothing is queued
    // unless the pointer lies on a key. The 3-point rim around the keys belongs to none.
    if ((response.clicked || response.keyboard_activated) && pointer) {
        if (const std::optional<std::uint8_t> pitch = keyboard_key_at(layout.black, layout.white, *pointer)) {
            actions.push_back(UiAction{UiAction::AuditionNote{*pitch, kKeyboardAuditionVelocity}});
        }
    }
    const std::string hint =
        tessix_kit::fill_placeholder(catalog_text(view.language, "keyboard.hint"), "split", pitch_name(project.split));
    (void)response.on_hover_text(hovered ? pitch_name(*hovered) + " \u00B7 " + hint : hint);
}

}  // namespace lorvane
