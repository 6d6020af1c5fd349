// The kit's card: a framed surface around the caller's content with a
// theme-derived fill and outline, an elevation shadow when raised, inner
// margins by size and density, an optional header, and, when interactive, a
// hover transition, the pointing-hand cursor and a keyboard-focus outline.
// Built each pass; the hovered flag of the last pass is its only memory. UI
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

// (fill, outline) of a card; `hover` is the hover progress 0..1.
[[nodiscard]] std::pair<tessix_ui::Color32, tessix_ui::Color32> card_colors(const KitTheme& theme, bool raised,
                                                                          bool bordered, bool selected, float hover);

// The decorations over a card's frame: the top highlight, the selection
// halo outside and the tint outline inside.
void paint_card_overlay(const tessix_ui::Ui& ui, tessix_ui::Rect rect, std::uint8_t radius, const KitTheme& theme,
                        bool highlight, bool halo, std::optional<tessix_ui::Color32> tint_border);

struct CardResponse {
  tessix_ui::Response frame;
  std::optional<tessix_ui::Response> click;  // interactive cards only
};

struct CardFrame {
  std::optional<tessix_ui::Id> id_salt;  // else the title (or "card") names it
  std::optional<std::string_view> title;  // borrowed for the pass
  std::optional<std::string_view> subtitle;
  std::optional<float> width;       // fixed outer width
  std::optional<float> min_height;  // minimum outer height
  std::optional<tessix_ui::Color32> tint_border;
  bool raised = false;
  bool bordered = true;
  bool interactive = false;
  bool selected = false;
  std::uint8_t size = 1;  // Small 0, Medium 1, Large 2
  std::uint8_t corner_radius = 10;

  // Left, right, top and bottom margins of the size (above 2 reads as 2).
  [[nodiscard]] static std::array<float, 4> inner_margin(std::uint8_t size, bool comfortable);

  CardFrame& with_id_salt(tessix_ui::Id id) { id_salt = id; return *this; }
  CardFrame& with_title(std::string_view t) { title = t; return *this; }
  CardFrame& with_subtitle(std::string_view t) { subtitle = t; return *this; }
  // Sizes that are not finite are ignored.
  CardFrame& with_width(float w);
  CardFrame& with_min_height(float h);
  CardFrame& with_tint_border(tessix_ui::Color32 c) { tint_border = c; return *this; }
  CardFrame& with_raised(bool on) { raised = on; return *this; }
  CardFrame& with_bordered(bool on) { bordered = on; return *this; }
  CardFrame& with_interactive(bool on) { interactive = on; return *this; }
  CardFrame& with_selected(bool on) { selected = on; return *this; }
  CardFrame& with_size(std::uint8_t s) { size = s; return *this; }
  CardFrame& with_corner_radius(std::uint8_t r) { corner_radius = r; return *this; }

  // Runs `content` inside the frame; `header_trailing` (may be empty) at the
  // right of the header row.
  CardResponse show(tessix_ui::Ui& ui, const std::function<void(tessix_ui::Ui&)>& header_trailing,
                    const std::function<void(tessix_ui::Ui&)>& content) const;
  CardResponse show(tessix_ui::Ui& ui, const std::function<void(tessix_ui::Ui&)>& content) const {
    return show(ui, {}, content);
  }
};

}  // namespace tessix_kit
