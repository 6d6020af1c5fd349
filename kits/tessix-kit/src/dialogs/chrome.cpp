/*
 * Supplies the parts of a modal dialog that surround its content: the scrim, shadow and edge, the
 * entrance animation, the area it may fill, and the decision whether a press outside closes it.
 * The painting functions keep no state and skip very faint results. The entrance depends on a
 * stored start time, and modal_scrim keeps its press state in context memory under the modal's id,
 * so it has to be called in every frame the modal is shown.
 */
#include "tessix_kit/dialogs/chrome.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dialogs/dialog_draw.hpp"
#include "dialogs/inside_closed.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/animation/motion.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::Context;
using tessix_ui::CornerRadius;
using tessix_ui::Id;
using tessix_ui::Painter;
using tessix_ui::Rect;
using tessix_ui::Vec2;

namespace {

std::uint8_t chrome_alpha(double a) { return static_cast<std::uint8_t>(std::clamp(std::round(a), 0.0, 255.0)); }

// NaN is turned into 0 explicitly because std::clamp would pass it through.
float chrome_clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// The press state of a modal's scrim: whether the press began on it, and
// the last frame the modal was drawn in.
struct ScrimArmed {
  bool armed = false;
  std::uint64_t frame = 0;
};

}  // namespace

void paint_dialog_scrim(const Painter& p, Rect rect, std::uint8_t radius, bool dark, float opacity) {
  const float t = chrome_clamp01(opacity);
  // The negated comparisons also reject NaN sizes.
  if (t <= 0.002f || !(rect.width() > 2.0f) || !(rect.height() > 2.0f)) return;
  const Color32 color = dark ? Color32::from_rgba_unmultiplied(0x08, 0x0A, 0x0E, chrome_alpha(128.0 * t))
                             : Color32::from_rgba_unmultiplied(0x0F, 0x14, 0x1E, chrome_alpha(52.0 * t));
  p.with_clip_rect(rect).rect_filled(rect, CornerRadius::same(radius), color);
}

void paint_modal_scrim(const Context& ctx, tessix_ui::Ui& ui, bool dark, float opacity) {
  paint_dialog_scrim(ui.painter(), ctx.screen_rect(), static_cast<std::uint8_t>(window_corner_radius(ctx)), dark,
                     opacity);
}

// Returns an empty shape when the strength is close to zero. The offset grows with strength but
// starts at half: in dark mode a strength of 0.5 gives 10 * 0.75 = 7.5, rounded to 8, with an
// alpha of 48.
tessix_ui::Shape modal_shadow(Rect rect, std::uint8_t radius, bool dark, float strength) {
  const float s = chrome_clamp01(strength);
  if (s <= 0.01f) return std::monostate{};
  const double dy = std::clamp(std::round((dark ? 10.0 : 8.0) * (0.5 + s / 2.0)), -128.0, 127.0);
  const float blur = dark ? 28.0f : 24.0f;
  tessix_ui::RectShape shape;
  shape.rect = Rect{rect.min + Vec2{0.0f, static_cast<float>(dy)}, rect.max + Vec2{0.0f, static_cast<float>(dy)}};
  shape.corner_radius = CornerRadius::same(radius);
  shape.fill = Color32::from_rgba_unmultiplied(0, 0, 0, chrome_alpha((dark ? 96.0 : 24.0) * s));
  shape.blur_width = blur;
  return shape;
}

void paint_surface_edge(const Painter& p, Rect rect, std::uint8_t radius, const KitTheme& theme, float opacity) {
  const float a = chrome_clamp01(opacity);
  if (a <= 0.01f) return;
  Color32 edge = theme.dark ? mix_color(theme.border, Color32::white(), 0.07f)
                            : Color32::from_rgba_unmultiplied(0x0F, 0x17, 0x2A, 24);
  edge = edge.gamma_multiply(a);
  p.rect_stroke(rect, CornerRadius::same(radius), tessix_ui::Stroke{1.0f, edge}, tessix_ui::StrokeKind::Inside);
  if (!theme.dark) return;
  // The highlight along the top edge stops short of the rounded corners. With a radius of 12 it
  // needs a surface wider than 32 points.
  const float inset = std::max(static_cast<float>(radius), 10.0f);
  if (rect.width() > 2.0f * inset + 8.0f) {
    p.line_segment({rect.min.x + inset, rect.min.y + 1.0f}, {rect.max.x - inset, rect.min.y + 1.0f},
                   tessix_ui::Stroke{1.0f, Color32::from_rgba_unmultiplied(255, 255, 255, chrome_alpha(16.0 * a))});
  }
}

