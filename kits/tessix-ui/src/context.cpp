/*
 * Drives an immediate-mode UI through frames of one or more passes. run calls begin_pass, the
 * caller's ui function and end_pass, and repeats them while a discard is wanted. begin_pass takes
 * in the input and hit-tests it against the widgets recorded in the pass before, so clicks, drags
 * and key focus are settled before new widgets are drawn. end_pass resolves focus, then hands over
 * the shapes in paint order with the platform output. Context's methods mostly wrap ContextState
 * through read and write, while repaint requests made on Context are kept apart under
 * repaint_mutex.
 */
#include "tessix_ui/context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessix_ui/ui.hpp"

namespace tessix_ui {

// One counter per thread, starting at 0; the reference lets a caller raise and lower it in place.
int& detail::context_step_depth() {
  thread_local int depth = 0;
  return depth;
}

// ---------------------------------------------------------------------------
// ContextState

const Style& ContextState::style() const { return *style_shared(); }
// The reference follows whichever theme is active, so a change of preference or desktop theme
// switches the style without any copying.
const std::shared_ptr<const Style>& ContextState::style_shared() const {
  return dark_mode() ? dark_style : light_style;
}
// Replaces the style of the theme in use now and leaves the other one alone. A null pointer is
// ignored, because style() dereferences the stored pointer unchecked.
void ContextState::install_style(std::shared_ptr<const Style> style) {
  if (style == nullptr) return;
  (dark_mode() ? dark_style : light_style) = std::move(style);
}
// Copies the style, stores the copy and returns a reference into it. Holders of the old shared
// pointer keep an unchanged style. The reference lasts only while that copy stays installed, so it
// should not be kept across another style change.
Style& ContextState::style_mut(bool dark) {
  auto copy = std::make_shared<Style>(*(dark ? dark_style : light_style));
  Style& style = *copy;
  (dark ? dark_style : light_style) = std::move(copy);
  return style;
}

// With the System preference, anything but a reported Light desktop counts as dark, so an unknown
// desktop theme gives the dark style.
bool ContextState::dark_mode() const {
  switch (theme_preference) {
    case ThemePreference::Dark: return true;
    case ThemePreference::Light: return false;
    case ThemePreference::System: return input.viewport.desktop_theme != DesktopTheme::Light;
  }
  return true;
}

// end_pass leaves the layers listed here out of its output, so what they draw is measured but not
// shown.
bool ContextState::is_sizing_pass_layer(LayerId layer) const {
  return std::find(invisible_layers.begin(), invisible_layers.end(), layer) != invisible_layers.end();
}

// Packs two sort keys into one int: the layer's order counts first, its place in layer_z second.
// With order 2 and index 3 the rank is 2 * 1048576 + 4 = 2097156. Layers missing from layer_z get
// 0 and so lie below the listed ones of the same order. This holds while layer_z has fewer than
// 2^20 entries.
int ContextState::paint_rank(LayerId layer) const {
  const auto it = std::find(layer_z.begin(), layer_z.end(), layer);
  const int z = it == layer_z.end() ? 0 : static_cast<int>(it - layer_z.begin()) + 1;
  return static_cast<int>(layer.order) * (1 << 20) + z;
}

// Covers only layers that have an entry in shapes. Unlisted layers of one order share a rank, so
// the id breaks the tie and keeps their order the same from frame to frame.
std::vector<LayerId> ContextState::layers_in_paint_order() const {
  std::vector<LayerId> out;
  out.reserve(shapes.size());
  for (const auto& [layer, list] : shapes) out.push_back(layer);
  std::sort(out.begin(), out.end(), [&](LayerId a, LayerId b) {
    const int ra = paint_rank(a), rb = paint_rank(b);
    return ra != rb ? ra < rb : a.id < b.id;
  });
  return out;
}

// Finds the highest-ranked layer whose area contains a screen position, and falls back to the
// background. Areas without a size, or closed to interaction, are passed over and let the pointer
// through to what lies below.
LayerId ContextState::layer_at(Vec2 pos) const {
  std::optional<LayerId> best;
  int best_rank = -1;
  for (const LayerId& layer : layer_z) {
    const auto it = areas.find(layer.id);
    if (it == areas.end() || !it->second.interactable || !it->second.has_size) continue;
    // Shown in the previous pass or in this one.
    if (it->second.last_shown_pass + 1 < pass_nr) continue;
    // Area rectangles are stored in layer coordinates, while pos is in screen coordinates.
    const Rect r = layer_transform(layer).apply(it->second.rect());
    const int rank = paint_rank(layer);
    if (r.contains(pos) && rank > best_rank) {
      best = layer;
      best_rank = rank;
    }
  }
  return best.value_or(LayerId::background());
}

// The modal layer itself and layers ranked above it still take input, so a popup opened over a
// dialog keeps working. top_modal comes from the pass before.
bool ContextState::is_blocked_by_modal(LayerId layer) const {
  return top_modal && layer != *top_modal && paint_rank(layer) < paint_rank(*top_modal);
}

// A layer with no recorded area counts as interactable; only a modal above it or an explicit flag
// rules it out.
bool ContextState::layer_interactable(LayerId layer) const {
  if (is_blocked_by_modal(layer)) return false;
  const auto it = areas.find(layer.id);
  return it == areas.end() || it->second.interactable;
}

// The end of layer_z is the top. Erasing first keeps one entry per layer, which paint_rank relies
// on since it takes the first match; a layer not yet listed is simply added.
void ContextState::raise_layer(LayerId layer) {
  const auto it = std::find(layer_z.begin(), layer_z.end(), layer);
  if (it != layer_z.end()) layer_z.erase(it);
  layer_z.push_back(layer);
}

TSTransform ContextState::layer_transform(LayerId layer) const {
  const auto it = layer_transforms.find(layer);
  return it == layer_transforms.end() ? TSTransform{} : it->second;
}

// Hit tests compare against widget rectangles in layer coordinates, so the pointer goes through
// the inverse of the transform that end_pass applies to the shapes.
std::optional<Vec2> ContextState::pointer_in_layer(LayerId layer) const {
  if (!input.pointer.pos) return std::nullopt;
  return layer_transform(layer).inverse().apply(*input.pointer.pos);
}

void ContextState::request_discard(std::string reason) { discard_reasons.push_back(std::move(reason)); }

// Keeps the shortest delay asked for: 0.5 and then 0.2 leaves 0.2. Negative and non-finite values
// become 0, which asks for a repaint at once.
void ContextState::request_repaint_after(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
  repaint_delay = repaint_delay ? std::min(*repaint_delay, seconds) : seconds;
}

// Marks the id as seen so that resolve_focus does not drop it at the end of this pass, and cancels
// a pending Tab or arrow move that would carry the focus on to another widget.
void ContextState::focus_request(Id id) {
  if (focused != id) focus_filter = {};
  focused = id;
  focused_seen = true;
  focus_move = FocusMove::None;
}

void ContextState::surrender_focus(Id id) {
  if (focused == id) focused = kNoId;
}

// Ignored unless the id already has focus, so a widget must gain focus before it sets its filter.
void ContextState::set_focus_lock_filter(Id id, EventFilter filter) {
  if (focused == id) focus_filter = filter;
}

// ---------------------------------------------------------------------------
// Pass bookkeeping

namespace {

const WidgetRecord* find_widget(const std::vector<WidgetRecord>& list, Id id) {
  for (const WidgetRecord& w : list) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

// Tests the widgets of the pass before, as this pass has drawn none yet. There is no early exit:
// where widgets overlap, the one recorded last wins.
void find_hit_widget(ContextState& s) {
  s.hit_widget = kNoId;
  if (!s.input.pointer.pos) return;
  const LayerId top = s.layer_at(*s.input.pointer.pos);
  if (!s.layer_interactable(top)) return;
  const std::optional<Vec2> p = s.pointer_in_layer(top);
  for (const WidgetRecord& w : s.last_widgets) {
    if (w.layer == top && w.sense.interactive() && w.rect.contains(*p)) s.hit_widget = w.id;
  }
}

// Turns button edges into per-widget results. The press stores the widget under the pointer, and
// the release makes a click only if the pointer is over that same widget. Presses are handled
// before releases, so a press and release that arrive in one frame still give a click.
void process_buttons(ContextState& s) {
  const InputState& in = s.input;
  for (int b = 0; b < kPointerButtonCount; ++b) {
    ButtonInteraction& bi = s.buttons[b];
    bi.clicked = bi.released = bi.double_clicked = kNoId;
    if (in.pointer.pressed[b]) {
      bi.pressed = s.hit_widget;
      if (b == 0) {
        s.long_touch_fired = false;
        const WidgetRecord* w = find_widget(s.last_widgets, s.hit_widget);
        const Id before = s.focused;
        // A primary press moves the focus to a clickable or focusable widget; pressing elsewhere,
        // drag-only widgets included, clears it.
        if (w && (w->sense.focusable || w->sense.click)) {
          s.focused = w->id;
        } else {
          s.focused = kNoId;
        }
        // The new focus owner sets its own filter; the old one's must not
        // keep Escape or the arrows away from focus movement.
        if (s.focused != before) s.focus_filter = {};
      }
    }
    if (in.pointer.released[b]) {
      bi.released = bi.pressed;
      // Movement beyond the click tolerance cancels only primary clicks; other buttons still click
      // after a move if they end on the same widget.
      if (bi.pressed != kNoId && bi.pressed == s.hit_widget && !(b == 0 && in.pointer.moved_since_press)) {
        bi.clicked = bi.pressed;
        if (b == 0) {
          if (s.last_click_id == bi.clicked && in.time - s.last_click_time <= InputState::kDoubleClickSeconds) {
            bi.double_clicked = bi.clicked;
            // Resetting the time keeps a quick third click from pairing with the second as another
            // double click.
            s.last_click_time = -1.0;
          } else {
            s.last_click_time = in.time;
          }
          s.last_click_id = bi.clicked;
        }
      }
      bi.pressed = kNoId;
    }
  }
}

// Must run after process_buttons, which sets buttons[0].pressed and released for this frame.
void process_drag_and_touch(ContextState& s) {
  const InputState& in = s.input;
  s.drag_stopped = kNoId;
  s.long_touched = kNoId;
  const Id held = s.buttons[0].pressed;
  if (held == kNoId) {
    if (s.dragged != kNoId) s.drag_stopped = s.dragged;
    s.dragged = kNoId;
    // A press and release within one frame on a drag-only widget.
    if (s.buttons[0].released != kNoId) {
      const WidgetRecord* w = find_widget(s.last_widgets, s.buttons[0].released);
      if (w && w->sense.drag && !w->sense.click && s.drag_stopped == kNoId) s.drag_stopped = w->id;
    }
    return;
  }
  const WidgetRecord* w = find_widget(s.last_widgets, held);
  if (w && w->sense.drag && s.dragged != held) {
    // A widget that also takes clicks waits for movement beyond the tolerance, so a plain click
    // does not start a drag; a drag-only widget starts on the press.
    const bool starts = !w->sense.click || in.pointer.moved_since_press;
    if (starts) {
      s.dragged = held;
      s.drag_started_pass = s.pass_nr;
    }
  }
  // long_touch_fired limits this to one report per press; process_buttons clears it on the next
  // primary press.
  if (!in.pointer.moved_since_press && !s.long_touch_fired) {
    const double held_for = in.time - in.pointer.press_start_time;
    if (held_for >= InputState::kLongTouchSeconds) {
      s.long_touched = held;
      s.long_touch_fired = true;
    } else {
      // A still pointer sends no events, so a repaint is scheduled for the moment the threshold is
      // reached. Otherwise the long touch would go unnoticed until something else woke the UI.
      s.request_repaint_after(InputState::kLongTouchSeconds - held_for);
    }
  }
}

// Only records where focus should go; resolve_focus carries out the move once the pass has
// gathered its candidates. Keys that the focused widget's filter claims are left for that widget.
void process_focus_keys(ContextState& s) {
  InputState& in = s.input;
  s.keyboard_activated = kNoId;
  if (!s.requested_activations.empty()) {
    // One a frame, in the order asked for.
    s.keyboard_activated = s.requested_activations.front();
    s.requested_activations.erase(s.requested_activations.begin());
    if (!s.requested_activations.empty()) s.request_repaint_after(0.0);
  }
  const EventFilter f = s.focused != kNoId ? s.focus_filter : EventFilter{};
  if (!f.tab) {
    // consume_key matches modifiers exactly, so Shift+Tab needs its own call. Consuming the key
    // keeps widgets from handling it as well.
    if (in.consume_key({}, Key::Tab)) s.focus_move = FocusMove::Next;
    else if (in.consume_key(Modifiers::with_shift(), Key::Tab)) s.focus_move = FocusMove::Previous;
  }
  // Tab works without a focused widget, but arrows, Escape and activation need one.
  if (s.focused == kNoId) return;
  if (!f.vertical_arrows) {
    if (in.consume_key({}, Key::ArrowUp)) s.focus_move = FocusMove::Up;
    else if (in.consume_key({}, Key::ArrowDown)) s.focus_move = FocusMove::Down;
  }
  if (!f.horizontal_arrows) {
    if (in.consume_key({}, Key::ArrowLeft)) s.focus_move = FocusMove::Left;
    else if (in.consume_key({}, Key::ArrowRight)) s.focus_move = FocusMove::Right;
  }
  if (!f.escape && in.key_pressed(Key::Escape)) {
    s.focused = kNoId;
    return;
  }
  if (in.key_pressed(Key::Space) || in.key_pressed(Key::Enter)) s.keyboard_activated = s.focused;
}

// The candidate nearest in a direction from the focused widget: distance
// along the direction plus twice the sideways offset, among those whose
// centre lies ahead.
Id spatial_focus(const ContextState& s, FocusMove move) {
  // Suppose one candidate is 100 ahead with no offset and another 40 ahead and 40 to the side.
  // They score 100 and 40 + 80 = 120, so the first wins. If nothing lies ahead, or the focused
  // widget is not a candidate, focus stays where it is.
  Rect from;
  bool found = false;
  for (const auto& [id, rect] : s.focus_candidates) {
    if (id == s.focused) { from = rect; found = true; }
  }
  if (!found) return s.focused;
  const Vec2 dir = move == FocusMove::Up ? Vec2{0, -1} : move == FocusMove::Down ? Vec2{0, 1}
                 : move == FocusMove::Left ? Vec2{-1, 0} : Vec2{1, 0};
  Id best = s.focused;
  float best_score = std::numeric_limits<float>::infinity();
  for (const auto& [id, rect] : s.focus_candidates) {
    if (id == s.focused) continue;
    const Vec2 d = rect.center() - from.center();
    const float ahead = d.dot(dir);
    // The margin leaves out widgets level with the focused one, whose centres may differ by a
    // rounding error.
    if (ahead <= 0.5f) continue;
    const float side = std::abs(d.dot(dir.rot90()));
    const float score = ahead + 2.0f * side;
    if (score < best_score) { best_score = score; best = id; }
  }
  return best;
}

// Runs after the ui function, when focused_seen and focus_candidates describe the pass just drawn.
// Focus is dropped first if its widget did not show up, so a move then starts from the first or
// last candidate.
void resolve_focus(ContextState& s) {
  if (s.focused != kNoId && !s.focused_seen) s.focused = kNoId;
  if (s.focus_move == FocusMove::None) return;
  const auto& c = s.focus_candidates;
  if (c.empty()) {
    s.focus_move = FocusMove::None;
    return;
  }
  const auto it = std::find_if(c.begin(), c.end(), [&](const auto& e) { return e.first == s.focused; });
  const std::size_t n = c.size();
  switch (s.focus_move) {
    case FocusMove::Next:
      // Wraps around in drawing order: with three candidates, index 2 goes to (2 + 1) % 3 = 0.
      s.focused = it == c.end() ? c.front().first : c[(static_cast<std::size_t>(it - c.begin()) + 1) % n].first;
      break;
    case FocusMove::Previous:
      // n is added before subtracting 1 because the index is unsigned: from index 0 of three, (0 +
      // 3 - 1) % 3 = 2.
      s.focused = it == c.end() ? c.back().first : c[(static_cast<std::size_t>(it - c.begin()) + n - 1) % n].first;
      break;
    default: s.focused = spatial_focus(s, s.focus_move); break;
  }
  // The filter belonged to the widget that had focus before the move; the new owner has to set its
  // own.
  s.focus_filter = {};
  s.focus_move = FocusMove::None;
}

}  // namespace

// ---------------------------------------------------------------------------
// Context

Context::Context() : inner_(std::make_shared<detail::ContextInner>()) {}

// Each pass gets the same raw input, but only pass 0 reads its events. The output of a discarded
// pass is dropped here, while commands gathered in the state carry over to the final pass.
FullOutput Context::run(const RawInput& raw, const std::function<void(const Context&)>& ui) const {
  for (int pass = 0;; ++pass) {
    begin_pass(raw, pass);
    ui(*this);
    const bool again = will_discard();
    FullOutput out = end_pass();
    if (!again) return out;
  }
}

// The order matters. find_hit_widget needs the new pointer position, last_widgets and top_modal,
// and the button, drag and key steps in turn use hit_widget or the results of the step before.
void Context::begin_pass(const RawInput& raw, int pass_index) const {
  write([&](ContextState& s) {
    s.pass_index = pass_index;
    ++s.pass_nr;
    if (pass_index == 0) {
      ++s.frame_nr;
      s.frame_discard_reasons.clear();
      s.output = {};
      s.repaint_delay.reset();
      // begin resets fields of s.input while it reads the previous state, so it must work from a
      // copy.
      s.previous_input = s.input;
      s.input.begin(s.previous_input, raw, true);
      s.input_settles = std::any_of(s.input.events.begin(), s.input.events.end(), [](const Event& e) {
        return !std::holds_alternative<event::PointerMoved>(e) && !std::holds_alternative<event::PointerGone>(e);
      });
      s.focused_previous_frame = s.focused;
      s.keyboard_input_wanted_last_frame = s.keyboard_input_wanted;
      s.keyboard_input_wanted = false;
    } else {
      // Output of a discarded pass stays: a command sent on a click (which
      // only the first pass sees) must not be lost with that pass.
      InputState first = s.input;
      s.input.begin(first, raw, false);
    }
    s.last_widgets = std::move(s.widgets);
    // A moved-from vector is left in an unspecified state; clear makes it surely empty.
    s.widgets.clear();
    // The modal added last in the pass before blocks the layers below it during this pass, even
    // before the dialog is drawn again.
    s.top_modal = s.modal_layers.empty() ? std::nullopt : std::optional<LayerId>(s.modal_layers.back());
    s.modal_layers.clear();
    s.invisible_layers.clear();
    s.shapes.clear();
    s.scroll_requests.clear();
    s.discard_reasons.clear();
    s.focus_candidates.clear();
    s.descriptions.clear();
    s.focused_seen = false;
    // The hovered id lasts only if the pass before confirmed it, so a widget that is no longer
    // drawn loses its hover.
    if (!s.hover_seen) s.hover_id = kNoId;
    s.hover_seen = false;
    if (s.input.pointer.delta != Vec2{} || s.input.pointer_any_pressed()) s.last_pointer_move_time = s.input.time;
    find_hit_widget(s);
    if (pass_index == 0) {
      process_buttons(s);
      process_drag_and_touch(s);
      process_focus_keys(s);
    } else {
      // One-shot results are wiped so that a later pass does not act on the same click twice. The
      // pressed and dragged ids stay, since they describe a button that is still held.
      for (ButtonInteraction& b : s.buttons) b.clicked = b.released = b.double_clicked = kNoId;
      s.drag_stopped = s.long_touched = s.keyboard_activated = kNoId;
    }
  });
}

FullOutput Context::end_pass() const {
  FullOutput out;
  const bool discard = write([&](ContextState& s) {
    // Comes before the early return below because begin_pass clears the candidates; a focus move
    // asked for in a discarded pass would otherwise be lost.
    resolve_focus(s);
    const bool again = s.will_discard();
    s.frame_discard_reasons.insert(s.frame_discard_reasons.end(), s.discard_reasons.begin(), s.discard_reasons.end());
    out.passes = s.pass_index + 1;
    out.frame_nr = s.frame_nr;
    // Shapes and output stay in the state here: the next begin_pass clears the shapes and keeps
    // the output for the final pass.
    if (again) return true;
    // A discard asked for in the last pass runs again in the next frame.
    if (!s.discard_reasons.empty()) s.request_repaint_after(0.0);
    // Input can close a dialog or a menu, or move what is drawn, after the
    // parts drawn before it: one more frame shows the result and leaves the
    // next click a hit test of what is on screen.
    if (s.input_settles) s.request_repaint_after(0.0);
    for (const LayerId& layer : s.layers_in_paint_order()) {
      if (s.is_sizing_pass_layer(layer)) continue;
      std::vector<ClippedShape>& list = s.shapes[layer];
      const TSTransform t = s.layer_transform(layer);
      if (!t.is_identity()) {
        for (ClippedShape& c : list) {
          // The clip rectangle is moved with its shape, so that both end up in screen coordinates.
          c.clip_rect = t.apply(c.clip_rect);
          transform_shape(c.shape, t);
        }
      }
      out.layers.push_back({layer, std::move(list)});
    }
    s.shapes.clear();
    out.platform = std::move(s.output);
    s.output = {};
    out.discard_reasons = s.frame_discard_reasons;
    out.repaint_delay = s.repaint_delay;
    if (s.access_tree_wanted) out.access_tree = s.build_access_tree();
    s.descriptions.clear();
    s.focused_previous_frame = s.focused;
    return false;
  });
  if (!discard) {
    // Only the final pass collects this, so a request made during a discarded pass still reaches
    // the caller. The shorter of the two delays wins.
    std::lock_guard lock(inner_->repaint_mutex);
    if (inner_->pending_repaint) {
      out.repaint_delay = out.repaint_delay ? std::min(*out.repaint_delay, *inner_->pending_repaint) : *inner_->pending_repaint;
      inner_->pending_repaint.reset();
    }
  }
  return out;
}

void Context::request_discard(std::string reason) const {
  write([&](ContextState& s) { s.request_discard(std::move(reason)); });
}
bool Context::will_discard() const { return read([](const ContextState& s) { return s.will_discard(); }); }
int Context::pass_index() const { return read([](const ContextState& s) { return s.pass_index; }); }
std::uint64_t Context::frame_nr() const { return read([](const ContextState& s) { return s.frame_nr; }); }
std::uint64_t Context::pass_nr() const { return read([](const ContextState& s) { return s.pass_nr; }); }
void Context::set_max_passes(int passes) const {
  // At least one pass must run to produce a frame, and the upper limit bounds the work of one: 0
  // becomes 1 and 20 becomes 8.
  write([&](ContextState& s) { s.max_passes = std::clamp(passes, 1, 8); });
}

// Unlike the ContextState method, this stores the delay under repaint_mutex and notifies the
// callback. end_pass merges it into the frame's delay.
void Context::request_repaint_after(double seconds) const {
  if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
  std::function<void(double)> callback;
  {
    std::lock_guard lock(inner_->repaint_mutex);
    inner_->pending_repaint = inner_->pending_repaint ? std::min(*inner_->pending_repaint, seconds) : seconds;
    // The callback is copied under the lock and called after its release, so it may call back into
    // this method or set_repaint_callback without locking the mutex twice.
    callback = inner_->repaint_callback;
  }
  if (callback) callback(seconds);
}

void Context::set_repaint_callback(std::function<void(double)> callback) const {
  std::lock_guard lock(inner_->repaint_mutex);
  inner_->repaint_callback = std::move(callback);
}

double Context::time() const { return read([](const ContextState& s) { return s.input.time; }); }
Id Context::viewport_id() const { return read([](const ContextState& s) { return s.viewport_id; }); }
ViewportInfo Context::viewport() const { return read([](const ContextState& s) { return s.input.viewport; }); }
Rect Context::screen_rect() const { return read([](const ContextState& s) { return s.input.screen_rect; }); }

Style Context::style() const { return read([](const ContextState& s) { return s.style(); }); }
// The returned pointer keeps this style alive and unchanged even if another is installed
// meanwhile; style() copies the whole style instead.
std::shared_ptr<const Style> Context::style_shared() const {
  return read([](const ContextState& s) { return s.style_shared(); });
}
// Changes only the theme active at the time of the call; set_styles replaces both.
void Context::set_style(Style style) const {
  auto shared = std::make_shared<const Style>(std::move(style));
  write([&](ContextState& s) { s.install_style(std::move(shared)); });
}
void Context::install_style(std::shared_ptr<const Style> style) const {
  write([&](ContextState& s) { s.install_style(std::move(style)); });
}
void Context::set_styles(Style dark, Style light) const {
  auto dark_shared = std::make_shared<const Style>(std::move(dark));
  auto light_shared = std::make_shared<const Style>(std::move(light));
  write([&](ContextState& s) {
    s.dark_style = std::move(dark_shared);
    s.light_style = std::move(light_shared);
  });
}
void Context::set_theme_preference(ThemePreference p) const {
  write([&](ContextState& s) { s.theme_preference = p; });
}
bool Context::dark_mode() const { return read([](const ContextState& s) { return s.dark_mode(); }); }

void Context::set_fonts(std::shared_ptr<Fonts> fonts) const {
  write([&](ContextState& s) { s.fonts = std::move(fonts); });
}
std::shared_ptr<Fonts> Context::fonts() const { return read([](const ContextState& s) { return s.fonts; }); }

// When nothing is stored under the key, the data in memory stays as it is.
void Context::load_memory(const KeyValueStorage& storage) const {
  const std::optional<std::string> text = storage.get_string(kMemoryStorageKey);
  if (!text) return;
  write([&](ContextState& s) { s.data.load_text(*text); });
}

void Context::save_memory(KeyValueStorage& storage) const {
  std::string text = read([](const ContextState& s) { return s.data.save_text(); });
  storage.set_string(kMemoryStorageKey, std::move(text));
}

void Context::set_cursor_icon(CursorIcon icon) const { write([&](ContextState& s) { s.output.cursor = icon; }); }
void Context::send_command(WindowCommand command) const {
  write([&](ContextState& s) { s.output.commands.push_back(std::move(command)); });
}
// Holds a single text, so the last call in a frame wins, whereas commands and URLs queue up.
void Context::copy_text(std::string text) const {
  write([&](ContextState& s) { s.output.copied_text = std::move(text); });
}
void Context::open_url(std::string url) const {
  write([&](ContextState& s) { s.output.open_urls.push_back({std::move(url), false}); });
}
void Context::set_ime_rect(Rect field, Rect cursor) const {
  write([&](ContextState& s) {
    s.output.ime_rect = field;
    s.output.ime_cursor_rect = cursor;
  });
}

void Context::focus_request(Id id) const { write([&](ContextState& s) { s.focus_request(id); }); }
void Context::request_focus_id(Id id) const { write([&](ContextState& s) { s.request_focus_id(id); }); }
void Context::surrender_focus(Id id) const { write([&](ContextState& s) { s.surrender_focus(id); }); }
bool Context::has_focus(Id id) const { return read([&](const ContextState& s) { return s.has_focus(id); }); }
void Context::set_focus_lock_filter(Id id, EventFilter filter) const {
  write([&](ContextState& s) { s.set_focus_lock_filter(id, filter); });
}

LayerId Context::layer_at(Vec2 pos) const { return read([&](const ContextState& s) { return s.layer_at(pos); }); }
// Prefers a modal already shown in this pass and otherwise reports the one from the pass before,
// so the answer can change midway through a pass.
std::optional<LayerId> Context::top_modal_layer() const {
  return read([](const ContextState& s) -> std::optional<LayerId> {
    if (!s.modal_layers.empty()) return s.modal_layers.back();
    return s.top_modal;
  });
}
bool Context::is_top_modal(LayerId layer) const {
  const std::optional<LayerId> top = top_modal_layer();
  return top && *top == layer;
}
void Context::set_transform_layer(LayerId layer, TSTransform t) const {
  write([&](ContextState& s) {
    // A missing entry already means identity in layer_transform, so the map holds only layers that
    // are really transformed.
    if (t.is_identity()) s.layer_transforms.erase(layer);
    else s.layer_transforms[layer] = t;
  });
}

// There is one slot for the whole context, so opening a popup closes any other.
void Context::open_popup(Id id) const { write([&](ContextState& s) { s.open_popup = id; }); }
void Context::close_popup() const { write([&](ContextState& s) { s.open_popup.reset(); }); }
bool Context::is_popup_open(Id id) const {
  return read([&](const ContextState& s) { return s.open_popup && *s.open_popup == id; });
}

Ui Context::background_ui() const {
  const Rect screen = screen_rect();
  return Ui(*this, LayerId::background(), Id::from_str("background"), screen, screen);
}

}  // namespace tessix_ui
