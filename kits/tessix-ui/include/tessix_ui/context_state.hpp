// Everything a context keeps between passes and frames. Reached only through
// `Context::read` and `Context::write` (context.hpp), one locked step at a
// time, on the UI thread except where the context says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "tessix_ui/accessibility.hpp"
#include "tessix_ui/geometry.hpp"
#include "tessix_ui/id.hpp"
#include "tessix_ui/input.hpp"
#include "tessix_ui/layers.hpp"
#include "tessix_ui/memory.hpp"
#include "tessix_ui/output.hpp"
#include "tessix_ui/shapes.hpp"
#include "tessix_ui/style.hpp"

namespace tessix_ui {

class Fonts;

// What a widget reacts to.
struct Sense {
  bool click = false;
  bool drag = false;
  bool focusable = false;

  static constexpr Sense hover() { return {}; }
  static constexpr Sense click_only() { return {true, false, true}; }
  static constexpr Sense drag_only() { return {false, true, true}; }
  static constexpr Sense click_and_drag() { return {true, true, true}; }
  static constexpr Sense focusable_noninteractive() { return {false, false, true}; }
  bool interactive() const { return click || drag; }
};

// While the widget holding focus has a filter, the keys it names reach the
// widget instead of moving or dropping focus.
struct EventFilter {
  bool tab = false;
  bool horizontal_arrows = false;
  bool vertical_arrows = false;
  bool escape = false;
  friend constexpr bool operator==(EventFilter, EventFilter) = default;
};

enum class FocusMove : std::uint8_t { None, Next, Previous, Up, Down, Left, Right };

// A stored area: where it is, how large it was when last shown.
struct AreaState {
  Vec2 pos;
  Vec2 size;
  bool has_size = false;  // false until the area's first (sizing) pass ended
  bool interactable = true;
  bool modal = false;
  std::uint64_t last_shown_pass = 0;
  Rect rect() const { return Rect::from_min_size(pos, size); }
};

// One interactive widget of a pass, as hit-testing sees it.
struct WidgetRecord {
  Id id;
  LayerId layer;
  Rect rect;  // layer coordinates, clipped
  Sense sense;
};

// Per-button interaction results of the pass.
struct ButtonInteraction {
  Id pressed;        // the widget the held button went down on
  Id clicked;        // released on the widget it went down on, this pass
  Id released;       // the widget whose press ended this pass
  Id double_clicked;
};

struct ScrollRequest {
  std::optional<Vec2> delta;
  std::optional<Rect> rect_to_center;  // in the content's screen coordinates
  bool animated = true;
};

struct ContextState {
  // Counters: frames and passes since the context began; the pass within
  // the frame (0 first).
  std::uint64_t frame_nr = 0;
  std::uint64_t pass_nr = 0;
  int pass_index = 0;
  int max_passes = 2;
  std::vector<std::string> discard_reasons;  // this pass
  std::vector<std::string> frame_discard_reasons;

  Id viewport_id = Id::from_str("tessix-root-viewport");
  InputState input;
  InputState previous_input;
  IdTypeMap data;
  ThemePreference theme_preference = ThemePreference::System;
  // The installed styles, shared with the regions that drew from them; a
  // style is never changed in place while shared (see `style_mut`).
  std::shared_ptr<const Style> dark_style = std::make_shared<const Style>(Style::dark());
  std::shared_ptr<const Style> light_style = std::make_shared<const Style>(Style::light());
  std::shared_ptr<Fonts> fonts;
  std::unordered_map<std::type_index, std::shared_ptr<void>> plugins;

  // Interaction.
  std::vector<WidgetRecord> widgets;       // this pass, in order
  std::vector<WidgetRecord> last_widgets;  // the previous pass
  Id hit_widget;                           // topmost widget under the pointer
  ButtonInteraction buttons[kPointerButtonCount];
  Id dragged;
  std::uint64_t drag_started_pass = 0;
  Id drag_stopped;
  Id long_touched;
  bool long_touch_fired = false;
  double last_click_time = -1.0;
  Id last_click_id;
  Id hover_id;  // for tooltips: the widget hovered since hover_since
  bool hover_seen = false;
  double hover_since = 0.0;
  double last_pointer_move_time = 0.0;

