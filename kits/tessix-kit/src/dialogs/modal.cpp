/*
 * Lays out and paints a centred modal over a full-screen scrim, then works out whether it was
 * dismissed. Heights are known only after layout, so backgrounds go into placeholder slots
 * reserved first and filled later. The panel size and footer height are remembered under ids
 * derived from the spec's id, and the next pass uses them to centre the panel and limit the body.
 * Header, body and footer go through one margin frame and stack by the dialog's cursor. The close
 * button, Escape and backdrop clicks feed a single dismissed flag, settled after the area has run.
 */
#include "tessix_kit/dialogs/modal.hpp"

#include <algorithm>
#include <cmath>

#include "dialogs/dialog_draw.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/dialogs/chrome.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/state/pass_result.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"

namespace tessix_kit {

using tessix_ui::Context;
using tessix_ui::CornerRadius;
using tessix_ui::FontId;
using tessix_ui::Id;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

constexpr const char* kModalMeasureReason = "measure startup dialog before presenting the workspace";

// A frame drawn behind what `body` puts inside the margins (left, right,
// top, bottom), `width` wide at the ui's cursor; the frame's rectangle.
template <class F>
Rect modal_margin_frame(Ui& ui, float width, float l, float r, float t, float b, CornerRadius radius, tessix_ui::Color32 fill,
                  F&& body) {
  const tessix_ui::Painter& p = ui.painter();
  // Reserved before the body paints, so the fill ends up behind it although its height is known
  // only afterwards.
  const auto slot = p.add_placeholder();
  const Vec2 at = ui.cursor();
  // The height of 1e6 leaves the body practically unbounded; the width keeps at least 1 point when
  // the margins exceed it.
  Ui inner = ui.child_ui(Rect::from_min_size(at + Vec2{l, t}, {std::max(width - l - r, 1.0f), 1e6f}),
                         tessix_ui::Layout::vertical());
  body(inner);
  // Uses what the body really took up, so a body that places its own child regions must advance
  // `inner` past them or the frame comes out too short.
  const Rect frame = Rect::from_min_size(at, {width, std::max(inner.min_rect().height(), 0.0f) + t + b});
  p.set(slot, tessix_ui::RectShape{frame, radius, fill, {}});
  // Moves the ui's cursor below the frame, which is how the next section finds its place and how
  // the caller measures the height.
  ui.allocate_rect(frame, tessix_ui::Sense::hover());
  return frame;
}

}  // namespace

bool modal_header_frame(Ui& ui, const KitTheme& theme, const ModalHeader& header, float width) {
  bool closed = false;
  const tessix_ui::Color32 fill = theme.dark ? mix_color(theme.raised, theme.surface, 0.24f) : theme.raised;
  modal_margin_frame(ui, width, 20.0f, 16.0f, 15.0f, 13.0f, CornerRadius{12, 12, 0, 0}, fill, [&](Ui& inner) {
    const float spacing = inner.spacing().item_spacing.x;
    // Tone 5 means a header without an icon tile; the title column then gets that room too.
    const bool icon = header.tone != 5;
    const float row_w = std::max(width - 36.0f, 40.0f);
    Ui row = inner.child_ui(Rect::from_min_size(inner.cursor(), {row_w, 1e6f}), tessix_ui::Layout::horizontal());
    if (icon) {
      icon_tile(row, theme, header.tone, header.icon);
      row.add_space(8.0f + spacing);
    }
    // The 36 is the frame's side margins, 20 + 16. With width 420, spacing 8, an icon and a close
    // button the column gets 420 - 36 - 38 - 60 = 286 points, and never less than 32.
    const float column_w = std::max(width - 36.0f - (header.closable ? 30.0f + spacing : 0.0f) -
                                        (icon ? 2.0f * spacing + 44.0f : 0.0f),
                                    32.0f);
    Ui column = row.child_ui(Rect::from_min_size(row.cursor(), {column_w, 1e6f}), tessix_ui::Layout::vertical());
    dialog_draw::text(column, header.title, FontId::proportional(15.5f), theme.text, column_w);
    if (header.subtitle) {
      // Offsets the layout's own item spacing so the gap comes to 2 points: with a spacing of 6
      // this adds -4.
      column.add_space(2.0f - column.spacing().item_spacing.y);
      dialog_draw::text(column, *header.subtitle, FontId::proportional(12.0f), theme.text_muted, column_w);
    }
    row.advance_past_child(column);
    if (header.closable) {
      // Laid out from the right, so the button sits at the row's far end whatever width the title
      // used.
      Ui end = row.child_ui(row.available_rect(), tessix_ui::Layout::right_to_left());
      closed = dialog_draw::close_button(end, header.close_label);
      row.advance_past_child(end);
    }
    inner.advance_past_child(row);
  });
  return closed;
}

