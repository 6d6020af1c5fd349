/*
 * Shows a filterable list of keyboard shortcuts on a sheet and paints chord text such as "Ctrl+Y /
 * Ctrl+Shift+Z" as key caps. Each pass the body reads the query and category stored under the
 * dialog's id, filters the groups, draws search field, chips and rows, and then writes the state
 * back. Filtering also rewrites the key text for the platform, so the drawing code receives
 * finished text. Measuring and painting split that text with the same functions and repeat the
 * same sizes, so a change to one has to be made in the other.
 */
#include "tessix_kit/dialogs/shortcuts.hpp"

#include <algorithm>
#include <cmath>

#include "dialogs/dialog_draw.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/toggles.hpp"
#include "tessix_kit/components/text_field.hpp"
#include "tessix_kit/dialogs/motion.hpp"
#include "tessix_kit/dialogs/sheet.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/pass_result.hpp"
#include "tessix_kit/state/shortcuts.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"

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

// Returns a view into the caller's text, which must outlive the result. Text of nothing but
// whitespace comes back empty.
std::string_view trim_shortcut_text(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. The searched text must not be empty, since an empty one
// matches at every position.
void shortcut_replace_every(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

Color32 shortcut_with_opacity(Color32 c, float opacity) { return c.gamma_multiply(opacity); }

float shortcut_text_width(Ui& ui, std::string_view text, const FontId& font) {
  return measure_text_width(ui.painter(), text, font);
}

// The widest chord of the shown rows, within the key column's limits.
float shortcut_key_column(Ui& ui, const std::vector<ShownShortcutGroup>& shown) {
  float c = 0.0f;
  for (const ShownShortcutGroup& g : shown) {
    for (const ShortcutRow& row : g.rows) c = std::max(c, chord_width(ui, row.keys));
  }
  // The upper limit follows the dialog width: 500 wide gives 0.46 * 500 = 230, while 300 wide
  // gives 138, raised to 156. As it never drops below 156, the range passed to the next clamp
  // stays valid with its lower bound of 80.
  const float m = std::clamp(0.46f * std::max(ui.available_size().x, 240.0f), 156.0f, 276.0f);
  return std::clamp(c, 80.0f, m);
}

// Lays out the label first, because a wrapped label decides the row's height, then reserves the
// space and paints into it. The label gets what the key column leaves: 500 wide with a column of
// 180 gives 500 - 16 - 180 - 20 = 284.
void shortcut_row(Ui& ui, const KitTheme& theme, Id id, const ShortcutRow& row, float key_column) {
  const float w = std::max(ui.available_size().x, 220.0f);
  const float l = std::max(w - 16.0f - key_column - 20.0f, 100.0f);
  // Wrapping needs the font set; while the context has none, the label is laid out on a single
  // line instead.
  const auto fonts = ui.ctx().fonts();
  const tessix_ui::GalleyRef label = fonts ? layout_text_wrapped(*fonts, row.label, FontId::proportional(12.5f), l)
                                           : layout_text(ui.painter(), row.label, FontId::proportional(12.5f));
  const Response r = ui.allocate_exact_size({w, std::max(label->height + 12.0f, 32.0f)}, tessix_ui::Sense::hover(), id);
  // Runs before the visibility test, so the hover value is also updated in passes where the row is
  // scrolled out of view.
  const float t = dialog_hover(ui.ctx(), id, r.hovered);
  if (!ui.is_rect_visible(r.rect)) return;
  const Rect rr = r.rect;
  const tessix_ui::Painter& p = ui.painter();
  if (t > 0.005f) {
    const auto a = static_cast<std::uint8_t>(std::clamp(std::round(t * (theme.dark ? 200.0f : 180.0f)), 0.0f, 255.0f));
    p.rect_filled(rr, CornerRadius::same(7), Color32::from_rgba_unmultiplied(theme.hover.r, theme.hover.g, theme.hover.b, a));
  }
  paint_galley(p, label, theme.text, rr.min.x + 8.0f, rr.center().y - label->height * 0.5f);
  const float k = std::min(key_column + 8.0f, chord_width(ui, row.keys));
  // Right-aligns the chord but never lets it start over the label. In the 500 wide row above, a
  // chord of 188 starts at max(500 - 8 - 188, 8 + 284 + 10) = 304.
  const float xk = std::max(rr.max.x - 8.0f - k, rr.min.x + 8.0f + l + 10.0f);
  const Rect keys = Rect::from_min_size({xk, rr.center().y - 12.0f}, {std::max(rr.max.x - 8.0f - xk, 40.0f), 24.0f});
  Ui area = ui.child_ui(keys, tessix_ui::Layout::horizontal());
  // A chord wider than its column is cut off at the column's edge. Intersecting with the parent's
  // clip also keeps half-scrolled rows from painting outside the list.
  area.set_clip_rect(keys.intersect(ui.clip_rect()));
  paint_chord(area, theme, row.keys, t);
}

// The number at the right end counts the rows left after filtering, not all rows of the group.
void shortcut_group_header(Ui& ui, const KitTheme& theme, const ShownShortcutGroup& g) {
  const Rect r = ui.allocate_exact_size({ui.available_size().x, 18.0f}, tessix_ui::Sense::hover()).rect;
  const tessix_ui::Painter& p = ui.painter();
  float x = r.min.x + 8.0f;
  paint_icon(g.icon, p, Rect::from_min_size({x, r.center().y - 6.5f}, {13.0f, 13.0f}), theme.accent_strong);
  x += 13.0f + 6.0f;
  const tessix_ui::GalleyRef title = layout_text(p, g.title, FontId::proportional(11.5f));
  paint_galley(p, title, theme.text_muted, x, r.center().y - title->height * 0.5f);
  const tessix_ui::GalleyRef count = layout_text(p, std::to_string(g.rows.size()), FontId::monospace(10.5f));
  paint_galley(p, count, shortcut_with_opacity(theme.text_muted, 0.72f), r.max.x - 8.0f - count->width,
               r.center().y - count->height * 0.5f);
}

// One group's chip, with the group's icon and title; true when activated.
bool shortcut_group_chip(Ui& ui, IconKind icon, std::string_view title, bool selected) {
  Chip group_chip;
  group_chip.label = title;
  group_chip.icon = icon;
  group_chip.selected = selected;
  return chip(group_chip, ui).response.clicked;
}

// True when its "Clear" button reset the filters.
bool shortcuts_empty_state(Ui& ui, const KitTheme& theme, const DialogTexts& texts, std::string_view query,
                           bool category) {
  bool cleared = false;
  ui.with_layout(tessix_ui::Layout::vertical().with_cross_align(tessix_ui::Align::Center), [&](Ui& col) {
    tessix_ui::Style tight = col.style();
    // With the automatic spacing at zero, the add_space calls alone set the vertical gaps.
    tight.spacing.item_spacing.y = 0.0f;
    col.set_style(tight);
    col.add_space(28.0f);
    const Rect icon = col.allocate_exact_size({22.0f, 22.0f}, tessix_ui::Sense::hover()).rect;
    paint_icon(1, col.painter(), icon, shortcut_with_opacity(theme.text_muted, 0.65f));
    col.add_space(8.0f);
    const std::string message =
        query.empty() ? std::string(texts.no_results) : fill_placeholder(texts.shortcuts_none, "query", query);
    dialog_draw::text(col, message, FontId::proportional(12.5f), theme.text_muted, col.available_size().x);
    if (!query.empty() || category) {
      col.add_space(10.0f);
      if (KitButton::ghost(texts.clear).with_size(ButtonSize::Small).with_leading_icon(76).show(col).clicked) {
        cleared = true;
      }
    }
    col.add_space(24.0f);
  });
  return cleared;
}

}  // namespace

// Order matters: the paired forms go first, so "Ctrl / Cmd+K" becomes "Ctrl+K". If plain "Cmd"
// were replaced before them, the result would be "Ctrl / Ctrl+K", which chord_alternatives would
// split into two equal chords.
std::string platform_key_text(std::string_view keys) {
  std::string s(keys);
  shortcut_replace_every(s, "Ctrl / Cmd", "Ctrl");
  shortcut_replace_every(s, "Ctrl/Cmd", "Ctrl");
  shortcut_replace_every(s, "Ctrl / \u2318", "Ctrl");
  shortcut_replace_every(s, "Ctrl/\u2318", "Ctrl");
  shortcut_replace_every(s, "Cmd+", "Ctrl+");
  shortcut_replace_every(s, "Cmd", "Ctrl");
  shortcut_replace_every(s, "Option+", "Alt+");
  shortcut_replace_every(s, "Option", "Alt");
  return s;
}

// Splits one chord at its plus signs and trims the parts, so "Ctrl + Shift+K" gives Ctrl, Shift,
// K. The result has at least one entry; empty input gives a single empty key.
std::vector<std::string> chord_keys(std::string_view alternative) {
  const std::string_view a = trim_shortcut_text(alternative);
  if (a.empty() || a == "+") return {std::string(a)};
  // A double plus at the end means the plus key itself: "Ctrl++" drops both signs, splits "Ctrl"
  // and appends "+".
  if (a.ends_with("++")) {
    std::vector<std::string> keys = chord_keys(a.substr(0, a.size() - 2));
    // For a bare "++" the recursive call gets empty text and returns one empty key, which is
    // dropped here so that the result is just "+".
    if (keys.size() == 1 && keys[0].empty()) keys.clear();
    keys.emplace_back("+");
    return keys;
  }
  std::vector<std::string> keys;
  std::size_t start = 0;
  // The start may equal the size after a trailing plus, as in "Ctrl+". The substring is then
  // empty, gets skipped, and the loop ends because no further plus is found.
  while (start <= a.size()) {
    const std::size_t plus = a.find('+', start);
    const std::string_view part = trim_shortcut_text(a.substr(start, plus == std::string_view::npos ? a.npos : plus - start));
    if (!part.empty()) keys.emplace_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached for text made only of separated plus signs, such as "+ +", which is then kept whole as
  // one key.
  if (keys.empty()) keys.emplace_back(a);
  return keys;
}

// Only a slash with a space on both sides separates alternatives, so "Ctrl+/" stays one chord with
// a slash key. Empty text still gives one alternative.
std::vector<std::vector<std::string>> chord_alternatives(std::string_view keys) {
  std::vector<std::vector<std::string>> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = keys.find(" / ", start);
    out.push_back(chord_keys(keys.substr(start, cut == std::string_view::npos ? keys.npos : cut - start)));
    if (cut == std::string_view::npos) break;
    start = cut + 3;
  }
  return out;
}

// Adds up what paint_chord will occupy, with the same fonts, cap padding and minimum cap width.
// The 8 beside each separator is the item spacing of 4 on both of its sides. With text widths of
// 26, 6 and 7, "Ctrl+K" takes 42 + 14 + 26 = 82.
float chord_width(Ui& ui, std::string_view keys) {
  const float slash = shortcut_text_width(ui, "/", FontId::monospace(11.0f));
  const float plus = shortcut_text_width(ui, "+", FontId::monospace(10.5f));
  float total = 0.0f;
  const auto alternatives = chord_alternatives(keys);
  for (std::size_t a = 0; a < alternatives.size(); ++a) {
    if (a > 0) total += slash + 8.0f;
    for (std::size_t k = 0; k < alternatives[a].size(); ++k) {
      if (k > 0) total += plus + 8.0f;
      total += std::max(shortcut_text_width(ui, alternatives[a][k], FontId::monospace(11.0f)) + 16.0f, 26.0f);
    }
  }
  return total;
}

// Expects a horizontal layout, since caps and separators are placed simply by allocating them in
// turn. It changes the spacing of the Ui passed in, which is why shortcut_row gives it a child of
// its own.
void paint_chord(Ui& ui, const KitTheme& theme, std::string_view keys, float hover) {
  // NaN needs its own test because std::clamp would pass it through into the colour mixes.
  const float t = std::isnan(hover) ? 0.0f : std::clamp(hover, 0.0f, 1.0f);
  const bool dark = theme.dark;
  tessix_ui::Style gap = ui.style();
  gap.spacing.item_spacing.x = 4.0f;
  ui.set_style(gap);
  const auto separator = [&](std::string_view s, float size, float opacity) {
    const tessix_ui::GalleyRef g = layout_text(ui.painter(), s, FontId::monospace(size));
    const Rect r = ui.allocate_exact_size({g->width, 24.0f}, tessix_ui::Sense::hover()).rect;
    paint_galley(ui.painter(), g, shortcut_with_opacity(theme.text_muted, opacity), r.min.x, r.center().y - g->height * 0.5f);
  };
  const Color32 base = dark ? mix_color(theme.background, Color32::white(), 0.25f) : mix_color(theme.border, theme.text, 0.10f);
  const Color32 face = dark ? mix_color(mix_color(theme.hover, theme.text, 0.07f), theme.accent, 0.14f * t)
                            : mix_color(mix_color(theme.surface, Color32::white(), 0.72f), theme.accent, 0.08f * t);
  const Color32 outline = mix_color(mix_color(theme.border, theme.text, dark ? 0.16f : 0.09f), theme.accent_strong, 0.65f * t);
  const Color32 name_color = mix_color(theme.text, theme.accent_strong, 0.45f * t);
  const auto alternatives = chord_alternatives(keys);
  for (std::size_t a = 0; a < alternatives.size(); ++a) {
    if (a > 0) separator("/", 11.0f, 0.60f);
    for (std::size_t k = 0; k < alternatives[a].size(); ++k) {
      if (k > 0) separator("+", 10.5f, 0.75f);
      const tessix_ui::GalleyRef g = layout_text(ui.painter(), alternatives[a][k], FontId::monospace(11.0f));
      const Rect cap = ui.allocate_exact_size({std::max(g->width + 16.0f, 26.0f), 24.0f}, tessix_ui::Sense::hover()).rect;
      const tessix_ui::Painter& p = ui.painter();
      p.rect_filled(cap, CornerRadius::same(6), base);
      // The face ends 2 short of the cap's bottom, so the base colour stays visible there as the
      // key's lower edge.
      const Rect top{cap.min, {cap.max.x, cap.max.y - 2.0f}};
      p.rect_filled(top, CornerRadius::same(5), face);
      p.rect_stroke(top, CornerRadius::same(5), {1.0f, outline}, tessix_ui::StrokeKind::Inside);
      p.line_segment({cap.min.x + 5.0f, cap.min.y + 1.0f}, {cap.max.x - 5.0f, cap.min.y + 1.0f},
                     {1.0f, Color32::from_rgba_unmultiplied(255, 255, 255, dark ? 24 : 210)});
      paint_galley(p, g, name_color, top.center().x - g->width * 0.5f, top.center().y - g->height * 0.5f);
    }
  }
}

// Replaces each "{name}" in the template. The inserted value is not scanned again, so a user
// typing "{query}" as the query sees it literally.
std::string fill_placeholder(std::string_view templ, std::string_view name, std::string_view value) {
  std::string s(templ);
  shortcut_replace_every(s, "{" + std::string(name) + "}", value);
  return s;
}

// A group whose title matches keeps all its rows; otherwise a row stays if its label or key text
// matches. Matching ignores case and surrounding whitespace, an empty query keeps everything, and
// groups left without rows are dropped.
std::vector<ShownShortcutGroup> filter_shortcuts(std::span<const ShortcutGroup> groups, std::string_view query,
                                                 std::optional<std::uint64_t> category) {
  const std::string q = to_lower_full(trim_shortcut_text(query));
  const auto has = [&](std::string_view text) { return to_lower_full(text).find(q) != std::string::npos; };
  std::vector<ShownShortcutGroup> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (category && *category != i) continue;
    const ShortcutGroup& g = groups[i];
    const bool title_match = !q.empty() && has(g.title);
    // Keeps the group's position in the unfiltered list, which the row ids are built from.
    ShownShortcutGroup shown{i, g.title, g.icon, {}};
    for (const ShortcutRow& row : g.rows) {
      const std::string platform = platform_key_text(row.keys);
      // Both key spellings are searched, so "cmd+s" and "ctrl+s" each find a row written as
      // "Cmd+S", although the row is shown as "Ctrl+S".
      if (q.empty() || title_match || has(row.label) || has(row.keys) || has(platform)) {
        shown.rows.push_back({platform, row.label});
      }
    }
    if (!shown.rows.empty()) out.push_back(std::move(shown));
  }
  return out;
}

