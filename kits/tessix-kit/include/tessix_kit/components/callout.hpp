// The kit's inline notice (`Callout`): a rounded, tone-tinted frame with an
// icon, a message, an optional detail line, an optional action button and
// an optional dismiss control, laid out in one row when the width allows and
// stacked otherwise; and the small toned pill of version badges
// (`tone_badge`). Built each pass; no state. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

// How a callout of inner width `inner_width` places its parts: the action
// width (0 without an action; from the label's width at 12 points), the
// dismiss part, what is left beside the icon column, and the two choices.
struct CalloutLayout {
  float action = 0.0f;
  float dismiss = 0.0f;
  float remaining = 0.0f;
  bool one_row = true;  // the action button sits beside the text
  bool wide = true;     // icon, text and controls in one row
};
[[nodiscard]] CalloutLayout callout_layout(float inner_width, std::optional<float> action_label_width, bool dismissible);

struct CalloutResult {
  tessix_ui::Response response;
  bool action_clicked = false;
  bool dismissed = false;
};

// Texts are borrowed for the pass.
struct Callout {
  std::optional<std::string_view> action;  // label of the action button
  std::optional<std::string_view> hint;    // tooltip of the whole callout
  std::string_view message;
  std::string_view detail;
  std::string_view dismiss_label = "Dismiss";
  tessix_ui::Id id;
  IconKind icon = kNoIcon;  // none: the tone's icon
  std::uint8_t tone = 0;    // 0 neutral, 1 accent, 2 success, 3 warning, 4 danger
  bool dismissible = false;

  Callout(std::string_view id_text, std::string_view message_text)
      : message(message_text), id(tessix_ui::Id::from_str(id_text)) {}

  Callout& with_action(std::string_view label) { action = label; return *this; }
  Callout& with_hint(std::string_view text) { hint = text; return *this; }
  Callout& with_detail(std::string_view text) { detail = text; return *this; }
  Callout& with_dismiss_label(std::string_view text) { dismiss_label = text; return *this; }
  Callout& with_icon(IconKind kind) { icon = kind; return *this; }
  Callout& with_tone(std::uint8_t t) { tone = t; return *this; }
  Callout& with_dismissible(bool on) { dismissible = on; return *this; }

  // The icon drawn: the record's, else the tone's (neutral and accent 132,
  // success 131, warning 133, danger 134).
  [[nodiscard]] IconKind shown_icon() const;

  CalloutResult show(tessix_ui::Ui& ui) const;
};

// The callout's Small button: Danger tone for a danger callout, Secondary
// otherwise; a minimum width that is not finite counts as 0.
tessix_ui::Response callout_button(tessix_ui::Ui& ui, std::string_view label, float min_width, std::uint8_t tone);

// The text at 11 points on a pill of radius 6 in the tone's colour (0 muted
// text, 1 accent strong, 2 success, 3 warning, 4 danger).
tessix_ui::Response tone_badge(tessix_ui::Ui& ui, std::string_view text, std::uint8_t tone);

}  // namespace tessix_kit
