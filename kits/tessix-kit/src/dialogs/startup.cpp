/*
 * Builds a start dialog with a title block, action rows, a list of recent files and a footer, and
 * reports the user's choice as a single outcome. The sheet's body and footer callbacks write what
 * was clicked into locals of show(), and decision_outcome ranks those once the sheet returns. Rows
 * reserve their space and read input first, then paint if visible, and finally report activation.
 * Path helpers split, shorten and cut the recent file paths so that name and folder fit on one
 * line.
 */
#include "tessix_kit/dialogs/startup.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dialogs/dialog_draw.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/dialogs/motion.hpp"
#include "tessix_kit/dialogs/sheet.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/input.hpp"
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

constexpr std::string_view kStartupEllipsis = "\u2026";

// The colour's own alpha is discarded, not multiplied with the new one.
Color32 startup_with_alpha(Color32 c, std::uint8_t a) { return Color32::from_rgba_unmultiplied(c.r, c.g, c.b, a); }

// A hovered row's pointing hand, its hover value (hovered or focused) and,
// after a keyboard activation, the Enter and Space presses consumed.
float startup_row_hover(Ui& ui, const Response& r) {
  if (r.hovered) ui.ctx().set_cursor_icon(tessix_ui::CursorIcon::PointingHand);
  return dialog_hover(ui.ctx(), r.id, r.hovered || r.has_focus);
}

// Using the key presses up keeps the same Enter or Space from also triggering something handled
// later. A mouse click leaves the keyboard input untouched.
bool startup_row_activated(Ui& ui, const Response& r) {
  if (r.clicked && r.keyboard_activated) consume_activation_keys(ui.ctx());
  return r.clicked;
}

// Nests a text column inside a horizontal row beside the emblem tile. Child regions do not move
// their parent's cursor by themselves, so the column is closed into the row first and the row into
// the Ui after it; otherwise the content below would overlap the header.
void startup_header(Ui& ui, const KitTheme& theme, const DecisionDialog& d, const TileEmblem& emblem) {
  Ui row = ui.child_ui(ui.available_rect(), tessix_ui::Layout::horizontal());
  tessix_ui::Style spaced = row.style();
  spaced.spacing.item_spacing.x = 14.0f;
  row.set_style(spaced);
  // Takes off the tile (50), the gap (14) and 32 kept free at the right: 520 wide leaves 424 for
  // the text.
  const float title_w = std::max(ui.available_size().x - 50.0f - 14.0f - 32.0f, 160.0f);
  tone_tile(row, theme, emblem, 1, false, 50.0f, 0.0f);
  row.add_space(14.0f);  // a child region takes no item spacing of its own
  // The height is just a bound too large to be reached, as the text's height is not known yet.
  Ui column = row.child_ui(Rect::from_min_size(row.cursor(), {title_w, 1e6f}), tessix_ui::Layout::vertical());
  tessix_ui::Style col_style = column.style();
  col_style.spacing.item_spacing = {8.0f, 4.0f};
  column.set_style(col_style);
  // Wrapping lets the version pill drop to the next line when a long title fills the width.
  column.with_layout(tessix_ui::Layout::horizontal_wrapped(), [&](Ui& line) {
    dialog_draw::text(line, d.title, FontId::proportional(19.5f), theme.text);
    if (d.version_text) status_pill(line, theme, std::nullopt, "v" + *d.version_text, 0, 0.0f, false);
  });
  if (d.subtitle) dialog_draw::text(column, *d.subtitle, FontId::proportional(12.5f), theme.text_muted, title_w);
  row.advance_past_child(column);
  ui.advance_past_child(row);
}

}  // namespace

// Empty text is ignored here and in the two setters below, so it keeps an earlier value rather
// than clearing it.
DecisionDialog& DecisionDialog::version(std::string_view text) {
  if (!text.empty()) version_text = std::string(text);
  return *this;
}
DecisionDialog& DecisionDialog::hint(std::string_view text) {
  if (!text.empty()) hint_text = std::string(text);
  return *this;
}
DecisionDialog& DecisionDialog::dismiss_label(std::string_view text) {
  if (!text.empty()) dismiss_text = std::string(text);
  return *this;
}