void shortcuts_body(Ui& ui, const ShortcutsDialog& d, const DialogTexts& texts) {
  const KitTheme theme = theme_for_ui(ui);
  std::string query = shortcuts_query_get(ui.ctx(), d.id);
  std::optional<std::uint64_t> category = shortcuts_category_get(ui.ctx(), d.id, d.groups.size());
  std::vector<ShownShortcutGroup> shown = filter_shortcuts(d.groups, query, category);

  const SearchFieldResult search = search_field(
      SearchField("dk-sc-search", query, texts.shortcuts_filter, texts.clear).width(std::max(ui.available_size().x, 180.0f)),
      ui);
  // Filtering again here lets the list below follow the typed text in the same pass.
  if (search.response.changed || search.cleared) shown = filter_shortcuts(d.groups, query, category);
  if (d.groups.size() >= 2) {
    ui.add_space(7.0f);
    ui.horizontal_wrapped([&](Ui& chips) {
      tessix_ui::Style gap = chips.style();
      gap.spacing.item_spacing = {6.0f, 6.0f};
      chips.set_style(gap);
      for (std::size_t i = 0; i < d.groups.size(); ++i) {
        const bool selected = category == i;
        if (shortcut_group_chip(chips, d.groups[i].icon, d.groups[i].title, selected)) {
          // Clicking the selected chip again removes the category filter.
          category = selected ? std::nullopt : std::optional<std::uint64_t>(i);
          shown = filter_shortcuts(d.groups, query, category);
          // This pass has already drawn some chips with the old selection, so another one is
          // requested to show the new one.
          chips.ctx().request_repaint();
        }
      }
    });
  }

  ui.add_space(10.0f);
  dialog_draw::divider(ui, theme.border);
  ui.add_space(8.0f);
  if (!shown.empty()) {
    // Measured once over all shown groups, including rows scrolled out of view, so the column
    // keeps its width while scrolling.
    const float key_column = shortcut_key_column(ui, shown);
    tessix_ui::ScrollArea::vertical().id(d.id.with("dk-sc-list")).max_height(350.0f).auto_shrink(false, true).show(ui, [&](Ui& list) {
      for (std::size_t gi = 0; gi < shown.size(); ++gi) {
        const ShownShortcutGroup& g = shown[gi];
        if (gi > 0) {
          list.add_space(8.0f);
          dialog_draw::divider(list, theme.border);
          list.add_space(10.0f);
        }
        shortcut_group_header(list, theme, g);
        list.add_space(4.0f);
        list.vertical([&](Ui& rows) {
          tessix_ui::Style gap = rows.style();
          gap.spacing.item_spacing.y = 2.0f;
          rows.set_style(gap);
          for (std::size_t ri = 0; ri < g.rows.size(); ++ri) {
            // The group part of the id does not shift when the filter hides earlier groups. The
            // row part counts the rows that passed the filter.
            shortcut_row(rows, theme, d.id.with("dk-sc-row", g.index).with("row", ri), g.rows[ri], key_column);
          }
        });
      }
    });
  } else if (shortcuts_empty_state(ui, theme, texts, trim_shortcut_text(query), category.has_value())) {
    query.clear();
    category.reset();
    ui.ctx().request_repaint();
  }
  // Has to come after the search field, chips and reset button, which may all change these values,
  // and moves the query away, so nothing below may use it.
  shortcuts_state_insert(ui.ctx(), d.id, std::move(query), category);
}

bool ShortcutsDialog::show(const tessix_ui::Context& ctx) const {
  const DialogTexts& texts = dialog_texts(ctx);
  SheetConfig config;
  config.chrome.show_header = true;
  config.chrome.header_icon = 205;
  config.chrome.header_tone = 1;
  config.chrome.show_close = true;
  config.title = title ? *title : std::string(texts.shortcuts_title);
  config.subtitle = subtitle ? *subtitle : std::string(texts.shortcuts_subtitle);
  config.id = id;
  config.close_label = std::string(texts.close);
  config.width = dialog_request_width(width);
  const SheetResult<bool> sheet = sheet_surface(
      ctx, config,
      [&](Ui& ui) {
        shortcuts_body(ui, *this, texts);
        return true;
      },
      {});
  const bool closed = hold_pass_result<bool>(ctx, id.with(keys::kShortcutsClose), false, sheet.close);
  // Must follow sheet_surface: its body stores the filters again in each pass, which would undo an
  // earlier clear.
  if (closed) shortcuts_state_clear(ctx, id);
  return closed;
}

}  // namespace tessix_kit
