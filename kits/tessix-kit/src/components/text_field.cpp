/*
 * Implements a general text input and a search field, both built on the toolkit's single-line
 * editor. Each reserves a shape slot for its frame, runs the editor over it, and fills the slot
 * once the editor has reported its focus, so the frame lies under the text yet shows the current
 * state. Revealed secrets, the composition flag and the focus transitions are kept in the context
 * under ids derived from the field's id, which must therefore stay the same between frames. The
 * search field handles Escape before the editor runs and its clear button afterwards.
 */
#include "tessix_kit/components/text_field.hpp"

#include <algorithm>
#include <cmath>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/text_edit.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::FontId;
using tessix_ui::Id;
using tessix_ui::Rect;
using tessix_ui::RectShape;
using tessix_ui::Response;
using tessix_ui::Sense;
using tessix_ui::Stroke;
using tessix_ui::StrokeKind;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// The colour at a straight alpha (premultiplied again).
Color32 field_with_alpha(Color32 c, std::uint8_t alpha) {
  // Colours are stored premultiplied, so changing only the alpha byte would alter the visible hue
  // strength; the channels are divided out first.
  const Color32 u = c.to_unmultiplied();
  return Color32::from_rgba_unmultiplied(u.r, u.g, u.b, alpha);
}

Color32 field_fill(const KitTheme& t, bool enabled) {
  // A disabled field takes the plain surface colour in both themes.
  if (!enabled) return t.surface;
  return t.dark ? mix_color(t.background, t.surface, 0.34f) : t.raised;
}

Color32 field_resting_outline(const KitTheme& t, Color32 fill) {
  return mix_color(fill, t.border, t.dark ? 0.45f : 0.55f);
}

// A 3-point ring around the box grown by 1.5 points.
void field_ring(const tessix_ui::Painter& p, Rect box, std::uint8_t radius, Color32 color) {
  if (color.is_transparent()) return;
  p.rect_stroke(box.expand(1.5f), CornerRadius::same(static_cast<std::uint8_t>(radius + 2)), {3.0f, color},
                StrokeKind::Outside);
}

void field_bottom_edge(const tessix_ui::Painter& p, Rect box, std::uint8_t radius) {
  // Half a point up, so the one-point line stays inside the box; the ends stop short of the
  // rounded corners.
  const float y = box.max.y - 0.5f;
  p.line_segment({box.min.x + radius, y}, {box.max.x - radius, y}, {1.0f, Color32{12, 12, 12, 12}});
}

// The editor's row, vertically centred in the box, from x0 to x1.
Rect field_editor_rect(Rect box, float x0, float x1, float row_height) {
  const float cy = box.center().y;
  return {{x0, cy - row_height / 2.0f}, {x1, cy + row_height / 2.0f}};
}

tessix_ui::TextEditOutput field_editor(Ui& ui, Rect rect, tessix_ui::SingleLineEdit edit) {
  Ui child = ui.child_ui(rect, tessix_ui::Layout::vertical());
  return edit.with_width(rect.width()).show(child);
}

float field_row_height(const Ui& ui, const FontId& font) {
  const auto fonts = ui.ctx().fonts();
  // Without fonts the row height is estimated: a size of 12 gives 15.
  return fonts ? fonts->metrics(font).row_height : font.size * 1.25f;
}

float field_text_width(const Ui& ui, std::string_view text, const FontId& font) {
  const auto fonts = ui.ctx().fonts();
  return fonts && !text.empty() ? fonts->text_width(text, font) : 0.0f;
}

}  // namespace

FieldMetrics field_metrics(std::uint8_t size, bool comfortable) {
  switch (size) {
    case 1: return {24.0f, 12.0f, 5};
    case 2: return {28.0f, 13.0f, 5};
    case 3: return {34.0f, 13.5f, 6};
    // Size 0 and unknown sizes follow the theme's density: comfortable equals size 2, otherwise
    // size 1. The values are height, font size and corner radius.
    default: return comfortable ? FieldMetrics{28.0f, 13.0f, 5} : FieldMetrics{24.0f, 12.0f, 5};
  }
}

