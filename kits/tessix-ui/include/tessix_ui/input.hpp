// What a window hands the toolkit for one frame (`RawInput`: ordered events,
// the clock, the screen and the viewport's state) and the frame's view of it
// (`InputState`), whose events widgets consume so that one key press acts
// once. Values; `InputState` lives inside the context and is reached through
// it (UI thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessix_ui/geometry.hpp"

namespace tessix_ui {

enum class Key : std::uint8_t {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space, Insert, Delete, Home, End, PageUp, PageDown,
  Minus, Plus, Equals, Comma, Period, Slash, Backslash, Semicolon, Quote, OpenBracket, CloseBracket, Backtick,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// The key's English name ("ArrowDown", "A", "F5").
std::string_view key_name(Key key);
// The key's symbol where it has one ("-" for Minus, "↑" for ArrowUp),
// else its name.
std::string_view key_symbol(Key key);

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool super = false;  // the logo key

  friend constexpr bool operator==(Modifiers, Modifiers) = default;
  bool any() const { return alt || ctrl || shift || super; }
  static constexpr Modifiers none() { return {}; }
  static constexpr Modifiers with_ctrl() { return {.ctrl = true}; }
  static constexpr Modifiers with_shift() { return {.shift = true}; }
};

// A key with the modifiers that must be held with it.
struct KeyboardShortcut {
  Modifiers modifiers;
  Key key = Key::A;
  friend constexpr bool operator==(KeyboardShortcut, KeyboardShortcut) = default;
};

// The shortcut as the desktop writes it: the held modifiers in the order
// Ctrl, Alt, Shift, Super, each followed by "+", then the key's name
// ("Ctrl+Shift+S", "Alt+ArrowUp").
std::string format_shortcut(const KeyboardShortcut& shortcut);

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };
inline constexpr int kPointerButtonCount = 5;

namespace event {
struct KeyEvent {
  Key key = Key::A;
  bool pressed = true;
  bool repeat = false;
  Modifiers modifiers;
};
// Typed text, already composed (not for control keys).
struct Text {
  std::string text;
};
// Input-method composition: enabled, a new pre-edit text, a committed text,
// disabled.
struct Ime {
  enum class Kind : std::uint8_t { Enabled, Preedit, Commit, Disabled };
  Kind kind = Kind::Enabled;
  std::string text;
};
struct PointerMoved {
  Vec2 pos;
};
struct PointerButtonEvent {
  Vec2 pos;
  PointerButton button = PointerButton::Primary;
  bool pressed = true;
  Modifiers modifiers;
};
// The pointer left the window.
struct PointerGone {};
// Scrolling by a delta in points (positive y: content moves down).
struct Wheel {
  Vec2 delta;
  Modifiers modifiers;
};
// A zoom gesture; factor > 1 zooms in. Ctrl + wheel arrives as one too.
struct Zoom {
  float factor = 1.0f;
};
struct Copy {};
struct Cut {};
struct Paste {
  std::string text;
};
struct WindowFocus {
  bool focused = true;
};
// The user asked to close the window (close button, SIGTERM); cancellable.
struct CloseRequested {};
struct FilesDropped {
  std::vector<std::string> paths;
};
}  // namespace event

using Event = std::variant<event::KeyEvent, event::Text, event::Ime, event::PointerMoved,
                           event::PointerButtonEvent, event::PointerGone, event::Wheel, event::Zoom,
                           event::Copy, event::Cut, event::Paste, event::WindowFocus,
                           event::CloseRequested, event::FilesDropped>;

enum class DesktopTheme : std::uint8_t { Unknown, Light, Dark };

// The window's state as the shell sees it this frame.
struct ViewportInfo {
  bool maximized = false;
  bool fullscreen = false;
  bool focused = true;
  float native_pixels_per_point = 1.0f;
  DesktopTheme desktop_theme = DesktopTheme::Unknown;
  // A close was requested and not yet cancelled.
  bool close_requested = false;
};

struct RawInput {
  // The window's inner area in points; nothing means "as last frame".
  std::optional<Rect> screen_rect;
  // Seconds on the shell's clock; nothing means "last frame's time".
  std::optional<double> time;
  std::vector<Event> events;
  ViewportInfo viewport;
  // Files being dragged over the window.
  std::vector<std::string> hovered_files;
  Modifiers modifiers;
};

// The frame's input as widgets read it. Events arrive in order; a consumed
// event is still in `events` but no longer counted by the queries.
class InputState {
 public:
  struct Pointer {
    std::optional<Vec2> pos;           // latest position; nothing when outside
    std::optional<Vec2> press_origin;  // where the held primary button went down
    double press_start_time = 0.0;
    bool down[kPointerButtonCount] = {};
    bool pressed[kPointerButtonCount] = {};   // went down this frame
    bool released[kPointerButtonCount] = {};  // went up this frame
    // The pointer moved further than the click tolerance since the press.
    bool moved_since_press = false;
    Vec2 delta;
  };

  // Builds this frame's state from the previous frame's and the new input.
  // `with_events` is false for every pass of a frame but the first.
  void begin(const InputState& previous, const RawInput& raw, bool with_events);

  double time = 0.0;
  float dt = 0.0f;           // seconds since the last frame, clamped to 0..0.1
  Rect screen_rect{{0, 0}, {1280, 720}};
  ViewportInfo viewport;
  Modifiers modifiers;
  Pointer pointer;
  Vec2 scroll_delta;  // wheel without Ctrl, not yet consumed
  float zoom_factor = 1.0f;
  std::vector<std::string> hovered_files;
  std::vector<std::string> dropped_files;
  std::vector<Event> events;
  std::vector<bool> consumed;

  // A press of the key with exactly these modifiers this frame.
  bool key_pressed(Key key, Modifiers modifiers = {}) const;
  // Consumes one such press; true when there was one.
  bool consume_key(Modifiers modifiers, Key key);
  // Whether the key is held.
  bool key_down(Key key) const;
  int count_key_presses(Key key, Modifiers modifiers = {}) const;
  // Consumes and returns the delta of the wheel; nothing is left for others.
  Vec2 take_scroll_delta();
  bool pointer_any_pressed() const;
  bool primary_clicked() const { return pointer.released[0] && !pointer.moved_since_press; }

  // The click tolerance in points and the hold after which a press is a long touch.
  static constexpr float kClickTolerance = 6.0f;
  static constexpr double kLongTouchSeconds = 0.6;
  static constexpr double kDoubleClickSeconds = 0.3;

 private:
  std::vector<bool> keys_down_ = std::vector<bool>(128, false);
};

}  // namespace tessix_ui
