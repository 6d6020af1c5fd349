/*
 * Builds an About sheet and turns what the user did in it into a single outcome. The body holds a
 * centred identity card with a copy button, then a card of facts and an optional path row, then
 * any extra content from the caller. The footer holds links and buttons, on one line when they fit
 * and on two otherwise. Both parts are drawn in callbacks given to sheet_surface and leave their
 * results in locals of AboutDialog::show, which ranks them afterwards. Many areas are child Uis,
 * whose size has to be claimed in the parent before anything is placed after them.
 */
#include "tessix_kit/dialogs/about.hpp"

#include <algorithm>
#include <cmath>

#include "dialogs/dialog_draw.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/dialogs/motion.hpp"
#include "tessix_kit/dialogs/sheet.hpp"
#include "tessix_kit/dialogs/startup.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/pass_result.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::FontId;
using tessix_ui::Id;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

float about_width(Ui& ui, std::string_view text, float size) {
  return measure_text_width(ui.painter(), text, FontId::proportional(size));
}

// A fact row: label at the left, value right-aligned and elided.
void about_fact_row(Ui& ui, const KitTheme& theme, Id id, const AboutFact& fact) {
  const Response r = ui.allocate_exact_size({std::max(ui.available_size().x, 160.0f), 28.0f}, tessix_ui::Sense::hover(), id);
  // Updated before the visibility test, so the hover fade still runs for a row that isn't painted.
  const float t = dialog_hover(ui.ctx(), id, r.hovered);
  if (!ui.is_rect_visible(r.rect)) return;
  const tessix_ui::Painter& p = ui.painter();
  const Rect rr = r.rect;
  if (t > 0.005f) {
    p.rect_filled(Rect{{rr.min.x + 2.0f, rr.min.y + 0.5f}, {rr.max.x - 2.0f, rr.max.y - 0.5f}}, CornerRadius::same(6),
                  Color32::from_rgba_unmultiplied(theme.hover.r, theme.hover.g, theme.hover.b,
                                                  round_to_byte(t * (theme.dark ? 150.0f : 130.0f))));
  }
  const tessix_ui::GalleyRef label = layout_text(p, fact.label, FontId::proportional(11.8f));
  paint_galley(p, label, theme.text_muted, rr.min.x + 12.0f, rr.center().y - label->height * 0.5f);
  const FontId value_font = fact.monospace ? FontId::monospace(11.5f) : FontId::proportional(11.8f);
  // Takes off 12 points of margin on each side, the label and a 14 point gap. A 300 point row with
  // an 80 point label leaves 182; the floor of 60 keeps some of the value readable next to a very
  // long label.
  const float room = std::max(rr.width() - 24.0f - label->width - 14.0f, 60.0f);
  const ElidedText value = layout_text_elided(p, fact.value, value_font, room);
  // Normally right-aligned, but the value never starts closer than 10 points to the label. When
  // the floor above makes it too wide, it runs past the right margin rather than over the label.
  const float x = std::max(rr.max.x - 12.0f - value.galley->width, rr.min.x + 12.0f + label->width + 10.0f);
  paint_galley(p, value.galley, theme.text, x, rr.center().y - value.galley->height * 0.5f);
  if (value.elided) r.on_hover_text(fact.value);
}

