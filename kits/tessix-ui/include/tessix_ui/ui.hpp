// A UI region: a rectangle of a layer that places widgets one after another
// in its layout, with its own clip, enabled state, opacity and tags.
//
// Child regions are made for a scope (`scope`, `horizontal`, `with_layout`,
// ...) and live while their body runs; a tag set on a region is found by
// `find_tag` there and in every region below it. UI thread, inside a pass.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/painter.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/text/font_data.hpp"

namespace tessix_ui {

enum class Direction : std::uint8_t { TopDown, BottomUp, LeftToRight, RightToLeft };
enum class Align : std::uint8_t { Min, Center, Max };

struct Layout {
  Direction main_dir = Direction::TopDown;
  bool main_wrap = false;
  Align cross_align = Align::Min;
  bool cross_justify = false;

  static constexpr Layout vertical() { return {}; }
  static constexpr Layout horizontal() { return {Direction::LeftToRight}; }
  static constexpr Layout right_to_left() { return {Direction::RightToLeft}; }
  static constexpr Layout horizontal_wrapped() { return {Direction::LeftToRight, true}; }
  static constexpr Layout bottom_up() { return {Direction::BottomUp}; }
  constexpr Layout with_cross_align(Align a) const { Layout l = *this; l.cross_align = a; return l; }
  constexpr Layout with_cross_justify(bool j) const { Layout l = *this; l.cross_justify = j; return l; }
  bool is_horizontal() const { return main_dir == Direction::LeftToRight || main_dir == Direction::RightToLeft; }
};

// The font of a text style: "proportional" and "monospace" name the two
// built-in families, any other name a named family.
FontId font_of(const FontSelection& selection);

class Ui {
 public:
  // A root region of a layer.
  Ui(Context ctx, LayerId layer, Id id, Rect max_rect, Rect clip_rect);
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;
  Ui(Ui&&) = default;

  const Context& ctx() const { return ctx_; }
  Id id() const { return id_; }
  LayerId layer() const { return painter_.layer(); }
  const Painter& painter() const { return painter_; }
  const Style& style() const { return *style_; }
  // The style object itself, shared with the context or the parent region.
  const std::shared_ptr<const Style>& style_shared() const { return style_; }
  const Visuals& visuals() const { return style_->visuals; }
  const Spacing& spacing() const { return style_->spacing; }
  // Replaces the style of this region and those below it.
  void set_style(Style style);
  const Layout& layout() const { return layout_; }

  // An id derived from this region's id and a text, the same every frame.
  Id make_id(std::string_view text) const { return id_.with(text); }
  // An id for the next widget without an id of its own (by count).
  Id next_auto_id() { return id_.with("auto", auto_counter_++); }

  Rect max_rect() const { return max_rect_; }
  // The rectangle used so far (every allocation's union).
  Rect min_rect() const { return min_rect_; }
  // Where the next widget may go.
  Rect available_rect() const;
  Vec2 available_size() const { return available_rect().size(); }
  Vec2 cursor() const { return cursor_; }

  // Clipping and visibility.
  Rect clip_rect() const { return painter_.clip_rect(); }
  void set_clip_rect(Rect clip) { painter_.set_clip_rect(clip); }
  bool is_rect_visible(Rect rect) const { return visible_ && rect.intersects(clip_rect()); }
  bool is_visible() const { return visible_; }
  void set_invisible();

  // Enabled state (a disabled region senses nothing and paints faded) and
  // opacity.
  bool is_enabled() const { return enabled_; }
  void disable();
  float opacity() const { return painter_.opacity(); }
  void multiply_opacity(float factor) { painter_.multiply_opacity(factor); }
  // A new area's first, invisible pass: sizes are measured, nothing shows.
  bool is_sizing_pass() const { return sizing_pass_; }

