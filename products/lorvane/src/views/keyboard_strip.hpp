// The keyboard strip: the 88 keys under the staff, lit by the notes that
// sound at the playhead and by the selected notes in their hand's colour,
// with the staff split marked; a click auditions a key. The layout, the
// highlights, the colours and the hit test are pure functions. UI thread
// for the drawing.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

struct KeyHighlight {
    bool right = false;
    bool left = false;
    bool selected = false;
    friend bool operator==(const KeyHighlight&, const KeyHighlight&) = default;
};

// Per MIDI pitch: selected notes light their hand and the selected mark
// wherever they are; other notes light their hand while start <= tick < end.
[[nodiscard]] std::array<KeyHighlight, 128> key_highlights(std::span<const lorvane_engine::Note> notes,
                                                           const NoteSelection* selection, std::uint64_t tick);

struct KeyRect {
    std::uint8_t pitch = 0;
    tessix_ui::Rect rect;
};

struct KeyboardLayout {
    std::vector<KeyRect> white;  // 52 keys, A0..C8
    std::vector<KeyRect> black;  // 36 keys
    float white_width = 0.0f;
    bool c_labels = false;            // white width of 13 points or more
    std::optional<float> split_x;     // the split key's left edge (a black key's own), for a split within 21..108
};

// The keys over the inner rectangle (the strip less 3 points a side).
[[nodiscard]] KeyboardLayout keyboard_layout(tessix_ui::Rect inner, std::uint8_t split);

// Black keys first, then white keys; edges included; the first match wins.
[[nodiscard]] std::optional<std::uint8_t> keyboard_key_at(std::span<const KeyRect> black,
                                                          std::span<const KeyRect> white, tessix_ui::Vec2 point);

struct KeyboardColors {
    tessix_ui::Color32 background;
    tessix_ui::Color32 white_key;
    tessix_ui::Color32 black_key;
    tessix_ui::Color32 white_outline;
    tessix_ui::Color32 left_hand;
    tessix_ui::Color32 right_hand;
    tessix_ui::Color32 accent;
    tessix_ui::Color32 label;
    tessix_ui::Color32 label_lit;
    tessix_ui::Color32 left_badge_text;
};
[[nodiscard]] KeyboardColors keyboard_colors(const tessix_kit::KitTheme& theme);

// A lit key keeps its hand colour (right wins); only an unlit hovered key
// is tinted toward the accent (25 % white keys, 45 % black keys).
[[nodiscard]] tessix_ui::Color32 key_fill(const KeyboardColors& colors, const KeyHighlight& highlight, bool black,
                                          bool hovered);

// The two hand badges beside the split line.
struct SplitBadges {
    tessix_ui::Rect left;
    tessix_ui::Rect right;
};
[[nodiscard]] SplitBadges split_badges(tessix_ui::Rect inner, float split_x);

inline constexpr float kKeyboardStripHeight = 44.0f;
inline constexpr std::uint8_t kKeyboardAuditionVelocity = 92;

void show_keyboard_strip(tessix_ui::Ui& ui, const PageModel& page, const WorkspaceViewState& view,
                         std::vector<UiAction>& actions);

}  // namespace lorvane