// The facts card; true when the path row's button was clicked.
bool about_facts_card(Ui& ui, const KitTheme& theme, const AboutDialog& d, const DialogTexts& texts) {
  // With neither facts nor a path there is no card at all, not an empty frame.
  if (d.facts.empty() && !d.path_fact) return false;
  bool path_action = false;
  const tessix_ui::Painter& p = ui.painter();
  // Reserves a place in the paint order beneath the rows. The background has to lie under them,
  // but its height is known only once they have been laid out, and the slot is filled in then.
  const auto slot = p.add_placeholder();
  const float w = std::max(ui.available_size().x, 180.0f);
  const Vec2 at = ui.cursor();
  // The huge height leaves the rows unbounded; the real height is read back from min_rect
  // afterwards. The 4 point offset is the card's top padding, matched by the 4 added at the bottom
  // of the frame.
  Ui inner = ui.child_ui(Rect::from_min_size(at + Vec2{0.0f, 4.0f}, {w, 1e6f}), tessix_ui::Layout::vertical());
  tessix_ui::Style tight = inner.style();
  // Rows and dividers must touch, so the vertical item spacing is removed for this child only.
  tight.spacing.item_spacing.y = 0.0f;
  inner.set_style(tight);
  const Color32 line = mix_color(theme.border, theme.surface, theme.dark ? 0.42f : 0.35f);
  for (std::size_t i = 0; i < d.facts.size(); ++i) {
    if (i > 0) dialog_draw::inset_divider(inner, line);
    about_fact_row(inner, theme, d.id.with("fact-row", i), d.facts[i]);
  }
  if (d.path_fact) {
    if (!d.facts.empty()) dialog_draw::inset_divider(inner, line);
    const Vec2 row_at = inner.cursor();
    // Starts 12 points in and is 20 narrower than the card, which leaves 8 points at the right.
    Ui row = inner.child_ui(Rect::from_min_size(row_at + Vec2{12.0f, 6.0f}, {w - 20.0f, 1e6f}),
                            tessix_ui::Layout::horizontal());
    // The button is laid out first, from the right edge, because its measured width decides how
    // much room the text gets.
    Ui end = row.child_ui(row.available_rect(), tessix_ui::Layout::right_to_left());
    if (KitButton::ghost(texts.open_folder).with_size(ButtonSize::Small).with_leading_icon(51).show(end).clicked) {
      path_action = true;
    }
    const float text_w = std::max(row.available_size().x - end.min_rect().width() - 8.0f, 40.0f);
    Ui column = row.child_ui(Rect::from_min_size(row.cursor(), {text_w, 1e6f}), tessix_ui::Layout::vertical());
    dialog_draw::text(column, d.path_fact->first, FontId::proportional(11.2f), theme.text_muted);
    // Taking the item spacing off first makes the gap between the title and the path 2 points
    // whatever the style's spacing is.
    column.add_space(2.0f - column.spacing().item_spacing.y);
    // The shortened form is only for display; the tooltip below and about_copy_text use the full
    // path.
    const std::string shown = shorten_home(d.path_fact->second, HomeForm::KeepBareHome);
    const ElidedText path = layout_text_elided(column.painter(), shown, FontId::proportional(11.3f), text_w);
    const Response pr = column.allocate_exact_size({path.galley->width, path.galley->height}, tessix_ui::Sense::hover());
    paint_galley(column.painter(), path.galley, theme.text, pr.rect.min.x, pr.rect.min.y);
    if (path.elided) pr.on_hover_text(d.path_fact->second);
    row.advance_past_child(column);
    row.advance_past_child(end);
    // Claims the whole row in the parent child Ui with 6 points below it, so that the frame's
    // height, taken from inner's min_rect, includes it.
    inner.allocate_rect(Rect{row_at, {row_at.x + w, row.min_rect().max.y + 6.0f}}, tessix_ui::Sense::hover());
  }
  const Rect frame{at, {at.x + w, inner.min_rect().max.y + 4.0f}};
  // Fills the slot reserved before the rows, which puts the background behind them; the border is
  // added now and so lies on top.
  p.set(slot, tessix_ui::RectShape{frame, CornerRadius::same(10), theme.dark ? theme.surface : theme.background, {}});
  p.rect_stroke(frame, CornerRadius::same(10), {1.0f, theme.border}, tessix_ui::StrokeKind::Inside);
  // The rows advanced only the child Ui, so the frame is claimed here to move the outer cursor
  // past the card.
  ui.allocate_rect(frame, tessix_ui::Sense::hover());
  return path_action;
}

