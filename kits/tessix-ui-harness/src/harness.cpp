/*
 * Drives the toolkit's context without a real window or clock. The input methods queue events and
 * update fake state; the UI sees nothing until `step` or `step_ctx` packs the queue into one
 * RawInput and runs the context. The frame's window commands, copied text and opened URLs are then
 * applied to the fakes, so a window maximized by one frame is reported as maximized in the next
 * frame's input. Pointer buttons carry the modifiers left by the latest key call, so the order of
 * calls matters.
 */
#include "tessix_ui_harness/harness.hpp"

#include <mutex>

#include "tessix_ui/text/fonts.hpp"

namespace tessix_ui_harness {

std::optional<std::string> FakeStorage::get_string(std::string_view key) const {
  // The map's `std::less<>` comparator lets a string_view be looked up without building a string
  // first.
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void FakeStorage::set_string(std::string_view key, std::string value) { values[std::string(key)] = std::move(value); }

Harness::Harness(HarnessOptions options) : options_(options), time_(options.start_time) {
  ctx_.set_max_passes(options.max_passes);
  ctx_.set_fonts(options.text == TextMode::FixedAdvance ? std::shared_ptr<Fonts>(Fonts::fixed_advance())
                                                        : std::shared_ptr<Fonts>(Fonts::shaped()));
  // The callback holds shared copies of the list and the mutex instead of `this`, so the list
  // lives as long as the callback does and requests from several threads are appended one at a
  // time.
  auto requests = repaint_requests_;
  auto mutex = std::make_shared<std::mutex>();
  ctx_.set_repaint_callback([requests, mutex](double delay) {
    std::lock_guard lock(*mutex);
    requests->push_back(delay);
  });
}

void Harness::key_press(Key key, Modifiers m) {
  // The modifiers stay in force after the press: `key_press` with ctrl followed by `click` gives
  // button events with ctrl, until a `key_release` clears them.
  modifiers_ = m;
  events_.push_back(event::KeyEvent{key, true, false, m});
}
void Harness::key_release(Key key, Modifiers m) {
  events_.push_back(event::KeyEvent{key, false, false, m});
  // Every modifier is dropped, whichever were held. After `key` both events carry `m`, but the
  // next frame's `raw.modifiers` is empty.
  modifiers_ = {};
}
void Harness::key(Key key, Modifiers m) {
  key_press(key, m);
  key_release(key, m);
}
void Harness::type_text(std::string text) { events_.push_back(event::Text{std::move(text)}); }
void Harness::ime_enable() { events_.push_back(event::Ime{event::Ime::Kind::Enabled, {}}); }
void Harness::ime_preedit(std::string text) { events_.push_back(event::Ime{event::Ime::Kind::Preedit, std::move(text)}); }
void Harness::ime_commit(std::string text) { events_.push_back(event::Ime{event::Ime::Kind::Commit, std::move(text)}); }
void Harness::ime_disable() { events_.push_back(event::Ime{event::Ime::Kind::Disabled, {}}); }
void Harness::pointer_move(Vec2 pos) {
  pointer_ = pos;
  events_.push_back(event::PointerMoved{pos});
}
void Harness::pointer_press(Vec2 pos, PointerButton b) {
  pointer_ = pos;
  events_.push_back(event::PointerButtonEvent{pos, b, true, modifiers_});
}
void Harness::pointer_release(Vec2 pos, PointerButton b) {
  pointer_ = pos;
  events_.push_back(event::PointerButtonEvent{pos, b, false, modifiers_});
}
void Harness::click(Vec2 pos, PointerButton b) {
  pointer_move(pos);
  pointer_press(pos, b);
  pointer_release(pos, b);
}
void Harness::pointer_gone() {
  pointer_.reset();
  events_.push_back(event::PointerGone{});
}
void Harness::wheel(Vec2 delta, Modifiers m) { events_.push_back(event::Wheel{delta, m}); }
void Harness::zoom(float factor) { events_.push_back(event::Zoom{factor}); }
void Harness::window_focus(bool focused) {
  window_.focused = focused;
  events_.push_back(event::WindowFocus{focused});
}
void Harness::drop_files(std::vector<std::string> paths) {
  hovered_files_.clear();
  events_.push_back(event::FilesDropped{std::move(paths)});
}
// Hovering is state, not an event: the same paths are reported in each frame until they are
// replaced or `drop_files` clears them.
void Harness::hover_files(std::vector<std::string> paths) { hovered_files_ = std::move(paths); }
void Harness::request_close() {
  window_.close_requested = true;
  events_.push_back(event::CloseRequested{});
}
void Harness::paste() { events_.push_back(event::Paste{clipboard_}); }
void Harness::copy() { events_.push_back(event::Copy{}); }
void Harness::cut() { events_.push_back(event::Cut{}); }

// Events are moved out, so each is delivered in one frame only, while modifiers, hovered files and
// the window's state are copied and repeat from frame to frame.
RawInput Harness::next_input() {
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, options_.screen_size);
  raw.time = time_;
  raw.events = std::move(events_);
  events_.clear();
  raw.modifiers = modifiers_;
  raw.hovered_files = hovered_files_;
  raw.viewport.maximized = window_.maximized;
  raw.viewport.fullscreen = window_.fullscreen;
  raw.viewport.focused = window_.focused;
  raw.viewport.native_pixels_per_point = window_.pixels_per_point;
  raw.viewport.desktop_theme = options_.desktop_theme;
  raw.viewport.close_requested = window_.close_requested;
  return raw;
}

void Harness::apply_output() {
  const PlatformOutput& out = output_.platform;
  bool cancel_close = false;
  bool close = false;
  for (const WindowCommand& c : out.commands) {
    window_.commands.push_back(c);
    if (const auto* r = std::get_if<command::BeginResize>(&c)) window_.last_resize = r->direction;
    else if (std::holds_alternative<command::StartDrag>(c)) ++window_.drags;
    else if (std::holds_alternative<command::Minimize>(c)) window_.minimized = true;
    else if (const auto* m = std::get_if<command::SetMaximized>(&c)) window_.maximized = m->maximized;
    else if (std::holds_alternative<command::Close>(c)) close = true;
    else if (std::holds_alternative<command::CancelClose>(c)) cancel_close = true;
  }
  // A close request ends the window unless the frame cancelled it.
  if (window_.close_requested && !cancel_close) close = true;
  // A close request lasts for one frame. An explicit Close command ends the window even if the
  // same frame also sent CancelClose.
  window_.close_requested = false;
  if (close) window_.closed = true;
  if (out.copied_text) clipboard_ = *out.copied_text;
  for (const OpenUrl& u : out.open_urls) opened_urls_.push_back(u.url);
}

const FullOutput& Harness::step_ctx(const std::function<void(const Context&)>& ui) {
  if (const auto fonts = ctx_.fonts()) fonts->begin_frame();
  output_ = ctx_.run(next_input(), ui);
  apply_output();
  return output_;
}

const FullOutput& Harness::step(const std::function<void(Ui&)>& ui) {
  // The lambda may run more than once in a step, up to the pass limit, so the root Ui is built
  // anew inside it and side effects in `ui` can repeat.
  return step_ctx([&](const Context& ctx) {
    Ui root = ctx.background_ui();
    ui(root);
  });
}

int Harness::run_until_idle(const std::function<void(Ui&)>& ui, int max_frames, double frame_seconds) {
  int frames = 0;
  while (frames < max_frames) {
    step(ui);
    ++frames;
    if (!output_.repaint_delay) break;
    advance(std::max(frame_seconds, *output_.repaint_delay));
  }
  return frames;
}

const std::vector<ClippedShape>& Harness::shapes(LayerId layer) const {
  // The static empty list gives the returned reference something lasting to point at. A list that
  // was found belongs to `output_` and is replaced by the next step.
  static const std::vector<ClippedShape> none;
  for (const LayerShapes& l : output_.layers) {
    if (l.layer == layer) return l.shapes;
  }
  return none;
}

}  // namespace tessix_ui_harness
