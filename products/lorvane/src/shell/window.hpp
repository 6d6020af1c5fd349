// The main window: its options (title, sizes, application id, the icon
// embedded at build time), the application the toolkit's shell runs (the
// application record with the product's views, theme and services) and the
// launch that the command line's window entry calls. Main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "shell/file_chooser_dialog.hpp"
#include "state/desktop_app.hpp"
#include "tessix_ui/window_options.hpp"
#include "tessix_ui_sdl/native.hpp"

namespace lorvane {

inline constexpr std::string_view application_id = "org.quillfen.software.lorvane";

// The PNG of the product glyph, made from its SVG at build time.
extern const std::span<const std::uint8_t> window_icon_png;

// RGBA icon data of a PNG; none when the bytes do not decode.
[[nodiscard]] std::optional<tessix_ui::IconData> decode_window_icon(std::span<const std::uint8_t> png);

// "Lorvane", 1440 x 900, at least 990 x 690, transparent where the display
// allows, the application id and the icon.
[[nodiscard]] tessix_ui::WindowOptions native_window_options();

// The product's layers of a frame and its theme, as the window draws them;
// with a dialog, the file chooser the window draws itself is one of them.
[[nodiscard]] FrameSlots product_frame_slots(std::shared_ptr<FileChooserDialog> chooser = nullptr);

// While files are dragged over the window: the kit's drop overlay over the
// whole window on a foreground layer of its own.
inline constexpr tessix_ui::Id kDropLayerId = tessix_ui::Id::from_str("lorvi-dropfile");
void paint_drop_layer(const tessix_ui::Context& ctx, tessix_kit::UiLanguage language);

// The chooser dialog of a new window: it starts in the home folder.
[[nodiscard]] std::shared_ptr<FileChooserDialog> make_window_chooser_dialog();

// Called once after the first frame has been presented (the start-up bench).
using FirstFrameHook = std::function<void()>;
// Called once with the new record before its first frame (the start-up
// bench loads the demo there).
using StartHook = std::function<void(const tessix_ui::Context&, DesktopApp&)>;

// The application record in the shell: every pass runs the record's frame,
// the save hook writes the settings, the first frame calls `hook`. The
// score of a project opened before the first frame renders once that frame
// is up, so whatever wraps the returned app forwards `on_first_frame`.
// `desktop_appearance` tells that the desktop reports a light or dark
// preference, which a fresh profile then follows.
[[nodiscard]] std::unique_ptr<tessix_ui_sdl::App> create_app(const tessix_ui::Context& ctx,
                                                             tessix_ui::KeyValueStorage* storage,
                                                             std::optional<std::filesystem::path> path,
                                                             FirstFrameHook hook = {}, StartHook start = {},
                                                             bool desktop_appearance = false);

// The toolkit's desktop theme of the portal's color-scheme: Dark for 1,
// Light for no answer, 0 (no preference) and anything else.
[[nodiscard]] tessix_ui::DesktopTheme desktop_theme_for_color_scheme(std::optional<std::uint32_t> scheme);

// Runs the window until it closes; the shell's failure as text. The
// desktop's appearance is read from the portal at start and followed while
// the window runs.
[[nodiscard]] std::expected<void, std::string> launch_window(std::optional<std::string> path,
                                                             FirstFrameHook hook = {});

}  // namespace lorvane