// A link at 11 points that opens its address in the desktop's browser.
void about_link(Ui& ui, const KitTheme& theme, Id id, std::string_view text, std::string_view address) {
  const tessix_ui::GalleyRef g = layout_text(ui.painter(), text, FontId::proportional(11.0f));
  // The clickable height is at least 18 points even when the text is lower, and the text is then
  // centred in it.
  const Response r = ui.allocate_exact_size({g->width, std::max(g->height, 18.0f)}, tessix_ui::Sense::click_only(), id);
  if (r.hovered) ui.ctx().set_cursor_icon(tessix_ui::CursorIcon::PointingHand);
  // Keyboard focus lights the link just as hovering does, so focus is visible without a separate
  // ring.
  const float t = dialog_hover(ui.ctx(), id, r.hovered || r.has_focus);
  const Color32 color = mix_color(theme.text_muted, theme.accent_strong, t);
  const float top = r.rect.center().y - g->height * 0.5f;
  paint_galley(ui.painter(), g, color, r.rect.min.x, top);
  if (t > 0.05f) {
    paint_hline(ui.painter(), r.rect.min.x, r.rect.max.x, top + g->height,
                {1.0f, Color32::from_rgba_unmultiplied(color.r, color.g, color.b, round_to_byte(t * 175.0f))});
  }
  if (r.clicked) ui.ctx().open_url(std::string(address));
}

// A link needs both its text and its address. The links row and about_footer_wraps both ask this,
// so the measured width and the drawn links can't disagree.
bool about_shows_website(const DialogTexts& texts, const AboutDialog& d) {
  return !texts.website.empty() && !d.website_address.empty();
}
bool about_shows_privacy(const DialogTexts& texts, const AboutDialog& d) {
  return !texts.privacy_policy.empty() && !d.privacy_address.empty();
}

// The owner line is drawn in every case; each link brings its own separating dot, so a hidden link
// leaves no stray dot behind.
void about_links_row(Ui& ui, const KitTheme& theme, const AboutDialog& d, const DialogTexts& texts) {
  ui.with_layout(tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center), [&](Ui& row) {
    tessix_ui::Style gap = row.style();
    gap.spacing.item_spacing.x = 6.0f;
    row.set_style(gap);
    dialog_draw::text(row, texts.owner_line, FontId::proportional(11.0f), theme.text_muted);
    if (about_shows_website(texts, d)) {
      dialog_draw::text(row, "\u00B7", FontId::proportional(11.0f), theme.text_muted);
      about_link(row, theme, d.id.with("link-web"), texts.website, d.website_address);
    }
    if (about_shows_privacy(texts, d)) {
      dialog_draw::text(row, "\u00B7", FontId::proportional(11.0f), theme.text_muted);
      about_link(row, theme, d.id.with("link-priv"), texts.privacy_policy, d.privacy_address);
    }
  });
}

// The footer buttons in a right-to-left group; the footer word they set.
AboutOutcome about_buttons(Ui& ui, const AboutDialog& d, const DialogTexts& texts, bool shortcuts_rightmost) {
  AboutOutcome word = AboutOutcome::None;
  // In a right-to-left layout the button shown first ends up rightmost, so the order of the two
  // calls below decides the visual order.
  Ui end = ui.child_ui(ui.available_rect(), tessix_ui::Layout::right_to_left());
  tessix_ui::Style gap = end.style();
  gap.spacing.item_spacing.x = 6.0f;
  end.set_style(gap);
  const auto notices = [&] {
    if (d.show_notices && KitButton::ghost(texts.notices).with_size(ButtonSize::Small).with_leading_icon(54).show(end).clicked) {
      word = AboutOutcome::Notices;
    }
  };
  const auto shortcuts = [&] {
    if (d.show_shortcuts &&
        KitButton::ghost(texts.shortcuts).with_size(ButtonSize::Small).with_leading_icon(205).show(end).clicked) {
      word = AboutOutcome::Shortcuts;
    }
  };
  // The word returned depends only on which button was clicked, not on this order.
  if (shortcuts_rightmost) {
    shortcuts();
    notices();
  } else {
    notices();
    shortcuts();
  }
  // The group was laid out in a child Ui, so the parent has to be moved past it explicitly.
  ui.advance_past_child(end);
  return word;
}

}  // namespace

