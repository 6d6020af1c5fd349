/*
 * Draws a waveform strip as bars or as a decibel envelope, reports where the user wants to seek,
 * and adds a time ruler and keyboard seeking for the same kind of timeline.
 * waveform_preview_widget divides the strip into padding and plot, reads the pointer, then paints
 * selection, waveform and playhead in that order. Playhead, selection and seek are fractions of
 * the plot's width, while time_range picks the share of the peaks that fills it. Nothing here
 * moves the position: seeks are returned, and the caller has to apply them.
 */
#include "tessix_studio_kit/waveform/preview.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/quad_mesh.hpp"

namespace tessix_studio_kit {

using tessix_ui::Color32;
using tessix_ui::ContextState;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

namespace {

// Any style other than Bars is drawn as an envelope and can need room for level labels.
bool envelope_style(WaveformStyle s) { return s != WaveformStyle::Bars; }

// The half-height share of a magnitude on the 72 dB scale.
float envelope_level(float magnitude) {
  // The negated test also catches NaN, and it keeps zero away from the logarithm.
  if (!(magnitude > 0.0f)) return 0.0f;
  // Full scale gives 1, a magnitude of 0.1 is -20 dB and gives about 0.72, and -72 dB or less
  // gives 0.
  return std::clamp(20.0f * std::log10(magnitude) / 72.0f + 1.0f, 0.0f, 1.0f);
}

// Draws one bar for each column, with the loudest peak of its share of the range on a linear
// scale, unlike the envelope's decibels.
void paint_waveform_bars(const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme, const WaveformPreview& w,
                         Rect plot) {
  const std::span<const float> peaks = w.peaks();
  const std::size_t n = peaks.size();
  if (n == 0 || !(plot.width() > 4.0f)) return;
  // Bars stand about 2.5 points apart, stretched to fill the plot exactly: 301 points give 120
  // columns of about 2.508.
  const double columns = std::max(std::floor(plot.width() / 2.5), 1.0);
  const float c = static_cast<float>(plot.width() / columns);
  const float half = std::max(plot.height() / 2.0f - 3.0f, 2.0f);
  const float mid = plot.center().y;
  const Color32 played =
      theme.dark ? tessix_kit::mix_color(theme.accent_strong, theme.accent, 0.32f) : theme.accent_strong;
  const double span = w.range_end() - w.range_start();
  const double nd = static_cast<double>(n);
  const std::size_t count = static_cast<std::size_t>(columns);
  for (std::size_t i = 0; i < count; ++i) {
    const double di = static_cast<double>(i);
    // Maps the column through the shown range to a peak index. With 1000 peaks, 120 columns and
    // the full range, column 1 reads peaks 8 to 15. The limit to nd keeps a range that ends past 1
    // from reading outside the span.
    const std::size_t lo = static_cast<std::size_t>(
        std::min(std::floor(((di / columns) * span + w.range_start()) * nd), nd));
    // At least one peak is taken wherever one is left, so with fewer peaks than columns
    // neighbouring bars repeat the same peak instead of showing gaps.
    const std::size_t hi = static_cast<std::size_t>(std::min(
        std::max(std::floor((((di + 1.0) / columns) * span + w.range_start()) * nd), static_cast<double>(lo) + 1.0),
        nd));
    float b = 0.0f;
    for (std::size_t k = lo; k < hi; ++k) {
      const float v = std::abs(peaks[k]);
      // Non-finite peaks are skipped and louder ones cut to 1, so a bad sample cannot push a bar
      // out of the plot.
      if (std::isfinite(v)) b = std::max(b, std::min(v, 1.0f));
    }
    const float x = plot.min.x + (static_cast<float>(i) + 0.5f) * c;
    // The centre of the bar as a fraction of the plot, the same scale that playhead and selection
    // use.
    const float f = static_cast<float>((di + 0.5) / columns);
    // Silence still leaves a short stub, so the row of bars stays unbroken.
    const float h = std::max(b * half, 1.2f);
    bool lit = w.playhead_fraction() && *w.playhead_fraction() >= f;
    if (const auto sel = w.selected()) lit = lit || (sel->first <= f && f <= sel->second);
    const Color32 colour = lit ? played : theme.text_muted;
    // The wide, faint glow goes first, then the body, then a brighter core of 56 percent of the
    // height on top.
    if (lit) p.line_segment({x, mid - h}, {x, mid + h}, Stroke{2.2f, played.gamma_multiply(0.18f)});
    p.line_segment({x, mid - h}, {x, mid + h}, Stroke{1.4f, colour.gamma_multiply(0.77f)});
    const float core = std::max(0.56f * h, 1.0f);
    p.line_segment({x, mid - core}, {x, mid + core}, Stroke{1.4f, colour});
  }
}

}  // namespace

// Start and end are shares of the whole set of peaks. An invalid pair leaves the earlier range
// unchanged. Because end must exceed start, the painters can divide by the span.
WaveformPreview& WaveformPreview::time_range(double start, double end) {
  if (start >= 0.0 && std::isfinite(end) && end > start) {
    range_start_ = start;
    range_end_ = end;
  }
  return *this;
}

WaveformPreview& WaveformPreview::height(float points) {
  if (std::isfinite(points)) height_ = std::clamp(points, 28.0f, 220.0f);
  return *this;
}

// A non-finite fraction is ignored and keeps the earlier playhead.
WaveformPreview& WaveformPreview::playhead(float fraction) {
  if (std::isfinite(fraction)) playhead_ = std::clamp(fraction, 0.0f, 1.0f);
  return *this;
}

// The ends may come in either order: 0.8 and 0.3 are stored as 0.3 and 0.8. If either is NaN, the
// earlier selection stays.
WaveformPreview& WaveformPreview::selection(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return *this;
  a = std::clamp(a, 0.0f, 1.0f);
  b = std::clamp(b, 0.0f, 1.0f);
  selection_ = std::pair{std::min(a, b), std::max(a, b)};
  return *this;
}

// Paints the level lines and then the peak and RMS shapes. The strip's size decides on the labels,
// and the plot sets the geometry.
void paint_waveform_envelope(const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme, const WaveformPreview& w,
                             Rect strip, Rect plot) {
  const float half = std::max(plot.height() / 2.0f - 3.0f, 1.0f);
  const float mid = plot.center().y;
  const Color32 grid = tessix_kit::mix_color(theme.background, theme.border, 0.72f);
  // These limits must match the ones in waveform_preview_widget, which reserves 37 points at the
  // left for the labels.
  const bool labels = strip.width() >= 180.0f && strip.height() >= 64.0f;
  const tessix_ui::FontId font = tessix_ui::FontId::proportional(10.0f);
  constexpr std::array<int, 3> kLevels = {0, -24, -48};
  for (int db : kLevels) {
    // The same 72 dB scale as envelope_level: 0, -24 and -48 dB lie at 1, 2/3 and 1/3 of the
    // half-height.
    const float hh = std::clamp(static_cast<float>(db) / 72.0f + 1.0f, 0.0f, 1.0f) * half;
    tessix_kit::paint_hline(p, plot.min.x, plot.max.x, mid - hh, {1.0f, grid});
    tessix_kit::paint_hline(p, plot.min.x, plot.max.x, mid + hh, {1.0f, grid});
    // On strips lower than 105 points only -24 is labelled, so the numbers do not crowd each
    // other.
    if (labels && (db == -24 || strip.height() >= 105.0f)) {
      (void)tessix_kit::paint_text_at(p, {plot.min.x - 5.0f, mid - hh}, tessix_kit::Anchor2::right_center(),
                                      fmt::format("{}", db), font, theme.text_muted);
    }
  }
  if (labels) {
    (void)tessix_kit::paint_text_at(p, {plot.min.x - 5.0f, plot.max.y},
                                    tessix_kit::Anchor2{tessix_ui::Align::Max, tessix_ui::Align::Max}, "dBFS", font,
                                    theme.text_muted);
  }
  const std::span<const float> peaks = w.peaks();
  const std::size_t n = peaks.size();
  if (n == 0 || !(plot.width() > 1.0f)) return;
  const double span = w.range_end() - w.range_start();
  // Columns divide the whole set of peaks, not just the visible part: 300 points showing a quarter
  // of it make 1200 columns. Column edges thus depend on the span and not on its start, so panning
  // does not regroup the peaks. There are never more columns than peaks.
  const double columns = std::max(std::min(std::ceil(plot.width() / span), static_cast<double>(n)), 1.0);
  const std::size_t count = static_cast<std::size_t>(columns);
  // With 1200 columns, a range of 0.25 to 0.5 draws columns 300 up to but not including 600.
  const std::size_t first = static_cast<std::size_t>(std::floor(w.range_start() * columns));
  const std::size_t last = static_cast<std::size_t>(std::min(columns, std::ceil(w.range_end() * columns)));
  const bool accent = w.style == WaveformStyle::AccentEnvelope;
  // RMS is drawn only when there is one value for each peak, since both are read with the same
  // index.
  const bool with_rms = w.rms.size() == n;
  const Color32 base = accent ? theme.accent_strong : theme.text_muted;
  const float peak_mix = theme.dark ? (with_rms ? 0.68f : 0.78f) : 0.85f;
  const Color32 peak_color = tessix_kit::mix_color(theme.background, base, peak_mix);
  Color32 rms_color = tessix_kit::mix_color(base, theme.text, !accent && theme.dark ? 0.25f : 0.6f);
  if (accent && theme.dark) rms_color = theme.accent_strong;
  const double s = plot.width() / span;
  tessix_ui::MeshShape peak_mesh;
  tessix_ui::MeshShape rms_mesh;
  for (std::size_t j = first; j < std::min(last, count); ++j) {
    // Integer division splits the peaks without gaps or overlaps: for 1000 peaks in 300 columns,
    // column 1 takes 3 to 5 and column 2 takes 6 to 9.
    const std::size_t b0 = j * n / count;
    const std::size_t b1 = std::max((j + 1) * n / count, b0 + 1);
    float peak = 0.0f;
    double sum = 0.0;
    for (std::size_t k = b0; k < std::min(b1, n); ++k) {
      const float v = std::abs(peaks[k]);
      if (std::isfinite(v)) peak = std::max(peak, v);
      if (with_rms && std::isfinite(w.rms[k])) sum += static_cast<double>(w.rms[k]) * w.rms[k];
    }
    const double dj = static_cast<double>(j);
    // The outer columns can begin before or end after the range, so they are cut at the plot's
    // edges.
    const float x0 = std::max(plot.min.x, static_cast<float>((dj / columns - w.range_start()) * s + plot.min.x));
    const float x1 = std::min(plot.max.x, static_cast<float>(((dj + 1.0) / columns - w.range_start()) * s + plot.min.x));
    const float ph = envelope_level(peak) * half;
    if (ph > 0.0f && x1 > x0) mesh_add_rect(peak_mesh, Rect{{x0, mid - ph}, {x1, mid + ph}}, peak_color);
    if (with_rms) {
      // Squares are averaged before the root: 0.3 and 0.4 give about 0.354. Non-finite values add
      // nothing to the sum but still count in the divisor.
      const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(b1 - b0)));
      // The RMS shape is held within the peak shape even if the data disagree.
      const float rh = std::min(envelope_level(rms) * half, ph);
      if (rh > 0.0f && x1 > x0) mesh_add_rect(rms_mesh, Rect{{x0, mid - rh}, {x1, mid + rh}}, rms_color);
    }
  }
  // Each layer goes out as a single mesh, with peaks first so that RMS lies on top.
  if (!peak_mesh.indices.empty()) (void)p.mesh(std::move(peak_mesh));
  if (!rms_mesh.indices.empty()) (void)p.mesh(std::move(rms_mesh));
}

