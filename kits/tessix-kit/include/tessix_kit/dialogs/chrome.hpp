// The pieces every modal surface of the kit draws and decides with: the
// scrim, the drop shadow and edge, a modal's eased appearance, the safe
// rectangle a modal is sized in, and the rule by which a press and release
// on the scrim close a modal. Colours are premultiplied; UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/painter.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/shapes.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct ModalEntrance {
  float scrim_opacity = 1.0f;
  float content_opacity = 1.0f;
  float lift = 1.0f;
  float offset_y = 0.0f;
};

// Nothing below an opacity of 0.002 or on a rectangle at most 2 points wide
// or high; clipped to the rectangle.
void paint_dialog_scrim(const tessix_ui::Painter& p, tessix_ui::Rect rect, std::uint8_t radius, bool dark, float opacity);
// Over the whole screen, with the window frame's corner radius.
void paint_modal_scrim(const tessix_ui::Context& ctx, tessix_ui::Ui& ui, bool dark, float opacity);
// The blurred shadow of a modal; the empty shape at a strength of 0.01 or less.
[[nodiscard]] tessix_ui::Shape modal_shadow(tessix_ui::Rect rect, std::uint8_t radius, bool dark, float strength);
// The 1-point outline and, in dark themes, the highlight along the top edge.
void paint_surface_edge(const tessix_ui::Painter& p, tessix_ui::Rect rect, std::uint8_t radius, const KitTheme& theme,
                        float opacity);

// Restarts whenever the modal was not shown in the previous frame.
[[nodiscard]] ModalEntrance modal_entrance(const tessix_ui::Context& ctx, tessix_ui::Id modal, bool instant);
// The screen inset by up to 12 x 8 points, at least 32 x 32.
[[nodiscard]] tessix_ui::Rect modal_safe_rect(const tessix_ui::Context& ctx);

// Whether the modal closes this frame: a click of the scrim outside the
// content, or a release outside the content of a press that began on the
// scrim. The armed press is forgotten when the modal was absent for a frame.
[[nodiscard]] bool modal_scrim(const tessix_ui::Context& ctx, tessix_ui::Id modal, const tessix_ui::Response& scrim,
                               tessix_ui::Rect content);

// The header of the kit's modal: an optional icon tile (tone 5 draws none),
// the title at 15.5 points with the subtitle under it, and the close button.
struct ModalHeader {
  IconKind icon = 0;
  std::uint8_t tone = 5;
  std::string_view title;
  std::optional<std::string_view> subtitle;
  bool closable = true;
  std::string_view close_label;
};
// Shows the header frame, `width` wide; true when its close button was
// clicked.
bool modal_header_frame(tessix_ui::Ui& ui, const KitTheme& theme, const ModalHeader& header, float width);

}  // namespace tessix_kit
