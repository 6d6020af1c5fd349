/*
 * Runs an application in one SDL window: storage, URL opening, input translation and the frame
 * loop. `run_native` builds a Shell, whose `start` creates the window, GL context, renderer, fonts
 * and storage in that order, and whose `run` then loops until something sets `quit_`. Each turn of
 * the loop sleeps, translates SDL events into a RawInput, runs the context, applies its commands,
 * draws the shapes and swaps buffers. Repaint requests from outside a frame arrive as a registered
 * SDL event, so they also end the sleep. The destructor undoes whatever part of `start` succeeded.
 */
#include "tessix_ui_sdl/native.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <dlfcn.h>
#include <link.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <GL/gl.h>

// X11 names that collide with the toolkit's.
#undef None
#undef Bool
#undef Status

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tessix_ui/text/fonts.hpp"
#include "pointer_steps.hpp"
#include "tessix_ui_sdl/tessellator.hpp"

// POSIX leaves the declaration to the program; `open_url` passes it on so that the child inherits
// this process's environment.
extern char** environ;

namespace tessix_ui_sdl {

// Visuals hold premultiplied colours, so the background is converted to straight alpha before its
// bytes are scaled from 0..255 to 0..1. `render` multiplies the alpha back in.
std::array<float, 4> App::clear_color(const Visuals& v) const {
  const Color32 c = v.background.to_unmultiplied();
  return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

// ---------------------------------------------------------------------------
// Storage

namespace {

// The storage file is one `key<TAB>value` line per entry, so tabs and line breaks inside either
// part must not appear raw. A backslash is doubled to keep the escapes unambiguous: a value of a,
// newline, b is written as the four characters a\nb.
std::string escape_value(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// Reverses `escape_value`. A lone backslash at the end or an unknown escape such as \q makes the
// whole text invalid rather than being guessed at.
std::optional<std::string> unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) return std::nullopt;
    switch (v[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// A file that can't be opened yields no lines and so an empty storage. Lines without a tab or with
// a bad escape are skipped, and when a key occurs twice the later line wins, because `set_string`
// overwrites.
FileStorage::FileStorage(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The first raw tab is the separator, since `escape_value` turns any tab inside a key into \t.
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto key = unescape_value(std::string_view(line).substr(0, tab));
    auto value = unescape_value(std::string_view(line).substr(tab + 1));
    if (key && value) set_string(*key, std::move(*value));
  }
  // `set_string` marked the storage dirty for each line read; without this reset the first `flush`
  // would rewrite an unchanged file.
  dirty_ = false;
}

std::optional<std::string> FileStorage::get_string(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Entries keep the order in which their keys were first set, and `flush` writes them in that
// order. Lookup is linear, and setting an equal value still marks the storage dirty.
void FileStorage::set_string(std::string_view key, std::string value) {
  dirty_ = true;
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

// Every failure path leaves `dirty_` set, so the next `flush` tries again, and `error_` keeps the
// reason until a write succeeds.
void FileStorage::flush() {
  if (!dirty_) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // The result is not checked here: if the directory is missing, opening the temporary file fails
  // below and that is what gets reported.
  fs::create_directories(fs::path(path_).parent_path(), ec);
  const std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const auto& [k, v] : values_) out << escape_value(k) << '\t' << escape_value(v) << '\n';
    // Buffered output may fail only when it reaches the file, so it is flushed before the stream's
    // state is tested. The enclosing block then closes the file ahead of the rename.
    out.flush();
    if (!out) {
      error_ = "could not write " + tmp + ": " + std::strerror(errno);
      fs::remove(tmp, ec);
      return;
    }
  }
  // The temporary file sits beside the target, hence normally on the same file system, where a
  // rename replaces the old file in one step. A reader finds either the old content or the new,
  // not half of each.
  fs::rename(tmp, path_, ec);
  if (ec) {
    // The message is built first because the `remove` below reuses `ec`.
    error_ = "could not write " + path_ + ": " + ec.message();
    fs::remove(tmp, ec);
    return;
  }
  error_.reset();
  dirty_ = false;
}

// ---------------------------------------------------------------------------
// Opener

namespace {
// Set by `Shell::start` and cleared by `Shell::shutdown`. It is atomic so that other threads may
// ask for it; 0 means no window, as X11 gives no window that id.
std::atomic<std::uint64_t> shown_x11_window{0};
}  // namespace

std::optional<std::uint64_t> current_x11_window() {
  const std::uint64_t id = shown_x11_window.load();
  if (id == 0) return std::nullopt;
  return id;
}

std::expected<void, std::string> open_url(const std::string& url) {
  if (url.rfind("https://", 0) != 0) return std::unexpected("only https addresses are opened: " + url);
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::unexpected(std::string("the address holds control characters"));
  }
  // `posix_spawnp` wants mutable `char*` arguments, so both strings are local copies that outlive
  // the call.
  std::string arg0 = "xdg-open";
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  // `posix_spawnp` returns its error number instead of setting `errno`.
  if (rc != 0) return std::unexpected(std::string("could not start xdg-open: ") + std::strerror(rc));
  // An exited child stays a zombie until it is waited for. The detached thread does that without
  // blocking the UI, retries when a signal interrupts the wait, and drops the exit status, so
  // success here means only that the opener was started.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// ---------------------------------------------------------------------------
// The shell

namespace {

// The range cases rely on Key listing A to Z, Num0 to Num9 and F1 to F12 without gaps and in
// order: SDLK_c is 2 past SDLK_a and becomes Key::A + 2. Keys with no counterpart give nullopt,
// and `translate` then sends no key event.
std::optional<Key> map_key(SDL_Keycode k) {
  if (k >= SDLK_a && k <= SDLK_z) return static_cast<Key>(static_cast<int>(Key::A) + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return static_cast<Key>(static_cast<int>(Key::Num0) + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return static_cast<Key>(static_cast<int>(Key::F1) + (k - SDLK_F1));
  switch (k) {
    case SDLK_DOWN: return Key::ArrowDown;
    case SDLK_LEFT: return Key::ArrowLeft;
    case SDLK_RIGHT: return Key::ArrowRight;
    case SDLK_UP: return Key::ArrowUp;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_TAB: return Key::Tab;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_RETURN: case SDLK_KP_ENTER: return Key::Enter;
    case SDLK_SPACE: return Key::Space;
    case SDLK_INSERT: return Key::Insert;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_HOME: return Key::Home;
    case SDLK_END: return Key::End;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_MINUS: case SDLK_KP_MINUS: return Key::Minus;
    case SDLK_PLUS: case SDLK_KP_PLUS: return Key::Plus;
    case SDLK_EQUALS: return Key::Equals;
    case SDLK_COMMA: return Key::Comma;
    case SDLK_PERIOD: return Key::Period;
    case SDLK_SLASH: return Key::Slash;
    case SDLK_BACKSLASH: return Key::Backslash;
    case SDLK_SEMICOLON: return Key::Semicolon;
    case SDLK_QUOTE: return Key::Quote;
    case SDLK_LEFTBRACKET: return Key::OpenBracket;
    case SDLK_RIGHTBRACKET: return Key::CloseBracket;
    case SDLK_BACKQUOTE: return Key::Backtick;
    default: return std::nullopt;
  }
}

// Each KMOD mask covers the left and the right key. The values go in by position, in the order
// alt, ctrl, shift, GUI.
Modifiers map_mods(Uint16 m) {
  return {(m & KMOD_ALT) != 0, (m & KMOD_CTRL) != 0, (m & KMOD_SHIFT) != 0, (m & KMOD_GUI) != 0};
}

std::optional<PointerButton> map_button(Uint8 b) {
  switch (b) {
    case SDL_BUTTON_LEFT: return PointerButton::Primary;
    case SDL_BUTTON_RIGHT: return PointerButton::Secondary;
    case SDL_BUTTON_MIDDLE: return PointerButton::Middle;
    case SDL_BUTTON_X1: return PointerButton::Extra1;
    case SDL_BUTTON_X2: return PointerButton::Extra2;
    default: return std::nullopt;
  }
}

// Several toolkit cursors share one SDL shape, and those without a match become the arrow.
// CursorIcon::None does not get this far, because `apply_output` hides the pointer for it.
SDL_SystemCursor map_cursor(CursorIcon c) {
  switch (c) {
    case CursorIcon::PointingHand: return SDL_SYSTEM_CURSOR_HAND;
    case CursorIcon::Text: return SDL_SYSTEM_CURSOR_IBEAM;
    case CursorIcon::Crosshair: return SDL_SYSTEM_CURSOR_CROSSHAIR;
    case CursorIcon::Move: case CursorIcon::Grab: case CursorIcon::Grabbing: return SDL_SYSTEM_CURSOR_SIZEALL;
    case CursorIcon::NotAllowed: return SDL_SYSTEM_CURSOR_NO;
    case CursorIcon::Wait: return SDL_SYSTEM_CURSOR_WAIT;
    case CursorIcon::Progress: return SDL_SYSTEM_CURSOR_WAITARROW;
    case CursorIcon::ResizeHorizontal: case CursorIcon::ResizeColumn: return SDL_SYSTEM_CURSOR_SIZEWE;
    case CursorIcon::ResizeVertical: case CursorIcon::ResizeRow: return SDL_SYSTEM_CURSOR_SIZENS;
    case CursorIcon::ResizeNeSw: return SDL_SYSTEM_CURSOR_SIZENESW;
    case CursorIcon::ResizeNwSe: return SDL_SYSTEM_CURSOR_SIZENWSE;
    default: return SDL_SYSTEM_CURSOR_ARROW;
  }
}

// _NET_WM_MOVERESIZE directions: NW 0, N 1, NE 2, E 3, SE 4, S 5, SW 6, W 7, move 8.
long net_wm_direction(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::N: return 1;
    case ResizeDirection::S: return 5;
    case ResizeDirection::E: return 3;
    case ResizeDirection::W: return 7;
    case ResizeDirection::NE: return 2;
    case ResizeDirection::SE: return 4;
    case ResizeDirection::NW: return 0;
    case ResizeDirection::SW: return 6;
  }
  // Reached only by a value outside the enum; 8 then asks for a plain move.
  return 8;
}

// Hands the pointer to the window manager for a move or resize, as SDL's
// own X11 code does for its hit test: the grab released, then the request
// to the root window.
bool x11_move_resize(SDL_Window* window, long direction) {
  SDL_SysWMinfo info;
  // SDL checks this version before it fills in the structure, so it must be set before
  // `SDL_GetWindowWMInfo`.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display* display = info.info.x11.display;
  int gx = 0, gy = 0;
  // The message takes the pointer's position relative to the root window, not to this one.
  SDL_GetGlobalMouseState(&gx, &gy);
  SDL_CaptureMouse(SDL_FALSE);
  // While this client holds the pointer grab, the window manager can't take its own to follow the
  // drag.
  XUngrabPointer(display, CurrentTime);
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = info.info.x11.window;
  ev.xclient.message_type = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = gx;
  ev.xclient.data.l[1] = gy;
  ev.xclient.data.l[2] = direction;
  ev.xclient.data.l[3] = Button1;
  ev.xclient.data.l[4] = 1;  // a normal application
  // Window managers listen on the root window with these two masks, as the protocol lays down.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  // Xlib buffers requests; without the flush the drag might not begin until something else sends
  // the queue.
  XFlush(display);
  return true;
}

// Keeps the OpenGL driver that the context loaded (a Mesa "*_dri.so") mapped
// until the process ends, so that reports of sanitizers and debuggers can
// still name its code after the context is gone.
void pin_gl_driver() {
  std::vector<std::string> drivers;
  // The callback only collects names, returning 0 to go on to the next object; `dlopen` waits
  // until the walk is over, since it would change the list being walked.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.ends_with("_dri.so")) static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &drivers);
  // RTLD_NOLOAD finds only what is already mapped, and RTLD_NODELETE adds the flag that keeps it
  // there. The handles are deliberately left open.
  for (const std::string& d : drivers) dlopen(d.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// The app id becomes one directory name, so an empty id, one with a slash or one starting with a
// dot gives no path. Relative values of the two variables are ignored. With HOME=/home/u, no
// XDG_DATA_HOME and the id "demo", the result is /home/u/.local/share/demo/tessix-storage.
std::optional<std::string> default_storage_path(const std::string& app_id) {
  if (app_id.empty() || app_id.find('/') != std::string::npos || app_id.front() == '.') return std::nullopt;
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && h[0] == '/') base = std::string(h) + "/.local/share";
  else return std::nullopt;
  return base + "/" + app_id + "/tessix-storage";
}

// In seconds, the unit of `Shell::now`.
constexpr double kSaveInterval = 30.0;

// Owns the window, GL context, renderer, cursors and fonts for one run. `start` must succeed
// before `run`. `translate` and `apply_output` share the flags that carry a request from one step
// of the loop to another: `close_requested_`, `feed_release_`, `redraw_` and `quit_`.
class Shell {
 public:
  Shell(const RunOptions& options) : options_(options) {}
  ~Shell() { shutdown(); }

  std::expected<void, std::string> start();
  std::expected<void, std::string> run(const AppCreator& create);

 private:
  void shutdown();
  void translate(const SDL_Event& e, RawInput& raw);
  void apply_output(const PlatformOutput& out);
  void upload_atlas();
  void render(const FullOutput& out, const std::array<float, 4>& clear);
  std::expected<void, std::string> write_png(const std::string& path);
  // Seconds since `start` took the counter; frame times, wake-ups and saves all use this clock.
  double now() const { return static_cast<double>(SDL_GetPerformanceCounter() - start_counter_) / SDL_GetPerformanceFrequency(); }

  RunOptions options_;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  bool imgui_ready_ = false;
  GLuint atlas_texture_ = 0;
  int atlas_w_ = 0, atlas_h_ = 0;
  // Together with the zero size above, this makes the first `upload_atlas` take the full path.
  std::uint64_t atlas_generation_ = ~0ull;
  Uint64 start_counter_ = 0;
  Uint32 wake_event_ = 0;
  Context ctx_;
  std::shared_ptr<Fonts> fonts_;
  Tessellator tessellator_;
  std::shared_ptr<KeyValueStorage> storage_;
  FileStorage* file_storage_ = nullptr;  // storage_ when it is the shell's own file
  // System cursors created so far, one per icon, freed in `shutdown`.
  std::vector<std::pair<CursorIcon, SDL_Cursor*>> cursors_;
  // Last known position in points; empty once the pointer has left the window.
  std::optional<Vec2> pointer_;
  // True between the Enabled and Disabled events of an input method composition.
  bool composing_ = false;
  bool hovering_files_ = false;
  // An event that changes what the window shows without being input.
  bool redraw_ = false;
  // Set when a move or resize was handed to the window manager; `run` then adds the missing button
  // release to the next input.
  bool feed_release_ = false;
  // Input after a frame's first pointer button change, for the next frame
  // (pointer_steps.hpp).
  std::vector<Event> held_events_;
  bool quit_ = false;
  // Stays set from SDL_QUIT until the next frame's `apply_output`, which quits unless the UI
  // cancelled.
  bool close_requested_ = false;
  bool text_input_rect_set_ = false;
  // When a repaint asked for outside a frame is due.
  double wake_at_ = std::numeric_limits<double>::infinity();
  Atom xdnd_enter_ = 0, xdnd_leave_ = 0, xdnd_drop_ = 0;
};

// A failure returns at once and leaves the cleanup to the destructor. The hints and the window
// class come before `SDL_Init`, and the GL attributes before the window, because each is read when
// the later step runs.
std::expected<void, std::string> Shell::start() {
  const WindowOptions& w = options_.window;
  // X11 everywhere: the window commands need it, XWayland serves Wayland.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  if (!w.app_id.empty()) setenv("SDL_VIDEO_X11_WMCLASS", w.app_id.c_str(), 1);
  // Lets long compositions arrive whole as SDL_TEXTEDITING_EXT instead of being cut to the fixed
  // buffer of SDL_TEXTEDITING.
  SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
  SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
  // The click that gives the window focus also reaches the UI, not just the window manager.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // SDL otherwise asks the compositor to step aside for the window, which would disturb a
  // transparent one.
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return std::unexpected(std::string("The window system could not be started: ") + SDL_GetError());
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  if (w.transparent) SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
  // Rounded to whole units and kept at 1 or more: 799.6 gives 800, and 0 gives 1.
  const int iw = std::max(1, static_cast<int>(std::lround(w.inner_size.x)));
  const int ih = std::max(1, static_cast<int>(std::lround(w.inner_size.y)));
  // A window without decorations sets _MOTIF_WM_HINTS with the decorations
  // off: the window manager draws no frame or title bar of its own.
  const Uint32 window_flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI |
                              (w.decorated ? 0u : static_cast<Uint32>(SDL_WINDOW_BORDERLESS));
  window_ = SDL_CreateWindow(w.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, iw, ih, window_flags);
  if (!window_ && w.transparent) {
    // No visual with alpha (no compositor): an opaque window.
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 0);
    window_ = SDL_CreateWindow(w.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, iw, ih, window_flags);
  }
  if (!window_) return std::unexpected(std::string("The window could not be created: ") + SDL_GetError());
  if (w.min_inner_size) {
    SDL_SetWindowMinimumSize(window_, static_cast<int>(w.min_inner_size->x), static_cast<int>(w.min_inner_size->y));
  }
  // The pixel buffer must match the size exactly, as SDL reads it without knowing its length: a 64
  // x 64 icon needs 64 * 64 * 4 = 16384 bytes.
  if (w.icon && w.icon->width > 0 && w.icon->height > 0 &&
      w.icon->rgba.size() == static_cast<std::size_t>(w.icon->width) * w.icon->height * 4) {
    // The surface borrows the icon's pixels and SDL only reads them, hence the const_cast.
    // `SDL_SetWindowIcon` makes its own copy, so the surface can be freed straight after.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(w.icon->rgba.data()), w.icon->width,
                                                        w.icon->height, 32, w.icon->width * 4, SDL_PIXELFORMAT_RGBA32);
    if (s) {
      SDL_SetWindowIcon(window_, s);
      SDL_FreeSurface(s);
    }
  }
  gl_ = SDL_GL_CreateContext(window_);
  if (!gl_) return std::unexpected(std::string("OpenGL 3.3 core is not available: ") + SDL_GetError());
  SDL_GL_MakeCurrent(window_, gl_);
  pin_gl_driver();
  // Swaps wait for the display's refresh where the driver allows it, which paces an animating UI.
  SDL_GL_SetSwapInterval(1);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  // Stops Dear ImGui from keeping an ini file in the working directory.
  ImGui::GetIO().IniFilename = nullptr;
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return std::unexpected(std::string("The OpenGL renderer could not start"));
  // Set before the device objects are built, so that `shutdown` also tears down the renderer if
  // that step fails.
  imgui_ready_ = true;
  // Normally made by the renderer's first NewFrame, which is never called.
  if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) {
    return std::unexpected(std::string("The OpenGL renderer could not build its shaders"));
  }
  glGenTextures(1, &atlas_texture_);
  // SDL leaves raw system events off by default; `translate` needs them to see a drag enter or
  // leave the window.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11) {
    shown_x11_window.store(static_cast<std::uint64_t>(info.info.x11.window));
    xdnd_enter_ = XInternAtom(info.info.x11.display, "XdndEnter", False);
    xdnd_leave_ = XInternAtom(info.info.x11.display, "XdndLeave", False);
    xdnd_drop_ = XInternAtom(info.info.x11.display, "XdndDrop", False);
  }
  // The type is known only at run time. It must exist before the repaint callback below captures
  // it.
  wake_event_ = SDL_RegisterEvents(1);
  start_counter_ = SDL_GetPerformanceCounter();
  SDL_StartTextInput();
  const Uint32 wake = wake_event_;
  // The delay rides along in milliseconds; the loop runs a frame once it
  // has passed, also when the request came from another thread.
  ctx_.set_repaint_callback([wake](double seconds) {
    SDL_Event e;
    SDL_zero(e);
    e.type = wake;
    // Rounded up so that a short delay doesn't become zero: 0.0123 s is 12.3 ms and travels as 13.
    // The upper bound keeps a huge or infinite delay within Sint32.
    e.user.code = static_cast<Sint32>(std::clamp(std::ceil(seconds * 1000.0), 0.0, 1e9));
    SDL_PushEvent(&e);
  });
  // The context and the shell share these fonts: layout adds glyphs to the atlas, and
  // `upload_atlas` sends them to the GPU.
  fonts_ = std::shared_ptr<Fonts>(Fonts::shaped());
  ctx_.set_fonts(fonts_);
  const std::optional<std::string> path = options_.storage_path ? options_.storage_path : default_storage_path(w.app_id);
  // The application's own storage wins over any path. An explicit empty path is not replaced by
  // the default one and leaves `storage_` null. Memory is loaded here, before `run` creates the
  // application, so its creator already finds the restored state.
  if (options_.storage) {
    storage_ = options_.storage;
    ctx_.load_memory(*storage_);
  } else if (path && !path->empty()) {
    auto file = std::make_shared<FileStorage>(*path);
    file_storage_ = file.get();
    storage_ = std::move(file);
    ctx_.load_memory(*storage_);
  }
  return {};
}

// Takes things down in reverse order: the texture and the renderer need the GL context, which in
// turn needs the window. Each handle is tested and then cleared, so this works after a partial
// `start` and can be called twice.
void Shell::shutdown() {
  shown_x11_window.store(0);
  for (auto& [icon, c] : cursors_) SDL_FreeCursor(c);
  cursors_.clear();
  if (atlas_texture_) glDeleteTextures(1, &atlas_texture_);
  atlas_texture_ = 0;
  if (imgui_ready_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();
    imgui_ready_ = false;
  }
  if (gl_) SDL_GL_DeleteContext(gl_);
  gl_ = nullptr;
  if (window_) SDL_DestroyWindow(window_);
  window_ = nullptr;
  if (SDL_WasInit(0)) SDL_Quit();
}

// Adds the toolkit's events for one SDL event to `raw`, in arrival order. Some SDL events add none
// and only change the shell's state, such as `redraw_` or `wake_at_`.
void Shell::translate(const SDL_Event& e, RawInput& raw) {
  auto& ev = raw.events;
  switch (e.type) {
    case SDL_QUIT:
      // Nothing closes yet: the UI gets one frame in which to answer with CancelClose.
      close_requested_ = true;
      ev.push_back(event::CloseRequested{});
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const Modifiers m = map_mods(e.key.keysym.mod);
      // Done before the key is mapped, so pressing Shift alone still updates the modifiers
      // although it sends no key event.
      raw.modifiers = m;
      const std::optional<Key> k = map_key(e.key.keysym.sym);
      if (!k) break;
      const bool down = e.type == SDL_KEYDOWN;
      // Plain Ctrl only, so Ctrl+Shift+C stays an ordinary shortcut. The clipboard event goes
      // ahead of the key event, which is sent in either case.
      if (down && m.ctrl && !m.alt && !m.shift) {
        if (*k == Key::C) ev.push_back(event::Copy{});
        if (*k == Key::X) ev.push_back(event::Cut{});
        if (*k == Key::V) {
          if (char* t = SDL_GetClipboardText()) {
            ev.push_back(event::Paste{t});
            SDL_free(t);
          }
        }
      }
      ev.push_back(event::KeyEvent{*k, down, e.key.repeat != 0, m});
      break;
    }
    case SDL_TEXTEDITING:
    case SDL_TEXTEDITING_EXT: {
      const char* text = e.type == SDL_TEXTEDITING ? e.edit.text : e.editExt.text;
      const std::string preedit = text ? text : "";
      // The extended event's text is allocated by SDL and belongs to the receiver, so it is freed
      // once `preedit` holds a copy.
      if (e.type == SDL_TEXTEDITING_EXT && e.editExt.text) SDL_free(e.editExt.text);
      // An empty edit outside a composition says nothing new and must not open one.
      if (!composing_ && preedit.empty()) break;
      if (!composing_) {
        ev.push_back(event::Ime{event::Ime::Kind::Enabled, {}});
        composing_ = true;
      }
      ev.push_back(event::Ime{event::Ime::Kind::Preedit, preedit});
      break;
    }
    case SDL_TEXTINPUT:
      // Text that arrives during a composition is its result. Typing through an input method thus
      // gives Enabled, one or more Preedit, Commit, Disabled, while ordinary typing gives just
      // Text.
      if (composing_) {
        ev.push_back(event::Ime{event::Ime::Kind::Commit, e.text.text});
        ev.push_back(event::Ime{event::Ime::Kind::Disabled, {}});
        composing_ = false;
      } else {
        ev.push_back(event::Text{e.text.text});
      }
      break;
    case SDL_MOUSEMOTION:
      pointer_ = Vec2{static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)};
      ev.push_back(event::PointerMoved{*pointer_});
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const std::optional<PointerButton> b = map_button(e.button.button);
      if (!b) break;
      pointer_ = Vec2{static_cast<float>(e.button.x), static_cast<float>(e.button.y)};
      ev.push_back(event::PointerButtonEvent{*pointer_, *b, e.type == SDL_MOUSEBUTTONDOWN, map_mods(SDL_GetModState())});
      break;
    }
    case SDL_MOUSEWHEEL: {
      // 50 points a notch; the precise values carry smooth scrolling.
      const float sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      // The horizontal axis is negated and a flipped device reverses both. One notch with preciseY
      // 1 gives y = 50, or -50 when flipped; preciseX 0.5 gives x = -25.
      ev.push_back(event::Wheel{Vec2{-e.wheel.preciseX, e.wheel.preciseY} * (50.0f * sign), map_mods(SDL_GetModState())});
      break;
    }
    case SDL_WINDOWEVENT:
      // A new size, a maximize or restore, or an uncovered window is drawn
      // at once, not at the next pointer move.
      if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_RESIZED ||
          e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
          e.window.event == SDL_WINDOWEVENT_MAXIMIZED || e.window.event == SDL_WINDOWEVENT_RESTORED) {
        redraw_ = true;
      }
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
        pointer_.reset();
        ev.push_back(event::PointerGone{});
      } else if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
        ev.push_back(event::WindowFocus{true});
      } else if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        ev.push_back(event::WindowFocus{false});
      }
      break;
    case SDL_DROPFILE:
      if (e.drop.file) {
        // SDL sends one event per file, so dropping three files gives three FilesDropped events of
        // one path each.
        ev.push_back(event::FilesDropped{{e.drop.file}});
        SDL_free(e.drop.file);
      }
      hovering_files_ = false;
      break;
    case SDL_SYSWMEVENT:
      if (e.syswm.msg && e.syswm.msg->subsystem == SDL_SYSWM_X11) {
        const XEvent& x = e.syswm.msg->msg.x11.event;
        if (x.type == ClientMessage) {
          const bool before = hovering_files_;
          // These messages only tell that a drag is over the window; the paths follow with
          // SDL_DROPFILE.
          if (x.xclient.message_type == xdnd_enter_) hovering_files_ = true;
          if (x.xclient.message_type == xdnd_leave_ || x.xclient.message_type == xdnd_drop_) hovering_files_ = false;
          // The drop overlay comes and goes with the drag, pointer or not.
          if (hovering_files_ != before) redraw_ = true;
        }
      }
      break;
    default:
      // The registered type is no constant and so can't be a case label. The earliest request
      // wins: at 10.0 s a delay of 250 ms means 10.25, but a pending 10.1 stays.
      if (e.type == wake_event_) wake_at_ = std::min(wake_at_, now() + e.user.code / 1000.0);
      break;
  }
}

