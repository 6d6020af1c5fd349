/*
 * Draws a select field and the popup with its options. `select_popup` handles the field, opens or
 * closes the popup on a click, runs its body and only then paints the field, so that the field
 * shows the state and outline left by this pass. The body filters the options, lets the arrow keys
 * move the selection and hands the remaining rows to `option_list`, which calls `option_row` for
 * each. All of them write to one optional index into the caller's full option list, and report a
 * change through their bool result.
 */
#include "tessix_kit/components/select.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/components/text_field.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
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
using tessix_ui::Sense;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

Color32 select_scaled(Color32 c, float f) {
  auto ch = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(static_cast<float>(v) * f)); };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

// The next shown, enabled option from the selection by a step (wrapping);
// the first (or last) when the selection is not among them.
std::optional<std::size_t> select_step(std::span<const std::pair<std::size_t, const SelectOption*>> shown,
                                       std::optional<std::size_t> selection, int step) {
  // Holds indexes into the full option list, not positions among the shown rows, so the result can
  // be stored as the selection directly.
  std::vector<std::size_t> choosable;
  for (const auto& [index, option] : shown) {
    if (option->enabled) choosable.push_back(index);
  }
  if (choosable.empty()) return std::nullopt;
  const auto at = selection ? std::find(choosable.begin(), choosable.end(), *selection) : choosable.end();
  // No selection, or one that is filtered out or disabled: down enters at the top and up at the
  // bottom.
  if (at == choosable.end()) return step > 0 ? choosable.front() : choosable.back();
  const std::size_t n = choosable.size();
  const std::size_t pos = static_cast<std::size_t>(at - choosable.begin());
  // Stepping back adds `n - 1`, since subtracting from an unsigned zero would wrap. With 0, 2 and
  // 5 choosable, down from 5 gives (2 + 1) % 3 = 0, so option 0; up from 0 gives position 2, so
  // option 5.
  return choosable[(pos + (step > 0 ? 1 : n - 1)) % n];
}

// The popup's body; whether the selection changed.
bool select_body(Ui& ui, const SelectField& select, const KitTheme& theme, bool opened_now,
                 float popup_w, std::optional<std::size_t>& selection, std::span<const SelectOption> options) {
  const tessix_ui::Context& ctx = ui.ctx();
  const float content_w = std::max(popup_w - 14.0f, 80.0f);
  // The height is practically unlimited, so the body grows with its content. Only the scroll area
  // further down sets a limit.
  Ui inner = ui.child_ui(Rect::from_min_size(ui.cursor(), {content_w, 1e30f}), tessix_ui::Layout::vertical());
  // Takes the full width at no height, which keeps the popup from shrinking to a short list.
  inner.allocate_space({content_w, 0.0f});
  bool changed = false;
  std::string needle;
  // A filter without a buffer has nowhere to keep its text, so it is treated as no filter.
  if (select.filter && select.filter->buffer) {
    inner.add_space(2.0f);
    const std::string_view clear = select.clear_label.value_or(kit_catalog_text(ctx, "search.clear"));
    const std::string source = "search";
    Ui filter_row = inner.child_ui(inner.available_rect(), tessix_ui::Layout::vertical());
    filter_row.set_style(inner.style());
    SearchField search(source, *select.filter->buffer, select.filter->placeholder, clear);
    search.with_size(1).width(std::max(inner.available_size().x - 4.0f, 72.0f));
    // Only in the pass that opened the popup. Asking again in each pass would pull the focus back
    // whenever the user moved it elsewhere.
    if (opened_now) {
      // The field's id as `search_field` derives it in this region.
      request_focus(ctx, search_field_editor_id(filter_row, source));
    }
    (void)search_field(search, filter_row);
    inner.advance_past_child(filter_row);
    inner.add_space(3.0f);
    const Rect line = inner.allocate_space({content_w, 1.0f});
    inner.painter().line_segment({line.min.x, line.center().y}, {line.max.x, line.center().y}, {1.0f, theme.border});
    inner.add_space(2.0f);
    // Read after the search field has run, so text entered in this pass filters the list at once.
    // Both sides are lowercased, which makes the match ignore case.
    needle = to_lower_full(*select.filter->buffer);
  }
  // Each row keeps its index in the full list, so a pick from a filtered list still names the
  // right option. The pointers refer to the caller's options and are used only during this call.
  std::vector<std::pair<std::size_t, const SelectOption*>> shown;
  for (std::size_t i = 0; i < options.size(); ++i) {
    // Matches anywhere in the label; the detail text isn't searched. An empty needle lets every
    // option through.
    if (needle.empty() || to_lower_full(options[i].label).find(needle) != std::string::npos) {
      shown.emplace_back(i, &options[i]);
    }
  }
  if (!shown.empty()) {
    // The arrow is taken only while there are rows to move through. It changes the selection with
    // the popup still open, unlike a click on a row, which closes it.
    const VerticalStep step = consume_vertical_arrow(ctx);
    if (step.found) {
      const std::optional<std::size_t> next = select_step(shown, selection, step.step);
      // With a single choosable option the step lands on the option already selected, and that
      // must not be reported as a change.
      if (next && next != selection) {
        selection = next;
        changed = true;
      }
    }
    tessix_ui::ScrollArea::vertical().id_salt("options-scroll").max_height(256.0f).show(inner, [&](Ui& list) {
      changed = option_list(list, shown, selection, theme) || changed;
    });
  } else {
    inner.add_space(8.0f);
    const std::string_view empty = select.empty_text.value_or(kit_catalog_text(ctx, "select.empty"));
    inner.label(empty);
    inner.add_space(8.0f);
  }
  ui.advance_past_child(inner);
  return changed;
}

}  // namespace

