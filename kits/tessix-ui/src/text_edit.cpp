/*
 * Runs a single-line text field for one pass. show() allocates the field, loads its cursor,
 * anchor, scroll and pre-edit from the context, applies pointer and then keyboard input, paints,
 * and stores the state back under an id derived from the widget's. Cursor and anchor count
 * characters, not bytes, and are converted to byte offsets wherever the string is cut or measured.
 * Edits go through EditSession, which works by reference on the caller's string and the loaded
 * state, so painting already sees this pass's changes.
 */
#include "tessix_ui/text_edit.hpp"

#include <algorithm>
#include <cmath>
#include <variant>
#include <vector>

#include "text/utf8.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_ui {

namespace {

// Byte offset of the n-th character (the end when there are fewer).
std::size_t edit_byte_of(std::string_view text, std::size_t n) {
  // Offsets come from walking the text from its start, so the cost grows with n.
  std::size_t i = 0;
  for (; i < text.size() && n > 0; --n) i += text::decode_at(text, i).length;
  return std::min(i, text.size());
}

std::size_t edit_char_count(std::string_view text) { return text::count_chars(text); }

bool edit_is_word_char(char32_t c) {
  if (c >= 0x80) return c != 0x00A0 && c != 0x3000;  // letters of other scripts
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::vector<char32_t> edit_decode(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const text::DecodedChar c = text::decode_at(text, i);
    out.push_back(c.code);
    i += c.length;
  }
  return out;
}

// The word boundary before (dir < 0) or after (dir > 0) a position: white
// space and punctuation are skipped, then the word.
std::size_t edit_word_boundary(std::string_view text, std::size_t pos, int dir) {
  // Position and result are character indices. In "foo bar", going back from 7 gives 4 and from 4
  // gives 0; going forward from 0 gives 3 and from 3 gives 7.
  const std::vector<char32_t> chars = edit_decode(text);
  std::size_t p = std::min(pos, chars.size());
  if (dir < 0) {
    while (p > 0 && !edit_is_word_char(chars[p - 1])) --p;
    while (p > 0 && edit_is_word_char(chars[p - 1])) --p;
  } else {
    while (p < chars.size() && !edit_is_word_char(chars[p])) ++p;
    while (p < chars.size() && edit_is_word_char(chars[p])) ++p;
  }
  return p;
}

// Typed or pasted text for one line: line breaks become spaces, other
// control characters are dropped.
std::string edit_clean(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // Only the "\r" of a "\r\n" pair is skipped, so the pair becomes one space: "a\r\nb" turns
    // into "a b". Bytes from 0x80 up pass through, which keeps multi-byte characters whole.
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r' || c == '\t') out.push_back(' ');
    else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  }
  return out;
}

// An editing view over the caller's text and the loaded state. Both are references, so it must not
// outlive them. The selection runs between cursor and anchor in either order, and is empty when
// they are equal.
struct EditSession {
  std::string& text;
  TextEditState& st;
  bool masked;
  bool changed = false;

  std::size_t lo() const { return std::min(st.cursor, st.anchor); }
  std::size_t hi() const { return std::max(st.cursor, st.anchor); }
  std::string selected() const {
    const std::size_t a = edit_byte_of(text, lo()), b = edit_byte_of(text, hi());
    return text.substr(a, b - a);
  }
  // Takes character positions. An empty or reversed range leaves the text, the cursor and the
  // changed flag alone; otherwise the cursor lands at the gap and the selection collapses.
  void erase(std::size_t from, std::size_t to) {
    if (from >= to) return;
    const std::size_t a = edit_byte_of(text, from), b = edit_byte_of(text, to);
    text.erase(a, b - a);
    st.cursor = st.anchor = from;
    changed = true;
  }
  void erase_selection() { erase(lo(), hi()); }
  void insert(std::string_view raw) {
    const std::string s = edit_clean(raw);
    // Checked before the selection is erased, so input made only of dropped control characters
    // does not delete the selected text.
    if (s.empty()) return;
    erase_selection();
    text.insert(edit_byte_of(text, st.cursor), s);
    // Erasing has already put the cursor at the selection's start. Replacing characters 2 to 5
    // with "ab" inserts at 2 and leaves the cursor at 4.
    st.cursor = st.anchor = st.cursor + edit_char_count(s);
    changed = true;
  }
  void move_to(std::size_t pos, bool extend) {
    st.cursor = pos;
    if (!extend) st.anchor = pos;
  }
  std::size_t word(int dir) const {
    // Ctrl with an arrow therefore jumps to an end of a masked text, and Ctrl+Backspace deletes
    // everything before the cursor.
    if (masked) return dir < 0 ? 0 : edit_char_count(text);  // a secret hides its words
    return edit_word_boundary(text, st.cursor, dir);
  }

