// The about dialog, the kit's product information sheet: a centred
// information card (emblem, name, version pill with the edition and the
// platform, subtitle, description, "Copy Info"), a card of labelled facts
// and a footer with the owner line, the product and privacy links (those
// with an address) and the shortcuts and notices buttons. Built by the caller every frame; UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessix_kit/i18n/dialog_texts.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct AboutFact {
  std::string label;
  std::string value;
  bool monospace = false;
};

enum class AboutOutcome : std::uint8_t { None = 0, Close = 1, Notices = 2, Shortcuts = 3, PathAction = 4, CardAction = 5 };

struct AboutDialog {
  std::optional<std::pair<std::string, std::string>> path_fact;  // label, path
  TileEmblem emblem = IconKind{132};
  std::optional<std::string> engine_text;  // in place of the release channel
  std::optional<std::string> description_text;
  std::string product_id;
  std::string name;
  std::string version;
  std::string subtitle;
  std::vector<AboutFact> facts;
  tessix_ui::Id id;  // from ("tessix-kit-dialogs-about", product id)
  float width_points = 424.0f;
  bool show_notices = false;
  bool show_shortcuts = false;
  // The footer's links: the product's page ("Website") and the privacy
  // policy. A link without an address is not shown; the kit knows none.
  std::string website_address;
  std::string privacy_address;

  AboutDialog(std::string product_id, std::string name, std::string version, std::string subtitle);

  // An empty text leaves the field as it was.
  AboutDialog& description(std::string_view text);
  AboutDialog& engine(std::string_view text);
  // A finite width is kept, raised to at least 320; others are ignored.
  AboutDialog& width(float w);

  // Shows the dialog for this frame; `extra` is drawn below the facts. An
  // outcome made in a pass the toolkit throws away comes in the next pass.
  [[nodiscard]] AboutOutcome show(const tessix_ui::Context& ctx,
                                  const std::function<void(tessix_ui::Ui&)>& extra = {}) const;
};

// "Linux · x86_64" on this build.
[[nodiscard]] std::string about_platform_text();
// What "Copy Info" puts on the clipboard.
[[nodiscard]] std::string about_copy_text(const AboutDialog& dialog, const DialogTexts& texts);

struct AboutBodyResult {
  bool copied = false;
  bool path_action = false;
};
AboutBodyResult about_body(tessix_ui::Ui& ui, const AboutDialog& dialog, const DialogTexts& texts,
                           const std::function<void(tessix_ui::Ui&)>& extra = {});
// The information card; true when "Copy Info" was activated.
bool about_card(tessix_ui::Ui& ui, const KitTheme& theme, const AboutDialog& dialog, const DialogTexts& texts,
                const TileEmblem& emblem);
// Puts the text on the clipboard when activated and reads "Copied" for
// 1.8 s after the last copy.
bool copy_info_button(tessix_ui::Ui& ui, tessix_ui::Id id, const DialogTexts& texts, std::string_view label,
                      std::string_view text);
// Whether the footer wraps the dialog's buttons above its links in
// `available` points.
[[nodiscard]] bool about_footer_wraps(tessix_ui::Ui& ui, const DialogTexts& texts, const AboutDialog& dialog,
                                      float available);

}  // namespace tessix_kit