float clamp_field_width(const Ui& ui, float desired, float minimum) {
  const float available = ui.available_size().x;
  // An unbounded parent gives no upper limit, so the desired width is used as it is and the
  // minimum is not applied.
  if (!std::isfinite(available) || available > 1e29f) return std::isfinite(desired) ? desired : 240.0f;
  const float upper = std::max(available, 24.0f);
  const float d = std::isfinite(desired) ? desired : upper;
  // The lower bound is itself limited by the room, since std::clamp needs ordered bounds. With 50
  // available, a minimum of 64 and a desired width of 260, the result is 50.
  return std::clamp(d, std::min(minimum, upper), upper);
}

TextInput& TextInput::width(float w) {
  // Zero is accepted but raised to 64; negative and non-finite widths leave the setting unchanged.
  if (std::isfinite(w) && w >= 0.0f) width_ = std::max(w, 64.0f);
  return *this;
}
TextInput& TextInput::with_height(float h) {
  // Zero is refused here, unlike in width(), and no smallest height is enforced.
  if (std::isfinite(h) && h > 0.0f) height_ = h;
  return *this;
}
TextInput& TextInput::with_font_size(float size) {
  if (std::isfinite(size) && size > 0.0f) font_size_ = size;
  return *this;
}
TextInput& TextInput::with_left_padding(float padding) {
  if (std::isfinite(padding) && padding >= 0.0f) left_padding_ = padding;
  return *this;
}

