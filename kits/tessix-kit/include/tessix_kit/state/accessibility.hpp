// What each kit widget tells assistive technology: one function per kind of
// widget giving its description (role, enabled and selected states, label,
// value), and `describe_response`, which registers a description with the
// toolkit's accessibility tree (tessix_ui/accessibility.hpp).
//
// "Region enabled" is the enabled state of the region the widget is drawn in
// (`Response::enabled`; a region inside a disabled one is disabled). A secret
// field never describes its secret: its value is the masked text, one "•"
// per character. The functions are pure; `describe_response` runs on the UI
// thread inside a pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessix_ui/accessibility.hpp"
#include "tessix_ui/response.hpp"

namespace tessix_kit {

using tessix_ui::WidgetInfo;

// A kit button, and an icon button (`selected`: shown toggled on): the
// selected state is present and true when selected, absent otherwise. Cards,
// recent-file rows, the eye and clear buttons and row actions pass false.
[[nodiscard]] WidgetInfo button_widget_info(std::string_view label, bool selected, bool region_enabled);
// The window's minimise, maximise and close buttons: always enabled.
[[nodiscard]] WidgetInfo window_control_widget_info(std::string_view name);
// A menu row: selected while it shows its tick mark.
[[nodiscard]] WidgetInfo menu_row_widget_info(std::string_view label, bool ticked, bool region_enabled);
// A segment of a segmented control: a radio button, enabled when both the
// region and the segment are, selected when its value is the control's.
[[nodiscard]] WidgetInfo segment_widget_info(std::string_view label, bool region_enabled, bool segment_enabled,
                                             bool current);
// A toggle switch: a check box selected while on.
[[nodiscard]] WidgetInfo toggle_widget_info(std::string_view label, bool on, bool region_enabled);
[[nodiscard]] WidgetInfo select_widget_info(std::string_view label, bool region_enabled);
[[nodiscard]] WidgetInfo link_widget_info(std::string_view text, bool region_enabled);
[[nodiscard]] WidgetInfo callout_widget_info(std::string_view message, bool region_enabled);
// Settings and options texts: always enabled labels.
[[nodiscard]] WidgetInfo static_text_widget_info(std::string_view text);
// The shortcuts dialog's category rows.
[[nodiscard]] WidgetInfo category_row_widget_info(std::string_view text, bool row_enabled, bool current);
// A list row: a label for plain text (`chosen` empty), else a selectable
// label selected when chosen.
[[nodiscard]] WidgetInfo list_row_widget_info(std::string_view text, std::optional<bool> chosen, bool region_enabled);
// Busy and progress indicators: always enabled; the value is the fraction in
// whole percent (halves away from zero), none without a finite fraction.
[[nodiscard]] WidgetInfo progress_widget_info(std::string_view label, std::optional<float> fraction);

// A text input: the current text as value, the text before this frame's
// edit only when it differs, and the hint as second text.
[[nodiscard]] WidgetInfo widget_info_labeled(bool enabled, std::string_view previous_text, std::string_view current_text,
                                             std::string_view hint);
// The search field: `widget_info_labeled` of its query, with its label.
[[nodiscard]] WidgetInfo search_field_widget_info(std::string_view label, bool enabled, std::string_view previous_query,
                                                  std::string_view query, std::string_view hint);
// The secret field: as a text input, with the masked texts and the masking
// note as second text.
[[nodiscard]] WidgetInfo secret_field_widget_info(std::string_view label, bool enabled, std::string_view previous_secret,
                                                  std::string_view secret, std::string_view masking_note);

// A text field's value update: the value becomes the current text (masked for
// a secret field) and the second text (hint or masking note) is set, or
// cleared when none is given.
enum class TextFieldKind : std::uint8_t { Search, Secret };
void text_field_update_value(WidgetInfo& info, TextFieldKind kind, std::string_view text,
                             std::optional<std::string_view> second_text);

// One "•" per character (Unicode scalar value) of the text.
[[nodiscard]] std::string masked_text(std::string_view text);

// Registers the widget's description for this pass's accessibility tree;
// `make` (returning a `WidgetInfo`) must hold copies of the values the
// widget was drawn with and runs when the pass ends. Nothing is kept while
// no consumer wants a tree.
template <class F>
void describe_response(const tessix_ui::Response& r, F&& make) {
  if (!r.ctx.access_tree_wanted()) return;
  r.ctx.describe_widget(r.id, r.layer, r.rect, tessix_ui::DescribeWidget(std::forward<F>(make)));
}

}  // namespace tessix_kit
