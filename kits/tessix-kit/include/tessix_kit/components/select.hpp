// The kit's drop-down select: a boxed field showing the chosen option (or a
// prompt) with a chevron, and a popup with an optional filter field, a
// scrolling list of option rows and arrow-key stepping. The caller owns the
// options and the selection; the popup's open state is the toolkit's popup
// memory under the field's popup id. UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct SelectOption {
  SelectOption(std::string_view label, std::optional<std::string_view> detail = std::nullopt, IconKind icon = kNoIcon,
               bool enabled = true)
      : label(label), detail(detail), icon(icon), enabled(enabled) {}
  std::string_view label;
  std::optional<std::string_view> detail;  // a second line; the row is taller
  IconKind icon = kNoIcon;
  bool enabled = true;  // disabled rows are faded and cannot be chosen
};

// The popup's filter: the caller's buffer and its placeholder.
struct SelectFilter {
  std::string* buffer = nullptr;
  std::string_view placeholder;
};

struct SelectField {
  SelectField(const tessix_ui::Context& ctx, std::string_view id_source) : ctx(ctx), id_source(id_source) {}

  tessix_ui::Context ctx;
  std::string_view id_source;  // field id = the region's id with this; popup id = field id with "popup"
  std::optional<float> field_width;
  std::optional<float> popup_field_width;
  std::optional<std::string_view> prompt;       // "select.prompt" of the kit catalog when none
  std::optional<SelectFilter> filter;
  std::optional<std::string_view> clear_label;  // "search.clear" when none
  std::optional<std::string_view> empty_text;   // "select.empty" when none
  std::uint8_t size = 0;                        // as the text fields' sizes
  IconKind icon = kNoIcon;                      // when the chosen option has none

  // max(w, 72) and max(w, 140); not finite is ignored.
  SelectField& width(float w);
  SelectField& popup_width(float w);

  // For a plain index: shows min(index, count - 1) (nothing for no options)
  // and writes a different choice back, marking the response changed.
  tessix_ui::Response show_index(tessix_ui::Ui& ui, std::size_t& index, std::span<const SelectOption> options) const;
};

// The field; the response is `changed` when the selection changed in this
// pass (an option clicked, or the arrow keys in the open popup).
tessix_ui::Response select_popup(const SelectField& select, tessix_ui::Ui& ui, std::optional<std::size_t>& selection,
                                 std::span<const SelectOption> options);

// The popup's width for a field width on a screen width: the set popup
// width, else max(field, 220); at most max(screen - 24, 140).
[[nodiscard]] float select_popup_width(std::optional<float> popup_width, float field_width, float screen_width);

// One option row (40 points high with a detail, 28 without); activating an
// enabled row selects it (true when that is a change) and closes the popup.
bool option_row(tessix_ui::Ui& ui, std::size_t index, const SelectOption& option,
                std::optional<std::size_t>& selection, const KitTheme& theme);
// The rows of the shown options, (index in the full list, option), 2 points
// apart; whether the selection changed.
bool option_list(tessix_ui::Ui& ui, std::span<const std::pair<std::size_t, const SelectOption*>> shown,
                 std::optional<std::size_t>& selection, const KitTheme& theme);

}  // namespace tessix_kit