// Carries out what the frame asked for. Commands run in order, while a cancelled close is weighed
// only after all of them, so its place in the list doesn't matter; an explicit Close quits
// regardless.
void Shell::apply_output(const PlatformOutput& out) {
  bool cancel_close = false;
  for (const WindowCommand& c : out.commands) {
    if (const auto* r = std::get_if<command::BeginResize>(&c)) {
      // The window manager swallows the real button release, so one must be fed in later, but only
      // if the request was actually sent.
      feed_release_ = x11_move_resize(window_, net_wm_direction(r->direction));
    } else if (std::holds_alternative<command::StartDrag>(c)) {
      feed_release_ = x11_move_resize(window_, 8);
    } else if (std::holds_alternative<command::Minimize>(c)) {
      SDL_MinimizeWindow(window_);
    } else if (const auto* m = std::get_if<command::SetMaximized>(&c)) {
      if (m->maximized) SDL_MaximizeWindow(window_);
      else SDL_RestoreWindow(window_);
    } else if (std::holds_alternative<command::Close>(c)) {
      quit_ = true;
    } else if (std::holds_alternative<command::CancelClose>(c)) {
      cancel_close = true;
    }
  }
  if (close_requested_) {
    if (!cancel_close) quit_ = true;
    close_requested_ = false;
  }
  if (out.copied_text) SDL_SetClipboardText(out.copied_text->c_str());
  for (const OpenUrl& u : out.open_urls) {
    if (auto r = open_url(u.url); !r) std::fprintf(stderr, "tessix-ui: %s\n", r.error().c_str());
  }
  if (out.ime_cursor_rect) {
    const Rect r = *out.ime_cursor_rect;
    // The rectangle is at least 1 x 1, because a text caret may have no width.
    SDL_Rect sr{static_cast<int>(r.min.x), static_cast<int>(r.min.y), static_cast<int>(std::max(r.width(), 1.0f)),
                static_cast<int>(std::max(r.height(), 1.0f))};
    SDL_SetTextInputRect(&sr);
    text_input_rect_set_ = true;
  }
  if (out.cursor == CursorIcon::None) {
    SDL_ShowCursor(SDL_DISABLE);
  } else {
    SDL_ShowCursor(SDL_ENABLE);
    auto it = std::find_if(cursors_.begin(), cursors_.end(), [&](const auto& p) { return p.first == out.cursor; });
    if (it == cursors_.end()) {
      // A cursor that SDL can't create is cached as null too, so it isn't requested again each
      // frame; the previous shape then stays.
      cursors_.emplace_back(out.cursor, SDL_CreateSystemCursor(map_cursor(out.cursor)));
      it = cursors_.end() - 1;
    }
    if (it->second) SDL_SetCursor(it->second);
  }
}