// Allocates the strip, handles the pointer and paints. The returned plot rectangle lets a caller
// align other things with the waveform, such as the span for waveform_ruler.
WaveformOutput waveform_preview_widget(const WaveformPreview& w, tessix_ui::Ui& ui) {
  WaveformOutput out;
  const float width = std::max(ui.available_size().x, 80.0f);
  const tessix_ui::Sense sense = w.interactive ? tessix_ui::Sense::click_and_drag() : tessix_ui::Sense::hover();
  out.response = ui.allocate_exact_size({width, w.strip_height()}, sense, w.id());
  const tessix_ui::Response& r = out.response;
  const bool live = w.interactive && ui.is_enabled();
  tessix_kit::describe_response(r, [l = std::string(w.label), live] {
    return tessix_kit::button_widget_info(l, false, live);
  });
  const Rect strip = r.rect;
  // Each side may take at most half the strip less half a point, so the plot keeps a width of 1:
  // an 80 point strip allows 39.5 on each side.
  const float limit = std::max((strip.width() - 1.0f) / 2.0f, 0.0f);
  float left = std::max(w.pad_left, 0.0f);
  if (envelope_style(w.style) && strip.width() >= 180.0f && strip.height() >= 64.0f) left += 37.0f;
  left = std::min(left, limit);
  const float right = std::min(std::max(w.pad_right, 0.0f), limit);
  const Rect plot{{strip.min.x + left, strip.min.y + 4.0f}, {strip.max.x - right, strip.max.y - 4.0f}};
  out.plot = plot;
  // The release frame counts too, so the final position is reported. The width test guards the
  // division below.
  if (live && (r.pointer_down_on || r.clicked || r.dragged || r.drag_stopped) && plot.width() > 1.0f) {
    const std::optional<Vec2> pos = ui.ctx().read([](const ContextState& s) { return s.input.pointer.pos; });
    if (pos) {
      out.seek_requested = true;
      // A pointer dragged beyond the plot is held at the nearest end.
      out.seek_fraction = std::clamp((pos->x - plot.min.x) / plot.width(), 0.0f, 1.0f);
    }
  }
  // Comes after the input handling, so a strip scrolled out of view still returns its response and
  // seek.
  if (!ui.is_rect_visible(strip)) return out;
  const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
  const tessix_ui::Painter& p = ui.painter();
  const Color32 fill = w.style == WaveformStyle::Bars ? theme.faint_line() : theme.background;
  p.rect(strip, tessix_ui::CornerRadius::same(9), fill,
         Stroke{1.0f, tessix_kit::mix_color(fill, theme.border, theme.dark ? 0.44f : 0.36f)});
  // Painted before the waveform, so the band lies behind it.
  if (const auto sel = w.selected()) {
    const float x0 = plot.min.x + sel->first * plot.width();
    const float x1 = plot.min.x + sel->second * plot.width();
    const Color32 band = theme.accent.gamma_multiply((theme.dark ? 18.0f : 14.0f) / 255.0f);
    p.rect_filled(Rect{{x0, strip.min.y + 2.0f}, {x1, strip.max.y - 2.0f}}, tessix_ui::CornerRadius{}, band);
    tessix_kit::paint_hline(p, x0, x1, strip.min.y + 2.0f, {1.5f, theme.accent.gamma_multiply(0.75f)});
    for (float x : {x0, x1}) {
      tessix_kit::paint_vline(p, x, strip.min.y + 2.0f, strip.max.y - 2.0f, {1.0f, theme.accent.gamma_multiply(0.32f)});
      p.rect_filled(Rect::from_center_size({x, strip.min.y + 4.5f}, {5.0f, 5.0f}), tessix_ui::CornerRadius::same(2),
                    theme.accent);
    }
  }
  tessix_kit::paint_hline(p, plot.min.x, plot.max.x, plot.center().y, {1.0f, theme.border.gamma_multiply(0.32f)});
  if (w.style == WaveformStyle::Bars) {
    paint_waveform_bars(p, theme, w, plot);
  } else {
    paint_waveform_envelope(p, theme, w, strip, plot);
  }
  std::optional<float> head = w.playhead_fraction();
  // During a seek the head follows the pointer at once, without waiting for the caller to pass a
  // new playhead.
  if (out.seek_requested) head = out.seek_fraction;
  if (head) {
    const float x = plot.min.x + *head * plot.width();
    tessix_kit::paint_vline(p, x, strip.min.y + 2.0f, strip.max.y - 2.0f, {4.0f, theme.text.gamma_multiply(0.12f)});
    tessix_kit::paint_vline(p, x, strip.min.y + 2.0f, strip.max.y - 2.0f, {1.5f, theme.text});
    p.rect_filled(Rect{{x - 3.5f, strip.min.y + 1.25f}, {x + 3.5f, strip.min.y + 5.75f}}, tessix_ui::CornerRadius::same(2),
                  theme.text);
  }
  return out;
}