  // Allocation: places a rectangle of the size (at least) in the layout and
  // senses interaction on it.
  Response allocate_exact_size(Vec2 size, Sense sense);
  Response allocate_exact_size(Vec2 size, Sense sense, Id id);
  Rect allocate_space(Vec2 size);
  // Takes a given rectangle into the used area and advances past it.
  Response allocate_rect(Rect rect, Sense sense);
  void add_space(float amount);
  // Senses interaction on a rectangle without allocating it.
  Response interact(Rect rect, Id id, Sense sense) const;

  // Child regions; each returns what its body returned.
  template <class F>
  decltype(auto) scope(F&& body) { return with_layout(layout_, std::forward<F>(body)); }
  template <class F>
  decltype(auto) horizontal(F&& body) { return with_layout(Layout::horizontal(), std::forward<F>(body)); }
  template <class F>
  decltype(auto) vertical(F&& body) { return with_layout(Layout::vertical(), std::forward<F>(body)); }
  template <class F>
  decltype(auto) horizontal_wrapped(F&& body) { return with_layout(Layout::horizontal_wrapped(), std::forward<F>(body)); }
  template <class F>
  decltype(auto) with_layout(Layout layout, F&& body) {
    Ui child = child_ui(available_rect(), layout);
    return finish_child(child, std::forward<F>(body));
  }
  // A child over the given rectangle that allocates nothing in this one.
  Ui child_ui(Rect max_rect, Layout layout) const;
  // The same under an id of the caller's (panes whose widgets keep their
  // ids whatever was drawn before them).
  Ui child_ui(Rect max_rect, Layout layout, Id id) const;
  // A disabled child (when `enabled` is false).
  template <class F>
  decltype(auto) add_enabled_ui(bool enabled, F&& body) {
    Ui child = child_ui(available_rect(), layout_);
    if (!enabled) child.disable();
    return finish_child(child, std::forward<F>(body));
  }
  // Takes the child's used rectangle into this region.
  void advance_past_child(const Ui& child);

  // Tags: a value of a type set on this region, found upward.
  template <class T>
  void set_tag(T value) {
    tags_.emplace_back(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  const T* find_tag() const {
    for (const Ui* u = this; u != nullptr; u = u->parent_) {
      for (auto it = u->tags_.rbegin(); it != u->tags_.rend(); ++it) {
        if (it->first == std::type_index(typeid(T))) return static_cast<const T*>(it->second.get());
      }
    }
    return nullptr;
  }

  // Scrolling of the enclosing scroll area: by a delta, or so that the
  // rectangle is centred; at once or animated.
  void scroll_with_delta(Vec2 delta, bool animated = true) const;
  void scroll_to_rect(Rect rect, bool animated = true) const;
  Id enclosing_scroll_area() const { return scroll_area_; }
  void set_enclosing_scroll_area(Id id) { scroll_area_ = id; }

  // Text in the body style (no wrapping in horizontal layouts, wrapped to
  // the available width otherwise) and a plain text button.
  Response label(std::string_view text);
  Response button(std::string_view text);

 private:
  template <class F>
  decltype(auto) finish_child(Ui& child, F&& body) {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Ui&>>) {
      std::forward<F>(body)(child);
      advance_past_child(child);
    } else {
      decltype(auto) r = std::forward<F>(body)(child);
      advance_past_child(child);
      return r;
    }
  }
  Rect place(Vec2 size);
  Ui(Context ctx, LayerId layer, Id id, Rect max_rect, Rect clip_rect, std::shared_ptr<const Style> style);

  Context ctx_;
  Id id_;
  Painter painter_;
  std::shared_ptr<const Style> style_;
  Layout layout_;
  Rect max_rect_;
  Rect min_rect_;
  Vec2 cursor_;
  float row_height_ = 0.0f;  // wrapping layouts: the current row's height
  bool enabled_ = true;
  bool visible_ = true;
  bool sizing_pass_ = false;
  bool first_item_ = true;
  std::uint64_t auto_counter_ = 0;
  mutable std::uint64_t child_counter_ = 0;
  Id scroll_area_;
  const Ui* parent_ = nullptr;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> tags_;

  friend class Area;
  friend class ScrollArea;
};

}  // namespace tessix_ui
