// Containers: frames around content, floating areas with their own layer,
// modals that block the layers below, popups closed by a click outside,
// scroll areas and tooltips. UI thread, inside a pass.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tessix_ui/ui.hpp"

namespace tessix_ui {

// A margin, fill, stroke and rounding around content; the background is
// painted behind the content once the content's size is known.
struct Frame {
  Vec2 inner_margin;
  Color32 fill;
  Stroke stroke;
  CornerRadius corner_radius;
  StrokeKind stroke_kind = StrokeKind::Inside;
  Shadow shadow{};  // painted under the frame

  // The style's window look: raised fill, border stroke, the window corners
  // and the window shadow.
  static Frame window(const Style& style);
  // The same with the menu corners and the popup shadow: popups, menus and
  // tooltips.
  static Frame popup(const Style& style);
  Response show(Ui& ui, const std::function<void(Ui&)>& body) const;
};

// A floating area: a layer of its own at a stored position. Its size is
// stored when a pass ends; a new area spends its first pass measuring
// (invisible, `Ui::is_sizing_pass`) and asks for that pass to be discarded.
//
// Its content is laid out at the width the caller gives (`width`, the
// screen's width at most, wherever the area sits), or, without one, at the
// content's own width: the measuring pass lays it out at no width at all, so
// that what fills the available width takes only what it needs and a text
// keeps its own lines, and later passes at the width measured (the screen's
// at most). An area shown again after a frame or more away measures afresh.
// A modal area is laid out across the screen.
class Area {
 public:
  explicit Area(Id id) : id_(id) {}
  Area& order(Order order) { order_ = order; return *this; }
  // Fixed position, or where it starts before it is moved.
  Area& fixed_pos(Vec2 pos) { fixed_pos_ = pos; return *this; }
  Area& default_pos(Vec2 pos) { default_pos_ = pos; return *this; }
  // Which point of the area sits at the position (0,0 top-left, 0.5 centre).
  Area& pivot(Vec2 pivot) { pivot_ = pivot; return *this; }
  Area& interactable(bool on) { interactable_ = on; return *this; }
  // The content's layout width, whatever the area's position.
  Area& width(float w) { width_ = w; return *this; }
  Area& max_width(float w) { max_width_ = w; return *this; }
  // Keep inside the screen.
  Area& constrain(bool on) { constrain_ = on; return *this; }
  // Marks the layer modal (used by `Modal`).
  Area& modal(bool on) { modal_ = on; return *this; }

  LayerId layer() const { return {order_, id_}; }
  // Shows the area; returns the response over its rectangle.
  Response show(const Context& ctx, const std::function<void(Ui&)>& body) const;

 private:
  Id id_;
  Order order_ = Order::Middle;
  std::optional<Vec2> fixed_pos_;
  Vec2 default_pos_{0, 0};
  Vec2 pivot_{0, 0};
  bool interactable_ = true;
  bool constrain_ = true;
  bool modal_ = false;
  std::optional<float> width_;
  float max_width_ = 1e30f;
};

// A modal: a backdrop over the whole screen and centred content in a layer
// above every other; clicks and focus below it are blocked while it is the
// top modal.
struct ModalResponse {
  Response content;
  bool backdrop_clicked = false;
  bool escape_pressed = false;
  bool should_close() const { return backdrop_clicked || escape_pressed; }
};

class Modal {
 public:
  explicit Modal(Id id) : id_(id) {}
  Modal& frame(Frame f) { frame_ = f; return *this; }
  ModalResponse show(const Context& ctx, const std::function<void(Ui&)>& body) const;
  // The layer of the modal's content.
  LayerId layer() const { return {Order::Foreground, id_}; }