ModalEntrance modal_entrance(const Context& ctx, Id modal, bool instant) {
  if (instant || theme_for_context(ctx).reduce_motion) return ModalEntrance{};
  const double now = dialog_draw::clock_now(ctx);
  const double start = modal_entrance_start(ctx, modal, ctx.frame_nr(), now);
  const double e = std::max(now - start, 0.0);
  if (e < 0.22) ctx.request_repaint();
  ModalEntrance out;
  out.scrim_opacity = dialog_draw::ease_out_cubic(e / 0.17);
  out.content_opacity = dialog_draw::ease_out_cubic(e / 0.13);
  const double p = 8.0 * std::clamp(e / 0.22, 0.0, 1.0);
  // A critically damped spring curve, divided by its own value at p = 8 so that it reaches exactly
  // 1 at the end. Halfway, at 0.11 seconds, p is 4 and lift is about 0.91, leaving an offset of
  // about 1 point.
  out.lift = static_cast<float>(std::clamp((1.0 - std::exp(-p) * (1.0 + p)) / (1.0 - 9.0 * std::exp(-8.0)), 0.0, 1.0));
  out.offset_y = (1.0f - out.lift) * 12.0f;
  return out;
}

// The margin is a tenth of the screen up to a cap: 800 points wide gives 12, while 60 high gives
// 6. Each side of the result stays at least 32 points long.
Rect modal_safe_rect(const Context& ctx) {
  const Rect screen = ctx.screen_rect();
  const auto inset = [](float extent, float most) {
    const float v = 0.1f * extent;
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, most);
  };
  const float ix = inset(screen.width(), 12.0f);
  const float iy = inset(screen.height(), 8.0f);
  Rect r{{screen.min.x + ix, screen.min.y + iy}, {screen.max.x - ix, screen.max.y - iy}};
  // fmax takes the minimum when the bound is NaN.
  r.max.x = std::fmax(r.max.x, r.min.x + 32.0f);
  r.max.y = std::fmax(r.max.y, r.min.y + 32.0f);
  return r;
}

bool modal_scrim(const Context& ctx, Id modal, const tessix_ui::Response& scrim, Rect content) {
  const Id key = modal.with(keys::kScrimArmed);
  const std::uint64_t frame = ctx.frame_nr();
  // With a stored frame of 10, frame 11 keeps the armed press and frame 12 drops it. The test
  // against the maximum prevents the addition from wrapping to 0.
  ScrimArmed state = memory_get<ScrimArmed>(ctx, key).value_or(ScrimArmed{false, frame});
  // A press armed before the modal was last closed must not close it now.
  if (state.frame != std::numeric_limits<std::uint64_t>::max() && state.frame + 1 < frame) state.armed = false;
  state.frame = frame;

  const PointerReleased pointer = input_pointer_released(ctx);
  bool outside = false;
  bool on_top = true;
  if (pointer.position) {
    outside = inside_closed(ctx.screen_rect(), *pointer.position) && !inside_closed(content, *pointer.position);
    const tessix_ui::LayerId under = ctx.layer_at(*pointer.position);
    // A press on some other layer above, such as a popup, must not arm the scrim.
    on_top = under.order == tessix_ui::Order::Background || under.order == tessix_ui::Order::Middle ||
             under == scrim.layer;
  }
  // Each new press decides afresh, so a drag that starts inside the content and is released
  // outside doesn't count as an armed press.
  if (pointer.pressed) state.armed = outside && on_top;

  bool close = false;
  if (scrim.clicked && (!pointer.position || !inside_closed(content, *pointer.position))) {
    state.armed = false;
    close = true;
  } else if (pointer.released) {
    // Closing on release needs both ends of the press outside the content.
    close = state.armed && outside;
    state.armed = false;
  }
  memory_insert<ScrimArmed>(ctx, key, state);
  return close;
}

}  // namespace tessix_kit
