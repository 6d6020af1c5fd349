// The kit's centred modal dialog sheet: a scrim over the window, a rounded
// panel that rises into place, an optional header, a body that scrolls when
// it is taller than the room left, an optional footer, and the rules by
// which it closes. Shown by one call per frame; keeps only what it stores in
// the toolkit's memory under ids derived from its id. UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct SheetHeader {
  bool show_header = false;
  IconKind header_icon{};
  std::uint8_t header_tone = 0;  // 0 muted, 1 accent strong, 2 success, 3 warning, 4 danger
  bool show_close = true;
};

struct SheetConfig {
  std::optional<float> max_height;
  SheetHeader chrome;
  std::optional<std::string> subtitle;
  std::string title;
  tessix_ui::Id id;
  std::string close_label;
  std::optional<tessix_ui::Id> shake_key;
  float width = 520.0f;
  bool close_on_backdrop = true;
  bool close_on_escape = true;
  bool instant = false;
};

template <class T>
struct SheetResult {
  tessix_ui::Rect rect;  // the sheet's frame, screen points
  T body;
  bool close = false;
};

// The sheet's width W and height limit H for a window content rectangle.
struct SheetSize {
  float width = 0.0f;
  float height_limit = 0.0f;
};
[[nodiscard]] SheetSize sheet_size(tessix_ui::Rect screen, float width, std::optional<float> max_height);

// The width the kit's dialogs ask for: 520 when not finite, else at least 240.
[[nodiscard]] float dialog_request_width(float requested);

// The body's limits inside a sheet: content width C and height limit B.
struct SheetBodyLimits {
  float content_width = 0.0f;
  float height_limit = 0.0f;
};
[[nodiscard]] SheetBodyLimits sheet_body_limits(SheetSize size, bool header, float header_height, bool footer,
                                                float footer_height);

// Shows the sheet for this frame; the body's value comes back unchanged.
SheetResult<bool> sheet_surface(const tessix_ui::Context& ctx, const SheetConfig& config,
                                const std::function<bool(tessix_ui::Ui&)>& body,
                                const std::function<void(tessix_ui::Ui&)>& footer);

}  // namespace tessix_kit
