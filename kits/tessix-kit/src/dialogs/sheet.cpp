/*
 * Shows a sheet centred on the screen over a scrim, with optional header and footer around a
 * scrolling body, and reports its rectangle, the body's result and whether it should close.
 * Sections are placed by a running y coordinate, not by the layout cursor. The size and footer
 * height measured in one pass are remembered for placing and limiting the next. After layout the
 * painted shapes are shifted to the true centre, and only then are surface, shadow and edge
 * painted at the final rectangle. Close requests are gathered during and after the area and held
 * across discarded passes.
 */
#include "tessix_kit/dialogs/sheet.hpp"

#include <algorithm>
#include <cmath>

#include "dialogs/inside_closed.hpp"
#include "dialogs/dialog_draw.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/dialogs/chrome.hpp"
#include "tessix_kit/dialogs/motion.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/state/pass_result.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::Context;
using tessix_ui::CornerRadius;
using tessix_ui::Id;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// Serves both as the first guess for the footer and as the lowest height ever stored for it.
constexpr float kAssumedFooter = 58.0f;
constexpr const char* kMeasureReason = "measure tessix_kit::dialogs sheet before presenting workspace";

// The sheet's size as last measured, and the frame it was measured in.
struct SheetMeasure {
  Vec2 size;
  // Once the entry dates from an earlier frame this number no longer changes, while the size is
  // still updated.
  std::uint64_t frame = 0;
};

}  // namespace

SheetSize sheet_size(Rect screen, float width, std::optional<float> max_height) {
  // A 4% margin on each side, at most 24 points: a 1000 x 500 screen gets margins of 24 and 20,
  // leaving 952 x 460.
  const float mx = std::min(0.04f * screen.width(), 24.0f);
  const float my = std::min(0.04f * screen.height(), 24.0f);
  const float aw = std::max(screen.width() - 2.0f * mx, 0.0f);
  const float ah = std::max(screen.height() - 2.0f * my, 0.0f);
  // NaN has to be replaced first, because `std::min` and `std::max` would return it when it is
  // their first argument.
  const float w = std::isnan(width) ? aw : width;
  SheetSize s;
  // At least 200 points wide unless the screen offers less, so the sheet never exceeds the
  // available width. The height limit does the same with 140.
  s.width = std::max(std::min(w, aw), std::min(aw, 200.0f));
  float h = ah;
  if (max_height) h = std::isnan(*max_height) ? ah : std::min(*max_height, ah);
  s.height_limit = std::max(h, std::min(ah, 140.0f));
  return s;
}

// Sets no upper bound; fitting a width to the screen is the work of `sheet_size`.
float dialog_request_width(float requested) { return std::isfinite(requested) ? std::max(requested, 240.0f) : 520.0f; }

// Paddings must match the ones `sheet_surface` uses to place the body. Both heights include their
// 1-point lines. For 520 x 700, a header of 67 and a footer of 58 the result is 476 wide and 700 -
// 67 - 14 - 16 - 58 - 4 = 541 high.
SheetBodyLimits sheet_body_limits(SheetSize size, bool header, float header_height, bool footer, float footer_height) {
  const float h = header ? header_height : 0.0f;
  const float t = header ? 14.0f : 22.0f;
  const float b = footer ? 16.0f : 20.0f;
  const float f = footer ? footer_height : 0.0f;
  return {std::max(size.width - 44.0f, 60.0f), std::max(size.height_limit - h - t - b - f - 4.0f, 40.0f)};
}

