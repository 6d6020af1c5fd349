// The toolkit's application shell: one SDL2 window with an OpenGL 3.3 core
// context on X11 (XWayland under Wayland), the run loop, input, window
// commands, the clipboard, the URL opener, the persisted key-value storage
// and screenshots. The loop sleeps until an event or a repaint request.
// `run_native` runs on the main thread and returns when the window closes;
// a start failure comes back as text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/window_options.hpp"

namespace tessix_ui_sdl {

using namespace tessix_ui;

using tessix_ui::IconData;
using tessix_ui::WindowOptions;

// Screenshot mode: frames run until the UI is idle (no repaint at once),
// at most `max_frames`; the last one is written as PNG and the shell ends.
struct CaptureOptions {
  std::string png_path;
  int max_frames = 30;
};

// Where the window's points are on the screen: the inner area's top-left
// corner in screen pixels and the pixels of one point.
struct WindowPlacement {
  Vec2 origin;
  float pixels_per_point = 1.0f;
  // A rectangle in points as screen pixels.
  [[nodiscard]] Rect to_screen(Rect points) const {
    return Rect{origin + points.min * pixels_per_point, origin + points.max * pixels_per_point};
  }
};

// The application's hooks, called on the main thread.
class App {
 public:
  virtual ~App() = default;
  // Before the UI of each frame, once a frame.
  virtual void logic(const Context&) {}
  // The UI of each pass.
  virtual void ui(const Context& ctx) = 0;
  // Straight RGBA 0..1 the window is cleared with.
  virtual std::array<float, 4> clear_color(const Visuals& visuals) const;
  // Every 30 seconds and at exit.
  virtual void save(KeyValueStorage&) {}
  // After the first frame is shown.
  virtual void on_first_frame(const Context&) {}
  // After each frame built while the application wants the accessibility
  // tree (`Context::set_access_tree_wanted`): the kept pass's tree.
  virtual void on_access_tree(const Context&, const AccessTree&, const WindowPlacement&) {}
};

using AppCreator = std::function<std::unique_ptr<App>(const Context&, KeyValueStorage*)>;

struct RunOptions {
  WindowOptions window;
  std::optional<CaptureOptions> capture;
  // The storage file; by default "tessix-storage" in
  // $XDG_DATA_HOME/<app id> (~/.local/share/<app id>), none without an app id;
  // an empty path means no storage.
  std::optional<std::string> storage_path;
  // The application's own storage, used in place of the file above; the
  // shell loads the context's memory from it and flushes it at each save.
  std::shared_ptr<KeyValueStorage> storage;
  // The desktop's light or dark preference, read before every frame (any
  // thread may change what it returns); Unknown when not set.
  std::function<tessix_ui::DesktopTheme()> desktop_theme;
};

[[nodiscard]] std::expected<void, std::string> run_native(const RunOptions& options, const AppCreator& create);

// The key-value storage in one text file, read at construction and written
// whole (to a temporary file renamed over it) by `flush`.
class FileStorage : public KeyValueStorage {
 public:
  explicit FileStorage(std::string path);
  std::optional<std::string> get_string(std::string_view key) const override;
  void set_string(std::string_view key, std::string value) override;
  void flush() override;
  // The last write's failure, if any ("could not write <path>: <reason>").
  const std::optional<std::string>& last_error() const { return error_; }

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> values_;
  bool dirty_ = false;
  std::optional<std::string> error_;
};

// The X11 id of the window `run_native` shows, while it runs (dialogs of
// other processes name it as their parent).
[[nodiscard]] std::optional<std::uint64_t> current_x11_window();

// Opens an https URL with "xdg-open" (the URL one argument, no shell);
// anything else is refused.
[[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);

}  // namespace tessix_ui_sdl