// The id is built from the product_id member because the parameter has already been moved from.
// Members are initialised in declaration order, so product_id must be declared before id. Dialogs
// for different products get different ids and so keep separate state.
AboutDialog::AboutDialog(std::string product, std::string display_name, std::string version_text,
                         std::string subtitle_text)
    : product_id(std::move(product)),
      name(std::move(display_name)),
      version(std::move(version_text)),
      subtitle(std::move(subtitle_text)),
      id(Id::from_str("tessix-kit-dialogs-about").with(product_id)) {}

// Empty text is ignored and keeps any earlier description, so this can't be used to clear it.
AboutDialog& AboutDialog::description(std::string_view text) {
  if (!text.empty()) description_text = std::string(text);
  return *this;
}
// Once set, this text replaces the build channel on the card and adds an Edition line to the
// copied text; an empty argument changes nothing.
AboutDialog& AboutDialog::engine(std::string_view text) {
  if (!text.empty()) engine_text = std::string(text);
  return *this;
}
// Values below 320 are raised to it, and NaN or infinity leaves the width as it was.
AboutDialog& AboutDialog::width(float w) {
  if (std::isfinite(w)) width_points = std::max(w, 320.0f);
  return *this;
}

// Chosen by the preprocessor, so it tells what the program was built for, not what it finds at run
// time.
std::string about_platform_text() {
#if defined(__linux__)
  std::string os = "Linux";
#else
  std::string os = "Unknown";
#endif
#if defined(__x86_64__)
  return os + " \u00B7 x86_64";
#elif defined(__aarch64__)
  return os + " \u00B7 aarch64";
#else
  return os + " \u00B7 unknown";
#endif
}