// Picks the smallest listed step that leaves about 75 points or more between ticks. 60000 ms over
// 600 points need 7500, so the step is 10000.
std::uint64_t waveform_ruler_step(std::uint64_t span_ms, float width) {
  constexpr std::array<std::uint64_t, 19> kSteps = {50,     100,    200,    500,     1000,    2000,    5000,
                                                    10000,  15000,  30000,  60000,   120000,  300000,  600000,
                                                    900000, 1800000, 3600000, 7200000, 18000000};
  const double v = static_cast<double>(span_ms) / std::max(static_cast<double>(width) / 75.0, 1.0);
  for (std::uint64_t s : kSteps) {
    if (static_cast<double>(s) >= v) return s;
  }
  // Past the last entry the step is rounded up to whole hours: 20000000 ms becomes 21600000.
  return static_cast<std::uint64_t>(std::ceil(v / 3600000.0)) * 3600000;
}

// Hours appear only when needed: 65000 ms reads 1:05 and 3725000 ms reads 1:02:05.
std::string waveform_time_label(std::uint64_t ms, std::uint64_t step_ms, tessix_kit::UiLanguage language) {
  const std::uint64_t seconds = ms / 1000;
  std::string text = seconds >= 3600 ? fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60)
                                     : fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  // Steps under a second add hundredths, cut off and not rounded, so 1250 ms reads 0:01.25, or
  // 0:01,25 in the languages listed.
  if (step_ms < 1000) {
    const bool comma = language == tessix_kit::UiLanguage::De || language == tessix_kit::UiLanguage::Fr ||
                       language == tessix_kit::UiLanguage::Es || language == tessix_kit::UiLanguage::Pt ||
                       language == tessix_kit::UiLanguage::Ru;
    text += fmt::format("{}{:02}", comma ? ',' : '.', ms % 1000 / 10);
  }
  return text;
}