// Looks only at the end of the text, so a full path works as well as a bare name. "Take.WAV"
// counts as audio, while "set.json.bak" gets the general kind. Only ASCII letters are lowered,
// which is enough for these endings.
IconKind file_kind_for_extension(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto ends = [&](std::initializer_list<std::string_view> endings) {
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return lower.ends_with(e); });
  };
  if (ends({".wav", ".mp3", ".flac", ".m4a", ".ogg", ".aiff"})) return 57;
  if (ends({".mid", ".midi", ".mxl", ".musicxml"})) return 115;
  if (ends({".json"})) return 56;
  if (ends({".pdf", ".md", ".txt"})) return 54;
  return 197;
}

// Splits at the last slash or backslash, so both path styles work: "/music/a.wav" gives "/music"
// and "a.wav". Without a separator there is no folder and the name is the text as passed in.
RecentPath split_recent_path(std::string_view text) {
  const std::string_view trimmed = trim_trailing_separators(text);
  const std::size_t cut = trimmed.find_last_of("/\\");
  if (trimmed.empty() || cut == std::string_view::npos) return {std::nullopt, text};
  // A file directly under the root keeps "/" as its folder, where cutting before the separator
  // would leave it empty.
  const std::string_view folder = cut == 0 ? trimmed.substr(0, 1) : trimmed.substr(0, cut);
  return {folder, trimmed.substr(cut + 1)};
}

// Replaces the home folder with a tilde: "/home/user/music" becomes "~/music". Other paths come
// back unchanged, and the form decides whether a bare "/home/user" becomes "~" or stays.
std::string shorten_home(std::string_view path, HomeForm form) {
  for (const std::string_view prefix : {std::string_view("/home/"), std::string_view("/Users/")}) {
    if (!path.starts_with(prefix)) continue;
    const std::size_t slash = path.find('/', prefix.size());
    if (slash == prefix.size()) break;  // no user name
    if (slash == std::string_view::npos) {
      if (form == HomeForm::KeepBareHome) break;
      return "~";
    }
    return "~" + std::string(path.substr(slash));
  }
  return std::string(path);
}

// Returns the folder if it fits, otherwise an ellipsis and as much of its end as fits, since the
// last folders tell more than the first. Below 48 there is no text at all.
std::optional<std::string> recent_folder_text(tessix_ui::Fonts& fonts, std::string_view folder, float free) {
  // Written as a negation so that NaN is turned away too.
  if (!(free >= 48.0f)) return std::nullopt;
  const FontId font = FontId::monospace(11.0f);
  const auto width = [&](std::string_view s) { return measure_text_width(fonts, s, font); };
  if (width(folder) <= free + 0.5f) return std::string(folder);
  if (width(kStartupEllipsis) > free) return std::string(kStartupEllipsis);
  // Bisection over the number of characters kept from the end.
  const std::size_t n = char_count(folder);
  std::size_t lo = 0;
  std::size_t hi = n;
  // Counts in characters but cuts by the byte size of the skipped ones, so a multi-byte character
  // is never split.
  const auto tail = [&](std::size_t k) {
    return std::string(kStartupEllipsis) + std::string(folder.substr(take_chars(folder, n - k).size()));
  };
  // tail(lo) is known to fit, at first as the bare ellipsis checked above, and tail(hi + 1) is not
  // wanted. With 10 characters of which 6 fit, mid runs 5, 8, 6, 7 and the loop ends at 6.
  while (lo < hi) {
    // Rounds up: with hi one above lo, rounding down would give lo again and the loop would not
    // end.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (width(tail(mid)) <= free + 0.5f) lo = mid;
    else hi = mid - 1;
  }
  return tail(lo);
}

