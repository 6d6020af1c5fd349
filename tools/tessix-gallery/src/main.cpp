// tessix-gallery [--page P] [--screenshot F.png]: shows a page of the
// toolkit's gallery in a window, or writes it as a screenshot and exits.
#include <cstdio>
#include <string>
#include <string_view>

#include "tessix_ui_sdl/native.hpp"
#include "dialogs_page.hpp"
#include "kit_pages.hpp"
#include "toolkit_page.hpp"
#include "widgets_page.hpp"

namespace {

constexpr std::string_view kUsage = "Usage: tessix-gallery [--page toolkit|icons|primitives|dialogs|widgets] [--screenshot FILE.png]";

// Picks the page by name on each call of ui. A name it does not know falls through to the toolkit
// page, so main checks the name before the window opens. A new page needs a branch here, an entry
// in that check and one in the two texts listing the pages.
class Gallery : public tessix_ui_sdl::App {
 public:
  explicit Gallery(std::string page) : page_(std::move(page)) {}
  void ui(const tessix_ui::Context& ctx) override {
    if (page_ == "icons") tessix_gallery::icons_page(ctx);
    else if (page_ == "primitives") tessix_gallery::primitives_page(ctx);
    else if (page_ == "dialogs") tessix_gallery::dialogs_page(ctx);
    else if (page_ == "widgets") tessix_gallery::widgets_page(ctx, widgets_);
    else tessix_gallery::toolkit_page(ctx);
  }

 private:
  std::string page_;
  // A member and not a local of ui, so that the widgets page is given the same object on each
  // call.
  tessix_gallery::WidgetsPageState widgets_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string page = "toolkit";
  tessix_ui_sdl::RunOptions options;
  options.window.title = "Tessix gallery";
  options.window.inner_size = {1280, 720};
  options.window.app_id = "org.lorvane.TessixGallery";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option without a following value fails this test and ends in the usage text, as an
    // unknown argument does.
    if ((arg == "--page" || arg == "--screenshot") && i + 1 < argc) {
      if (arg == "--page") page = argv[++i];
      else options.capture = tessix_ui_sdl::CaptureOptions{argv[++i], 30};
    } else {
      // The length is passed along because a string_view does not promise a terminator.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
      return 2;
    }
  }
  if (page != "toolkit" && page != "icons" && page != "primitives" && page != "dialogs" && page != "widgets") {
    std::fprintf(stderr, "Unknown page \"%s\" (pages: toolkit, icons, primitives, dialogs, widgets)\n", page.c_str());
    return 2;
  }
  // The icon grid is larger than the default window: its constants add up to 2220 by 1348 points.
  if (page == "icons") options.window.inner_size = tessix_gallery::IconGrid::window_size();
  // A screenshot neither reads nor writes the gallery's stored state.
  if (options.capture) options.storage_path = std::string();
  // Each Gallery gets its own copy of the page name.
  const auto result = tessix_ui_sdl::run_native(options, [&](const tessix_ui::Context& ctx, tessix_ui::KeyValueStorage*) {
    ctx.set_theme_preference(tessix_ui::ThemePreference::Dark);
    return std::make_unique<Gallery>(page);
  });
  if (!result) {
    std::fprintf(stderr, "tessix-gallery: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