SheetResult<bool> sheet_surface(const Context& ctx, const SheetConfig& config, const std::function<bool(Ui&)>& body,
                                const std::function<void(Ui&)>& footer) {
  const KitTheme theme = theme_for_context(ctx);
  const Rect screen = ctx.screen_rect();
  const SheetSize size = sheet_size(screen, config.width, config.max_height);
  const DialogEntrance entrance = dialog_entrance(ctx, config.id, config.instant);
  const float shake = config.shake_key ? dialog_shake_offset(ctx, *config.shake_key) : 0.0f;
  // Read before the body runs, so an Escape that closes a popup during this pass does not close
  // the sheet as well.
  const bool popup_open = ctx.read([](const tessix_ui::ContextState& s) { return s.open_popup.has_value(); });
  const Id footer_key = config.id.with(keys::kFooterHeight);
  const float footer_assumed = footer ? memory_get<float>(ctx, footer_key).value_or(kAssumedFooter) : 0.0f;
  const Id dialog_id = config.id.with("dialog");
  const std::optional<SheetMeasure> measure = memory_get<SheetMeasure>(ctx, dialog_id);
  const std::optional<Vec2> stored = measure ? std::optional<Vec2>(measure->size) : std::nullopt;
  // Known from an earlier frame, not only from a thrown-away pass of this one.
  const bool known = measure && measure->frame < ctx.frame_nr();

  SheetResult<bool> out{};
  tessix_ui::Response backdrop;
  Vec2 measured{};
  const tessix_ui::Area area = tessix_ui::Area(dialog_id)
                                   .order(tessix_ui::Order::Foreground)
                                   .fixed_pos(screen.min)
                                   .modal(true)
                                   .constrain(false);
  area.show(ctx, [&](Ui& ui) {
    if (config.instant && ui.is_sizing_pass()) ctx.request_discard(kMeasureReason);
    backdrop = ui.interact(screen, config.id.with("backdrop"), tessix_ui::Sense::click_only());
    paint_dialog_scrim(ui.painter(), screen, static_cast<std::uint8_t>(window_corner_radius(ctx)), theme.dark,
                       entrance.scrim_opacity);

    // With no stored size the top starts at the screen's centre line and the shift after layout
    // corrects it.
    const Vec2 last = stored.value_or(Vec2{size.width, 0.0f});
    const Vec2 left_top = screen.center() - last * 0.5f + Vec2{shake, entrance.offset_y};
    Ui sheet = ui.child_ui(Rect::from_min_size(left_top, {size.width, size.height_limit}), tessix_ui::Layout::vertical());
    sheet.multiply_opacity(entrance.content_opacity);
    const tessix_ui::Painter& p = sheet.painter();
    // Marks where the sheet's shapes begin, so that the later shift moves all of them together.
    const std::size_t first_shape = p.next_index();
    // The shadow carries its own strength, not the content's opacity.
    const auto shadow_slot = ui.painter().add_placeholder();
    const auto fill_slot = p.add_placeholder();
    float y = left_top.y;
    const float x = left_top.x;
    const float w = size.width;

    float header_h = 0.0f;
    if (config.chrome.show_header) {
      const float top = y;
      // The 38 is the left inset of 22 plus the right inset of 16.
      Ui row = sheet.child_ui(Rect::from_min_size({x + 22.0f, y + 16.0f}, {std::max(w - 38.0f, 40.0f), 1e6f}),
                              tessix_ui::Layout::horizontal());
      // Reserved before the icon and texts so the header's fill lies under them.
      const auto header_fill = p.add_placeholder();
      icon_tile(row, theme, config.chrome.header_tone, config.chrome.header_icon);
      // Room for the title after the icon with its gap, 50, and the close button, 38: a 520-point
      // sheet leaves 520 - 38 - 50 - 38 = 394.
      const float column_w = std::max(w - 38.0f - 50.0f - (config.chrome.show_close ? 38.0f : 0.0f), 60.0f);
      row.add_space(12.0f);  // a child region takes no item spacing of its own
      Ui column = row.child_ui(Rect::from_min_size(row.cursor(), {column_w, 1e6f}), tessix_ui::Layout::vertical());
      dialog_draw::text(column, config.title, tessix_ui::FontId::proportional(15.5f), theme.text, column_w);
      if (config.subtitle) {
        column.add_space(2.0f - column.spacing().item_spacing.y);
        dialog_draw::text(column, *config.subtitle, tessix_ui::FontId::proportional(12.0f), theme.text_muted, column_w);
      }
      row.advance_past_child(column);
      if (config.chrome.show_close) {
        // Placed from the sheet's right edge, not in the row, so a long title cannot push it away.
        const Rect r = Rect::from_min_size({x + w - 16.0f - 30.0f, y + 16.0f}, {30.0f, 30.0f});
        if (dialog_draw::close_button(sheet, config.close_label, r)) out.close = true;
      }
      const float frame_h = row.min_rect().height() + 16.0f + 14.0f;
      const Rect hr = Rect::from_min_size({x, top}, {w, frame_h});
      p.set(header_fill, tessix_ui::RectShape{hr, CornerRadius{12, 12, 0, 0},
                                              theme.dark ? mix_color(theme.raised, theme.surface, 0.24f) : theme.raised,
                                              {}});
      y += frame_h;
      // Half a point down centres the 1-point stroke in the strip that the next line adds to y.
      paint_hline(p, x, x + w, y + 0.5f, tessix_ui::Stroke{1.0f, theme.border});
      y += 1.0f;
      header_h = frame_h + 1.0f;
    }

    const SheetBodyLimits limits =
        sheet_body_limits(size, config.chrome.show_header, header_h, static_cast<bool>(footer), footer_assumed);
    // The same paddings as in `sheet_body_limits`; changing only one place would let the sheet
    // outgrow its height limit or stop short of it.
    const float t = config.chrome.show_header ? 14.0f : 22.0f;
    const float b = footer ? 16.0f : 20.0f;
    Ui body_ui = sheet.child_ui(Rect::from_min_size({x + 22.0f, y + t}, {limits.content_width, limits.height_limit}),
                                tessix_ui::Layout::vertical());
    const tessix_ui::ScrollAreaOutput scroll = tessix_ui::ScrollArea::vertical()
                                                   .id(config.id.with("dk-body-scroll"))
                                                   .max_height(limits.height_limit)
                                                   .min_scrolled_height(0.0f)
                                                   .auto_shrink(false, true)
                                                   .show(body_ui, [&](Ui& inner) { out.body = body(inner); });
    // Adds the height the scroll area really used, so a short body makes a short sheet.
    y += t + scroll.inner_rect.height() + b;

    if (footer) {
      paint_hline(p, x, x + w, y + 0.5f, tessix_ui::Stroke{1.0f, theme.border});
      y += 1.0f;
      const auto footer_fill = p.add_placeholder();
      const float row_h = std::max(sheet.spacing().interact_height, 28.0f);
      Ui row = sheet.child_ui(Rect::from_min_size({x + 22.0f, y + 13.0f}, {limits.content_width, row_h}),
                              tessix_ui::Layout::horizontal());
      footer(row);
      // The 26 is 13 points above and below the row.
      const float frame_h = std::max(row.min_rect().height(), 0.0f) + 26.0f;
      p.set(footer_fill,
            tessix_ui::RectShape{Rect::from_min_size({x, y}, {w, frame_h}), CornerRadius{0, 0, 12, 12},
                                 theme.dark ? mix_color(theme.background, theme.surface, 0.48f) : theme.surface, {}});
      y += frame_h;
      // A 28-point row gives 28 + 26 + 1 = 55, which is raised to 58 and so matches the assumption
      // without a repaint. Taller footers are stored and shrink the body in the next pass.
      const float f = std::max(frame_h + 1.0f, kAssumedFooter);
      if (std::abs(f - footer_assumed) > 0.5f) {
        memory_insert<float>(ctx, footer_key, f);
        ctx.request_repaint();
      }
    }

    out.rect = Rect{left_top, {x + w, y}};
    measured = out.rect.size();
    // Centred on what this pass measured. The widgets were placed by the size
    // known before this pass and follow in the next frame (a changed size asks
    // for that repaint), so for that one frame they react one shift away from
    // where they are painted. An instant sheet needs this: the pass that
    // measures it cannot size its scrolled body, and its first visible frame
    // must already be in its final place.
    const Vec2 centred = screen.center() - measured * 0.5f + Vec2{shake, entrance.offset_y};
    const Vec2 delta = centred - left_top;
    if (std::abs(delta.x) > 0.5f || std::abs(delta.y) > 0.5f) {
      // For example, with the screen's centre at y 400 and no stored size the top was 400; a
      // measured height of 300 puts it at 250, so the shapes move by -150.
      p.translate_range(first_shape, p.next_index(), delta);
      out.rect = Rect{out.rect.min + delta, out.rect.max + delta};
    }
    // Filled after the shift, because the rectangle already includes it and would otherwise be
    // moved twice.
    p.set(fill_slot, tessix_ui::RectShape{out.rect, CornerRadius::same(12), theme.raised, {}});
    ui.painter().set(shadow_slot, modal_shadow(out.rect, 12, theme.dark, entrance.lift));
    paint_surface_edge(ui.painter(), out.rect, 12, theme, entrance.content_opacity);
    // A sheet without a header gets its button only now, since it is placed from the final
    // rectangle and must not be shifted again.
    if (!config.chrome.show_header && config.chrome.show_close) {
      const Rect r{{out.rect.max.x - 40.0f, out.rect.min.y + 10.0f}, {out.rect.max.x - 10.0f, out.rect.min.y + 40.0f}};
      if (dialog_draw::close_button(sheet, config.close_label, r)) out.close = true;
    }
    ui.allocate_rect(screen, tessix_ui::Sense::hover());
  });
  // Keeps the earlier frame number once there is one. Writing the current number each time would
  // make a second pass of the same frame treat the sheet as unknown and ignore its backdrop
  // clicks.
  memory_insert<SheetMeasure>(ctx, dialog_id, SheetMeasure{measured, known ? measure->frame : ctx.frame_nr()});

  // `consume_escape` comes last so the key is left alone when a popup is open or another modal is
  // on top.
  if (config.close_on_escape && !popup_open && ctx.is_top_modal(area.layer()) && consume_escape(ctx)) out.close = true;
  // A known measure implies that `stored` holds a value. Until then a backdrop click, such as one
  // arriving as the sheet opens, closes nothing.
  if (known) {
    if (std::abs(stored->x - measured.x) > 0.5f || std::abs(stored->y - measured.y) > 0.5f) ctx.request_repaint();
    if (config.close_on_backdrop && backdrop.clicked && !backdrop.keyboard_activated) {
      std::optional<Vec2> pos = pointer_interaction_position(ctx);
      if (!pos) pos = pointer_latest_position(ctx);
      // The backdrop spans the whole screen, so the click is checked against the shifted
      // rectangle. A point on its edge counts as inside; with no pointer position at all the click
      // closes the sheet.
      if (!pos || !inside_closed(out.rect, *pos)) out.close = true;
    }
  }
  // A close seen in a pass the toolkit throws away is delivered in the kept one.
  out.close = hold_pass_result<bool>(ctx, config.id.with("dk-close"), false, out.close);
  return out;
}

}  // namespace tessix_kit