void status_pill(Ui& ui, const KitTheme& theme, std::optional<IconKind> icon, std::string_view text, std::uint8_t tone,
                 float phase, bool dot) {
  const Color32 c = tone_color(theme, tone_kind_from_byte(tone));
  const tessix_ui::GalleyRef g = layout_text(ui.painter(), text, FontId::monospace(11.0f));
  // Mirrors the steps of x below: 8 padding on both sides, 13 for the dot, 16 for the icon. Text
  // 30 wide with both gives 75, starts at 37 and ends 8 before the edge.
  const float w = std::max(g->width + (dot ? 29.0f : 16.0f) + (icon ? 16.0f : 0.0f), 28.0f);
  const Rect r = ui.allocate_exact_size({w, 22.0f}, tessix_ui::Sense::hover()).rect;
  if (!ui.is_rect_visible(r)) return;
  const tessix_ui::Painter& p = ui.painter();
  p.rect_filled(r, CornerRadius::same(5), mix_color(theme.surface, c, theme.dark ? 0.15f : 0.09f));
  p.rect_stroke(r, CornerRadius::same(5), {1.0f, startup_with_alpha(c, theme.dark ? 62 : 46)}, tessix_ui::StrokeKind::Inside);
  float x = r.min.x + 8.0f;
  const float cy = r.center().y;
  if (dot) {
    // The phase counts in whole turns: q is 0 at phase 0, 1 at 0.5 and 0 again at 1. The halo's
    // radius grows with it from 3 to 4.4 while the dot itself stays the same size.
    const float q = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * phase);
    p.circle_filled({x + 3.5f, cy}, 3.0f + 1.4f * q, startup_with_alpha(c, round_to_byte((0.55f * q + 0.45f) * 84.0f)));
    p.circle_filled({x + 3.5f, cy}, 2.3f, c);
    x += 13.0f;
  }
  if (icon) {
    paint_icon(*icon, p, Rect::from_center_size({x + 6.0f, cy}, {12.0f, 12.0f}), c);
    x += 16.0f;
  }
  paint_galley(p, g, theme.text, x, cy - g->height * 0.5f);
}

bool action_row(Ui& ui, const KitTheme& theme, Id id, const DecisionAction& a, float width) {
  const Response r = ui.allocate_exact_size({width, 56.0f}, tessix_ui::Sense::click_only(), id);
  const bool enabled = ui.is_enabled();
  // The callback gets its own copies of label and state, so it does not refer to this call's
  // locals.
  describe_response(r, [l = a.title, enabled] { return button_widget_info(l, false, enabled); });
  const float t = startup_row_hover(ui, r);
  if (ui.is_rect_visible(r.rect)) {
    const tessix_ui::Painter& p = ui.painter();
    const Rect rr = r.rect;
    const bool dark = theme.dark;
    const CornerRadius r9 = CornerRadius::same(9);
    Color32 fill = mix_color(dark ? theme.surface : theme.background, theme.hover, t * (dark ? 0.85f : 0.75f));
    if (r.pointer_down_on) fill = mix_color(fill, theme.border, 0.22f);
    p.rect_filled(rr, r9, fill);
    const Color32 outline = a.primary ? mix_color(theme.border, theme.accent, 0.42f * t + 0.24f)
                                      : mix_color(theme.border, theme.text_muted, 0.28f * t + 0.14f);
    p.rect_stroke(rr, r9, {1.0f, outline}, tessix_ui::StrokeKind::Inside);
    p.line_segment({rr.min.x + 9.0f, rr.min.y + 1.0f}, {rr.max.x - 9.0f, rr.min.y + 1.0f},
                   {1.0f, Color32::from_rgba_unmultiplied(255, 255, 255, dark ? 14 : 170)});
    const Rect tile = Rect::from_min_size({rr.min.x + 12.0f, rr.center().y - 16.0f}, {32.0f, 32.0f});
    const Color32 tile_fill = a.primary ? theme.accent
                              : dark    ? mix_color(theme.raised, theme.hover, 0.35f * t + 0.45f)
                                        : theme.surface;
    p.rect_filled(tile, CornerRadius::same(7), tile_fill);
    if (!a.primary) p.rect_stroke(tile, CornerRadius::same(7), {1.0f, theme.border}, tessix_ui::StrokeKind::Inside);
    paint_icon(a.icon, p, Rect::from_center_size(tile.center(), {15.5f, 15.5f}),
               a.primary ? theme.on_accent : mix_color(theme.text_muted, theme.text, 0.58f * t + 0.42f));
    const float x = rr.min.x + 55.0f;
    // The 32 at the right is kept for the trailing icon, which moves by up to 3 on hover and so
    // stays clear of the text.
    const float max_w = std::max(rr.max.x - 32.0f - x, 40.0f);
    const ElidedText title = layout_text_elided(p, a.title, FontId::proportional(13.0f), max_w);
    if (a.description) {
      const ElidedText desc = layout_text_elided(p, *a.description, FontId::proportional(11.0f), max_w);
      // Centres title and description as one block: heights of 16 and 14 with the gap of 2 make
      // 32, so the title starts 16 above the middle.
      const float top = rr.center().y - (title.galley->height + 2.0f + desc.galley->height) * 0.5f;
      paint_galley(p, title.galley, theme.text, x, top);
      paint_galley(p, desc.galley, theme.text_muted, x, top + title.galley->height + 2.0f);
    } else {
      paint_galley(p, title.galley, theme.text, x, rr.center().y - title.galley->height * 0.5f);
    }
    paint_icon(10, p, Rect::from_center_size({rr.max.x - 18.0f + 3.0f * t, rr.center().y}, {14.0f, 14.0f}),
               mix_color(theme.text_muted, theme.text, a.primary ? 0.65f * t + 0.35f : t));
    if (r.has_focus) p.rect_stroke(rr.shrink(0.75f), r9, {1.5f, theme.accent});
  }
  // Outside the visibility test, so a focused row that is scrolled out of view can still be
  // activated by keyboard.
  return startup_row_activated(ui, r);
}