  // Focus.
  Id focused;
  Id focused_previous_frame;
  bool focused_seen = false;
  EventFilter focus_filter;
  FocusMove focus_move = FocusMove::None;
  std::vector<std::pair<Id, Rect>> focus_candidates;  // this pass, in order
  Id keyboard_activated;  // focused widget activated with Space or Enter
  // Activations asked for from outside the input (assistive technology),
  // handed to the next frame's first pass as keyboard activations.
  std::vector<Id> requested_activations;
  // A focused text editor took keyboard input this frame, or in the last.
  bool keyboard_input_wanted = false;
  bool keyboard_input_wanted_last_frame = false;

  // Layers and areas.
  std::unordered_map<Id, AreaState> areas;
  std::vector<LayerId> layer_z;  // within each order, back to front
  std::unordered_map<LayerId, TSTransform> layer_transforms;
  std::vector<LayerId> invisible_layers;  // this pass (sizing passes)
  std::vector<LayerId> modal_layers;      // this pass, in order shown
  std::optional<LayerId> top_modal;       // from the previous pass
  std::optional<Id> open_popup;
  std::unordered_map<Id, ScrollRequest> scroll_requests;

  // Accessibility: wanted by a consumer; this pass's descriptions.
  struct PendingDescription {
    Id id;
    LayerId layer;
    Rect rect;  // layer coordinates
    DescribeWidget describe;
  };
  bool access_tree_wanted = false;
  std::vector<PendingDescription> descriptions;
  // Runs the descriptions into a tree (one node per id; a later description
  // of an id replaces the earlier one's values).
  AccessTree build_access_tree() const;

  // The frame's input held more than pointer moves (a press, a key, text,
  // a wheel, a drop): what it changed is drawn once more before the next
  // input is hit-tested against it.
  bool input_settles = false;

  // Painting and output of this pass.
  std::unordered_map<LayerId, std::vector<ClippedShape>> shapes;
  PlatformOutput output;
  std::optional<double> repaint_delay;  // seconds; 0 means now

  // The style of the effective variant (dark or light), and its shared object.
  const Style& style() const;
  const std::shared_ptr<const Style>& style_shared() const;
  // Installs a style as the effective variant's (a null pointer is ignored).
  void install_style(std::shared_ptr<const Style> style);
  // A fresh copy of a variant's style, installed in its place, to change
  // (regions and records holding the old one keep it unchanged).
  Style& style_mut(bool dark);
  bool dark_mode() const;
  bool is_sizing_pass_layer(LayerId layer) const;

  // Layer order and hit tests (previous pass's areas).
  int paint_rank(LayerId layer) const;
  std::vector<LayerId> layers_in_paint_order() const;
  LayerId layer_at(Vec2 screen_pos) const;
  bool is_blocked_by_modal(LayerId layer) const;
  bool layer_interactable(LayerId layer) const;
  void raise_layer(LayerId layer);
  TSTransform layer_transform(LayerId layer) const;
  std::optional<Vec2> pointer_in_layer(LayerId layer) const;

  void request_discard(std::string reason);
  bool will_discard() const { return !discard_reasons.empty() && pass_index + 1 < max_passes; }
  void request_repaint_after(double seconds);

  // Focus operations.
  void focus_request(Id id);
  void request_focus_id(Id id) {
    if (focused != id) focus_filter = {};  // the new owner sets its own
    focused = id;
    focused_seen = true;
  }
  void surrender_focus(Id id);
  void set_focus_lock_filter(Id id, EventFilter filter);
  void cancel_focus_move() { focus_move = FocusMove::None; }
  bool has_focus(Id id) const { return id != kNoId && focused == id; }
  bool focus_kept(Id id) const {
    return has_focus(id) || (focused == kNoId && focused_previous_frame == id && id != kNoId);
  }
};

}  // namespace tessix_ui