  // One key press; true when the editor used it.
  bool key(const event::KeyEvent& k) {
    const Modifiers m = k.modifiers;
    const bool plain = !m.alt && !m.super;
    // A false result leaves the event unconsumed, so combinations with Alt or Super stay available
    // to other code.
    if (!plain) return false;
    const std::size_t n = edit_char_count(text);
    switch (k.key) {
      case Key::Backspace:
        // At the start of the text the key does nothing but still counts as used. Delete behaves
        // the same way at the end.
        if (m.shift) return false;
        if (st.has_selection()) erase_selection();
        else if (st.cursor > 0) erase(m.ctrl ? word(-1) : st.cursor - 1, st.cursor);
        return true;
      case Key::Delete:
        if (m.shift) return false;
        if (st.has_selection()) erase_selection();
        else if (st.cursor < n) erase(st.cursor, m.ctrl ? word(+1) : st.cursor + 1);
        return true;
      case Key::ArrowLeft:
        // A plain arrow with a selection only collapses it to the edge on that side: with 2 to 5
        // selected, Left goes to 2, not 1. With Shift the anchor stays and the cursor moves one
        // character.
        if (m.ctrl) move_to(word(-1), m.shift);
        else if (st.has_selection() && !m.shift) move_to(lo(), false);
        else move_to(st.cursor > 0 ? st.cursor - 1 : 0, m.shift);
        return true;
      case Key::ArrowRight:
        if (m.ctrl) move_to(word(+1), m.shift);
        else if (st.has_selection() && !m.shift) move_to(hi(), false);
        else move_to(std::min(st.cursor + 1, n), m.shift);
        return true;
      case Key::Home:
        if (m.ctrl) return false;
        move_to(0, m.shift);
        return true;
      case Key::End:
        if (m.ctrl) return false;
        move_to(n, m.shift);
        return true;
      case Key::A:
        if (!m.ctrl || m.shift) return false;
        // The cursor goes to the end, so a following Shift+Left shrinks the selection from the
        // right.
        st.anchor = 0;
        st.cursor = n;
        return true;
      default: return false;
    }
  }
};

Id edit_state_id(Id id) { return id.with("tessix-text-edit"); }

}  // namespace

SingleLineEdit& SingleLineEdit::with_width(float width) {
  // An infinite, NaN or negative width is ignored and the earlier setting stays.
  if (std::isfinite(width) && width >= 0.0f) width_ = width;
  return *this;
}

std::optional<TextEditState> SingleLineEdit::load_state(const Context& ctx, Id id) {
  // Returns a copy, so changes to it take effect only through store_state.
  return ctx.read([&](const ContextState& s) -> std::optional<TextEditState> {
    if (const TextEditState* st = s.data.find<TextEditState>(edit_state_id(id))) return *st;
    return std::nullopt;
  });
}

void SingleLineEdit::store_state(const Context& ctx, Id id, TextEditState state) {
  ctx.write([&](ContextState& s) { s.data.insert_temp(edit_state_id(id), std::move(state)); });
}

bool wants_keyboard_input(const Context& ctx) {
  // Looking at the last frame too keeps the answer true for callers that ask before the focused
  // field has run in this one.
  return ctx.read([](const ContextState& s) { return s.keyboard_input_wanted || s.keyboard_input_wanted_last_frame; });
}