// Widths below 72 are raised to 72, and NaN or infinity leaves the earlier setting alone.
SelectField& SelectField::width(float w) {
  if (std::isfinite(w)) field_width = std::max(w, 72.0f);
  return *this;
}

SelectField& SelectField::popup_width(float w) {
  if (std::isfinite(w)) popup_field_width = std::max(w, 140.0f);
  return *this;
}

// Without a width of its own the popup is at least 220 wide, even under a narrower field. The
// screen limits it less 24 points: a 180 point field on a 200 point screen gets min(220, 176) =
// 176. The limit itself never drops below 140.
float select_popup_width(std::optional<float> popup_width, float field_width, float screen_width) {
  const float w = popup_width.value_or(std::max(field_width, 220.0f));
  return std::min(w, std::max(screen_width - 24.0f, 140.0f));
}

Response select_popup(const SelectField& select, Ui& ui, std::optional<std::size_t>& selection,
                      std::span<const SelectOption> options) {
  const KitTheme theme = theme_for_ui(ui);
  const tessix_ui::Context& ctx = ui.ctx();
  const Id field_id = ui.make_id(select.id_source);
  const Id popup_id = field_id.with("popup");
  const bool enabled = ui.is_enabled();
  // A field disabled while its popup is open would otherwise leave it hanging. The id check
  // matters because `close_popup` takes no id and could close another control's popup.
  if (!enabled && ctx.is_popup_open(popup_id)) ctx.close_popup();

  const FieldMetrics m = field_metrics(select.size, theme.comfortable);
  const float avail = ui.available_size().x;
  float width = select.field_width.value_or(180.0f);
  if (std::isfinite(avail)) width = std::min(width, avail);
  // The floor comes last and wins over the space on offer: with 50 points available the field is
  // still 72 wide.
  width = std::max(width, 72.0f);
  Response r = ui.allocate_exact_size({width, m.height}, Sense::click_only(), field_id);

  // An index past the end, as after the options got fewer, counts as no selection. The prompt is
  // shown and nothing is read out of bounds.
  const bool chosen = selection && *selection < options.size();
  const SelectOption* option = chosen ? &options[*selection] : nullptr;
  const std::string_view shown_text =
      option ? option->label : select.prompt.value_or(kit_catalog_text(ctx, "select.prompt"));
  // The chosen option's icon comes first, then the field's own. Values from `kIconCount` up mean
  // that no icon is drawn.
  const IconKind icon = option && option->icon < kIconCount ? option->icon : select.icon;
  describe_response(r, [l = std::string(shown_text), enabled] { return select_widget_info(l, enabled); });

  bool opened_now = false;
  if (enabled && r.clicked) {
    if (ctx.is_popup_open(popup_id)) {
      ctx.close_popup();
    } else {
      ctx.open_popup(popup_id);
      opened_now = true;
      // Each opening starts unfiltered; otherwise the text of the last search would still hide
      // options.
      if (select.filter && select.filter->buffer) select.filter->buffer->clear();
    }
  }
  swallow_activation_keys(ui, r);

  const float popup_w = select_popup_width(select.popup_field_width, width, ctx.screen_rect().width());
  bool changed = false;
  if (enabled && ctx.is_popup_open(popup_id)) {
    // The arrows reach the popup while the field holds focus; Escape closes it.
    if (r.has_focus) {
      focus_lock_text(ctx, field_id);
      if (consume_escape(ctx)) ctx.close_popup();
    }
    tessix_ui::Frame frame;
    frame.inner_margin = {5.0f, 5.0f};
    frame.fill = theme.raised;
    frame.stroke = {1.0f, theme.border};
    frame.corner_radius = CornerRadius::same(10);
    const bool dark = theme.dark;
    tessix_ui::popup_at(
        ctx, popup_id, r.rect.left_bottom() + Vec2{0.0f, 4.0f}, r.rect, frame,
        [&](Ui& body) {
          // The popup is built from the context, not from this `ui`, so the field's theme is
          // handed on explicitly.
          scoped_theme(body, theme, [&](Ui& themed) {
            changed = select_body(themed, select, theme, opened_now, popup_w, selection, options);
          });
        },
        [&](const tessix_ui::Painter& p, tessix_ui::ShapeIdx under, Rect rect) {
          const Shadow s{dark ? Color32{0, 0, 0, 168} : Color32{0, 0, 0, 36}, 0, static_cast<std::int8_t>(dark ? 18 : 14),
                         static_cast<std::uint8_t>(dark ? 44 : 36), 0};
          // Goes into the slot under the popup's contents, because the popup's rectangle is known
          // only after the body has been laid out.
          p.set(under, tessix_ui::RectShape{rect.translate({0.0f, static_cast<float>(s.offset_y)}), CornerRadius::same(10),
                                            s.color, {}, tessix_ui::StrokeKind::Inside, static_cast<float>(s.blur)});
          const std::uint8_t hi = dark ? 24 : 150;
          paint_inset_highlight(p, rect, CornerRadius::same(10), Color32{hi, hi, hi, hi});
        });
  }
  // Asked again because Escape or a click on a row may have closed the popup since the test above.
  // Outline, icon and hover target follow this newer answer.
  const bool open = enabled && ctx.is_popup_open(popup_id);

  // The field.
  const float target = enabled && (r.hovered || open) ? 1.0f : 0.0f;
  const float t = kit_transition(kEaseOutCubic, ctx, field_id.with("hover"), theme.reduce_motion, false, 0.1f, target);
  if (ui.is_rect_visible(r.rect)) {
    // The extra 4 points let the halo and part of the shadow reach past the field's edge.
    tessix_ui::Painter p = ui.painter().with_clip_rect(r.rect.expand(4.0f));
    if (!enabled) p.multiply_opacity(0.45f);
    const bool active = open || r.has_focus;
    const Color32 base = theme.dark ? mix_color(theme.raised, theme.hover, 0.72f) : theme.raised;
    const Color32 fill = mix_color(base, theme.hover, 0.7f * t);
    const tessix_ui::Stroke outline =
        active ? tessix_ui::Stroke{1.5f, theme.accent}
               : tessix_ui::Stroke{1.0f, mix_color(base, theme.border, theme.dark ? 0.36f : 0.48f)};
    const CornerRadius radius = CornerRadius::same(m.radius);
    if (enabled) {
      paint_shadow(p, r.rect, radius, elevation_shadow(theme.dark, 0));
      if (active) paint_focus_halo(p, r.rect, radius, theme.accent);
    }
    if (theme.dark) {
      paint_vertical_gradient(p, r.rect, radius, fill, fill);
      paint_inset_highlight(p, r.rect, radius, Color32{14, 14, 14, 14});
    } else {
      p.rect_filled(r.rect, radius, fill);
      paint_inset_highlight(p, r.rect, radius, Color32{80, 80, 80, 80});
    }
    p.rect_stroke(r.rect, radius, outline, tessix_ui::StrokeKind::Inside);
    const Color32 content = option ? theme.text : theme.text_muted;
    const float cy = r.rect.center().y;
    const bool has_icon = icon < kIconCount;
    if (has_icon) paint_icon(icon, p, Rect::from_center_size({r.rect.min.x + 17.0f, cy}, {15.0f, 15.0f}), content);
    const float x = r.rect.min.x + (has_icon ? 31.0f : 10.0f);
    // The right-hand icon is 14 wide and centred 14 points from the edge, so it begins 21 points
    // in. Cutting the text at 26 keeps 5 points between them.
    const tessix_ui::Painter clipped = p.with_clip_rect(Rect{{x, r.rect.min.y}, {r.rect.max.x - 26.0f, r.rect.max.y}});
    paint_text_at(clipped, {x, cy}, Anchor2::left_center(), shown_text, FontId::proportional(m.font_size), content);
    paint_icon(open ? 4 : 5, p, Rect::from_center_size({r.rect.max.x - 14.0f, cy}, {14.0f, 14.0f}), theme.text_muted);
  }
  if (changed) r.changed = true;
  return r;
}

