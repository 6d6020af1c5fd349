/*
 * Builds the WidgetInfo records that describe controls to assistive technology: role, enabled
 * state, selection, label and text values. The small builders pass through one shared helper and
 * differ mainly in role and in how they report selection. Text fields are layered: the secret
 * field masks its text and hands it to the search field, which adds a label to the general text
 * input record.
 */
#include "tessix_kit/state/accessibility.hpp"

#include <cmath>

namespace tessix_kit {

using tessix_ui::AccessRole;

namespace {

// Copies the label into the record, so the caller's view need not outlive the call. An empty
// selected means the control has no such state, which differs from false.
WidgetInfo info(AccessRole role, bool enabled, std::optional<bool> selected, std::string_view label) {
  WidgetInfo w;
  w.role = role;
  w.enabled = enabled;
  w.selected = selected;
  w.label = std::string(label);
  return w;
}

}  // namespace

// An unselected button reports no selection state at all rather than false, so an ordinary button
// is not presented as a toggle that is off.
WidgetInfo button_widget_info(std::string_view label, bool selected, bool region_enabled) {
  return info(AccessRole::Button, region_enabled, selected ? std::optional<bool>(true) : std::nullopt, label);
}

WidgetInfo window_control_widget_info(std::string_view name) { return info(AccessRole::Button, true, std::nullopt, name); }

// Unlike a plain button, a row without a tick reports false, so both states are stated.
WidgetInfo menu_row_widget_info(std::string_view label, bool ticked, bool region_enabled) {
  return info(AccessRole::Button, region_enabled, ticked, label);
}

// A segment counts as enabled only if both it and its surrounding region are.
WidgetInfo segment_widget_info(std::string_view label, bool region_enabled, bool segment_enabled, bool current) {
  return info(AccessRole::RadioButton, region_enabled && segment_enabled, current, label);
}

WidgetInfo toggle_widget_info(std::string_view label, bool on, bool region_enabled) {
  return info(AccessRole::CheckBox, region_enabled, on, label);
}

WidgetInfo select_widget_info(std::string_view label, bool region_enabled) {
  return info(AccessRole::ComboBox, region_enabled, std::nullopt, label);
}

WidgetInfo link_widget_info(std::string_view text, bool region_enabled) {
  return info(AccessRole::Link, region_enabled, std::nullopt, text);
}

WidgetInfo callout_widget_info(std::string_view message, bool region_enabled) {
  return info(AccessRole::Label, region_enabled, std::nullopt, message);
}

WidgetInfo static_text_widget_info(std::string_view text) { return info(AccessRole::Label, true, std::nullopt, text); }

WidgetInfo category_row_widget_info(std::string_view text, bool row_enabled, bool current) {
  return info(AccessRole::SelectableLabel, row_enabled, current, text);
}

// Tests whether chosen is present, not whether it is true: false still gives a selectable row that
// is not selected, while no value gives a plain label.
WidgetInfo list_row_widget_info(std::string_view text, std::optional<bool> chosen, bool region_enabled) {
  return info(chosen ? AccessRole::SelectableLabel : AccessRole::Label, region_enabled, chosen, text);
}

WidgetInfo progress_widget_info(std::string_view label, std::optional<float> fraction) {
  WidgetInfo w = info(AccessRole::ProgressIndicator, true, std::nullopt, label);
  // Reports a whole percentage, so 0.426 becomes 43. A missing, infinite or NaN fraction leaves
  // the value unset. The range is not limited: 1.2 gives 120.
  if (fraction && std::isfinite(*fraction)) w.value = std::round(static_cast<double>(*fraction) * 100.0);
  return w;
}

WidgetInfo widget_info_labeled(bool enabled, std::string_view previous_text, std::string_view current_text,
                               std::string_view hint) {
  WidgetInfo w = info(AccessRole::TextInput, enabled, std::nullopt, {});
  w.value = std::string(current_text);
  // The previous text is recorded only when it differs, so its presence marks an edit.
  if (previous_text != current_text) w.previous_value = std::string(previous_text);
  w.second_text = std::string(hint);
  return w;
}

WidgetInfo search_field_widget_info(std::string_view label, bool enabled, std::string_view previous_query,
                                    std::string_view query, std::string_view hint) {
  WidgetInfo w = widget_info_labeled(enabled, previous_query, query, hint);
  w.label = std::string(label);
  return w;
}

// Both texts are masked before they are compared, so replacing "abc" with "xyz" looks like no
// change and sets no previous value. The masked temporaries live until the call returns, by which
// time the record holds its own copies.
WidgetInfo secret_field_widget_info(std::string_view label, bool enabled, std::string_view previous_secret,
                                    std::string_view secret, std::string_view masking_note) {
  return search_field_widget_info(label, enabled, masked_text(previous_secret), masked_text(secret), masking_note);
}

// Refreshes the current value and second text of an existing record, leaving label, role and
// previous value as they were. Passing no second text clears the old one.
void text_field_update_value(WidgetInfo& w, TextFieldKind kind, std::string_view text,
                             std::optional<std::string_view> second_text) {
  w.value = kind == TextFieldKind::Secret ? masked_text(text) : std::string(text);
  if (second_text) w.second_text = std::string(*second_text);
  else w.second_text.reset();
}

std::string masked_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so there is one bullet per
    // code point: a two-byte "é" gives one bullet, not two.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out += "\u2022";
  }
  return out;
}

}  // namespace tessix_kit