// Name on the left, folder on the right in what the name leaves over. Because either may be cut,
// the hover text carries the full path.
bool recent_file_row(Ui& ui, const KitTheme& theme, Id id, std::string_view text) {
  const RecentPath path = split_recent_path(text);
  const float width = std::max(ui.available_size().x, 180.0f);
  const Response r = ui.allocate_exact_size({width, 34.0f}, tessix_ui::Sense::click_only(), id);
  const bool enabled = ui.is_enabled();
  describe_response(r, [l = std::string(path.name), enabled] { return button_widget_info(l, false, enabled); });
  const float t = startup_row_hover(ui, r);
  if (ui.is_rect_visible(r.rect)) {
    const tessix_ui::Painter& p = ui.painter();
    const Rect rr = r.rect;
    if (t > 0.005f) {
      p.rect_filled(Rect{{rr.min.x, rr.min.y + 1.0f}, {rr.max.x, rr.max.y - 1.0f}}, CornerRadius::same(5),
                    startup_with_alpha(theme.hover, round_to_byte(t * (theme.dark ? 220.0f : 190.0f))));
    }
    paint_icon(file_kind_for_extension(text), p, Rect::from_center_size({rr.min.x + 16.0f, rr.center().y}, {15, 15}),
               mix_color(theme.text_muted, theme.accent_strong, t));
    const float x = rr.min.x + 34.0f;
    const float room = std::max(rr.max.x - 10.0f - x, 60.0f);
    // With a folder to show, the name may take 62 percent of the room but at least 120, and never
    // more than the room: 356 gives about 221, 150 gives 120 and 100 gives 100.
    const float name_max = path.folder ? std::min(room, std::max(room * 0.62f, 120.0f)) : room;
    const ElidedText name = layout_text_elided(p, path.name, FontId::proportional(12.5f), name_max);
    paint_galley(p, name.galley, theme.text, x, rr.center().y - name.galley->height * 0.5f);
    const auto fonts = ui.ctx().fonts();
    if (path.folder && fonts) {
      // Starts from the name's real width, not its limit, so a short name leaves more for the
      // folder. A row 400 wide with a name of 90 has 390 - (34 + 90 + 14) = 252 free.
      const float free = rr.max.x - 10.0f - (x + name.galley->width + 14.0f);
      if (const auto shown = recent_folder_text(*fonts, shorten_home(*path.folder, HomeForm::BareHomeAsTilde), free)) {
        // Has to use the font that recent_folder_text measured with, or the text may not fit.
        const tessix_ui::GalleyRef g = layout_text(*fonts, *shown, FontId::monospace(11.0f));
        paint_galley(p, g, theme.text_muted, rr.max.x - 10.0f - g->width, rr.center().y - g->height * 0.5f);
      }
    }
    if (r.has_focus) p.rect_stroke(rr.shrink(0.75f), CornerRadius::same(5), {1.5f, theme.accent});
  }
  r.on_hover_text(std::string(text));
  return startup_row_activated(ui, r);
}