Response TextInput::show(Ui& ui) const {
  const KitTheme theme = theme_for_ui(ui);
  const FieldMetrics m = field_metrics(size_, theme.comfortable);
  // The floor of 64 gives way when the parent has less room than that.
  const float w = clamp_field_width(ui, width_.value_or(260.0f), 64.0f);
  const float h = height_.value_or(m.height);
  const float text_size = font_size_.value_or(m.font_size);
  const Id field_id = ui.make_id(id_source_);
  const bool enabled = ui.is_enabled();

  return ui.vertical([&](Ui& col) {
    tessix_ui::Style style = col.style();
    // Sets the gap between the box and the message line below it.
    style.spacing.item_spacing.y = 4.0f;
    col.set_style(std::move(style));
    const Rect box = col.allocate_exact_size({w, h}, Sense::hover(), field_id).rect;
    const tessix_ui::Painter& painter = col.painter();
    // Shapes are painted in order, but the frame depends on focus that is known only after the
    // editor has run. The slot holds its place beneath the text until then.
    const tessix_ui::ShapeIdx frame_slot = painter.add_placeholder();

    // Text area.
    const FontId small = FontId::proportional(12.0f);
    const float prefix_w = field_text_width(col, prefix_, small);
    const float suffix_w = field_text_width(col, suffix_, small);
    // An index outside the icon table means no icon, and no space is reserved for one.
    const bool has_icon = icon_ < kIconCount;
    // Measured from the box edge, the default padding and an icon give 10 + 26 = 36; a prefix 20
    // wide moves the text on to 59.
    const float left = box.min.x + left_padding_.value_or(10.0f) + (has_icon ? 26.0f : 0.0f) +
                       (prefix_.empty() ? 0.0f : prefix_w + 3.0f);
    const float right_limit = box.max.x - (secret_ ? 26.0f : 0.0f) - (state_ == FieldState::Valid ? 20.0f : 0.0f);
    // Keeps at least 24 points for the editor, even if it then runs into the suffix or the
    // trailing icons.
    const float right = std::max(right_limit - (suffix_.empty() ? 0.0f : suffix_w + 8.0f), left + 24.0f);

    const Id reveal_id = field_id.with("reveal-secret");
    // A field with no stored choice starts masked.
    const bool revealed = secret_ && memory_get<bool>(col.ctx(), reveal_id).value_or(false);
    const FontId font = monospace_ ? FontId::monospace(text_size - 0.5f) : FontId::proportional(text_size);
    const Id editor_id = field_id.with("text");
    // Copied before the editor changes the text, so the accessibility description can carry both
    // the old and the new value.
    const std::string before = text_;
    const tessix_ui::TextEditOutput edit = field_editor(
        col, field_editor_rect(box, left, right, field_row_height(col, font)),
        tessix_ui::SingleLineEdit(text_)
            .with_id(editor_id)
            .with_font(font)
            .with_hint(hint_)
            .with_hint_color(theme.text_muted)
            .with_text_color(theme.text)
            .with_mask(secret_ && !revealed ? "\u2022" : "")
            .with_interactive(enabled));
    // The hint doubles as the accessible name when no label is set.
    const std::string_view label = label_.value_or(hint_);
    if (secret_) {
      // Secrets use their own kind of description and pass no hint. The strings are captured by
      // value, so the callback does not depend on locals of this call.
      describe_response(edit.response, [l = std::string(label), enabled, b = before, t = text_] {
        return secret_field_widget_info(l, enabled, b, t, {});
      });
    } else {
      describe_response(edit.response, [l = std::string(label), enabled, b = before, t = text_, hint = std::string(hint_)] {
        return search_field_widget_info(l, enabled, b, t, hint);
      });
    }

    // The eye button.
    bool now_revealed = revealed;
    if (secret_) {
      // Centred 14 points from the edge and 22 wide, so it stays within the 26 points taken off
      // the text area above.
      const Rect eye = Rect::from_center_size({box.max.x - 14.0f, box.center().y}, {22.0f, 22.0f});
      const Response er = col.interact(eye, field_id.with("eye"), Sense::click_only());
      if (er.clicked && enabled) {
        now_revealed = !revealed;
        memory_insert<bool>(col.ctx(), reveal_id, now_revealed);
        col.ctx().request_repaint();  // the editor above still drew the old mask
      }
      // Chosen from the new state, so on the frame of a click the tooltip and icon already name
      // the next action, while the text still shows the old mask.
      const std::string_view tip = now_revealed ? hide_label_ : show_label_;
      describe_response(er, [l = std::string(tip), enabled] { return button_widget_info(l, false, enabled); });
      if (col.is_rect_visible(eye)) {
        if (er.hovered || er.has_focus) painter.rect_filled(eye, CornerRadius::same(4), theme.hover);
        paint_icon(now_revealed ? 136 : 135, painter, Rect::from_center_size(eye.center(), {14.5f, 14.5f}),
                   er.hovered ? theme.text : theme.text_muted);
      }
      swallow_activation_keys(col, er);
      er.on_hover_text(std::string(tip));
    }

    // The frame, under the text.
    const bool focused = edit.response.has_focus;
    // Runs even when the field is out of view, so the transition does not depend on visibility.
    // Its value goes toward 1 with focus and toward 0 without.
    const float progress = kit_transition(kEaseOutCubic, col.ctx(), field_id.with("focus"), theme.reduce_motion, false,
                                          0.14f, focused ? 1.0f : 0.0f);
    if (col.is_rect_visible(box.expand(3.0f))) {
      const Color32 fill = field_fill(theme, enabled);
      Color32 state_color = theme.border;
      switch (state_) {
        case FieldState::None: break;
        case FieldState::Valid: state_color = mix_color(theme.border, theme.success, 0.55f); break;
        case FieldState::Warning: state_color = theme.warning; break;
        case FieldState::Error: state_color = theme.danger; break;
      }
      // A warning or error keeps its colour on the outline even with focus; the stronger ring
      // below then shows the focus.
      const bool alarmed = state_ == FieldState::Warning || state_ == FieldState::Error;
      Stroke outline{1.0f, field_resting_outline(theme, fill)};
      if (alarmed) outline = {1.5f, state_color};
      else if (focused) outline = {1.5f, mix_color(state_color, theme.accent, progress)};
      painter.set(frame_slot, RectShape{box, CornerRadius::same(m.radius), fill, outline, StrokeKind::Inside});
      // Limited to unfocused fields so that the two rings are not drawn on top of each other.
      if (alarmed && !focused && enabled) field_ring(painter, box, m.radius, field_with_alpha(state_color, 17));
      if (focused && enabled) {
        // The ring starts near full strength: 0.85 * 38 rounds to an alpha of 32, which grows to
        // 38 as the transition ends.
        const auto a = static_cast<std::uint8_t>(std::lround(std::max(progress, 0.85f) * 38.0f));
        field_ring(painter, box, m.radius, field_with_alpha(outline.color, a));
      }
      if (theme.dark && enabled) field_bottom_edge(painter, box, m.radius);
      const float cy = box.center().y;
      if (has_icon) {
        paint_icon(icon_, painter, Rect::from_center_size({box.min.x + 14.0f, cy}, {14.5f, 14.5f}), theme.text_muted);
      }
      if (!prefix_.empty()) {
        // Takes back the offset that was added to the left edge, which puts the prefix just before
        // the text.
        paint_text_at(painter, {left - prefix_w - 3.0f, cy}, Anchor2::left_center(), prefix_, small, theme.text_muted);
      }
      if (!suffix_.empty()) {
        paint_text_at(painter, {right_limit - 8.0f, cy}, Anchor2::right_center(), suffix_, small, theme.text_muted);
      }
      if (state_ == FieldState::Valid) {
        paint_icon(131, painter, Rect::from_center_size({box.max.x - 12.0f, cy}, {13.5f, 13.5f}), theme.success);
      }
    }

    // The message line.
    if ((state_ == FieldState::Warning || state_ == FieldState::Error) && !message_.empty()) {
      const Color32 color = state_ == FieldState::Warning ? theme.warning : theme.danger;
      const auto fonts = col.ctx().fonts();
      // Takes off the 14-point icon and a gap of 5, matching the text drawn at 19 below. A field
      // 260 wide leaves 241 for wrapping.
      const float text_w = std::max(w - 14.0f - 5.0f, 1.0f);
      const tessix_ui::GalleyRef g =
          fonts ? layout_text_wrapped(*fonts, message_, FontId::proportional(11.0f), text_w) : nullptr;
      // Long messages make the row taller; without fonts it stays at 14, so the icon still has its
      // place.
      const float row_h = std::max(14.0f, g ? g->height : 0.0f);
      const Rect row = col.allocate_exact_size({w, row_h}, Sense::hover()).rect;
      if (col.is_rect_visible(row)) {
        const Rect icon_area = Rect::from_min_size(row.min, {14.0f, 14.0f});
        paint_icon(state_ == FieldState::Warning ? 133 : 134, painter, icon_area.shrink(0.5f), color);
        if (g) paint_galley(painter, g, color, row.min.x + 19.0f, row.min.y);
      }
    }
    // Callers get the editor's response, so its changed and focus flags refer to the text and not
    // to the box or the eye button.
    return edit.response;
  });
}