// Writes one "label: value" line per entry, with the facts in their given order and the path last.
// Trailing whitespace is then trimmed, so a final fact "Notes" with an empty value ends as
// "Notes:" with no space or line break after it.
std::string about_copy_text(const AboutDialog& d, const DialogTexts& texts) {
  std::string s = d.name + " v" + d.version + "\n";
  if (d.engine_text) s += "Edition: " + *d.engine_text + "\n";
  s += std::string(texts.build) + ": " + std::string(texts.build_channel) + "\n";
  s += std::string(texts.platform) + ": " + about_platform_text() + "\n";
  for (const AboutFact& f : d.facts) s += f.label + ": " + f.value + "\n";
  if (d.path_fact) s += d.path_fact->first + ": " + d.path_fact->second + "\n";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Returns true only in the pass of the click. The feedback is stored under the given id, so two
// copy buttons need different ids or both would light up.
bool copy_info_button(Ui& ui, Id id, const DialogTexts& texts, std::string_view label, std::string_view text) {
  const KitTheme theme = theme_for_ui(ui);
  // Read before the click is handled, so the copied label and icon appear from the next pass on.
  const bool active = copy_feedback_active(ui.ctx(), id);
  KitButton button = KitButton::ghost(active ? texts.copied : label).with_size(ButtonSize::Small);
  button.with_leading_icon(active ? 131 : 79).with_selected(active);
  const Response r = button.show(ui);
  if (const std::optional<float> progress = copy_feedback_progress(ui.ctx(), id)) {
    // A quadratic ease-out: the ring grows quickly at first and fades as it grows. At progress
    // 0.5, e is 0.75, so the ring is 7.5 points out with an alpha of 35.
    const float e = 1.0f - (1.0f - *progress) * (1.0f - *progress);
    ui.painter().rect_stroke(r.rect.expand(10.0f * e), CornerRadius::same(8),
                             {1.5f, Color32::from_rgba_unmultiplied(theme.success.r, theme.success.g, theme.success.b,
                                                                    round_to_byte((1.0f - e) * 140.0f))},
                             tessix_ui::StrokeKind::Outside);
  }
  if (!r.clicked) return false;
  ui.ctx().copy_text(std::string(text));
  copy_feedback_start(ui.ctx(), id);
  return true;
}

// Lays out the tile, name, version row, texts and copy button from top to bottom. Item spacing is
// set to zero, so the add_space calls alone decide the gaps. Returns whether the copy button was
// clicked.
bool about_card(Ui& ui, const KitTheme& theme, const AboutDialog& d, const DialogTexts& texts, const TileEmblem& emblem) {
  bool copied = false;
  const float avail = ui.available_size().x;
  Ui card = ui.child_ui(ui.available_rect(), tessix_ui::Layout::vertical().with_cross_align(tessix_ui::Align::Center));
  tessix_ui::Style tight = card.style();
  tight.spacing.item_spacing.y = 0.0f;
  card.set_style(tight);
  card.add_space(6.0f);
  tone_tile(card, theme, emblem, 1, false, 66.0f, 0.0f);
  card.add_space(14.0f);
  dialog_draw::text(card, d.name, FontId::proportional(22.0f), theme.text);
  card.add_space(8.0f);
  const std::string version = "v" + d.version;
  const std::string second =
      (d.engine_text ? *d.engine_text : std::string(texts.build_channel)) + " \u00B7 " + about_platform_text();
  const float v = measure_text_width(card.painter(), version, FontId::monospace(11.0f));
  const float s = measure_text_width(card.painter(), second, FontId::monospace(11.5f));
  // The version row is laid out from the left, so it is centred by a leading space. The pill is
  // taken as its text plus 16, at least 28. With 400 available, a 50 point version and 150 of
  // text, the content is 66 + 8 + 150 = 224 and the space is 88. The result is rounded to 1/32 of
  // a point and never goes below 0.
  const float inset = std::round(std::max((avail - (std::max(v + 16.0f, 28.0f) + 8.0f + s)) / 2.0f, 0.0f) * 32.0f) / 32.0f;
  Ui row = card.child_ui(Rect::from_min_size({ui.max_rect().min.x, card.cursor().y}, {avail, 22.0f}),
                         tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center));
  tessix_ui::Style flush = row.style();
  // Item spacing between the parts would widen the row beyond the sum used for the inset and push
  // it off centre.
  flush.spacing.item_spacing.x = 0.0f;
  row.set_style(flush);
  row.add_space(inset);
  status_pill(row, theme, std::nullopt, version, 1, 0.0f, false);
  row.add_space(8.0f);
  dialog_draw::text(row, second, FontId::monospace(11.5f), theme.text_muted);
  card.advance_past_child(row);
  const float wrap = std::max(avail - 24.0f, 180.0f);
  if (!d.subtitle.empty()) {
    card.add_space(10.0f);
    dialog_draw::text(card, d.subtitle, FontId::proportional(12.5f), theme.text_muted, wrap);
  }
  if (d.description_text) {
    card.add_space(8.0f);
    dialog_draw::text(card, *d.description_text, FontId::proportional(12.0f),
                      mix_color(theme.text, theme.text_muted, 0.22f), wrap);
  }
  card.add_space(12.0f);
  copied = copy_info_button(card, d.id.with("copy-info"), texts, texts.copy_info, about_copy_text(d, texts));
  ui.advance_past_child(card);
  return copied;
}

// Draws the identity card, then the facts card, and reports both clicks separately. The divider
// and its spacing appear only when the extra callback is set, so without it the body ends at the
// facts card.
AboutBodyResult about_body(Ui& ui, const AboutDialog& d, const DialogTexts& texts,
                           const std::function<void(Ui&)>& extra) {
  const KitTheme theme = theme_for_ui(ui);
  AboutBodyResult out;
  out.copied = about_card(ui, theme, d, texts, d.emblem);
  ui.add_space(14.0f);
  out.path_action = about_facts_card(ui, theme, d, texts);
  if (extra) {
    ui.add_space(14.0f);
    dialog_draw::divider(ui, theme.border);
    ui.add_space(12.0f);
    extra(ui);
  }
  return out;
}

