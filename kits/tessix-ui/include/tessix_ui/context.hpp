// The toolkit context: the state of one window's UI across frames, behind
// one shared mutex.
//
// `Context` is a cheap handle; copies share the state. Every access is one
// step: `read` takes the lock shared, `write` exclusively, and a step must
// not start another (nesting asserts). Frames run on the UI thread through
// `run`, which drives the passes of a frame: a pass may ask for the frame to
// run again (`request_discard`), up to `max_passes` (2 unless set); the input
// events reach the first pass only and only the last pass is painted.
// Repaint requests (`request_repaint`, `request_repaint_after`) may come
// from any thread.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "tessix_ui/context_state.hpp"

namespace tessix_ui {

// The shapes of one layer, in paint order, with the layer's transform
// already applied.
struct LayerShapes {
  LayerId layer;
  std::vector<ClippedShape> shapes;
};

struct FullOutput {
  PlatformOutput platform;
  std::vector<LayerShapes> layers;  // back to front
  // When the next frame is wanted: 0 at once, a delay in seconds, or never.
  std::optional<double> repaint_delay;
  int passes = 0;
  std::vector<std::string> discard_reasons;
  std::uint64_t frame_nr = 0;
  // The kept pass's accessibility tree, while a consumer asks for one.
  std::optional<AccessTree> access_tree;
};

namespace detail {
// Steps under way on this thread (0 or 1): a second step while one runs
// would deadlock or see half-written state.
int& context_step_depth();
struct StepGuard {
  StepGuard() {
    assert(context_step_depth() == 0 && "a context step must not start another one");
    ++context_step_depth();
  }
  ~StepGuard() { --context_step_depth(); }
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;
};

struct ContextInner {
  mutable std::shared_mutex mutex;
  ContextState state;
  // Repaints asked for from any thread, outside the lock.
  std::mutex repaint_mutex;
  std::function<void(double)> repaint_callback;
  std::optional<double> pending_repaint;
};
}  // namespace detail

class Ui;

class Context {
 public:
  Context();

  template <class F>
  decltype(auto) read(F&& f) const {
    detail::StepGuard guard;
    std::shared_lock lock(inner_->mutex);
    return std::forward<F>(f)(std::as_const(inner_->state));
  }
  template <class F>
  decltype(auto) write(F&& f) const {
    detail::StepGuard guard;
    std::unique_lock lock(inner_->mutex);
    return std::forward<F>(f)(inner_->state);
  }

  // Runs one frame: passes of `ui` until none asks for a discard or the pass
  // limit is reached.
  FullOutput run(const RawInput& raw, const std::function<void(const Context&)>& ui) const;
  // The same, one pass at a time (for shells that drive passes themselves).
  void begin_pass(const RawInput& raw, int pass_index) const;
  FullOutput end_pass() const;

  // Passes.
  void request_discard(std::string reason) const;
  bool will_discard() const;
  int pass_index() const;
  std::uint64_t frame_nr() const;
  std::uint64_t pass_nr() const;
  void set_max_passes(int passes) const;

  // Any thread: the next frame at once, or after a delay in seconds. The
  // callback (set by the shell) wakes its loop; it runs outside the lock.
  void request_repaint() const { request_repaint_after(0.0); }
  void request_repaint_after(double seconds) const;
  void set_repaint_callback(std::function<void(double)> callback) const;

  // The clock of this frame's input, in seconds.
  double time() const;
  Id viewport_id() const;
  ViewportInfo viewport() const;
  Rect screen_rect() const;

  // Style and theme.
  Style style() const;
  // The effective variant's style as the shared object installed.
  std::shared_ptr<const Style> style_shared() const;
  void set_style(Style style) const;  // for the active (dark or light) variant
  void install_style(std::shared_ptr<const Style> style) const;
  void set_styles(Style dark, Style light) const;
  void set_theme_preference(ThemePreference preference) const;
  bool dark_mode() const;

  // Fonts: shared with the renderer; may be null in tests without text.
  void set_fonts(std::shared_ptr<Fonts> fonts) const;
  std::shared_ptr<Fonts> fonts() const;

  // Plugins by type: one shared value per type.
  template <class T>
  void add_plugin(std::shared_ptr<T> plugin) const {
    write([&](ContextState& s) { s.plugins[std::type_index(typeid(T))] = std::move(plugin); });
  }
  template <class T>
  std::shared_ptr<T> plugin() const {
    return read([](const ContextState& s) -> std::shared_ptr<T> {
      auto it = s.plugins.find(std::type_index(typeid(T)));
      return it == s.plugins.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    });
  }

  // The persisted memory under "tessix-ui.memory".
  void load_memory(const KeyValueStorage& storage) const;
  void save_memory(KeyValueStorage& storage) const;

  // Output.
  void set_cursor_icon(CursorIcon icon) const;
  void send_command(WindowCommand command) const;
  void copy_text(std::string text) const;
  void open_url(std::string url) const;
  void set_ime_rect(Rect field, Rect cursor) const;

  // Focus.
  void focus_request(Id id) const;
  void request_focus_id(Id id) const;
  void surrender_focus(Id id) const;
  bool has_focus(Id id) const;
  void set_focus_lock_filter(Id id, EventFilter filter) const;

  // Accessibility (accessibility.hpp). `describe_widget` keeps the function
  // for the end of the pass, or drops it when no tree is wanted.
  void set_access_tree_wanted(bool wanted) const;
  bool access_tree_wanted() const;
  void describe_widget(Id id, LayerId layer, Rect rect, DescribeWidget describe) const;
  // The widget `id` is activated in the next frame as by Space or Enter on
  // it (assistive technology's "click"); several wait for a frame each.
  void request_activation(Id id) const;

  // Layers.
  LayerId layer_at(Vec2 pos) const;
  std::optional<LayerId> top_modal_layer() const;
  bool is_top_modal(LayerId layer) const;
  void set_transform_layer(LayerId layer, TSTransform transform) const;

  // Popups (one open at a time).
  void open_popup(Id id) const;
  void close_popup() const;
  bool is_popup_open(Id id) const;

  // A ui over the whole screen in the background layer.
  Ui background_ui() const;

  bool operator==(const Context& o) const { return inner_ == o.inner_; }

 private:
  std::shared_ptr<detail::ContextInner> inner_;
};

}  // namespace tessix_ui