// For callers with a plain index instead of an optional one. The index is clamped only for
// display: 9 with four options shows option 3, but the caller's value stays 9 until the user picks
// something else. With no options it is left untouched.
Response SelectField::show_index(Ui& ui, std::size_t& index, std::span<const SelectOption> options) const {
  std::optional<std::size_t> selection;
  if (!options.empty()) selection = std::min(index, options.size() - 1);
  const std::optional<std::size_t> shown = selection;
  Response r = select_popup(*this, ui, selection, options);
  if (selection && selection != shown) {
    index = *selection;
    r.changed = true;
  }
  return r;
}

bool option_row(Ui& ui, std::size_t index, const SelectOption& option, std::optional<std::size_t>& selection,
                const KitTheme& theme) {
  const bool has_detail = option.detail.has_value();
  const float h = has_detail ? 40.0f : 28.0f;
  const float w = std::max(ui.available_size().x, 0.0f);
  // Built from the index in the full list, so a row keeps its id when filtering moves it up or
  // down.
  const Id id = ui.id().with("option", index);
  // A disabled option takes the same size and id but inside a disabled region, so the list looks
  // the same and the row can't be clicked.
  const Response r = option.enabled ? ui.allocate_exact_size({w, h}, Sense::click_only(), id)
                                    : ui.add_enabled_ui(false, [&](Ui& off) {
                                        return off.allocate_exact_size({w, h}, Sense::click_only(), id);
                                      });
  const bool selected = selection && *selection == index;
  describe_response(r, [l = std::string(option.label), selected, e = r.enabled] {
    return list_row_widget_info(l, selected, e);
  });
  const FontId label_font = FontId::proportional(13.0f);
  const FontId detail_font = FontId::proportional(11.0f);
  float x = r.rect.min.x + 8.0f;
  if (option.icon < kIconCount) x += 22.0f;
  // The width the text really has, ending 24 points before the right edge just like the clip
  // below. On a 200 point row with an icon the text starts at 30 and has 146.
  const float room = std::max(r.rect.max.x - 24.0f - x, 8.0f);
  if (ui.is_rect_visible(r.rect)) {
    tessix_ui::Painter p = ui.painter().with_clip_rect(r.rect);
    if (!option.enabled) p.multiply_opacity(0.45f);
    const bool lit = option.enabled && (r.hovered || r.has_focus);
    // Hover and focus win over the selected look, so the row about to be chosen stands out; the
    // selected row gets a weaker tint and a bar at its left edge.
    if (lit) {
      p.rect_filled(r.rect, CornerRadius::same(6), theme.accent_tint);
    } else if (selected) {
      p.rect_filled(r.rect, CornerRadius::same(6), select_scaled(theme.accent_tint, 0.55f));
      const float bar_h = std::max(h - 10.0f, 8.0f);
      p.rect_filled(Rect::from_center_size({r.rect.min.x + 2.5f, r.rect.center().y}, {2.5f, bar_h}),
                    CornerRadius::same(2), theme.accent);
    }
    if (r.has_focus) p.rect_stroke(r.rect.shrink(0.5f), CornerRadius::same(5), {1.0f, theme.accent});
    const Color32 content = selected ? theme.accent_strong : theme.text;
    const float cy = r.rect.center().y;
    if (option.icon < kIconCount) {
      paint_icon(option.icon, p, Rect::from_center_size({r.rect.min.x + 8.0f + 7.5f, cy}, {15.0f, 15.0f}), content);
    }
    const tessix_ui::Painter text_p = p.with_clip_rect(Rect{{x, r.rect.min.y}, {r.rect.max.x - 24.0f, r.rect.max.y}});
    if (has_detail) {
      paint_text_at(text_p, {x, r.rect.min.y + 5.0f}, Anchor2::left_top(), option.label, label_font, content);
      paint_text_at(text_p, {x, r.rect.min.y + 22.0f}, Anchor2::left_top(), *option.detail, detail_font, theme.text_muted);
    } else {
      paint_text_at(text_p, {x, cy}, Anchor2::left_center(), option.label, label_font, content);
    }
    if (selected) paint_icon(131, p, Rect::from_center_size({r.rect.max.x - 13.0f, cy}, {14.5f, 14.5f}), theme.accent_strong);
  }
  if (r.hovered) {
    const auto fonts = ui.ctx().fonts();
    // The row clips long text without marking the cut, so the full text appears on hover, but only
    // if the label or the detail is wider than its room.
    const bool cut = fonts && (fonts->text_width(option.label, label_font) > room ||
                               (has_detail && fonts->text_width(*option.detail, detail_font) > room));
    if (cut) {
      std::string tip(option.label);
      if (has_detail) tip += "\n" + std::string(*option.detail);
      r.on_hover_text(std::move(tip));
    }
  }
  bool changed = false;
  if (option.enabled && r.clicked) {
    // Choosing the row that is already selected closes the popup but reports no change.
    changed = !selected;
    selection = index;
    ui.ctx().close_popup();
  }
  swallow_activation_keys(ui, r);
  return changed;
}

bool option_list(Ui& ui, std::span<const std::pair<std::size_t, const SelectOption*>> shown,
                 std::optional<std::size_t>& selection, const KitTheme& theme) {
  tessix_ui::Style style = ui.style();
  style.spacing.item_spacing.y = 2.0f;
  ui.set_style(std::move(style));
  bool changed = false;
  // The row call stands before `||` on purpose. The other way round, short-circuiting would skip
  // drawing every row after the first change.
  for (const auto& [index, option] : shown) changed = option_row(ui, index, *option, selection, theme) || changed;
  return changed;
}

}  // namespace tessix_kit
