/*
 * Answers questions about keyboard, IME and pointer events in the context's input state, and
 * passes focus changes on to the same context. Taking a key does not remove its event: the flag at
 * the same index in `consumed` is set. The consuming helpers and `input_key_pressed` skip flagged
 * events, so the order of callers decides who gets a key. `scan_ime_events` and
 * `tab_or_pointer_button_event` do not look at the flags and see the whole event list.
 */
#include "tessix_kit/state/input.hpp"

#include <variant>

#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/keys.hpp"

namespace tessix_kit {

using tessix_ui::Context;
using tessix_ui::ContextState;
using tessix_ui::Id;
using tessix_ui::InputState;
using tessix_ui::Key;
namespace event = tessix_ui::event;

namespace {

// Consumes every press of the key made without Ctrl or the logo key.
bool consume_in(InputState& in, Key key) {
  // The loop goes on after a match, so two queued presses of one key are both taken and reported
  // as a single true. Releases stay in the list unflagged, and Shift or Alt does not prevent a
  // match.
  bool found = false;
  for (std::size_t i = 0; i < in.events.size(); ++i) {
    if (in.consumed[i]) continue;
    const auto* k = std::get_if<event::KeyEvent>(&in.events[i]);
    if (k && k->pressed && k->key == key && !k->modifiers.ctrl && !k->modifiers.super) {
      in.consumed[i] = true;
      found = true;
    }
  }
  return found;
}

// Runs `f` inside one `ctx.write`, so a helper that tries several keys does so within a single
// access to the state.
template <class F>
decltype(auto) with_input(const Context& ctx, F&& f) {
  return ctx.write([&](ContextState& s) { return f(s.input); });
}

}  // namespace

bool consume_escape(const Context& ctx) { return consume_plain_key(ctx, Key::Escape); }

bool consume_plain_key(const Context& ctx, Key key) {
  return with_input(ctx, [&](InputState& in) { return consume_in(in, key); });
}

// Looks without taking: the event stays available to a later consumer. Modifiers are not checked
// here, so Ctrl with the key counts as a press, which `consume_plain_key` would refuse.
bool input_key_pressed(const Context& ctx, Key key) {
  return ctx.read([&](const ContextState& s) {
    const InputState& in = s.input;
    for (std::size_t i = 0; i < in.events.size(); ++i) {
      const auto* k = std::get_if<event::KeyEvent>(&in.events[i]);
      if (!in.consumed[i] && k && k->pressed && k->key == key) return true;
    }
    return false;
  });
}

VerticalStep consume_vertical_arrow(const Context& ctx) {
  return with_input(ctx, [](InputState& in) -> VerticalStep {
    // Down is tried first and returns at once. When both arrows were pressed, the step is 1 and
    // the Up press stays unconsumed for whoever asks next.
    if (consume_in(in, Key::ArrowDown)) return {true, 1};
    if (consume_in(in, Key::ArrowUp)) return {true, -1};
    return {};
  });
}

PagingKeys consume_paging_keys(const Context& ctx) {
  return with_input(ctx, [](InputState& in) {
    PagingKeys out;
    // There is no early return between the four, so presses of different paging keys are all taken
    // by one call and the caller decides which one wins.
    out.page_down = consume_in(in, Key::PageDown);
    out.page_up = consume_in(in, Key::PageUp);
    out.home = consume_in(in, Key::Home);
    out.end = consume_in(in, Key::End);
    return out;
  });
}

// The results are dropped on purpose of the call: its effect is that later readers which respect
// the flags no longer see plain Space or Enter.
void consume_activation_keys(const Context& ctx) {
  with_input(ctx, [](InputState& in) {
    consume_in(in, Key::Space);
    consume_in(in, Key::Enter);
  });
}

SegmentMove segmented_keyboard(const Context& ctx, std::size_t p, std::size_t n) {
  // Without segments the modulo below would divide by zero. Returning here also leaves the keys
  // unconsumed.
  if (n == 0) return {false, p};
  return with_input(ctx, [&](InputState& in) -> SegmentMove {
    if (consume_in(in, Key::ArrowRight)) return {true, (p + 1) % n};
    // Adding `n` before subtracting keeps the unsigned value from wrapping below zero: with n = 4
    // and p = 0 this gives (4 + 0 - 1) % 4 = 3. The inner `p % n` copes with a position past the
    // end, so p = 6 is treated as 2 and moves to 1.
    if (consume_in(in, Key::ArrowLeft)) return {true, (n + p % n - 1) % n};
    if (consume_in(in, Key::Home)) return {true, 0};
    if (consume_in(in, Key::End)) return {true, n - 1};
    return {false, p};
  });
}

void scan_ime_events(const Context& ctx, ImeFlags& flags) {
  ctx.write([&](const ContextState& s) {
    for (const tessix_ui::Event& e : s.input.events) {
      const auto* ime = std::get_if<event::Ime>(&e);
      if (!ime) continue;
      flags.seen = true;
      // The last IME event in the list decides. A preedit with empty text ends the composition.
      // Without any IME event `flags` is left as it was, so the caller's earlier `composing` value
      // carries over.
      flags.composing = ime->kind == event::Ime::Kind::Preedit && !ime->text.empty();
    }
  });
}

// A press counts even when some widget has already consumed it. Tab matches with any modifiers and
// the pointer test accepts every button, but releases do not count.
bool tab_or_pointer_button_event(const Context& ctx) {
  return ctx.write([](const ContextState& s) {
    for (const tessix_ui::Event& e : s.input.events) {
      if (const auto* k = std::get_if<event::KeyEvent>(&e); k && k->pressed && k->key == Key::Tab) return true;
      if (const auto* b = std::get_if<event::PointerButtonEvent>(&e); b && b->pressed) return true;
    }
    return false;
  });
}

// Focus.

std::optional<Id> focused_widget(const Context& ctx) {
  return ctx.read([](const ContextState& s) -> std::optional<Id> {
    // `kNoId` marks the absence of focus in the state, so it is turned into an empty optional and
    // callers never compare against it.
    if (s.focused == tessix_ui::kNoId) return std::nullopt;
    return s.focused;
  });
}

bool focus_or_recent_focus(const Context& ctx, Id id) {
  return ctx.read([&](const ContextState& s) { return s.focus_kept(id); });
}

void request_focus(const Context& ctx, Id id) {
  ctx.write([&](ContextState& s) { s.request_focus_id(id); });
}

void take_focus(const Context& ctx, Id id) {
  ctx.write([&](ContextState& s) { s.focus_request(id); });
}

// The id depends on the control and the index alone, so `focus_segment` reaches a segment only if
// its widget was given the id made here for the same pair.
Id segment_id(Id control, std::size_t index) { return control.with(keys::kSegment, index); }

void focus_segment(const Context& ctx, Id control, std::size_t index) { take_focus(ctx, segment_id(control, index)); }

void surrender_focus(const Context& ctx, Id id) {
  ctx.write([&](ContextState& s) { s.surrender_focus(id); });
}

void focus_lock_arrows(const Context& ctx, Id id) {
  ctx.write([&](ContextState& s) { s.set_focus_lock_filter(id, {.horizontal_arrows = true}); });
}

// Compared with `focus_lock_arrows`, the filter also names the vertical arrows and Escape. Fields
// not named keep their defaults in both.
void focus_lock_text(const Context& ctx, Id id) {
  ctx.write([&](ContextState& s) {
    s.set_focus_lock_filter(id, {.horizontal_arrows = true, .vertical_arrows = true, .escape = true});
  });
}

}  // namespace tessix_kit