// Paints ticks and labels between two x positions. The row is allocated before the early return,
// so the layout keeps its height even with nothing to draw.
void waveform_ruler(tessix_ui::Ui& ui, std::pair<float, float> span, std::uint64_t start_ms, std::uint64_t end_ms) {
  const Rect row = ui.allocate_exact_size({ui.available_size().x, 22.0f}, tessix_ui::Sense::hover()).rect;
  const auto [left, right] = span;
  if (end_ms <= start_ms || !(left < right) || !ui.is_rect_visible(row)) return;
  const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
  const tessix_ui::Painter& p = ui.painter();
  const float width = right - left;
  tessix_kit::paint_hline(p, left, right, row.min.y + 1.0f, {1.0f, theme.border});
  const std::uint64_t step = waveform_ruler_step(end_ms - start_ms, width);
  const tessix_kit::UiLanguage language = tessix_kit::active_language(ui.ctx());
  const tessix_ui::FontId font = tessix_ui::FontId::proportional(11.0f);
  std::optional<float> previous_end;
  // Ticks sit on multiples of the step, not on the start: from 1200 to 3400 ms with a step of 500
  // they run from 1500 to 3000. Since t is never below start_ms, the unsigned subtraction cannot
  // wrap.
  for (std::uint64_t t = (start_ms + step - 1) / step * step; t <= end_ms / step * step; t += step) {
    const float x = left + static_cast<float>(static_cast<double>(t - start_ms) / static_cast<double>(end_ms - start_ms)) * width;
    tessix_kit::paint_vline(p, x, row.min.y + 1.0f, row.min.y + 5.0f, {1.0f, theme.border});
    const std::string label = waveform_time_label(t, step, language);
    const float lw = tessix_kit::measure_text_width(p, label, font);
    // Labels are centred on their tick but kept inside the ruler. The inner max keeps the clamp's
    // bounds in order when a label is wider than the ruler.
    const float lx = std::clamp(x - lw / 2.0f, left, std::max(left, right - lw));
    // A label closer than 8 points to the last one drawn is left out, though its tick is already
    // painted.
    if (previous_end && lx < *previous_end + 8.0f) continue;
    (void)tessix_kit::paint_text_at(p, {lx, row.min.y + 7.0f}, tessix_kit::Anchor2::left_top(), label, font,
                                    theme.text_muted);
    previous_end = lx + lw;
  }
}