RecentOutcome recent_files_list(Ui& ui, const KitTheme& theme, const DecisionDialog& d, const DialogTexts& texts) {
  RecentOutcome out;
  ui.horizontal([&](Ui& row) {
    dialog_draw::text(row, texts.recent, FontId::proportional(10.5f), theme.text_muted);
    if (d.clearable_recent) {
      // The right-to-left child puts the button at the row's far end whatever the width of the
      // heading.
      Ui end = row.child_ui(row.available_rect(), tessix_ui::Layout::right_to_left());
      if (KitButton::ghost(texts.clear_recent).with_size(ButtonSize::Small).show(end).clicked) {
        out.kind = RecentKind::Clear;
      }
      row.advance_past_child(end);
    }
  });
  ui.add_space(6.0f);
  ui.vertical([&](Ui& rows) {
    tessix_ui::Style tight = rows.style();
    // No automatic gap, so the dividers touch the rows they separate.
    tight.spacing.item_spacing.y = 0.0f;
    rows.set_style(tight);
    dialog_draw::divider(rows, theme.border);
    for (std::size_t i = 0; i < d.recent.size(); ++i) {
      if (i > 0) dialog_draw::divider(rows, mix_color(theme.border, theme.raised, theme.dark ? 0.48f : 0.42f));
      // Ids come from the position, so the same path listed twice still gives two separate rows.
      // An opened row replaces a Clear recorded above.
      if (recent_file_row(rows, theme, d.id.with("recent", i), d.recent[i])) out = {RecentKind::Open, d.recent[i]};
    }
    dialog_draw::divider(rows, theme.border);
  });
  return out;
}

// Returns the id of the activated action, or nothing. A single action fills the width; several are
// laid out in pairs.
std::optional<std::string> startup_stage(Ui& ui, const KitTheme& theme, const DecisionDialog& d,
                                         const TileEmblem& emblem) {
  startup_header(ui, theme, d, emblem);
  if (d.hint_text) {
    ui.add_space(10.0f);
    dialog_draw::text(ui, *d.hint_text, FontId::proportional(12.0f), theme.text_muted, ui.available_size().x);
  }
  std::optional<std::string> picked;
  if (d.actions.empty()) return picked;
  ui.add_space(14.0f);
  const float w = std::max(ui.available_size().x, 200.0f);
  const auto row_of = [&](Ui& row, std::size_t i, float width) {
    if (action_row(row, theme, d.id.with("action", i), d.actions[i], width)) picked = d.actions[i].id;
  };
  if (d.actions.size() == 1) {
    row_of(ui, 0, w);
    return picked;
  }
  // Half the width without the 10 gap, rounded down so that a pair does not overrun the row: 505
  // gives 247.
  const float c = std::max(std::floor((w - 10.0f) / 2.0f), 120.0f);
  ui.vertical([&](Ui& grid) {
    tessix_ui::Style gap = grid.style();
    gap.spacing.item_spacing = {10.0f, 10.0f};
    grid.set_style(gap);
    for (std::size_t i = 0; i < d.actions.size(); i += 2) {
      if (i + 1 < d.actions.size()) {
        grid.horizontal([&](Ui& pair) {
          row_of(pair, i, c);
          row_of(pair, i + 1, c);
        });
      } else {
        // With an odd number of actions the last one has no partner and takes the full width.
        row_of(grid, i, w);
      }
    }
  });
  return picked;
}

