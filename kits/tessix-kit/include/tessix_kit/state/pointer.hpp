// The kit's reads of the pointer, the clock and the window for this frame,
// and whether a layer lies above every open modal. Values; one step under
// the context's lock each. Positions are window points. UI thread.
#pragma once

#include <optional>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

// This frame's input time in seconds.
[[nodiscard]] double animation_clock(const tessix_ui::Context& ctx);

[[nodiscard]] bool pointer_button_down(const tessix_ui::Context& ctx, tessix_ui::PointerButton button);
[[nodiscard]] std::optional<tessix_ui::Vec2> pointer_latest_position(const tessix_ui::Context& ctx);
// Where interaction is tested: the latest position while the pointer is in
// the window.
[[nodiscard]] std::optional<tessix_ui::Vec2> pointer_interaction_position(const tessix_ui::Context& ctx);
// Where the held (or just released) primary press began.
[[nodiscard]] std::optional<tessix_ui::Vec2> pointer_press_origin(const tessix_ui::Context& ctx);

struct PrimaryButtonState {
  bool window_focused = false;  // the window takes pointer input
  bool pressed = false;         // a primary press this frame
  bool down = false;            // held now
  std::optional<tessix_ui::Vec2> release_position;  // of this frame's last primary release
};
[[nodiscard]] PrimaryButtonState primary_button_state(const tessix_ui::Context& ctx);

struct PointerReleased {
  bool pressed = false;   // a primary press this frame
  bool released = false;  // a primary release this frame
  std::optional<tessix_ui::Vec2> position;  // the interaction position
};
[[nodiscard]] PointerReleased input_pointer_released(const tessix_ui::Context& ctx);

struct WindowState {
  bool maximized = false;
  bool fullscreen = false;
  friend constexpr bool operator==(WindowState, WindowState) = default;
};
[[nodiscard]] WindowState viewport_window_state(const tessix_ui::Context& ctx);

struct ViewportReading {
  std::optional<tessix_ui::Vec2> pointer;
  bool maximized = false;
  bool fullscreen = false;
  bool primary_pressed = false;
};
[[nodiscard]] ViewportReading viewport_info(const tessix_ui::Context& ctx);

// True unless a modal layer is open (this pass or the previous one) and
// lies above the layer.
[[nodiscard]] bool layer_above_modal(const tessix_ui::Context& ctx, tessix_ui::LayerId layer);

}  // namespace tessix_kit
