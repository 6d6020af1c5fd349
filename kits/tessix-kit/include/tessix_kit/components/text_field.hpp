// The kit's two single-line fields over the toolkit's editor, which edits
// the caller's text buffer:
// - `TextInput`: a boxed input with an optional leading icon, prefix and
//   suffix, a validation state with a message line under the field, and a
//   secret mode that masks the text and offers an eye button to reveal it;
// - `SearchField` / `search_field`: a search box with a magnifier, a clear
//   button, a shortcut badge while idle, and Escape that clears the text
//   first, then drops focus, and leaves the input method's composition alone.
// Records built each pass; texts are borrowed for the pass. The reveal flag,
// the composition flag and the focus animation live in the toolkit's
// temporary memory under ids derived from the field's. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

enum class FieldState : std::uint8_t { None = 0, Valid = 1, Warning = 2, Error = 3 };

// Boxed field sizes: 0 follows the density (comfortable 28 high with 13-point
// text, compact 24 with 12), 1 small 24/12, 2 medium 28/13, 3 large 34/13.5
// (any other byte reads as 0). Corner radius 5, 6 for large.
struct FieldMetrics {
  float height = 28.0f;
  float font_size = 13.0f;
  std::uint8_t radius = 5;
};
[[nodiscard]] FieldMetrics field_metrics(std::uint8_t size, bool comfortable);

// The desired width clamped to [min(minimum, upper), upper] with upper =
// max(available width, 24); an unbounded available width gives the desired
// width (240 when that is not finite).
[[nodiscard]] float clamp_field_width(const tessix_ui::Ui& ui, float desired, float minimum);

class TextInput {
 public:
  // The field's id is the region's id derived with `id_source`.
  TextInput(std::string_view id_source, std::string& text) : id_source_(id_source), text_(text) {}

  TextInput& with_hint(std::string_view hint) { hint_ = hint; return *this; }
  TextInput& with_label(std::string_view label) { label_ = label; return *this; }
  // Stores max(w, 64) for w of 0 or more; negative or not finite is ignored.
  TextInput& width(float w);
  TextInput& with_height(float h);
  TextInput& with_font_size(float size);
  TextInput& with_size(std::uint8_t size) { size_ = size; return *this; }
  TextInput& with_icon(IconKind icon) { icon_ = icon; return *this; }
  TextInput& with_left_padding(float padding);
  TextInput& with_prefix(std::string_view prefix) { prefix_ = prefix; return *this; }
  TextInput& with_suffix(std::string_view suffix) { suffix_ = suffix; return *this; }
  TextInput& with_monospace(bool on) { monospace_ = on; return *this; }
  TextInput& with_secret(bool on) { secret_ = on; return *this; }
  // The eye button's tooltip while hidden and while revealed.
  TextInput& with_reveal_labels(std::string_view show, std::string_view hide) {
    show_label_ = show;
    hide_label_ = hide;
    return *this;
  }
  // Warning and Error show the message under the field.
  TextInput& with_state(FieldState state, std::string_view message = {}) {
    state_ = state;
    message_ = message;
    return *this;
  }

  // The editor's response (`changed` when the text changed).
  tessix_ui::Response show(tessix_ui::Ui& ui) const;

 private:
  std::string_view id_source_;
  std::string& text_;
  std::string_view hint_;
  std::optional<std::string_view> label_;
  std::optional<float> width_;
  std::optional<float> height_;
  std::optional<float> font_size_;
  std::uint8_t size_ = 0;
  IconKind icon_ = kNoIcon;
  std::optional<float> left_padding_;
  std::string_view prefix_;
  std::string_view suffix_;
  bool monospace_ = false;
  bool secret_ = false;
  std::string_view show_label_ = "Show secret";
  std::string_view hide_label_ = "Hide secret";
  FieldState state_ = FieldState::None;
  std::string_view message_;
};

struct SearchField {
  SearchField(std::string_view id_source, std::string& text, std::string_view hint, std::string_view clear_label)
      : id_source(id_source), text(&text), hint(hint), clear_label(clear_label) {}

  std::string_view id_source;
  std::string* text;
  std::string_view hint;
  std::string_view clear_label;  // the clear button's tooltip and accessible text
  std::optional<std::string_view> label;
  std::optional<std::string_view> shortcut_hint;  // a key badge while idle
  std::optional<float> desired_width;
  std::uint8_t size = 0;

  // Not finite or negative is ignored.
  SearchField& width(float w);
  SearchField& with_label(std::string_view l) { label = l; return *this; }
  SearchField& with_shortcut_hint(std::string_view h) { shortcut_hint = h; return *this; }
  SearchField& with_size(std::uint8_t s) { size = s; return *this; }
};

struct SearchFieldResult {
  tessix_ui::Response response;  // the editor's; changed also when cleared
  bool cleared = false;          // the clear button or Escape emptied the text
};
SearchFieldResult search_field(const SearchField& field, tessix_ui::Ui& ui);

// The editor's id of a search field shown in a region (for focusing it).
[[nodiscard]] tessix_ui::Id search_field_editor_id(const tessix_ui::Ui& ui, std::string_view id_source);

}  // namespace tessix_kit