SearchField& SearchField::width(float w) {
  // Stored without a floor; search_field applies its own minimum of 72 when it knows the available
  // room.
  if (std::isfinite(w) && w >= 0.0f) desired_width = w;
  return *this;
}

// Must build the id the same way search_field does, so call it with the same source and a Ui that
// derives the same ids. It lets a caller address the editor from outside, for example to focus it.
Id search_field_editor_id(const Ui& ui, std::string_view id_source) { return ui.make_id(id_source).with("input"); }

SearchFieldResult search_field(const SearchField& field, Ui& ui) {
  const KitTheme theme = theme_for_ui(ui);
  const tessix_ui::Context& ctx = ui.ctx();
  const FieldMetrics m = field_metrics(field.size, theme.comfortable);
  const float w = clamp_field_width(ui, field.desired_width.value_or(280.0f), 72.0f);
  const Id field_id = ui.make_id(field.id_source);
  const Id editor_id = field_id.with("input");
  const bool enabled = ui.is_enabled();
  // The pointer is dereferenced without a test, so the caller must supply a string that lives
  // through the call.
  std::string& text = *field.text;
  SearchFieldResult out;

  // Focus as composition sees it, and the composition flag.
  const bool focused = !tab_or_pointer_button_event(ctx) && focus_or_recent_focus(ctx, editor_id);
  const Id composing_id = editor_id.with("ime-composition");
  // Composition can last over several frames, so the flag is resumed from memory and then updated
  // with this frame's events. Without focus it is dropped, so a broken-off composition cannot
  // linger.
  ImeFlags ime{false, focused && memory_get<bool>(ctx, composing_id).value_or(false)};
  if (focused) scan_ime_events(ctx, ime);
  else ime.composing = false;
  memory_insert<bool>(ctx, composing_id, ime.composing);

  // Escape: the input method's while composing; else it clears, then drops focus.
  if (focused && enabled) {
    if (ime.composing) {
      // The text stays as it is, and focus is requested again so that cancelling a composition
      // does not end editing.
      if (input_key_pressed(ctx, tessix_ui::Key::Escape)) request_focus(ctx, editor_id);
    } else if (consume_escape(ctx)) {
      // The first Escape empties the field and keeps the focus; a second one, with nothing left to
      // clear, gives the focus up.
      if (!text.empty()) {
        text.clear();
        tessix_ui::TextEditState st = tessix_ui::SingleLineEdit::load_state(ctx, editor_id).value_or(tessix_ui::TextEditState{});
        // The old offsets would point past the end of the empty text. The rest of the editor state
        // is kept.
        st.cursor = st.anchor = 0;
        tessix_ui::SingleLineEdit::store_state(ctx, editor_id, st);
        out.cleared = true;
        request_focus(ctx, editor_id);
      } else {
        surrender_focus(ctx, editor_id);
      }
    }
  }

  const Response box_r = ui.allocate_exact_size({w, m.height}, Sense::click_only(), field_id.with("lead"));
  const Rect box = box_r.rect;
  // Lets a click on the magnifier or the padding, where there is no editor, start typing too.
  if (box_r.clicked && enabled) request_focus(ctx, editor_id);
  const tessix_ui::Painter& painter = ui.painter();
  const tessix_ui::ShapeIdx frame_slot = painter.add_placeholder();

  // Layout.
  const FontId hint_font = FontId::proportional(10.5f);
  // Decided before the editor runs, so the button shows up one frame after the first character; an
  // Escape above hides it at once.
  const bool show_clear = !text.empty() && w >= 52.0f;
  const float hint_w = field.shortcut_hint ? field_text_width(ui, *field.shortcut_hint, hint_font) : 0.0f;
  // The clear button takes precedence over the shortcut hint. A hint 20 wide reserves max(30, 20)
  // + 12 = 42.
  const float right_part = show_clear ? 28.0f : field.shortcut_hint ? std::max(hint_w + 10.0f, 20.0f) + 12.0f : 8.0f;
  const bool magnifier = w >= 64.0f;
  const float left = box.min.x + (magnifier ? 28.0f : 4.0f);
  // Asks for 24 points of text but never goes past the box. A box 24 wide has its left at 4 and
  // its right cut from 28 to 24, leaving 20.
  const float right = std::min(std::max(box.max.x - right_part, left + 24.0f), box.max.x);
  const FontId font = FontId::proportional(m.font_size);
  const std::string before = text;
  tessix_ui::TextEditOutput edit =
      field_editor(ui, field_editor_rect(box, left, std::max(right, left), field_row_height(ui, font)),
                   tessix_ui::SingleLineEdit(text)
                       .with_id(editor_id)
                       .with_font(font)
                       .with_hint(field.hint)
                       .with_hint_color(theme.text_muted)
                       .with_text_color(theme.text)
                       .with_interactive(enabled));

  // The clear button.
  if (show_clear) {
    const Rect clear = Rect::from_center_size({box.max.x - 14.0f, box.center().y}, {20.0f, 20.0f});
    const Response cr = ui.interact(clear, field_id.with("clear"), Sense::click_only());
    describe_response(cr, [l = std::string(field.clear_label), enabled] { return button_widget_info(l, false, enabled); });
    if (cr.clicked && enabled) {
      text.clear();
      // A fresh state resets the caret and the selection together, as the former positions no
      // longer exist.
      tessix_ui::SingleLineEdit::store_state(ctx, editor_id, tessix_ui::TextEditState{});
      request_focus(ctx, editor_id);
      out.cleared = true;
      // The editor has already drawn the old text in this frame, so another one is needed to show
      // it empty.
      ctx.request_repaint();
    }
    if (ui.is_rect_visible(clear)) {
      if (cr.hovered || cr.has_focus) painter.circle_filled(clear.center(), 8.5f, theme.hover);
      if (cr.has_focus) painter.circle_stroke(clear.center(), 8.5f, {1.25f, theme.accent});
      paint_icon(76, painter, Rect::from_center_size(clear.center(), {12.0f, 12.0f}),
                 cr.hovered ? theme.text : theme.text_muted);
    }
    swallow_activation_keys(ui, cr);
    cr.on_hover_text(std::string(field.clear_label));
  }
  // Both ways of clearing bypass the editor, which cannot report them itself. Callers can rely on
  // the changed flag alone.
  if (out.cleared) edit.response.changed = true;

  // The frame.
  const bool has_focus = edit.response.has_focus;
  const float progress = kit_transition(kEaseOutCubic, ctx, field_id.with("focus"), theme.reduce_motion, false, 0.14f,
                                        has_focus ? 1.0f : 0.0f);
  if (ui.is_rect_visible(box.expand(3.0f))) {
    const Color32 fill = field_fill(theme, enabled);
    // The colour fades with the transition, while the width switches between 1 and 1.5 as soon as
    // the focus changes.
    const Color32 outline = mix_color(field_resting_outline(theme, fill), theme.accent, progress);
    painter.set(frame_slot, RectShape{box, CornerRadius::same(m.radius), fill, {has_focus ? 1.5f : 1.0f, outline},
                                      StrokeKind::Inside});
    // Unlike in TextInput the ring follows progress in both directions, so it also fades out after
    // focus is lost. Half way its alpha is 19; below 0.02 it would be barely visible and is
    // skipped.
    if (progress >= 0.02f && enabled) {
      field_ring(painter, box, m.radius, field_with_alpha(outline, static_cast<std::uint8_t>(std::lround(38.0f * progress))));
    }
    if (theme.dark && enabled) field_bottom_edge(painter, box, m.radius);
    if (magnifier) {
      Color32 c = mix_color(theme.text_muted, theme.accent_strong, progress);
      if (!enabled) c = c.gamma_multiply(0.45f);
      paint_icon(1, painter, Rect::from_center_size({box.min.x + 15.0f, box.center().y}, {14.5f, 14.5f}), c);
    }
    // Shown only while the field is idle and empty, so the key cap meets neither typed text nor
    // the clear button.
    if (w >= 96.0f && field.shortcut_hint && !has_focus && text.empty()) {
      // For a hint 20 wide the cap is 32 and begins 38 points from the right edge, inside the 42
      // reserved above.
      const float bw = std::max(hint_w + 12.0f, 22.0f);
      const Rect cap = Rect::from_min_size({box.max.x - 6.0f - bw, box.center().y - 9.5f}, {bw, 19.0f});
      // Ends 1.5 points higher than the cap, so a strip of the darker colour shows below like the
      // side of a key.
      const Rect face{cap.min, {cap.max.x, cap.max.y - 1.5f}};
      const CornerRadius r5 = CornerRadius::same(5);
      painter.rect_filled(cap, r5, theme.dark ? Color32{0, 0, 0, 125} : mix_color(theme.border, theme.text_muted, 0.32f));
      painter.rect_filled(face, r5, theme.dark ? mix_color(theme.raised, theme.hover, 0.42f) : theme.raised);
      painter.rect_stroke(face, r5,
                          {1.0f, theme.dark ? mix_color(theme.border, Color32::white(), 0.14f)
                                            : mix_color(theme.border, theme.text_muted, 0.28f)},
                          StrokeKind::Inside);
      // One value serves all four channels, which in premultiplied form is white at that alpha:
      // faint in dark themes, strong in light ones.
      const std::uint8_t hi = theme.dark ? 26 : 200;
      painter.line_segment({face.min.x + 4.0f, face.min.y + 1.0f}, {face.max.x - 4.0f, face.min.y + 1.0f},
                           {1.0f, Color32{hi, hi, hi, hi}});
      paint_text_at(painter, face.center(), Anchor2::center_center(), *field.shortcut_hint, hint_font,
                    mix_color(theme.text, theme.text_muted, 0.28f));
    }
  }
  if (has_focus) focus_lock_text(ctx, editor_id);
  const std::string_view label = field.label.value_or(field.hint);
  describe_response(edit.response, [l = std::string(label), enabled, b = before, t = text, hint = std::string(field.hint)] {
    return search_field_widget_info(l, enabled, b, t, hint);
  });
  out.response = edit.response;
  return out;
}

}  // namespace tessix_kit