// Brings the GPU's copy of the glyph atlas up to date. It must run after layout, which may add
// glyphs, and before the draw that samples them.
void Shell::upload_atlas() {
  GlyphAtlas& atlas = fonts_->atlas();
  glBindTexture(GL_TEXTURE_2D, atlas_texture_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const int w = atlas.width(), h = atlas.height();
  // A new size or generation makes the old texture useless, so all of it is sent and the pending
  // dirty region is dropped as already covered. Otherwise only the changed part goes: a 20 x 30
  // region is 2400 bytes, against 4 MiB for a full 1024 x 1024 atlas.
  if (w != atlas_w_ || h != atlas_h_ || atlas.generation() != atlas_generation_) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    atlas.copy_rgba({0, 0, w, h}, rgba);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    (void)atlas.take_dirty();
    atlas_w_ = w;
    atlas_h_ = h;
    atlas_generation_ = atlas.generation();
    return;
  }
  if (const std::optional<AtlasRegion> d = atlas.take_dirty(); d && d->w > 0 && d->h > 0) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(d->w) * d->h * 4);
    if (atlas.copy_rgba(*d, rgba)) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, d->x, d->y, d->w, d->h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
  }
}

// Shapes stay in points and the scale is applied at the end. The draw data is filled in by hand
// because no ImGui frame is ever started.
void Shell::render(const FullOutput& out, const std::array<float, 4>& clear) {
  int pw = 0, ph = 0, ww = 0, wh = 0;
  SDL_GL_GetDrawableSize(window_, &pw, &ph);
  SDL_GetWindowSize(window_, &ww, &wh);
  // Pixels per point: 1600 pixels across an 800 point window give 2. A window of no width falls
  // back to 1.
  const float ppp = ww > 0 ? static_cast<float>(pw) / ww : 1.0f;
  upload_atlas();
  glViewport(0, 0, pw, ph);
  // Compositors expect premultiplied colour in a transparent window, so straight white at half
  // alpha is cleared as 0.5 in all four channels.
  glClearColor(clear[0] * clear[3], clear[1] * clear[3], clear[2] * clear[3], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  GlyphAtlas& atlas = fonts_->atlas();
  AtlasView view{atlas.width(), atlas.height(), atlas.white_pixel(), atlas.generation(), atlas_texture_};
  const Rect screen = Rect::from_min_size({0, 0}, {static_cast<float>(ww), static_cast<float>(wh)});
  tessellator_.begin(screen, view, ppp);
  tessellator_.add_layers(out.layers);
  ImDrawList* list = &tessellator_.draw_list();
  ImDrawData data;
  data.Valid = true;
  // Points at the local variable, which has to live until the render call below returns.
  data.CmdLists = &list;
  data.CmdListsCount = 1;
  data.TotalVtxCount = list->VtxBuffer.Size;
  data.TotalIdxCount = list->IdxBuffer.Size;
  data.DisplayPos = {0, 0};
  data.DisplaySize = {static_cast<float>(ww), static_cast<float>(wh)};
  data.FramebufferScale = {ppp, ppp};
  ImGui_ImplOpenGL3_RenderDrawData(&data);
}

// Reads the back buffer, whose content is undefined after a swap, so `run` calls this between
// `render` and `SDL_GL_SwapWindow`.
std::expected<void, std::string> Shell::write_png(const std::string& path) {
  int pw = 0, ph = 0;
  SDL_GL_GetDrawableSize(window_, &pw, &ph);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(pw) * ph * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // GL rows go bottom-up; the picture is opaque.
  std::vector<std::uint8_t> flipped(pixels.size());
  const std::size_t row = static_cast<std::size_t>(pw) * 4;
  // With three rows, output row 0 comes from GL row 2, row 1 from 1 and row 2 from 0.
  for (int y = 0; y < ph; ++y) std::memcpy(&flipped[y * row], &pixels[(ph - 1 - y) * row], row);
  for (std::size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
  // Rows unfiltered: readers without a full PNG decoder (the tests' checks)
  // can read them.
  stbi_write_force_png_filter = 0;
  if (!stbi_write_png(path.c_str(), pw, ph, 4, flipped.data(), static_cast<int>(row))) {
    return std::unexpected("could not write the screenshot " + path);
  }
  return {};
}

// The application is a local here, so it is destroyed while the window and GL context still exist.
// Its creator gets a null storage pointer when nothing is persisted.
std::expected<void, std::string> Shell::run(const AppCreator& create) {
  std::unique_ptr<App> app = create(ctx_, storage_.get());
  if (!app) return std::unexpected(std::string("the application could not be created"));
  bool first = true;
  // The first frame is drawn without waiting for an event.
  bool want_frame = true;
  double next_frame_at = 0.0;
  double next_save = now() + kSaveInterval;
  int captured_frames = 0;
  std::optional<std::string> failure;
  while (!quit_) {
    RawInput raw;
    // Input held back from the last turn comes first, which keeps the order of events, and its
    // presence also prevents the sleep below.
    raw.events = std::move(held_events_);
    held_events_.clear();
    // Sleep until an event, the next wanted frame or the next save.
    if (!want_frame && raw.events.empty()) {
      const double until = std::min(next_frame_at, next_save);
      const double wait = until - now();
      SDL_Event e;
      // Rounded up, so the loop doesn't wake just short of the time and spin: 0.0123 s waits 13
      // ms. A time already past waits 0. With no frame due, `next_save` bounds the sleep to 30
      // seconds.
      const int timeout_ms = std::isfinite(wait) ? std::clamp(static_cast<int>(std::ceil(wait * 1000.0)), 0, 1 << 30) : -1;
      const int got = timeout_ms < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, timeout_ms);
      if (got) translate(e, raw);
    }
    SDL_Event e;
    while (SDL_PollEvent(&e)) translate(e, raw);
    // Runs after the queue is drained, since it needs all the input that has arrived.
    held_events_ = split_after_first_button(raw.events);
    if (feed_release_) {
      // The window manager took the pointer: the press that began the move
      // or resize ends here.
      raw.events.push_back(event::PointerButtonEvent{pointer_.value_or(Vec2{}), PointerButton::Primary, false, {}});
      feed_release_ = false;
    }
    // A wake-up request can only bring the next frame forward, never put it off.
    next_frame_at = std::min(next_frame_at, wake_at_);
    wake_at_ = std::numeric_limits<double>::infinity();
    const double t = now();
    // Checked before the loop may skip the frame, so an idle application is saved too. The
    // context's memory and the application's values go in first, then one `flush` writes both.
    if (t >= next_save) {
      if (storage_) {
        ctx_.save_memory(*storage_);
        app->save(*storage_);
        storage_->flush();
      }
      next_save = t + kSaveInterval;
    }
    // Goes back to sleep when the wake-up brought nothing to draw, such as a repaint request that
    // isn't due yet or an event the UI has no use for.
    if (raw.events.empty() && !want_frame && !redraw_ && t < next_frame_at) continue;
    redraw_ = false;

    int ww = 0, wh = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(window_, &ww, &wh);
    SDL_GL_GetDrawableSize(window_, &pw, &ph);
    const Uint32 flags = SDL_GetWindowFlags(window_);
    raw.screen_rect = Rect::from_min_size({0, 0}, {static_cast<float>(ww), static_cast<float>(wh)});
    raw.time = t;
    raw.viewport.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
    raw.viewport.fullscreen = (flags & SDL_WINDOW_FULLSCREEN) != 0;
    raw.viewport.focused = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
    raw.viewport.native_pixels_per_point = ww > 0 ? static_cast<float>(pw) / ww : 1.0f;
    raw.viewport.close_requested = close_requested_;
    if (options_.desktop_theme) raw.viewport.desktop_theme = options_.desktop_theme();
    if (hovering_files_) raw.hovered_files = {std::string()};
    // With no key event this turn the modifiers are still empty; the current keyboard state fills
    // them in, so a held Ctrl also counts while only the pointer moves.
    if (raw.modifiers == Modifiers{}) raw.modifiers = map_mods(SDL_GetModState());
    // The scale is set before layout so that glyphs are made for the window's current pixel
    // density.
    fonts_->set_pixels_per_point(raw.viewport.native_pixels_per_point);
    fonts_->begin_frame();

    app->logic(ctx_);
    // `ui` may be called several times in one frame, once for each pass, whereas `logic` above
    // runs once.
    const FullOutput out = ctx_.run(raw, [&](const Context& ctx) { app->ui(ctx); });
    // A quit decided here doesn't cut the frame short: it is still drawn and shown, and the loop
    // ends at its next test.
    apply_output(out.platform);
    render(out, app->clear_color(ctx_.style().visuals));

    const bool busy = out.repaint_delay && *out.repaint_delay <= 0.0;
    if (options_.capture) {
      ++captured_frames;
      // Stops at the first frame that wants no immediate repaint, or at the limit if the UI never
      // settles. A failed write is remembered, so the final save still happens before the error is
      // returned.
      if (!busy || captured_frames >= options_.capture->max_frames) {
        if (auto w = write_png(options_.capture->png_path); !w) failure = w.error();
        quit_ = true;
      }
    }
    SDL_GL_SwapWindow(window_);
    if (out.access_tree) {
      int wx = 0, wy = 0;
      SDL_GetWindowPosition(window_, &wx, &wy);
      // Window coordinates and the frame's own scale let the application place the tree's
      // rectangles on the screen.
      const WindowPlacement placement{Vec2{static_cast<float>(wx), static_cast<float>(wy)},
                                      raw.viewport.native_pixels_per_point};
      app->on_access_tree(ctx_, *out.access_tree, placement);
    }
    if (first) {
      app->on_first_frame(ctx_);
      first = false;
    }
    want_frame = busy;
    // The delay counts from after the swap: 0.5 s asked for at 12.0 is due at 12.5. With no delay
    // only input, a wake-up request or the save timer ends the sleep.
    next_frame_at = out.repaint_delay ? now() + *out.repaint_delay : std::numeric_limits<double>::infinity();
  }
  if (storage_) {
    ctx_.save_memory(*storage_);
    app->save(*storage_);
    storage_->flush();
    // Only the shell's own file can report a failure here; for an application's storage
    // `file_storage_` is null.
    if (file_storage_ && file_storage_->last_error()) {
      std::fprintf(stderr, "tessix-ui: %s\n", file_storage_->last_error()->c_str());
    }
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

// The Shell is a local, so its destructor closes the window on each return path, including a
// failed `start`.
std::expected<void, std::string> run_native(const RunOptions& options, const AppCreator& create) {
  Shell shell(options);
  if (auto s = shell.start(); !s) return s;
  return shell.run(create);
}

}  // namespace tessix_ui_sdl