// Turns key presses into a new position in milliseconds while the response has focus, which a
// click or drag on it requests. It returns nothing when no key was handled.
std::optional<std::uint64_t> timeline_keyboard_seek(const tessix_ui::Response& r, tessix_ui::Ui& ui,
                                                    std::uint64_t position_ms, std::uint64_t length_ms) {
  // A preview that is not interactive senses hover only and therefore stops here.
  if (!r.enabled || !(r.sense.click || r.sense.drag)) return std::nullopt;
  const tessix_ui::Context& ctx = ui.ctx();
  if (r.clicked || r.drag_started || r.dragged) r.request_focus();
  if (!ctx.has_focus(r.id)) return std::nullopt;
  ui.painter().rect_stroke(r.rect, tessix_ui::CornerRadius::same(9),
                           Stroke{1.0f, tessix_kit::theme_for_ui(ui).accent_strong});
  tessix_kit::focus_lock_arrows(ctx, r.id);
  return ctx.write([&](ContextState& s) -> std::optional<std::uint64_t> {
    // Presses in one frame add up on this value: three plain right arrows from 100 give 130.
    std::uint64_t pos = std::min(position_ms, length_ms);
    bool handled = false;
    tessix_ui::InputState& in = s.input;
    for (std::size_t i = 0; i < in.events.size(); ++i) {
      // The consumed list can be shorter than the event list, and events without an entry count as
      // unconsumed.
      if (i < in.consumed.size() && in.consumed[i]) continue;
      const auto* k = std::get_if<tessix_ui::event::KeyEvent>(&in.events[i]);
      if (k == nullptr || !k->pressed) continue;
      const tessix_ui::Modifiers m = k->modifiers;
      if (m.ctrl || m.super) continue;
      // Plain arrows move 10 ms, shift 1000 and alt 1. Shift with alt leaves 0, which makes the
      // arrows ignore the press, while Home and End still work.
      std::uint64_t step = 0;
      if (!m.any()) {
        step = 10;
      } else if (m.shift && !m.alt) {
        step = 1000;
      } else if (m.alt && !m.shift) {
        step = 1;
      }
      bool took = true;
      switch (k->key) {
        case tessix_ui::Key::ArrowLeft:
          // Comparing first avoids unsigned wraparound: 5 ms less 10 becomes 0.
          if (step == 0) took = false; else pos = pos > step ? pos - step : 0;
          break;
        case tessix_ui::Key::ArrowRight:
          if (step == 0) took = false; else pos = std::min(pos + step, length_ms);
          break;
        case tessix_ui::Key::Home: pos = 0; break;
        case tessix_ui::Key::End: pos = length_ms; break;
        default: took = false;
      }
      if (!took) continue;
      // The list must cover all events before the entry is set by index.
      if (in.consumed.size() < in.events.size()) in.consumed.resize(in.events.size(), false);
      in.consumed[i] = true;
      handled = true;
    }
    // A handled key returns a position even if it did not change, such as a left arrow at 0.
    return handled ? std::optional<std::uint64_t>(pos) : std::nullopt;
  });
}

}  // namespace tessix_studio_kit