// Ranks what may arrive in the same pass: an explicit choice goes before the footer buttons, and
// both go before the close flag. An action picked while the sheet also reports closing is
// therefore returned as Action, not Dismiss.
DecisionOutcome decision_outcome(const StartupPick& pick, DecisionKind footer_word, bool close) {
  if (pick.action) return {DecisionKind::Action, *pick.action};
  if (pick.recent.kind == RecentKind::Open) return {DecisionKind::Recent, pick.recent.text};
  if (pick.recent.kind == RecentKind::Clear) return {DecisionKind::ClearRecent, {}};
  if (footer_word != DecisionKind::None) return {footer_word, {}};
  if (close) return {DecisionKind::Dismiss, {}};
  return {};
}

// The recent section, with its heading and gap, is left out entirely when the list is empty.
StartupPick startup_body(Ui& ui, const KitTheme& theme, const DecisionDialog& d, const DialogTexts& texts) {
  StartupPick pick;
  ui.vertical([&](Ui& body) {
    pick.action = startup_stage(body, theme, d, d.emblem);
    if (!d.recent.empty()) {
      body.add_space(16.0f);
      pick.recent = recent_files_list(body, theme, d, texts);
    }
  });
  return pick;
}

// The switch for showing the dialog at launch is drawn only if the caller passes a pointer, and a
// click writes straight through it.
DecisionOutcome DecisionDialog::show(const tessix_ui::Context& ctx, bool* show_on_launch) const {
  const DialogTexts& texts = dialog_texts(ctx);
  const KitTheme theme = theme_for_context(ctx);
  SheetConfig config;
  // The body draws its own header with the emblem, so the sheet's is turned off.
  config.chrome.show_header = false;
  config.chrome.show_close = true;
  config.id = id;
  config.close_label = std::string(texts.close);
  config.width = dialog_request_width(width);
  config.instant = true;

  // Declared outside the callbacks, which fill them by reference, because they are read after the
  // sheet returns.
  StartupPick pick;
  DecisionKind footer_word = DecisionKind::None;
  const SheetResult<bool> sheet = sheet_surface(
      ctx, config,
      [&](Ui& ui) {
        pick = startup_body(ui, theme, *this, texts);
        return true;
      },
      [&](Ui& row) {
        if (show_on_launch) {
          const Response box = row.allocate_exact_size({16.0f, 16.0f}, tessix_ui::Sense::click_only());
          // Flipped before the mark is painted, so the box shows its new state in the same pass.
          if (box.clicked) *show_on_launch = !*show_on_launch;
          row.painter().rect_stroke(box.rect, CornerRadius::same(4), {1.0f, theme.border});
          if (*show_on_launch) paint_icon(131, row.painter(), box.rect.shrink(2.0f), theme.accent_strong);
          dialog_draw::text(row, texts.show_on_launch, FontId::proportional(12.0f), theme.text_muted);
        }
        // Items run from the right edge inwards, so the dismiss button, added first, ends up
        // rightmost.
        Ui end = row.child_ui(row.available_rect(), tessix_ui::Layout::right_to_left());
        tessix_ui::Style gap = end.style();
        gap.spacing.item_spacing.x = 8.0f;
        end.set_style(gap);
        const std::string_view dismiss = dismiss_text ? std::string_view(*dismiss_text) : texts.start_blank;
        if (KitButton::ghost(dismiss).with_size(ButtonSize::Medium).show(end).clicked) footer_word = DecisionKind::Dismiss;
        // Three cases: no label means no demo button, an empty label means the default text, and
        // other text is used as given.
        if (demo_label) {
          const std::string_view demo = demo_label->empty() ? texts.try_demo : std::string_view(*demo_label);
          if (KitButton::secondary(demo).with_size(ButtonSize::Medium).with_leading_icon(104).show(end).clicked) {
            footer_word = DecisionKind::Demo;
          }
        }
        row.advance_past_child(end);
      });

  return hold_pass_result<DecisionOutcome>(ctx, id.with(keys::kDecision), DecisionOutcome{},
                                           decision_outcome(pick, footer_word, sheet.close));
}

}  // namespace tessix_kit
