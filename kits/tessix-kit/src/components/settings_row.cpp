/*
 * Lays out a settings row, a label with an optional icon and description plus a control supplied
 * by the caller. `settings_row` puts the control beside the label when the width allows it and
 * below it otherwise, or when stacking is requested. The label block is first measured and then
 * drawn through the same layout helper, so the height used for centring matches what is painted.
 * The control's bool result is passed back as the row's changed flag. A small toolbar separator is
 * drawn here as well.
 */
#include "tessix_kit/components/settings_row.hpp"

#include <algorithm>

#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_kit {

using tessix_ui::FontId;
using tessix_ui::GalleyRef;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// The gap between a side-by-side row's label column and its control.
constexpr float kSettingsRowGap = 12.0f;

// Result of measuring the label block. `column` is the text width without the icon, and `label` is
// null when no fonts are available.
struct SettingsLabelLayout {
  GalleyRef label;
  GalleyRef description;  // null without one
  float column = 0.0f;
  float height = 0.0f;
};

// Both `label_height` and `show` go through here. A change to the gaps or font sizes has to be
// matched by the painting in `show`, which repeats the 2 point gap above the description.
SettingsLabelLayout settings_label_layout(Ui& ui, IconKind icon, std::string_view label,
                                          std::optional<std::string_view> description, float width) {
  SettingsLabelLayout l;
  const bool with_icon = icon < kIconCount;
  l.column = SettingsRow::label_column_width(with_icon, width);
  const auto fonts = ui.ctx().fonts();
  if (fonts) {
    l.label = layout_text_wrapped(*fonts, label, FontId::proportional(13.0f), l.column);
    l.height = l.label->height;
    if (description) {
      l.description = layout_text_wrapped(*fonts, *description, FontId::proportional(11.0f), l.column);
      l.height += 2.0f + l.description->height;
    }
  }
  // Keeps a short label with an icon at least 24 points high.
  if (with_icon) l.height = std::max(l.height, 24.0f);
  return l;
}

SettingsRowResponse settings_row(Ui& ui, IconKind icon, std::string_view label,
                                 std::optional<std::string_view> description,
                                 const std::function<bool(Ui&)>& control, bool stacked) {
  const KitTheme theme = theme_for_ui(ui);
  const float width = std::max(ui.available_size().x, 0.0f);
  // Never less than 32 points, whatever the style's own interaction height.
  const float control_height = std::max(ui.spacing().interact_height, 32.0f);
  const tessix_ui::Layout control_layout =
      tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center);
  bool changed = false;
  const Rect used = ui.vertical([&](Ui& row) {
    tessix_ui::Style style = row.style();
    // The row sets its gaps itself, so automatic spacing would come on top of them and upset the
    // measured heights.
    style.spacing.item_spacing.y = 0.0f;
    row.set_style(style);
    if (!stacked && width >= settings_row_side_by_side_width(description.has_value())) {
      // The label gets 48 percent of the width: in a 500 point row that is 240, so the control
      // starts at 252 and has 248 left.
      const float column = std::max(0.48f * width, 120.0f);
      // Measured before anything is placed, because both the row's height and the centring depend
      // on it.
      const float block = SettingsRow::label_height(row, theme, icon, label, description, column);
      const float height = std::max(block, control_height);
      const Rect whole = row.allocate_space({width, height});
      // Centred on the row: an 18 point label beside a 32 point control starts 7 points down.
      Ui left = row.child_ui(Rect::from_min_size({whole.min.x, whole.center().y - block / 2.0f}, {column, block}),
                             tessix_ui::Layout::vertical());
      SettingsRow::show(left, theme, icon, label, description, column);
      const float control_x = whole.min.x + column + kSettingsRowGap;
      // The `max` keeps the rectangle from turning inside out should the control's start lie past
      // the row's end.
      Ui right = row.child_ui(Rect{{control_x, whole.min.y}, {std::max(whole.max.x, control_x), whole.max.y}},
                              control_layout);
      changed = control(right);
    } else {
      SettingsRow::show(row, theme, icon, label, description, width);
      row.add_space(8.0f);
      // The control gets the full width on a line of its own, 8 points below the label block.
      const Rect area = row.allocate_space({width, control_height});
      Ui right = row.child_ui(area, control_layout);
      changed = control(right);
    }
    return row.min_rect();
  });
  // The id includes the label, so rows in one `ui` are told apart by their label texts. The
  // response spans the whole row, control included.
  return {ui.interact(used, ui.id().with("settings-row").with(label), tessix_ui::Sense::hover()), changed};
}

}  // namespace

