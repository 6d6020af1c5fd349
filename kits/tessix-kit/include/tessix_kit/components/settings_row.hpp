// The settings panel's rows: a label block (optional icon, label, optional
// description) beside or above the row's control, and the thin vertical
// rule between toolbar groups. UI thread, inside a pass.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct SettingsRowResponse {
  tessix_ui::Response response;  // the whole row
  bool changed = false;          // what the control reported
};

struct SettingsRow {
  // The label column of a label block `width` wide: 26 points go to an icon.
  [[nodiscard]] static float label_column_width(bool with_icon, float width);
  // The height of the label block: the wrapped label at 13 points, then 2
  // points and the wrapped description at 11; at least 24 with an icon.
  [[nodiscard]] static float label_height(tessix_ui::Ui& ui, const KitTheme& theme, IconKind icon,
                                          std::string_view label, std::optional<std::string_view> description,
                                          float width);
  // Draws the label block `width` wide.
  static void show(tessix_ui::Ui& ui, const KitTheme& theme, IconKind icon, std::string_view label,
                   std::optional<std::string_view> description, float width);

  // The whole row over the available width: side by side from 300 points
  // (440 with a description), the label column max(0.48 x width, 120) wide;
  // narrower, the label block above a control row max(interaction height,
  // 32) high. `control` runs once and returns whether it changed a value.
  static SettingsRowResponse show(tessix_ui::Ui& ui, std::string_view label, std::optional<std::string_view> description,
                                  const std::function<bool(tessix_ui::Ui&)>& control);
  // The row with its label block above the control at any width: for a
  // control that does not fit beside the label column.
  static SettingsRowResponse show_stacked(tessix_ui::Ui& ui, std::string_view label,
                                          std::optional<std::string_view> description,
                                          const std::function<bool(tessix_ui::Ui&)>& control);
  static SettingsRowResponse show_with_icon(tessix_ui::Ui& ui, IconKind icon, std::string_view label,
                                            std::optional<std::string_view> description,
                                            const std::function<bool(tessix_ui::Ui&)>& control);
};

// The width from which a row puts its label beside its control.
[[nodiscard]] float settings_row_side_by_side_width(bool with_description);

// 13 x 18 points with a 1-point line of 16 in the border colour.
tessix_ui::Response toolbar_separator(tessix_ui::Ui& ui);

}  // namespace tessix_kit