TextEditOutput SingleLineEdit::show(Ui& ui) {
  const Context& ctx = ui.ctx();
  const std::shared_ptr<Fonts> fonts = ctx.fonts();
  const FontId font = font_.value_or(font_of(ui.style().widget_font(TextStyle::Body)));
  // Without fonts the field still takes its place in the layout: a size of 16 gives a row of 20.
  // An unbounded layout has no width to fill, so 240 stands in.
  const float row_h = fonts ? fonts->metrics(font).row_height : font.size * 1.25f;
  const float width = width_.value_or(std::isfinite(ui.available_size().x) ? std::max(ui.available_size().x, 0.0f) : 240.0f);
  const Id id = id_ == kNoId ? ui.next_auto_id() : id_;
  const bool enabled = interactive_ && ui.is_enabled();

  TextEditOutput out;
  Response r = ui.allocate_exact_size({width, row_h}, enabled ? Sense::click_and_drag() : Sense::hover(), id);
  const bool masked = !mask_.empty();

  TextEditState st = load_state(ctx, id).value_or(TextEditState{});
  const std::size_t n = edit_char_count(text_);
  // The caller may have shortened the text since the last pass, so stored positions are clamped
  // before they are used.
  st.cursor = std::min(st.cursor, n);
  st.anchor = std::min(st.anchor, n);
  if (!r.has_focus) {
    st.preedit.clear();
  }

  // What is drawn: the (masked) text with the pre-edit at the cursor.
  auto display_of = [&](std::string_view t) {
    if (!masked) return std::string(t);
    std::string d;
    // The mask is repeated once per character. With a one-character mask, character positions in
    // the text and in the display agree, and the cursor needs no translation.
    for (std::size_t i = edit_char_count(t); i > 0; --i) d += mask_;
    return d;
  };
  auto caret_x_of = [&](const GalleyRef& g, std::string_view display, std::size_t chars) {
    return g ? g->caret_x(static_cast<std::uint32_t>(edit_byte_of(display, chars))) : 0.0f;
  };

  // Pointer: a press places the cursor (Shift keeps the anchor), a drag selects.
  if (enabled && (r.pointer_down_on || r.dragged) && fonts) {
    const bool pressed_now = ctx.read([](const ContextState& s) { return s.input.pointer.pressed[0]; });
    const std::optional<Vec2> pos = ctx.read([&](const ContextState& s) { return s.pointer_in_layer(r.layer); });
    if (pos) {
      const std::string display = display_of(text_);
      const GalleyRef g = fonts->layout_no_wrap(display, font);
      // Adding the scroll undoes the shift the text is drawn with. The fixed height in the middle
      // of the row makes the pointer's own height irrelevant, so a drag above or below the field
      // still selects.
      const std::uint32_t byte = g->byte_at(pos->x - r.rect.min.x + st.scroll, row_h / 2.0f);
      const std::size_t at = edit_char_count(std::string_view(display).substr(0, byte));
      const bool shift = ctx.read([](const ContextState& s) { return s.input.modifiers.shift; });
      st.cursor = at;
      if (!(pressed_now && shift) && (pressed_now || !r.dragged)) st.anchor = at;
      if (pressed_now) st.preedit.clear();
    }
  }

  // Created after the pointer has set the cursor, so typing in the same pass goes to the new
  // position.
  EditSession edit{text_, st, masked};
  if (enabled && r.has_focus) {
    ctx.write([&](ContextState& s) {
      s.keyboard_input_wanted = true;
      s.focus_filter.horizontal_arrows = true;
      InputState& in = s.input;
      for (std::size_t i = 0; i < in.events.size(); ++i) {
        // Events already taken by someone else are skipped, and those used here are marked, so one
        // key press is not handled twice.
        if (in.consumed[i]) continue;
        const Event& e = in.events[i];
        bool used = true;
        if (const auto* t = std::get_if<event::Text>(&e)) {
          edit.insert(t->text);
        } else if (const auto* k = std::get_if<event::KeyEvent>(&e)) {
          // Key releases are left unconsumed.
          used = k->pressed && edit.key(*k);
        } else if (const auto* ime = std::get_if<event::Ime>(&e)) {
          if (ime->kind == event::Ime::Kind::Preedit) {
            // The pre-edit stays in the state and is only drawn. It enters the text when the input
            // method commits it.
            st.preedit = edit_clean(ime->text);
          } else {
            if (ime->kind == event::Ime::Kind::Commit) edit.insert(ime->text);
            st.preedit.clear();
          }
        } else if (std::holds_alternative<event::Copy>(e) || std::holds_alternative<event::Cut>(e)) {
          // A masked field leaves copy and cut unconsumed, so its text does not reach the
          // clipboard. Elsewhere both are used even without a selection, but then leave the copied
          // text untouched.
          used = !masked;
          if (used && st.has_selection()) {
            s.output.copied_text = edit.selected();
            if (std::holds_alternative<event::Cut>(e)) edit.erase_selection();
          }
        } else if (const auto* p = std::get_if<event::Paste>(&e)) {
          used = !masked;
          if (used) edit.insert(p->text);
        } else {
          used = false;
        }
        if (used) in.consumed[i] = true;
      }
    });
  }
  r.changed = edit.changed;

  // Painting (the caret and the input method's box also while invisible
  // would be pointless; the state is kept either way).
  const std::string shown = display_of(text_);
  // Measured after the events, because they may have changed the pre-edit, the cursor and the
  // text.
  const std::size_t pre_chars = edit_char_count(st.preedit);
  const std::size_t cursor_byte = edit_byte_of(shown, st.cursor);
  const std::string drawn = st.preedit.empty() ? shown
                                               : shown.substr(0, cursor_byte) + st.preedit + shown.substr(cursor_byte);
  GalleyRef g = fonts ? fonts->layout_no_wrap(drawn, font) : nullptr;
  // The cursor after the pre-edit, in the drawn text.
  const float caret = caret_x_of(g, drawn, st.cursor + pre_chars);
  const float text_w = g ? g->width : 0.0f;
  const float room = std::max(width - 1.5f, 0.0f);
  // Scrolls no further than needed to keep the caret visible and leaves no gap after the text's
  // end. With room 100, a text 250 wide and the caret at 180, the scroll is held between 80 and
  // 150. The lower bound stays below the upper as long as the caret lies within the text.
  st.scroll = std::clamp(st.scroll, std::max(caret - room, 0.0f), std::max(std::min(caret, text_w - room), 0.0f));
  if (text_w <= room) st.scroll = 0.0f;
  const float x0 = r.rect.min.x - st.scroll;

  if (ui.is_rect_visible(r.rect)) {
    const Painter p = ui.painter().with_clip_rect(r.rect.expand(1.0f));
    const Visuals& v = ui.visuals();
    const Color32 text_color = text_color_.value_or(v.text);
    if (r.has_focus && st.has_selection() && g) {
      // The pre-edit sits at the cursor in the drawn text, so a selection end at or after the
      // cursor moves right by its length. Cursor 2, anchor 5 and a pre-edit of 3 characters
      // highlight 5 to 8.
      const float a = caret_x_of(g, drawn, edit.lo() + (edit.lo() >= st.cursor ? pre_chars : 0));
      const float b = caret_x_of(g, drawn, edit.hi() + (edit.hi() >= st.cursor ? pre_chars : 0));
      p.rect_filled(Rect{{x0 + a, r.rect.min.y}, {x0 + b, r.rect.max.y}}, CornerRadius{}, v.accent_tint);
    }
    if (drawn.empty()) {
      if (!hint_.empty() && fonts) p.galley(r.rect.min, fonts->layout_no_wrap(hint_, font), hint_color_.value_or(v.text_muted));
    } else if (g) {
      p.galley({x0, r.rect.min.y}, g, text_color);
    }
    if (!st.preedit.empty() && g) {
      // The underline runs from the cursor to the caret, which stands after the pre-edit.
      const float a = caret_x_of(g, drawn, st.cursor);
      const float y = r.rect.max.y - 1.0f;
      p.line_segment({x0 + a, y}, {x0 + caret, y}, {1.0f, text_color});
    }
    if (r.has_focus && enabled) {
      p.line_segment({x0 + caret, r.rect.min.y + 1.0f}, {x0 + caret, r.rect.max.y - 1.0f}, {1.5f, v.accent_strong});
    }
  }
  // Reported outside the visibility check, so the input method keeps its position while the field
  // is scrolled out of view.
  if (r.has_focus && enabled) {
    const Rect cursor_rect{{x0 + caret - 1.0f, r.rect.min.y}, {x0 + caret + 1.0f, r.rect.max.y}};
    out.cursor_rect = cursor_rect;
    ctx.set_ime_rect(r.rect, cursor_rect);
  }
  if (r.hovered && enabled) ctx.set_cursor_icon(CursorIcon::Text);
  // The state is moved away here, so nothing after this line may use it or the edit session.
  store_state(ctx, id, std::move(st));
  out.response = r;
  return out;
}

}  // namespace tessix_ui