// An icon takes 26 points off the text: 240 leaves 214. The floor of 40 can make the block wider
// than asked, as a width of 50 with an icon gives 40 + 26 = 66.
float SettingsRow::label_column_width(bool with_icon, float width) {
  return with_icon ? std::max(width - 26.0f, 40.0f) : std::max(width, 40.0f);
}

// A description needs more room to wrap well, so such a row stacks below 440 points instead of
// 300.
float settings_row_side_by_side_width(bool with_description) { return with_description ? 440.0f : 300.0f; }

float SettingsRow::label_height(Ui& ui, const KitTheme&, IconKind icon, std::string_view label,
                                std::optional<std::string_view> description, float width) {
  return settings_label_layout(ui, icon, label, description, width).height;
}

void SettingsRow::show(Ui& ui, const KitTheme& theme, IconKind icon, std::string_view label,
                       std::optional<std::string_view> description, float width) {
  const SettingsLabelLayout l = settings_label_layout(ui, icon, label, description, width);
  const bool with_icon = icon < kIconCount;
  const Rect block = ui.allocate_space({(with_icon ? 26.0f : 0.0f) + l.column, l.height});
  // The space is already taken at this point, so a row that is out of view or has no fonts keeps
  // its place without painting.
  if (!ui.is_rect_visible(block) || !l.label) return;
  const tessix_ui::Painter& p = ui.painter();
  float x = block.min.x;
  if (with_icon) {
    // The icon is centred on the label's height rather than the whole block, so a description
    // doesn't pull it down.
    const Rect space = Rect::from_min_size({x, block.min.y}, {16.0f, std::max(l.label->height, 16.0f)});
    paint_icon(icon, p, Rect::from_center_size(space.center(), {15.0f, 15.0f}), theme.accent_strong);
    x += 26.0f;
  }
  paint_galley(p, l.label, theme.text, x, block.min.y);
  if (l.description) paint_galley(p, l.description, theme.text_muted, x, block.min.y + l.label->height + 2.0f);
}

SettingsRowResponse SettingsRow::show(Ui& ui, std::string_view label, std::optional<std::string_view> description,
                                      const std::function<bool(Ui&)>& control) {
  return settings_row(ui, kNoIcon, label, description, control, false);
}

// Puts the control below the label at any width; the other two entry points stack only when the
// row is too narrow.
SettingsRowResponse SettingsRow::show_stacked(Ui& ui, std::string_view label,
                                              std::optional<std::string_view> description,
                                              const std::function<bool(Ui&)>& control) {
  return settings_row(ui, kNoIcon, label, description, control, true);
}

SettingsRowResponse SettingsRow::show_with_icon(Ui& ui, IconKind icon, std::string_view label,
                                                std::optional<std::string_view> description,
                                                const std::function<bool(Ui&)>& control) {
  return settings_row(ui, icon, label, description, control, false);
}

// Takes 13 by 18 points and draws the line through the middle, a point short at both ends. The
// free space left and right serves as the gap between toolbar items.
Response toolbar_separator(Ui& ui) {
  const Response r = ui.allocate_exact_size({13.0f, 18.0f}, tessix_ui::Sense::hover());
  if (ui.is_rect_visible(r.rect)) {
    const float x = r.rect.center().x;
    paint_vline(ui.painter(), x, r.rect.min.y + 1.0f, r.rect.max.y - 1.0f, {1.0f, theme_for_ui(ui).border});
  }
  return r;
}

}  // namespace tessix_kit
