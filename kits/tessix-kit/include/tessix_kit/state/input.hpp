// The kit's reads of this frame's keys and input-method events.
//
// To consume a key is to remove every press of it made without Ctrl and
// without the logo key (Shift and Alt do not matter) from this frame's
// events, so that no later widget sees them; the result tells whether there
// was one. Scans read the events in order and remove nothing. Events reach
// the first pass of a frame only. Each call is one step under the context's
// lock. UI thread.
#pragma once

#include <cstddef>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

bool consume_escape(const tessix_ui::Context& ctx);
bool consume_plain_key(const tessix_ui::Context& ctx, tessix_ui::Key key);
// Whether the key has a press among this frame's events that nobody
// consumed, with any modifiers; nothing is consumed (the search field asks
// for Escape while it composes).
[[nodiscard]] bool input_key_pressed(const tessix_ui::Context& ctx, tessix_ui::Key key = tessix_ui::Key::Escape);

// ArrowDown (step +1), and only when there was none, ArrowUp (step -1).
struct VerticalStep {
  bool found = false;
  int step = 0;
  friend constexpr bool operator==(VerticalStep, VerticalStep) = default;
};
VerticalStep consume_vertical_arrow(const tessix_ui::Context& ctx);

// PageDown, PageUp, Home and End, each consumed on its own.
struct PagingKeys {
  bool page_down = false;
  bool page_up = false;
  bool home = false;
  bool end = false;
  friend constexpr bool operator==(PagingKeys, PagingKeys) = default;
};
PagingKeys consume_paging_keys(const tessix_ui::Context& ctx);

// Consumes Space and Enter, found or not: after a widget was activated from
// the keyboard, the same press activates nothing else.
void consume_activation_keys(const tessix_ui::Context& ctx);

// A segmented control's keys: from the focused segment's position among
// `count` (at least 1) selectable segments, the first of ArrowRight (next,
// wrapping), ArrowLeft (previous, wrapping), Home (first) and End (last)
// that is consumed moves it; the others stay for later widgets.
struct SegmentMove {
  bool handled = false;
  std::size_t position = 0;
  friend constexpr bool operator==(SegmentMove, SegmentMove) = default;
};
SegmentMove segmented_keyboard(const tessix_ui::Context& ctx, std::size_t position, std::size_t count);

// Input-method flags kept by a text field: `seen` is set by any input-method
// event; `composing` follows the last of them: a non-empty pre-edit sets it,
// an empty pre-edit, a commit, an enable or a disable clears it. A frame
// without such events leaves both as they were.
struct ImeFlags {
  bool seen = false;
  bool composing = false;
  friend constexpr bool operator==(ImeFlags, ImeFlags) = default;
};
void scan_ime_events(const tessix_ui::Context& ctx, ImeFlags& flags);

// Whether this frame's events hold a press of Tab or of a pointer button
// (consumed or not).
[[nodiscard]] bool tab_or_pointer_button_event(const tessix_ui::Context& ctx);

}  // namespace tessix_kit
