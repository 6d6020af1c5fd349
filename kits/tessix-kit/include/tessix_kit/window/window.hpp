// The client-side window chrome: the three round window buttons, the faint
// hairline along the window's edge and the resize zones along its edges and
// corners. Talks to the window only through the toolkit's window commands
// and window state. UI thread.
#pragma once

#include <string>

#include "tessix_kit/i18n/language.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/output.hpp"
#include "tessix_ui/ui.hpp"
#include "tessix_ui/window_options.hpp"

namespace tessix_kit {

struct WindowControlTitles {
  std::string close;
  std::string minimize;
  std::string maximize;
  std::string restore;
};

struct WindowControlStyle {
  tessix_ui::Color32 background;
  tessix_ui::Color32 text;
  tessix_ui::Color32 text_muted;
  tessix_ui::Color32 accent;  // the buttons' focus ring
  tessix_ui::Color32 border;
};

enum class WindowControlKind : std::uint8_t { Close = 0, Minimize = 1, Zoom = 2 };

// The width a title bar keeps free where it hides the buttons.
inline constexpr float kWindowControlsWidth = 55.0f;

[[nodiscard]] WindowControlTitles window_control_titles(UiLanguage language);
[[nodiscard]] WindowControlStyle window_control_style(const tessix_ui::Context& ctx);

// Minimize, zoom (maximize or restore) and close, left to right, in a 55 x 26
// strip. Minimize and zoom go to the window; true when close was clicked.
bool window_control_buttons(tessix_ui::Ui& ui, const WindowControlStyle& style, bool maximized, bool tinted,
                            const WindowControlTitles& titles);

// Nothing while the window is maximized or fullscreen.
void paint_root_hairline(const tessix_ui::Context& ctx);

// Takes a resize from the window system's edge zones; the application passes
// none and the resize goes to the window.
class ResizeHook {
 public:
  virtual ~ResizeHook() = default;
  virtual void begin_resize(tessix_ui::ResizeDirection direction) = 0;
};

// The zone under the pointer: 12-point corners first, then 7-point edges.
[[nodiscard]] std::optional<tessix_ui::ResizeDirection> window_resize_zone(tessix_ui::Rect screen, tessix_ui::Vec2 pointer);
// Sets the zone's cursor and, on a primary press in a zone, hands the resize
// over; nothing while maximized or fullscreen or without a pointer.
void window_edge_resize(const tessix_ui::Context& ctx, ResizeHook* hook = nullptr);

// The shell's default window options with the title set, the window marked
// transparent (its rounded corners show the desktop) and without the window
// manager's decorations (the kit draws the title bar); the caller adds the
// sizes, application id and icon.
[[nodiscard]] tessix_ui::WindowOptions window_builder(std::string title);

}  // namespace tessix_kit
