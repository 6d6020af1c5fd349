/*
 * Takes readings of the pointer, the viewport and the modal layers from the context without
 * changing anything. Each function copies what it needs within a single read, so the fields of one
 * returned struct belong to the same moment. Values from two separate calls have no such
 * guarantee.
 */
#include "tessix_kit/state/pointer.hpp"

#include <variant>

namespace tessix_kit {

using tessix_ui::Context;
using tessix_ui::ContextState;
using tessix_ui::Vec2;

namespace {
// The index of the primary button in the `down`, `pressed` and `released` arrays.
constexpr int kPrimary = static_cast<int>(tessix_ui::PointerButton::Primary);
}  // namespace

double animation_clock(const Context& ctx) {
  return ctx.read([](const ContextState& s) { return s.input.time; });
}

bool pointer_button_down(const Context& ctx, tessix_ui::PointerButton button) {
  const auto i = static_cast<int>(button);
  // The range test comes before the array access, so a button value outside the array reads as not
  // held.
  return ctx.read([&](const ContextState& s) { return i >= 0 && i < tessix_ui::kPointerButtonCount && s.input.pointer.down[i]; });
}

std::optional<Vec2> pointer_latest_position(const Context& ctx) {
  return ctx.read([](const ContextState& s) { return s.input.pointer.pos; });
}

std::optional<Vec2> pointer_interaction_position(const Context& ctx) {
  return ctx.read([](const ContextState& s) { return s.input.pointer.pos; });
}

std::optional<Vec2> pointer_press_origin(const Context& ctx) {
  return ctx.read([](const ContextState& s) { return s.input.pointer.press_origin; });
}

PrimaryButtonState primary_button_state(const Context& ctx) {
  return ctx.read([](const ContextState& s) {
    PrimaryButtonState out;
    out.window_focused = s.input.viewport.focused;
    out.pressed = s.input.pointer.pressed[kPrimary];
    out.down = s.input.pointer.down[kPrimary];
    for (const tessix_ui::Event& e : s.input.events) {
      const auto* b = std::get_if<tessix_ui::event::PointerButtonEvent>(&e);
      // The position comes from the release event and not from `pointer.pos`, which may differ if
      // the pointer moved on afterwards. With several primary releases in the list the last one
      // wins; with none the field keeps its default.
      if (b && !b->pressed && b->button == tessix_ui::PointerButton::Primary) out.release_position = b->pos;
    }
    return out;
  });
}

PointerReleased input_pointer_released(const Context& ctx) {
  return ctx.read([](const ContextState& s) {
    // The position here is the pointer's current one, unlike `release_position` in
    // `primary_button_state`.
    return PointerReleased{s.input.pointer.pressed[kPrimary], s.input.pointer.released[kPrimary], s.input.pointer.pos};
  });
}

WindowState viewport_window_state(const Context& ctx) {
  return ctx.read([](const ContextState& s) { return WindowState{s.input.viewport.maximized, s.input.viewport.fullscreen}; });
}

ViewportReading viewport_info(const Context& ctx) {
  return ctx.read([](const ContextState& s) {
    return ViewportReading{s.input.pointer.pos, s.input.viewport.maximized, s.input.viewport.fullscreen,
                           s.input.pointer.pressed[kPrimary]};
  });
}

bool layer_above_modal(const Context& ctx, tessix_ui::LayerId layer) {
  return ctx.read([&](const ContextState& s) {
    // The last entry of the modal stack is the one that counts; `top_modal` is consulted only when
    // the stack is empty.
    const std::optional<tessix_ui::LayerId> top = s.modal_layers.empty() ? s.top_modal : s.modal_layers.back();
    // With no modal every layer passes, and the modal passes its own test. Other layers must rank
    // strictly higher: against a modal of rank 3, a layer of rank 4 passes and another of rank 3
    // does not.
    return !top || layer == *top || s.paint_rank(layer) > s.paint_rank(*top);
  });
}

}  // namespace tessix_kit
