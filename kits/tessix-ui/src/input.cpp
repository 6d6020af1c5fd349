/*
 * Turns raw events into the input state that widgets query. begin carries held keys, buttons and
 * the pointer over from the previous state, clears what lasts one frame and replays the events in
 * order. Key queries then scan the event list and skip entries flagged in consumed, so one part of
 * the UI can take a key press away from those that ask later.
 */
#include "tessix_ui/input.hpp"

#include <algorithm>
#include <array>

namespace tessix_ui {

std::string_view key_name(Key key) {
  // Indexed by the numeric value of Key, so the table must keep the order of the enum; values past
  // its end give "?".
  static constexpr std::string_view names[] = {
      "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Escape", "Tab", "Backspace", "Enter", "Space",
      "Insert", "Delete", "Home", "End", "PageUp", "PageDown", "Minus", "Plus", "Equals", "Comma", "Period",
      "Slash", "Backslash", "Semicolon", "Quote", "OpenBracket", "CloseBracket", "Backtick",
      "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
      "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T",
      "U", "V", "W", "X", "Y", "Z",
      "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
  const auto i = static_cast<std::size_t>(key);
  return i < std::size(names) ? names[i] : std::string_view("?");
}

std::string_view key_symbol(Key key) {
  switch (key) {
    case Key::ArrowDown: return "\u2193";
    case Key::ArrowLeft: return "\u2190";
    case Key::ArrowRight: return "\u2192";
    case Key::ArrowUp: return "\u2191";
    case Key::Minus: return "-";
    case Key::Plus: return "+";
    case Key::Equals: return "=";
    case Key::Comma: return ",";
    case Key::Period: return ".";
    case Key::Slash: return "/";
    case Key::Backslash: return "\\";
    case Key::Semicolon: return ";";
    case Key::Quote: return "'";
    case Key::OpenBracket: return "[";
    case Key::CloseBracket: return "]";
    case Key::Backtick: return "`";
    default: return key_name(key);
  }
}

// Modifiers come in a fixed order and the key by name, as in "Ctrl+Shift+ArrowUp".
std::string format_shortcut(const KeyboardShortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers.ctrl) out += "Ctrl+";
  if (shortcut.modifiers.alt) out += "Alt+";
  if (shortcut.modifiers.shift) out += "Shift+";
  if (shortcut.modifiers.super) out += "Super+";
  out += key_name(shortcut.key);
  return out;
}

namespace {
int button_index(PointerButton b) { return static_cast<int>(b); }
}  // namespace

// previous must be a different object from this one: dt, for instance, is overwritten before
// previous.dt is read back for later passes.
void InputState::begin(const InputState& previous, const RawInput& raw, bool with_events) {
  keys_down_ = previous.keys_down_;
  screen_rect = raw.screen_rect.value_or(previous.screen_rect);
  const double now = raw.time.value_or(previous.time);
  // A clock that steps back gives 0, and a two-second stall counts as 0.1, so animations do not
  // jump.
  dt = static_cast<float>(std::clamp(now - previous.time, 0.0, 0.1));
  time = now;
  viewport = raw.viewport;
  modifiers = raw.modifiers;
  hovered_files = raw.hovered_files;
  pointer.pos = previous.pointer.pos;
  pointer.press_origin = previous.pointer.press_origin;
  pointer.press_start_time = previous.pointer.press_start_time;
  pointer.moved_since_press = previous.pointer.moved_since_press;
  std::copy(std::begin(previous.pointer.down), std::end(previous.pointer.down), std::begin(pointer.down));
  std::fill(std::begin(pointer.pressed), std::end(pointer.pressed), false);
  std::fill(std::begin(pointer.released), std::end(pointer.released), false);
  pointer.delta = {};
  scroll_delta = {};
  zoom_factor = 1.0f;
  dropped_files.clear();
  events.clear();
  consumed.clear();
  if (!with_events) {
    // Later passes of a frame see held state, never the frame's events.
    dt = previous.dt;
    modifiers = previous.modifiers;
    viewport = previous.viewport;
    return;
  }
  events = raw.events;
  // Runs parallel to events, one flag for each; the key queries index both with the same i.
  consumed.assign(events.size(), false);
  const std::optional<Vec2> start_pos = pointer.pos;
  for (const Event& e : events) {
    if (const auto* k = std::get_if<event::KeyEvent>(&e)) {
      const auto i = static_cast<std::size_t>(k->key);
      if (i < keys_down_.size()) keys_down_[i] = k->pressed;
      modifiers = k->modifiers;
    } else if (const auto* m = std::get_if<event::PointerMoved>(&e)) {
      pointer.pos = m->pos;
      // Once set, the flag lasts until the next primary press, so returning to the origin does not
      // turn a drag back into a click.
      if (pointer.press_origin && (m->pos - *pointer.press_origin).length() > kClickTolerance) {
        pointer.moved_since_press = true;
      }
    } else if (const auto* b = std::get_if<event::PointerButtonEvent>(&e)) {
      const int i = button_index(b->button);
      pointer.pos = b->pos;
      modifiers = b->modifiers;
      if (b->pressed) {
        pointer.down[i] = true;
        pointer.pressed[i] = true;
        if (i == 0) {
          pointer.press_origin = b->pos;
          pointer.press_start_time = now;
          pointer.moved_since_press = false;
        }
      } else {
        pointer.down[i] = false;
        pointer.released[i] = true;
        // The release carries its own position and may come without a move event before it, so the
        // distance is checked again.
        if (i == 0 && pointer.press_origin && (b->pos - *pointer.press_origin).length() > kClickTolerance) {
          pointer.moved_since_press = true;
        }
      }
    } else if (std::holds_alternative<event::PointerGone>(e)) {
      pointer.pos.reset();
    } else if (const auto* w = std::get_if<event::Wheel>(&e)) {
      // The exponent makes notches compound: 100 points give 1.1 * 1.1 = 1.21, and scrolling back
      // the same amount returns to 1.
      if (w->modifiers.ctrl) {
        // Ctrl + wheel zooms: 10 % a notch of 50 points.
        zoom_factor *= std::exp(w->delta.y / 50.0f * std::log(1.1f));
      } else {
        // Shift swaps the axes, so a vertical wheel scrolls sideways.
        scroll_delta += w->modifiers.shift ? Vec2{w->delta.y, w->delta.x} : w->delta;
      }
    } else if (const auto* z = std::get_if<event::Zoom>(&e)) {
      // A zero, negative or non-finite factor would spoil the running product for the rest of the
      // frame.
      if (std::isfinite(z->factor) && z->factor > 0.0f) zoom_factor *= z->factor;
    } else if (const auto* d = std::get_if<event::FilesDropped>(&e)) {
      dropped_files.insert(dropped_files.end(), d->paths.begin(), d->paths.end());
    } else if (const auto* f = std::get_if<event::WindowFocus>(&e)) {
      viewport.focused = f->focused;
    }
  }
  // Net movement over the frame, not the path length. It stays zero when the pointer has just
  // entered, as there is no earlier position to measure from.
  if (start_pos && pointer.pos) pointer.delta = *pointer.pos - *start_pos;
  // The origin outlives the release by one frame, so widgets can still read it while handling the
  // click.
  if (!pointer.down[0] && !pointer.released[0]) pointer.press_origin.reset();
}

bool InputState::key_pressed(Key key, Modifiers mods) const { return count_key_presses(key, mods) > 0; }

// Modifiers must match exactly: a press with Shift held does not count for a query without it.
int InputState::count_key_presses(Key key, Modifiers mods) const {
  int n = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (consumed[i]) continue;
    const auto* k = std::get_if<event::KeyEvent>(&events[i]);
    if (k && k->pressed && k->key == key && k->modifiers == mods) ++n;
  }
  return n;
}

// Takes one press per call, so two presses of a key in one frame need two calls.
bool InputState::consume_key(Modifiers mods, Key key) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (consumed[i]) continue;
    const auto* k = std::get_if<event::KeyEvent>(&events[i]);
    if (k && k->pressed && k->key == key && k->modifiers == mods) {
      consumed[i] = true;
      return true;
    }
  }
  return false;
}

// Reports the held state, which consuming a press does not change.
bool InputState::key_down(Key key) const {
  const auto i = static_cast<std::size_t>(key);
  return i < keys_down_.size() && keys_down_[i];
}

// The first caller gets the whole scroll and later ones get zero, so nested scroll areas do not
// move together.
Vec2 InputState::take_scroll_delta() {
  const Vec2 d = scroll_delta;
  scroll_delta = {};
  return d;
}

bool InputState::pointer_any_pressed() const {
  return std::any_of(std::begin(pointer.pressed), std::end(pointer.pressed), [](bool b) { return b; });
}

}  // namespace tessix_ui