 private:
  Id id_;
  std::optional<Frame> frame_;
};

// Shows the popup below the widget while it is open (Context::open_popup);
// a primary click outside both closes it. Returns whether it showed.
bool popup_below_widget(Ui& ui, Id popup_id, const Response& widget, const std::function<void(Ui&)>& body);
// The same at a position of the screen.
bool popup_at(const Context& ctx, Id popup_id, Vec2 pos, Rect keep_open_rect, const std::function<void(Ui&)>& body);
// A popup in a frame of the caller's. `decorate` runs once the frame is
// shown, with the popup's painter, a slot painted before the frame (for a
// shadow) and the frame's rectangle.
using PopupDecoration = std::function<void(const Painter& painter, ShapeIdx under_frame, Rect frame_rect)>;
bool popup_at(const Context& ctx, Id popup_id, Vec2 pos, Rect keep_open_rect, const Frame& frame,
              const std::function<void(Ui&)>& body, const PopupDecoration& decorate);

// A tooltip area at the pointer (Order::Tooltip), laid out at the style's
// tooltip width and moved left or up to stay inside the screen.
void show_tooltip(const Context& ctx, Id id, const std::function<void(Ui&)>& body);

struct ScrollState {
  Vec2 offset;
  Vec2 content_size;
  Vec2 viewport_size;
  // A running animation of the offset.
  struct Animation {
    Vec2 from;
    Vec2 to;
    double start = 0.0;
    double duration = 0.0;
  };
  std::optional<Animation> animation;
  // Per axis (0 across, 1 down): whether the last pass found content that
  // overflowed without a bar's room, so that this one gives the room.
  bool bar_just_shown[2] = {false, false};
  // Per axis: whether the bar's room is kept for content that fits in the
  // room left beside the bar but overflows without it (content as long as
  // it is wide, say), and that content's length and the room along the
  // axis then. The room is kept until either changes, so that such content
  // does not show and hide the bar pass after pass.
  bool bar_held[2] = {false, false};
  float bar_held_length[2] = {0.0f, 0.0f};
  float bar_held_room[2] = {0.0f, 0.0f};
};

struct ScrollAreaOutput {
  Id id;
  ScrollState state;
  Rect inner_rect;  // the viewport: the area's whole rectangle, bars included
};

// A region that shows part of larger content and scrolls on either axis.
class ScrollArea {
 public:
  static ScrollArea vertical() { return ScrollArea(false, true); }
  static ScrollArea horizontal() { return ScrollArea(true, false); }
  static ScrollArea both() { return ScrollArea(true, true); }

  ScrollArea& id_salt(std::string salt) { salt_ = std::move(salt); return *this; }
  // The state's id itself, in place of the region's id with the salt.
  ScrollArea& id(Id id) { id_ = id; return *this; }
  ScrollArea& max_width(float w) { max_size_.x = w; return *this; }
  ScrollArea& max_height(float h) { max_size_.y = h; return *this; }
  ScrollArea& min_scrolled_height(float h) { min_scrolled_.y = h; return *this; }
  ScrollArea& min_scrolled_width(float w) { min_scrolled_.x = w; return *this; }
  // Shrink to the content when it is smaller than the available room.
  ScrollArea& auto_shrink(bool x, bool y) { shrink_x_ = x; shrink_y_ = y; return *this; }
  ScrollArea& wheel_scroll(bool on) { wheel_ = on; return *this; }
  // Whether a shown bar takes its room (the style's allocation) from the
  // content. Off, the content keeps the whole viewport and the bar lies
  // over it: for content that keeps a margin of its own at that edge and
  // must line up with what lies outside the area.
  ScrollArea& bar_room(bool on) { bar_room_ = on; return *this; }

  ScrollAreaOutput show(Ui& ui, const std::function<void(Ui&)>& body) const;

  // The animated offset of a state at a time (public for tests of landing).
  static Vec2 animated_offset(const ScrollState& s, double now);

 private:
  ScrollArea(bool x, bool y) : x_(x), y_(y) {}
  bool x_;
  bool y_;
  std::string salt_ = "scroll";
  std::optional<Id> id_;
  Vec2 max_size_{1e30f, 1e30f};
  Vec2 min_scrolled_{64.0f, 64.0f};
  bool shrink_x_ = true;
  bool shrink_y_ = true;
  bool wheel_ = true;
  bool bar_room_ = true;
};

}  // namespace tessix_ui