ModalGeometry modal_geometry(Rect safe, const ModalSpec& modal_spec) {
  const float sw = safe.width();
  const float sh = safe.height();
  ModalGeometry g;
  // The 180-point minimum gives way to a narrower safe area: a request of 100 in 800 points gives
  // 180, while a request of 520 in 150 points gives 150. The height limit below works the same way
  // with 120.
  g.width = std::max(std::min(modal_spec.width_points, sw), std::min(sw, 180.0f));
  const float limit = modal_spec.has_max_height ? std::min(modal_spec.max_height, sh) : sh;
  g.height_limit = std::max(limit, std::min(sh, 120.0f));
  // Takes off the body's 20-point margins on both sides.
  g.content_width = std::max(g.width - 40.0f, 40.0f);
  return g;
}

ModalResult show_modal(const ModalSpec& modal_spec, const Context& ctx, const std::function<std::optional<bool>(Ui&)>& body,
                       const std::function<void(Ui&)>& footer) {
  const KitTheme theme = theme_for_context(ctx);
  const Rect screen = ctx.screen_rect();
  const Rect safe = modal_safe_rect(ctx);
  const ModalGeometry geo = modal_geometry(safe, modal_spec);
  const ModalEntrance entrance = modal_entrance(ctx, modal_spec.id, modal_spec.present_at_once);
  const Id footer_key = modal_spec.id.with("footer-height");
  // The body is laid out before the footer, so its limit has to rely on the footer height of an
  // earlier pass, or on the assumed one at first.
  const float footer_h = footer ? memory_get<float>(ctx, footer_key).value_or(kModalFooterAssumed) : 0.0f;
  const Id size_key = modal_spec.id.with("modal-size");
  const std::optional<Vec2> stored = memory_get<Vec2>(ctx, size_key);

  ModalResult out;
  Vec2 measured{};
  tessix_ui::Response scrim;
  const tessix_ui::Area area =
      tessix_ui::Area(modal_spec.id.with("dialog")).order(tessix_ui::Order::Foreground).fixed_pos(screen.min).modal(true).constrain(false);
  area.show(ctx, [&](Ui& ui) {
    // The sizing pass only measures; asking for it to be discarded lets a modal that must appear
    // at once show first with a known size.
    if (modal_spec.present_at_once && ui.is_sizing_pass()) ctx.request_discard(kModalMeasureReason);
    scrim = ui.interact(screen, modal_spec.id.with("backdrop"), tessix_ui::Sense::click_only());
    paint_modal_scrim(ctx, ui, theme.dark, entrance.scrim_opacity);

    const Vec2 last = stored.value_or(Vec2{geo.width, std::min(geo.height_limit, 200.0f)});
    // Centred by the remembered size, but the top never starts above the safe area before the
    // entrance offset is added. With a safe centre of (640, 400) and a first guess of 520 x 200
    // the corner is (380, 300).
    const Vec2 left_top = Vec2{safe.center().x - last.x * 0.5f, std::max(safe.center().y - last.y * 0.5f, safe.min.y)} +
                          Vec2{0.0f, entrance.offset_y};
    Ui dialog = ui.child_ui(Rect::from_min_size(left_top, {geo.width, geo.height_limit}), tessix_ui::Layout::vertical());
    dialog.multiply_opacity(entrance.content_opacity);
    const tessix_ui::Style spaced = dialog.style();
    tessix_ui::Style tight = spaced;
    // Removes vertical spacing so header, dividers, body and footer touch. The caller's body and
    // footer get the untouched style back through `spaced`.
    tight.spacing.item_spacing.y = 0.0f;
    dialog.set_style(std::move(tight));
    const tessix_ui::Painter& p = dialog.painter();
    const auto shadow_slot = ui.painter().add_placeholder();  // the shadow fades by its own strength
    // Comes from the dialog's painter, so the surface fades with the content, and precedes the
    // header so it lies beneath everything in the panel.
    const auto surface_slot = p.add_placeholder();

    const ModalHeader header{modal_spec.header_icon, modal_spec.header_tone, modal_spec.title,
                             modal_spec.subtitle ? std::optional<std::string_view>(*modal_spec.subtitle) : std::nullopt,
                             modal_spec.show_close, modal_spec.close_label};
    const float header_h = [&] {
      const float top = dialog.cursor().y;
      if (modal_header_frame(dialog, theme, header, geo.width)) out.dismissed = true;
      return dialog.cursor().y - top;
    }();
    dialog_draw::divider(dialog, theme.dark ? mix_color(theme.border, theme.raised, 0.30f) : theme.border);

    const float bottom = footer ? 14.0f : 20.0f;
    // The 30 and 36 are the body's top and bottom margins, 16 + 14 with a footer and 16 + 20
    // without. For a limit of 600, a header of 65 and a footer of 58 the body may take 600 - 65 -
    // 30 - 58 - 3 = 444 points before it scrolls.
    const float body_limit =
        std::max(geo.height_limit - header_h - (footer ? 30.0f : 36.0f) - footer_h - 3.0f, 0.0f);
    modal_margin_frame(dialog, geo.width, 20.0f, 20.0f, 16.0f, bottom, CornerRadius{}, tessix_ui::Color32::transparent(),
                 [&](Ui& inner) {
                   tessix_ui::ScrollArea::vertical()
                       .id(modal_spec.id.with("modal-body"))
                       .max_height(body_limit)
                       .min_scrolled_height(0.0f)
                       .auto_shrink(false, true)
                       .show(inner, [&](Ui& content) {
                         content.set_style(spaced);
                         out.body = body(content);
                       });
                 });
    if (footer) {
      dialog_draw::divider(dialog, theme.dark ? mix_color(theme.border, theme.raised, 0.30f) : theme.border);
      const tessix_ui::Color32 fill = theme.dark ? mix_color(theme.background, theme.surface, 0.48f) : theme.surface;
      const Rect frame = modal_margin_frame(dialog, geo.width, 20.0f, 20.0f, 12.0f, 12.0f, CornerRadius{0, 0, 12, 12}, fill,
                                      [&](Ui& inner) {
                                        Ui row = inner.child_ui(inner.available_rect(), tessix_ui::Layout::horizontal());
                                        row.set_style(spaced);
                                        footer(row);
                                        inner.advance_past_child(row);
                                      });
      const float h = std::max(frame.height(), kModalFooterAssumed);
      // The half-point tolerance keeps rounding differences from asking for repaints without end.
      // A real change is stored and the next pass limits the body by it.
      if (std::abs(h - footer_h) > 0.5f) {
        memory_insert<float>(ctx, footer_key, h);
        ctx.request_repaint();
      }
    }
    // The width is fixed by the geometry; only the bottom edge follows the content.
    out.rect = Rect{left_top, {left_top.x + geo.width, dialog.min_rect().max.y}};
    measured = out.rect.size();
    ui.painter().set(shadow_slot, modal_shadow(out.rect, 12, theme.dark, entrance.lift));
    p.set(surface_slot, tessix_ui::RectShape{out.rect, CornerRadius::same(12), theme.raised, {}});
    paint_surface_edge(ui.painter(), out.rect, 12, theme, entrance.content_opacity);
    ui.allocate_rect(screen, tessix_ui::Sense::hover());
  });
  memory_insert<Vec2>(ctx, size_key, measured);
  // This pass was centred by the old size, so a changed size needs one more frame to settle.
  if (stored && (std::abs(stored->x - measured.x) > 0.5f || std::abs(stored->y - measured.y) > 0.5f)) {
    ctx.request_repaint();
  }
  // The order matters: `consume_escape` runs last, so the key is taken only when this modal may
  // close on it and is the topmost one. Otherwise it stays for others.
  if (modal_spec.close_on_escape && ctx.is_top_modal(area.layer()) && consume_escape(ctx)) out.dismissed = true;
  const bool scrim_close = modal_scrim(ctx, modal_spec.id, scrim, out.rect);
  // Without a size from an earlier pass the panel has not been placed by its real height yet, so a
  // backdrop click in that first pass does not dismiss.
  if (modal_spec.close_on_backdrop && scrim_close && stored) out.dismissed = true;
  // Carries a dismissal over from a discarded pass, so the caller still sees it in the pass that
  // is kept.
  out.dismissed = hold_pass_result<bool>(ctx, modal_spec.id.with("modal-dismissed"), false, out.dismissed);
  return out;
}

}  // namespace tessix_kit
