// The single-line text editor over a caller-owned `std::string`: no frame,
// no margin, one line in a font, as wide as asked.
//
// While it holds keyboard focus it takes this frame's typed text, the keys
// Backspace, Delete, Left, Right, Home and End (Ctrl moves and deletes by
// words, Shift extends the selection), Ctrl+A and the clipboard's copy, cut
// and paste; none of the clipboard works while the text is masked. A pointer
// press places the cursor, a drag selects. The input method's pre-edit text
// is drawn underlined at the cursor and stays out of the buffer until it is
// committed. Cursor, selection and pre-edit live in temporary memory under
// the editor's id, counted in characters (Unicode scalar values), so that a
// buffer changed by its owner never leaves them inside a character. UI
// thread, inside a pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tessix_ui/response.hpp"
#include "tessix_ui/text/font_data.hpp"

namespace tessix_ui {

class Ui;

struct TextEditState {
  std::size_t cursor = 0;  // characters before the cursor
  std::size_t anchor = 0;  // the selection's other end; the cursor when none
  std::string preedit;     // being composed by the input method
  float scroll = 0.0f;     // how far the line is shifted left to show the cursor
  bool has_selection() const { return cursor != anchor; }
};

struct TextEditOutput {
  Response response;  // `changed` when the buffer changed in this pass
  // While focused: the cursor's rectangle, also handed to the input method.
  std::optional<Rect> cursor_rect;
};

class SingleLineEdit {
 public:
  explicit SingleLineEdit(std::string& text) : text_(text) {}

  SingleLineEdit& with_id(Id id) { id_ = id; return *this; }
  SingleLineEdit& with_hint(std::string_view hint) { hint_ = hint; return *this; }
  SingleLineEdit& with_hint_color(Color32 color) { hint_color_ = color; return *this; }
  SingleLineEdit& with_text_color(Color32 color) { text_color_ = color; return *this; }
  // Each character is shown as this text (one character, "•" for secrets);
  // empty shows the text itself.
  SingleLineEdit& with_mask(std::string_view mask) { mask_ = mask; return *this; }
  SingleLineEdit& with_font(FontId font) { font_ = font; return *this; }
  // Not finite or below 0 is ignored (the available width is used).
  SingleLineEdit& with_width(float width);
  SingleLineEdit& with_interactive(bool interactive) { interactive_ = interactive; return *this; }

  TextEditOutput show(Ui& ui);

  static std::optional<TextEditState> load_state(const Context& ctx, Id id);
  static void store_state(const Context& ctx, Id id, TextEditState state);

 private:
  std::string& text_;
  Id id_;
  std::string_view hint_;
  std::optional<Color32> hint_color_;
  std::optional<Color32> text_color_;
  std::string_view mask_;
  std::optional<FontId> font_;
  std::optional<float> width_;
  bool interactive_ = true;
};

// Whether a focused editor wants the keyboard in this frame or the last:
// the application's plain-key shortcuts wait while it does.
bool wants_keyboard_input(const Context& ctx);

}  // namespace tessix_ui