// Estimates the one-line width of the footer from text widths plus fixed allowances. Links of 286,
// buttons of 196 and the 16 point gap need 498, so 497 available wraps and 498 doesn't. Without
// buttons the links have the line to themselves and it never wraps. The allowances must follow any
// change to the button or link spacing.
bool about_footer_wraps(Ui& ui, const DialogTexts& texts, const AboutDialog& d, float available) {
  const bool notices = d.show_notices;
  const bool shortcuts = d.show_shortcuts;
  if (!notices && !shortcuts) return false;
  float links = about_width(ui, texts.owner_line, 11.0f);
  if (about_shows_privacy(texts, d)) links += about_width(ui, texts.privacy_policy, 11.0f) + 18.0f;
  if (about_shows_website(texts, d)) links += about_width(ui, texts.website, 11.0f) + 18.0f;
  float buttons = shortcuts ? about_width(ui, texts.shortcuts, 12.0f) + 40.0f : 0.0f;
  // The extra 6 matches the item spacing that about_buttons sets between its two buttons.
  if (notices) buttons += 6.0f + about_width(ui, texts.notices, 12.0f) + 40.0f;
  return available < links + buttons + 16.0f;
}

// The callbacks capture locals by reference and fill them while sheet_surface runs, so the outcome
// can be worked out only after it returns.
AboutOutcome AboutDialog::show(const tessix_ui::Context& ctx, const std::function<void(Ui&)>& extra) const {
  const DialogTexts& texts = dialog_texts(ctx);
  const KitTheme theme = theme_for_context(ctx);
  SheetConfig config;
  config.chrome.show_header = false;
  config.chrome.show_close = true;
  config.id = id;
  config.close_label = std::string(texts.close);
  config.width = dialog_request_width(width_points);

  AboutBodyResult body;
  AboutOutcome footer_word = AboutOutcome::None;
  const SheetResult<bool> sheet = sheet_surface(
      ctx, config,
      [&](Ui& ui) {
        body = about_body(ui, *this, texts, extra);
        return true;
      },
      [&](Ui& row) {
        const float w = row.available_size().x;
        Ui column = row.child_ui(Rect::from_min_size(row.cursor(), {w, 1e6f}), tessix_ui::Layout::vertical());
        // When wrapped, the buttons get their own line above the links, with Shortcuts rightmost;
        // on a single line Notices is rightmost.
        if (about_footer_wraps(row, texts, *this, w)) {
          tessix_ui::Style gap = column.style();
          gap.spacing.item_spacing.y = 6.0f;
          column.set_style(gap);
          Ui buttons = column.child_ui(Rect::from_min_size(column.cursor(), {w, 24.0f}), tessix_ui::Layout::horizontal());
          footer_word = about_buttons(buttons, *this, texts, true);
          column.advance_past_child(buttons);
          about_links_row(column, theme, *this, texts);
        } else {
          Ui line = column.child_ui(Rect::from_min_size(column.cursor(), {w, 24.0f}), tessix_ui::Layout::horizontal());
          // The links go first because about_buttons takes whatever width is left on the line.
          about_links_row(line, theme, *this, texts);
          footer_word = about_buttons(line, *this, texts, false);
          column.advance_past_child(line);
        }
        row.advance_past_child(column);
      });

  // A pass yields one outcome, ranked copy, path button, footer button, then close. If the sheet
  // also asks to close in the pass of a copy, the caller gets CardAction.
  AboutOutcome out = AboutOutcome::None;
  if (body.copied) out = AboutOutcome::CardAction;
  else if (body.path_action) out = AboutOutcome::PathAction;
  else if (footer_word != AboutOutcome::None) out = footer_word;
  else if (sheet.close) out = AboutOutcome::Close;
  // The key is derived from the dialog's id, so the results of two different dialogs don't mix.
  return hold_pass_result<AboutOutcome>(ctx, id.with(keys::kDecision), AboutOutcome::None, out);
}

}  // namespace tessix_kit
