// A headless window for the toolkit: a fake clock, window, clipboard, URL
// opener, key-value storage and desktop theme; input injected in order and
// delivered with the next frame; frames run through the context's
// multi-pass driver, and the last pass's shapes come back by layer.
//
// Text is laid out at a fixed advance (0.6 x size a character, rows
// 1.25 x size, ascent 1 x size) unless real fonts are asked for. One harness
// per test; not thread-safe except for the context's repaint requests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_ui_harness {

using namespace tessix_ui;

class FakeStorage : public KeyValueStorage {
 public:
  std::optional<std::string> get_string(std::string_view key) const override;
  void set_string(std::string_view key, std::string value) override;
  void flush() override { ++flushes; }
  std::map<std::string, std::string, std::less<>> values;
  int flushes = 0;
};

struct FakeWindow {
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = true;
  bool close_requested = false;  // asked to close, not yet decided
  bool closed = false;
  float pixels_per_point = 1.0f;
  std::optional<ResizeDirection> last_resize;
  int drags = 0;
  std::vector<WindowCommand> commands;  // every command, in order
};

enum class TextMode { FixedAdvance, RealFonts };

struct HarnessOptions {
  Vec2 screen_size{800.0f, 600.0f};
  TextMode text = TextMode::FixedAdvance;
  int max_passes = 2;
  double start_time = 0.0;
  DesktopTheme desktop_theme = DesktopTheme::Dark;
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});

  const Context& ctx() const { return ctx_; }

  // Input for the next frame, in call order.
  void key_press(Key key, Modifiers modifiers = {});
  void key_release(Key key, Modifiers modifiers = {});
  void key(Key key, Modifiers modifiers = {});  // press and release
  void type_text(std::string text);
  void ime_enable();
  void ime_preedit(std::string text);
  void ime_commit(std::string text);
  void ime_disable();
  void pointer_move(Vec2 pos);
  void pointer_press(Vec2 pos, PointerButton button = PointerButton::Primary);
  void pointer_release(Vec2 pos, PointerButton button = PointerButton::Primary);
  // Move, press and release at the position within one frame.
  void click(Vec2 pos, PointerButton button = PointerButton::Primary);
  void pointer_gone();
  void wheel(Vec2 delta, Modifiers modifiers = {});
  void zoom(float factor);
  void window_focus(bool focused);
  void drop_files(std::vector<std::string> paths);
  void hover_files(std::vector<std::string> paths);
  void request_close();
  // A paste of the fake clipboard's text; the desktop's copy and cut.
  void paste();
  void copy();
  void cut();
  void set_desktop_theme(DesktopTheme theme) { options_.desktop_theme = theme; }
  void set_screen_size(Vec2 size) { options_.screen_size = size; }

  // The fake clock.
  void advance(double seconds) { time_ += seconds; }
  double time() const { return time_; }

  // Runs one frame with the queued input; returns its output.
  const FullOutput& step(const std::function<void(Ui&)>& ui);
  const FullOutput& step_ctx(const std::function<void(const Context&)>& ui);
  // Frames until none asks for a repaint at once (advancing the clock by
  // `frame_seconds` each), at most `max_frames`; the number of frames run.
  int run_until_idle(const std::function<void(Ui&)>& ui, int max_frames = 20, double frame_seconds = 1.0 / 60.0);

  // The last frame's output.
  const FullOutput& output() const { return output_; }
  int passes() const { return output_.passes; }
  const std::vector<std::string>& discard_reasons() const { return output_.discard_reasons; }
  std::optional<double> repaint_delay() const { return output_.repaint_delay; }
  // The last pass's shapes of a layer (empty when the layer painted nothing).
  const std::vector<ClippedShape>& shapes(LayerId layer) const;
  // Every shape of a kind in paint order, over all layers.
  template <class T>
  std::vector<T> shapes_of() const {
    std::vector<T> out;
    for (const LayerShapes& l : output_.layers) {
      for (const ClippedShape& c : l.shapes) {
        if (const T* t = std::get_if<T>(&c.shape)) out.push_back(*t);
      }
    }
    return out;
  }
  // Every time the context asked the shell for a repaint from outside a
  // frame (delay in seconds).
  const std::vector<double>& repaint_requests() const { return *repaint_requests_; }

  FakeWindow& window() { return window_; }
  std::string& clipboard() { return clipboard_; }
  const std::vector<std::string>& opened_urls() const { return opened_urls_; }
  FakeStorage& storage() { return storage_; }
  // Saves the context's persisted memory into the fake storage.
  void save() { ctx_.save_memory(storage_); storage_.flush(); }

 private:
  RawInput next_input();
  void apply_output();

  HarnessOptions options_;
  Context ctx_;
  double time_;
  std::optional<Vec2> pointer_;
  Modifiers modifiers_;
  std::vector<Event> events_;
  std::vector<std::string> hovered_files_;
  FullOutput output_;
  FakeWindow window_;
  std::string clipboard_;
  std::vector<std::string> opened_urls_;
  FakeStorage storage_;
  std::shared_ptr<std::vector<double>> repaint_requests_ = std::make_shared<std::vector<double>>();
};

}  // namespace tessix_ui_harness
