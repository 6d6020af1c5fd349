// The application's modal dialogs: the settings of one modal (`ModalSpec`),
// built by the caller every frame, and `show_modal`, which draws it over the
// window with its scrim, entrance, header, scrolling body and footer.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/id.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

// The footer height a modal assumes until it has measured its footer.
inline constexpr float kModalFooterAssumed = 54.0f;

struct ModalSpec {
  bool has_max_height = false;
  float max_height = 0.0f;
  tessix_ui::Id id;
  std::string title;
  std::string close_label = "Close";
  std::optional<std::string> subtitle;
  float width_points = 480.0f;
  IconKind header_icon = 0;
  std::uint8_t header_tone = 5;  // 5: no icon tile
  bool show_close = true;
  bool close_on_backdrop = true;
  bool close_on_escape = true;
  bool present_at_once = false;

  // A finite width replaces the width, raised to at least 200; any other
  // leaves the record as it was.
  ModalSpec& width(float w) {
    if (std::isfinite(w)) width_points = std::fmax(w, 200.0f);
    return *this;
  }
};

struct ModalResult {
  tessix_ui::Rect rect;       // the dialog's frame, screen points
  std::optional<bool> body;   // what the body returned, when it returns a value
  bool dismissed = false;     // close button, Escape or the scrim
};

// The dialog's size inside the safe rectangle: width, height limit and the
// body's content width.
struct ModalGeometry {
  float width = 0.0f;
  float height_limit = 0.0f;
  float content_width = 0.0f;
};
[[nodiscard]] ModalGeometry modal_geometry(tessix_ui::Rect safe, const ModalSpec& modal_spec);

// Draws the modal for this frame; never fails. A dismissal seen in a pass
// the toolkit throws away is delivered in the pass it keeps.
ModalResult show_modal(const ModalSpec& modal_spec, const tessix_ui::Context& ctx,
                       const std::function<std::optional<bool>(tessix_ui::Ui&)>& body,
                       const std::function<void(tessix_ui::Ui&)>& footer = {});

}  // namespace tessix_kit
