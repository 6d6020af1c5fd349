// How the application shell opens its window: title, sizes, application id,
// icon, transparency and the window manager's decorations. A plain record; the shell reads it once at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessix_ui/geometry.hpp"

namespace tessix_ui {

struct IconData {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, row-major
};

struct WindowOptions {
  std::string title = "tessix";
  Vec2 inner_size{1280.0f, 720.0f};
  std::optional<Vec2> min_inner_size;
  // Reverse-domain id; the X11 WM_CLASS and the storage's directory name.
  std::string app_id;
  std::optional<IconData> icon;
  // Asks for a 32-bit visual so that the clear colour's alpha shows through.
  bool transparent = false;
  // Whether the window manager draws its frame and title bar; a window that
  // draws its own title bar asks for none (on X11 the _MOTIF_WM_HINTS
  // property with the decorations off).
  bool decorated = true;
};

}  // namespace tessix_ui
