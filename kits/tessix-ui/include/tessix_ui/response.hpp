// What a widget learns of the user's interaction with it this pass. Value;
// UI thread.
#pragma once

#include <functional>
#include <string>

#include "tessix_ui/context.hpp"

namespace tessix_ui {

class Ui;

struct Response {
  Context ctx;
  LayerId layer;
  Id id;
  Rect rect;
  Sense sense;
  bool enabled = true;
  bool contains_pointer = false;
  bool hovered = false;
  bool clicked = false;             // primary, or Space / Enter while focused
  bool keyboard_activated = false;  // the click came from Space or Enter
  bool double_clicked = false;
  bool secondary_clicked = false;
  bool middle_clicked = false;
  bool pointer_down_on = false;  // the primary button went down on it and is held
  bool drag_started = false;
  bool dragged = false;
  bool drag_stopped = false;
  Vec2 drag_delta;
  bool long_touched = false;
  bool has_focus = false;
  bool gained_focus = false;
  bool changed = false;  // an editor's text changed

  // Shows the text (or the ui) near the pointer once the pointer has rested
  // on the widget for the style's tooltip delay; returns this response.
  const Response& on_hover_text(std::string text) const;
  const Response& on_hover_ui(const std::function<void(Ui&)>& body) const;
  const Response& on_hover_cursor(CursorIcon icon) const;
  // Whether the tooltip is showing this pass.
  bool should_show_tooltip() const;
  void request_focus() const;
  void surrender_focus() const;
  // The union: any interaction of either.
  Response unite(const Response& other) const;
};

}  // namespace tessix_ui
