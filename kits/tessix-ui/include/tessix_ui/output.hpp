// What a frame asks of the window shell: the cursor, window commands, where
// the input method's candidate box goes, text for the clipboard and URLs to
// open. Values; built by the context on the UI thread, read by the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessix_ui/geometry.hpp"

namespace tessix_ui {

enum class CursorIcon : std::uint8_t {
  Default, None, PointingHand, Text, Crosshair, Move, Grab, Grabbing, NotAllowed, Wait, Progress,
  ResizeHorizontal, ResizeVertical, ResizeNeSw, ResizeNwSe, ResizeColumn, ResizeRow,
  ZoomIn, ZoomOut, Help,
};

// Edges and corners of a window resize. Stored values (window commands carry
// them): N 0, S 1, E 2, W 3, NE 4, SE 5, NW 6, SW 7.
enum class ResizeDirection : std::uint8_t { N = 0, S = 1, E = 2, W = 3, NE = 4, SE = 5, NW = 6, SW = 7 };

namespace command {
struct BeginResize {
  ResizeDirection direction = ResizeDirection::SE;
};
struct StartDrag {};
struct Minimize {};
struct SetMaximized {
  bool maximized = true;
};
struct Close {};
struct CancelClose {};
}  // namespace command

using WindowCommand = std::variant<command::BeginResize, command::StartDrag, command::Minimize,
                                   command::SetMaximized, command::Close, command::CancelClose>;

struct OpenUrl {
  std::string url;
  bool new_tab = false;
};

struct PlatformOutput {
  CursorIcon cursor = CursorIcon::Default;
  std::vector<WindowCommand> commands;
  // Where text is being composed: the field and the caret, in points. The
  // shell turns the input method on while this is set.
  std::optional<Rect> ime_rect;
  std::optional<Rect> ime_cursor_rect;
  std::optional<std::string> copied_text;
  std::vector<OpenUrl> open_urls;
};

}  // namespace tessix_ui
