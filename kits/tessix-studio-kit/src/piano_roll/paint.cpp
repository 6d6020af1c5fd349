#include "tessix_studio_kit/piano_roll/paint.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_studio_kit/piano_roll/bend.hpp"
#include "piano_roll/column_bits.hpp"
#include "piano_roll/frame_memory.hpp"
#include "tessix_studio_kit/piano_roll/ruler.hpp"
#include "tessix_studio_kit/piano_roll/toolbar.hpp"
#include "tessix_studio_kit/quad_mesh.hpp"

namespace tessix_studio_kit {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::Painter;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

namespace {

constexpr std::array<const char*, 12> kPitchClassNames = {"C",  "C\u266F", "D",  "D\u266F", "E",  "F",
                                                          "F\u266F", "G", "G\u266F", "A", "A\u266F", "B"};

bool is_black_key(int pitch) {
  const int pc = pitch % 12;
  return pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
}

Color32 rgba(std::uint32_t rgb, std::uint8_t alpha) {
  return Color32::from_rgba_unmultiplied(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                         static_cast<std::uint8_t>(rgb), alpha);
}

float row_bottom(const GridGeometry& g, int pitch) {
  return g.grid.max.y - static_cast<float>(pitch - g.lowest_pitch) * g.row_height;
}

// Times of grid lines k x step from the origin inside [start, end].
struct LineRange {
  double first = 0.0;
  double last = -1.0;
};
LineRange line_range(double origin, double step, double start, double end) {
  return {std::ceil((start - origin) / step - 1e-9), std::floor((end - origin) / step + 1e-9)};
}

float luminance_601(Color32 c) {
  const Color32 u = c.to_unmultiplied();
  return 0.299f * u.r + 0.587f * u.g + 0.114f * u.b;
}

constexpr int kDenseClasses = 4;

// A column's loudest velocity. Not a character type, so that its stores in
// a loop over every note are not taken to change everything else the loop
// reads (the compiler would reload each of those per note).
enum class ColumnVelocity : std::uint8_t {};

// One bitmap of pixel columns per visible pitch and class, drawn as runs.
// With velocity colours the normal and playing classes also keep, per
// column, the loudest velocity of the notes that start their columns there,
// so that a run takes the colour of its own loudest note.
class DenseRuns {
 public:
  DenseRuns() : DenseRuns(0, 0, -1, false) {}
  DenseRuns(std::size_t columns, int low, int high, bool velocities)
      : columns_(columns), words_((columns + 63) / 64), low_(low), rows_(high - low + 1),
        bits_(static_cast<std::size_t>(rows_) * kDenseClasses * words_, 0),
        velocities_(velocities ? static_cast<std::size_t>(rows_) * kVelocityClasses * columns : 0) {}

  // Sets the columns of tiny notes. It holds the storage's addresses and
  // sizes as values of its own, so that a loop over every note of a frame
  // keeps them in registers (the storage's words could otherwise stand for
  // the sizes).
  class Writer {
   public:
    Writer(DenseRuns& runs, const DenseRaster& raster)
        : bits_(runs.bits_.data()), velocities_(runs.velocities_.empty() ? nullptr : runs.velocities_.data()),
          columns_(static_cast<std::int64_t>(runs.columns_)), words_(runs.words_), low_(runs.low_), rows_(runs.rows_),
          window_start_(raster.window_start), pixels_per_second_(raster.pixels_per_second) {}

    // The columns of a tiny note from `start` to `end` seconds: those of
    // `tiny_note_columns` that lie on the raster, worked out without floor
    // and ceil (each note of a dense frame comes here).
    void set_note(int pitch, int cls, double start, double end, int velocity) const {
      if (pitch < low_ || pitch >= low_ + rows_) return;
      // Signed columns: their conversions to and from doubles are single
      // instructions.
      const double columns = static_cast<double>(columns_);
      const double s = (start - window_start_) * pixels_per_second_;
      const double e = (end - window_start_) * pixels_per_second_;
      if (!(s < columns)) return;  // also NaN
      std::int64_t a = 0;
      if (s >= 0.0) {
        a = static_cast<std::int64_t>(s);
      } else if (!(e > 0.0)) {
        return;
      }
      std::int64_t b = 0;
      if (e >= columns) {
        b = columns_;
      } else if (e > 0.0) {
        b = static_cast<std::int64_t>(e);
        b += static_cast<double>(b) < e ? 1 : 0;
      }
      if (s >= 0.0) b = std::max(b, a + 1);
      b = std::min(b, columns_);
      if (a < b) set(pitch, cls, static_cast<std::size_t>(a), static_cast<std::size_t>(b), velocity);
    }

   private:
    // Sets columns [a, b) of the pitch's row of the class: a visible pitch
    // and a < b <= the columns, as `set_note` makes sure.
    void set(int pitch, int cls, std::size_t a, std::size_t b, int velocity) const {
      const std::size_t row = static_cast<std::size_t>(pitch - low_);
      set_columns(bits_ + (row * kDenseClasses + static_cast<std::size_t>(cls)) * words_, a, b);
      if (velocities_ != nullptr && cls < kVelocityClasses) {
        // A run takes the loudest velocity of its columns, and the columns
        // of a note all lie in one run: its first column stands for them.
        const std::size_t slot = row * kVelocityClasses + static_cast<std::size_t>(cls);
        ColumnVelocity& v = velocities_[slot * static_cast<std::size_t>(columns_) + a];
        v = std::max(v, ColumnVelocity{static_cast<std::uint8_t>(velocity)});
      }
    }

    std::uint64_t* bits_;
    ColumnVelocity* velocities_;
    std::int64_t columns_;
    std::size_t words_;
    int low_;
    int rows_;
    double window_start_;
    double pixels_per_second_;
  };

  // The number of runs: columns set whose left neighbour is clear.
  std::size_t run_count() const {
    std::size_t n = 0;
    const std::size_t slots = static_cast<std::size_t>(rows_) * kDenseClasses;
    for (std::size_t slot = 0; slot < slots; ++slot) {
      const std::uint64_t* row = bits_.data() + slot * words_;
      std::uint64_t carry = 0;
      for (std::size_t w = 0; w < words_; ++w) {
        n += static_cast<std::size_t>(std::popcount(row[w] & ~((row[w] << 1) | carry)));
        carry = row[w] >> 63;
      }
    }
    return n;
  }

  // Each run of set columns as (pitch, class, first column, end column,
  // loudest velocity of the run, 0 without velocities), row by row from the
  // lowest pitch, the classes of a row in order.
  template <class F>
  void for_each_run(F&& draw) const {
    for (int r = 0; r < rows_; ++r) {
      for (int cls = 0; cls < kDenseClasses; ++cls) {
        const std::size_t slot = static_cast<std::size_t>(r) * kDenseClasses + static_cast<std::size_t>(cls);
        const std::uint64_t* row = bits_.data() + slot * words_;
        const ColumnVelocity* v =
            !velocities_.empty() && cls < kVelocityClasses
                ? velocities_.data() +
                      (static_cast<std::size_t>(r) * kVelocityClasses + static_cast<std::size_t>(cls)) * columns_
                : nullptr;
        for (std::size_t c = next_column(row, words_, columns_, 0, true); c < columns_;
             c = next_column(row, words_, columns_, c, true)) {
          const std::size_t e = next_column(row, words_, columns_, c, false);
          const std::uint8_t loudest = v != nullptr ? static_cast<std::uint8_t>(*std::max_element(v + c, v + e)) : 0;
          draw(low_ + r, cls, c, e, loudest);
          c = e;
        }
      }
    }
  }

 private:
  static constexpr int kVelocityClasses = 2;  // normal and playing
  std::size_t columns_;
  std::size_t words_;
  int low_;
  int rows_;
  std::vector<std::uint64_t> bits_;
  std::vector<ColumnVelocity> velocities_;
};

// The colours of dense runs, made once per frame: per class, and for the
// classes coloured by velocity per velocity.
class DenseColors {
 public:
  DenseColors(const tessix_kit::KitTheme& theme, bool velocity_colors) : by_velocity_(velocity_colors) {
    for (int cls = 0; cls < kDenseClasses; ++cls) {
      fixed_[static_cast<std::size_t>(cls)] = dense_run_color(theme, cls, false, 0);
    }
    if (!by_velocity_) return;
    for (int cls = 0; cls < 2; ++cls) {
      for (int v = 0; v < 128; ++v) {
        table_[static_cast<std::size_t>(cls)][static_cast<std::size_t>(v)] = dense_run_color(theme, cls, true, v);
      }
    }
  }
  Color32 of(int cls, std::uint8_t velocity) const {
    if (by_velocity_ && cls < 2) return table_[static_cast<std::size_t>(cls)][clamp_velocity(velocity)];
    return fixed_[static_cast<std::size_t>(cls)];
  }

 private:
  bool by_velocity_;
  std::array<Color32, kDenseClasses> fixed_{};
  std::array<std::array<Color32, 128>, 2> table_{};
};

// What a dense frame was made from, besides the selection.
struct DenseRunKey {
  ContentStamp content;
  NoteWindow window;
  std::size_t columns = 0;
  double raster_start = 0.0;
  double pixels_per_second = 0.0;
  float pixels_per_point = 0.0f;
  bool velocity_colors = false;
  bool playhead_on = false;
  friend bool operator==(const DenseRunKey&, const DenseRunKey&) = default;
};

// Kept between the frames of a dense view: the notes of the window that no
// playhead inside the band [band_start, band_end] lights, their tiny ones
// as runs and the indices of the others (ascending), drawn one by one. Each
// frame copies the runs, adds the notes that overlap the band as every frame
// did, and draws the kept notes in their places among those, so that it
// paints what a walk over every note paints. Without a playhead nothing is
// in the band.
struct DenseRunCache {
  std::optional<DenseRunKey> key;
  SelectionStamp selection;
  double band_start = 0.0;
  double band_end = 0.0;
  DenseRuns still;
  std::vector<std::size_t> drawn;
  DenseRuns frame;  // this frame's runs, its storage reused

  bool holds(const DenseRunKey& k, const RollSelection& s, double playhead) const {
    return key && *key == k && selection.matches(s) &&
           (!k.playhead_on || (playhead >= band_start && playhead <= band_end));
  }

  // Made again from every note of the key's window: the band around the
  // playhead reaches a little behind it and further ahead, so that playing
  // on keeps the record for a while.
  void rebuild(const DenseRunKey& k, const RollContent& content, const RollSelection& s, double playhead,
               const std::optional<DenseRaster>& dense, int low, int high) {
    key = k;
    selection.keep(s);
    const double width = k.window.end - k.window.start;
    band_start = k.playhead_on ? playhead - 0.01 * width : std::numeric_limits<double>::infinity();
    band_end = k.playhead_on ? playhead + 0.04 * width : -std::numeric_limits<double>::infinity();
    still = DenseRuns(dense->columns, low, high, k.velocity_colors);
    drawn.clear();
    // The loop's constants as values of its own (the raster among them),
    // kept in registers across the stores of every note.
    const DenseRuns::Writer writer(still, *dense);
    const double band_from = band_start;
    const double band_to = band_end;
    const std::optional<DenseRaster> raster = dense;
    std::vector<std::size_t>& wide = drawn;
    const SelectionBounds selected(s);
    content.for_each_indexed_in(
        k.window, [&wide, selected, writer, band_from, band_to, raster](std::size_t index, const RollNote& n) {
          if (n.end >= band_from && n.start <= band_to) return;
          if (!is_tiny_note(n.start, n.end, raster)) {
            wide.push_back(index);
            return;
          }
          writer.set_note(n.pitch, selected.contains(n.id) ? 2 : 0, n.start, n.end, clamp_velocity(n.velocity));
        });
  }

  // The notes that overlap both the window and the band: those the walk
  // over every note reaches that the record left out.
  NoteWindow band() const {
    return {std::max(key->window.start, band_start), std::min(key->window.end, band_end), key->window.low,
            key->window.high};
  }
};

}  // namespace

Color32 dense_run_color(const tessix_kit::KitTheme& theme, int cls, bool velocity_colors, int velocity) {
  const Color32 base = velocity_colors ? velocity_color(velocity, theme.dark) : theme.accent;
  switch (cls) {
    case 1: return tessix_kit::mix_color(base, Color32::white(), 0.35f);
    case 2: return tessix_kit::mix_color(theme.surface, theme.accent, 0.86f);
    case 3: return tessix_kit::mix_color(theme.surface, theme.accent, 0.34f);
    default: return base;
  }
}

std::pair<std::uint8_t, std::uint8_t> visible_rows(const GridGeometry& g, Rect clip) {
  const float h = g.row_height > 0.0f ? g.row_height : 1.0f;
  const auto row = [&](float dy) {
    const float v = std::floor(dy / h) + static_cast<float>(g.lowest_pitch);
    return static_cast<std::uint8_t>(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 127.0f));
  };
  const float low = g.grid.max.y - std::min(g.grid.max.y, clip.max.y);
  const float high = g.grid.max.y - std::max(g.grid.min.y, clip.min.y);
  return {row(low), row(high)};
}

std::string note_name(std::uint8_t pitch) {
  return fmt::format("{}{}", kPitchClassNames[pitch % 12], static_cast<int>(pitch) / 12 - 1);
}

void paint_grid_background(const Painter& p, const tessix_kit::KitTheme& theme, const GridGeometry& g, bool hovered,
                           std::uint8_t hover_pitch, const PianoRollState& state, double playhead,
                           bool playhead_present) {
  const bool dark = theme.dark;
  const Color32 black_row = Color32::from_hex(dark ? 0x06080C : 0xE9EEF5);
  const Color32 row_line = Color32::from_hex(dark ? 0x1C222E : 0xD6DDE8);
  const Color32 beat_line = Color32::from_hex(dark ? 0x2A3242 : 0xBAC4D4);
  const Color32 octave_line = theme.accent.gamma_multiply(dark ? 0.26f : 0.36f);
  const Color32 bar_line = theme.accent.gamma_multiply(dark ? 0.34f : 0.42f);
  const auto [low, high] = visible_rows(g, p.clip_rect());
  for (int pitch = low; pitch <= high; ++pitch) {
    const float bottom = row_bottom(g, pitch);
    const Rect row{{g.grid.min.x, bottom - g.row_height}, {g.grid.max.x, bottom}};
    if (is_black_key(pitch)) p.rect_filled(row, CornerRadius{}, black_row);
    if (hovered && pitch == hover_pitch) p.rect_filled(row, CornerRadius{}, theme.accent.gamma_multiply(0.11f));
    tessix_kit::paint_hline(p, g.grid.min.x, g.grid.max.x, bottom, {1.0f, pitch % 12 == 0 ? octave_line : row_line});
  }
  const double start = g.window_start;
  const double end = g.window_start + g.window_width;
  const std::optional<double> step = snap_division_step(state.snap, state.tempo);
  if (step && g.grid.width() * *step / g.window_width >= 5.0) {
    const double beat = beat_seconds(state.tempo);
    const LineRange snaps = line_range(g.snap_origin, *step, start, end);
    for (double k = snaps.first; k <= snaps.last; k += 1.0) {
      const double beats = k * *step / beat;
      if (std::abs(beats - std::round(beats)) <= 1e-8) continue;
      tessix_kit::paint_vline(p, g.x_of(g.snap_origin + k * *step), g.grid.min.y, g.grid.max.y, {1.0f, row_line});
    }
    const LineRange beats = line_range(g.snap_origin, beat, start, end);
    for (double k = beats.first; k <= beats.last; k += 1.0) {
      const bool bar = std::fmod(k, 4.0) == 0.0;
      tessix_kit::paint_vline(p, g.x_of(g.snap_origin + k * beat), g.grid.min.y, g.grid.max.y,
                              bar ? Stroke{1.1f, bar_line} : Stroke{1.0f, beat_line});
    }
  } else {
    const TickPlan plan = grid_ticks(g, state);
    for (std::int64_t i = plan.first; i <= plan.last; ++i) {
      tessix_kit::paint_vline(p, g.x_of(plan.at(i)), g.grid.min.y, g.grid.max.y, {1.0f, row_line});
    }
  }
  if (playhead_present && playhead >= start && playhead <= end) {
    tessix_kit::paint_vline(p, g.x_of(playhead), g.grid.min.y, g.grid.max.y,
                            {1.2f, theme.accent.gamma_multiply(0.55f)});
  }
}

void paint_note(const Painter& p, const tessix_kit::KitTheme& theme, const GridGeometry& g, const RollNote& n,
                const NoteStyle& style) {
  const Rect r = note_rect(g, n.pitch, n.start, n.end);
  if (!r.intersects(p.clip_rect())) return;
  const bool dark = theme.dark;
  const int velocity = clamp_velocity(n.velocity);
  const Color32 base = style.velocity_colors ? velocity_color(velocity, dark) : theme.accent;
  const bool lit = (style.selected || style.playing) && !style.group_dragged;
  const CornerRadius radius = CornerRadius::same(2);
  if (lit) {
    const Rect halo{{r.min.x - 1.5f, r.min.y}, {r.max.x + 1.5f, r.max.y}};
    p.rect_filled(halo, CornerRadius::same(3), base.gamma_multiply(style.selected ? 0.28f : 0.2f));
  }
  Color32 fill;
  if (style.velocity_colors) {
    fill = style.playing && !style.selected ? tessix_kit::mix_color(base, Color32::white(), 0.24f) : base;
  } else {
    const float v = static_cast<float>(velocity) / 127.0f;
    float t = dark ? (lit ? 0.84f : 0.45f + 0.2f * v) : (lit ? 0.48f : 0.2f + 0.17f * v);
    if (style.group_dragged) t = 0.34f;
    fill = tessix_kit::mix_color(theme.surface, base, t);
  }
  Stroke outline;
  if (style.selected || style.group_dragged) {
    outline = {1.5f, dark ? Color32::white() : Color32::from_hex(0x0F172A)};
  } else if (style.playing) {
    outline = {1.0f, rgba(0xFFFFFF, 0xE6)};
  } else if (dark) {
    outline = {1.0f, tessix_kit::mix_color(base, Color32::white(), 0.35f).gamma_multiply(0.92f)};
  } else {
    const auto shade = [](std::uint8_t c) { return static_cast<std::uint8_t>(std::lround(c * 0.75f)); };
    outline = {1.0f, Color32{shade(base.r), shade(base.g), shade(base.b), shade(base.a)}};
  }
  outline.color = outline.color.gamma_multiply(style.group_dragged                               ? 0.55f
                                               : (style.selected && style.velocity_colors) ? 0.92f
                                                                                            : 0.84f);
  p.rect(r, radius, fill, outline);
  const float w = r.width();
  const float h = r.height();
  if (w >= 5.0f) {
    const float px = 1.0f / std::max(style.pixels_per_point, 0.01f);
    p.rect_filled(Rect{{r.min.x, r.min.y}, {r.min.x + px, r.max.y}}, CornerRadius{}, theme.background);
  }
  if (w >= 10.0f && !n.bends.empty()) {
    (void)paint_bend_curve(p, g, r, n.bends, style.bend_steps, n.start, dark ? Color32::white() : theme.text);
  }
  if (w >= 14.0f && h >= 6.0f && style.editable) {
    const float inset = std::max(0.22f * h, 1.5f);
    const Color32 grip = dark ? rgba(0xFFFFFF, 0x6E) : rgba(0x000000, 0x64);
    for (float x : {r.min.x + 3.0f, r.max.x - 3.0f}) {
      if (x >= p.clip_rect().min.x && x <= p.clip_rect().max.x) {
        tessix_kit::paint_vline(p, x, r.min.y + inset, r.max.y - inset, {1.0f, grip});
      }
    }
  }
  if (w > 34.0f && g.row_height >= 13.0f) {
    const std::string label = note_name(n.pitch);
    Color32 color;
    if (style.velocity_colors) {
      color = luminance_601(fill) > 142.0f ? Color32::from_hex(0x0C1018) : Color32::from_hex(0xF8FAFF);
    } else {
      color = dark ? rgba(0xF5F9FF, 240) : Color32::from_hex(0x0F172A);
    }
    const tessix_ui::FontId font = tessix_ui::FontId::proportional(9.0f);
    const Vec2 at{r.min.x + 6.0f, r.center().y};
    if (style.selected) {
      const float tw = tessix_kit::measure_text_width(p, label, font);
      const Rect plate{{at.x - 1.5f, at.y - 5.625f - 1.5f}, {at.x + tw + 1.5f, at.y + 5.625f + 1.5f}};
      p.rect_filled(plate, CornerRadius::same(2), (dark ? Color32::black() : Color32::white()).gamma_multiply(0.35f));
    }
    (void)tessix_kit::paint_text_at(p, at, tessix_kit::Anchor2::left_center(), label, font, color);
  }
}

NoteLayerStats paint_note_layer(const NoteLayerInput& in, const Painter& p, const tessix_kit::KitTheme& theme,
                                const GridGeometry& g, const std::optional<DenseRaster>& dense,
                                const GestureOutput& gestures) {
  NoteLayerStats stats;
  const Rect clip = p.clip_rect();
  const Rect view = g.grid.intersect(clip);
  if (!(view.width() > 0.0f) || !(view.height() > 0.0f)) return stats;
  const auto [low, high] = visible_rows(g, clip);
  const double per_point = g.window_width / std::max(1.0f, g.grid.width());
  NoteWindow window{g.time_at(view.min.x) - 3.0 * per_point, g.time_at(view.max.x) + 3.0 * per_point, low, high};
  const GroupDragPreview& group = gestures.group;
  if (group.active()) {
    const int lo = std::clamp(static_cast<int>(low) - group.pitch_delta, 0, 127);
    const int hi = std::clamp(static_cast<int>(high) - group.pitch_delta, 0, 127);
    window.low = static_cast<std::uint8_t>(std::min<int>(low, lo));
    window.high = static_cast<std::uint8_t>(std::max<int>(high, hi));
    window.start = std::min(window.start, window.start - group.time_delta);
    window.end = std::max(window.end, window.end - group.time_delta);
  }
  const RollSelection none;
  const RollSelection& selection = in.selection != nullptr ? *in.selection : none;
  const std::optional<std::uint64_t> single_id =
      gestures.single_drag ? std::optional<std::uint64_t>(gestures.single_drag->id) : std::nullopt;
  std::optional<DenseRuns> own_runs;
  DenseRuns* runs = nullptr;
  std::optional<DenseRuns::Writer> writer;  // of `runs`
  const bool playhead_on = in.playhead > 0.0;
  const float ppp = dense ? dense->pixels_per_point : p.ctx().viewport().native_pixels_per_point;
  const SelectionBounds selected_ids(selection);
  const auto visit = [&](const RollNote& found) {
    if (single_id && found.id == *single_id) return;
    bool selected = selected_ids.contains(found.id);
    if (gestures.marquee) {
      const bool touches = note_intersects_rect(found, g, dense, *gestures.marquee);
      selected = touches || (gestures.marquee_additive == 1 && selected);
    }
    const bool dragged = selected && group.active();
    // Only a note the group preview moves is copied.
    RollNote moved;
    if (dragged) {
      moved = found;
      if (group.kind == 0) {
        moved.pitch = static_cast<std::uint8_t>(std::clamp(static_cast<int>(moved.pitch) + group.pitch_delta, 0, 127));
        moved.start += group.time_delta;
        moved.end += group.time_delta;
      } else if (group.edge == 0) {
        moved.start += group.time_delta;
      } else {
        moved.end += group.time_delta;
      }
    }
    const RollNote& n = dragged ? moved : found;
    const bool playing = playhead_on && in.playhead >= n.start && in.playhead <= n.end;
    if (runs && is_tiny_note(n.start, n.end, dense)) {
      const int cls = dragged ? 3 : (selected ? 2 : (playing ? 1 : 0));
      writer->set_note(n.pitch, cls, n.start, n.end, clamp_velocity(n.velocity));
      return;
    }
    paint_note(p, theme, g, n,
               NoteStyle{selected, playing, dragged, in.velocity_colors, in.bend_steps, in.editable, ppp});
    ++stats.notes;
  };
  // A gesture's preview changes notes' classes and places: such frames, and
  // those over a plain sequence, walk every note, as do those whose band
  // would not have finite ends (each note must be either kept or walked).
  const bool keep = dense && in.memory_id && in.notes.content() != nullptr && !gestures.marquee && !group.active() &&
                    !single_id && std::isfinite(window.start) && std::isfinite(window.end) &&
                    std::isfinite(window.end - window.start) && std::isfinite(in.playhead);
  if (keep) {
    const RollContent& content = *in.notes.content();
    const std::shared_ptr<DenseRunCache> cache = kept_between_frames<DenseRunCache>(p.ctx(), *in.memory_id);
    const DenseRunKey key{*content_stamp(in.notes), window,          dense->columns,       dense->window_start,
                          dense->pixels_per_second, dense->pixels_per_point, in.velocity_colors, playhead_on};
    if (!cache->holds(key, selection, in.playhead)) {
      cache->rebuild(key, content, selection, in.playhead, dense, low, high);
    }
    cache->frame = cache->still;
    runs = &cache->frame;
    writer.emplace(*runs, *dense);
    std::size_t next = 0;
    const auto draw_kept_before = [&](std::size_t limit) {
      for (; next < cache->drawn.size() && cache->drawn[next] < limit; ++next) {
        const RollNote n = content.entry(cache->drawn[next]);
        paint_note(p, theme, g, n,
                   NoteStyle{selection.contains(n.id), false, false, in.velocity_colors, in.bend_steps, in.editable,
                             ppp});
        ++stats.notes;
      }
    };
    content.for_each_indexed_in(cache->band(), [&](std::size_t index, const RollNote& n) {
      draw_kept_before(index);
      visit(n);
    });
    draw_kept_before(content.len());
  } else {
    if (dense) {
      runs = &own_runs.emplace(dense->columns, low, high, in.velocity_colors);
      writer.emplace(*runs, *dense);
    } else if (in.memory_id) {
      // A view no longer dense lets go of what it kept.
      tessix_kit::memory_remove<std::shared_ptr<DenseRunCache>>(p.ctx(), *in.memory_id);
    }
    in.notes.for_each_in(window, visit);
  }
  if (runs != nullptr) {
    // One mesh for all runs: the shape count does not grow with the notes.
    const DenseColors colors(theme, in.velocity_colors);
    tessix_ui::MeshShape mesh;
    const std::size_t count = runs->run_count();
    mesh.vertices.reserve(4 * count);
    mesh.indices.reserve(6 * count);
    int row_pitch = -1;
    Rect row_rect;
    runs->for_each_run([&](int pitch, int cls, std::size_t c0, std::size_t c1, std::uint8_t velocity) {
      if (pitch != row_pitch) {
        row_pitch = pitch;
        row_rect = note_rect(g, static_cast<std::uint8_t>(pitch), g.window_start, g.window_start);
      }
      const Rect run{{g.grid.min.x + static_cast<float>(c0) / ppp, row_rect.min.y},
                     {g.grid.min.x + static_cast<float>(c1) / ppp, row_rect.max.y}};
      mesh_add_rect(mesh, run.intersect(clip), colors.of(cls, velocity));
      ++stats.dense_runs;
    });
    if (!mesh.indices.empty()) (void)p.mesh(std::move(mesh));
  }
  const NoteStyle preview{true, false, false, in.velocity_colors, in.bend_steps, in.editable, ppp};
  if (gestures.single_drag) {
    if (std::optional<RollNote> n = in.notes.find(gestures.single_drag->id)) {
      n->pitch = gestures.single_drag->pitch;
      n->start = gestures.single_drag->start;
      n->end = gestures.single_drag->end;
      paint_note(p, theme, g, *n, preview);
    }
  }
  if (gestures.hovered_edge.zone == HitZone::StartEdge || gestures.hovered_edge.zone == HitZone::EndEdge) {
    if (const std::optional<RollNote> n = in.notes.find(gestures.hovered_edge.id)) {
      const Rect r = note_rect(g, n->pitch, n->start, n->end);
      const float x = gestures.hovered_edge.zone == HitZone::StartEdge ? r.min.x + 1.0f : r.max.x - 1.0f;
      tessix_kit::paint_vline(p, x, r.min.y, r.max.y, {2.0f, theme.accent});
    }
  }
  if (gestures.marquee) {
    p.rect(*gestures.marquee, CornerRadius{}, theme.accent.gamma_multiply(0.16f), Stroke{1.0f, theme.accent});
  }
  if (gestures.draw) {
    RollNote n;
    n.start = gestures.draw->start;
    n.end = gestures.draw->end;
    n.pitch = gestures.draw->pitch;
    n.velocity = 96;
    paint_note(p, theme, g, n, preview);
  }
  if (gestures.guide && *gestures.guide >= g.window_start && *gestures.guide <= g.window_start + g.window_width) {
    const float x = g.x_of(*gestures.guide);
    tessix_kit::paint_vline(p, x, g.grid.min.y, g.grid.max.y, {4.0f, theme.accent.gamma_multiply(0.22f)});
    tessix_kit::paint_vline(p, x, g.grid.min.y, g.grid.max.y, {1.5f, theme.accent});
  }
  return stats;
}

void paint_key_strip(const Painter& p, const tessix_kit::KitTheme& theme, const GridGeometry& g, bool hovered,
                     std::uint8_t hover_pitch, const NoteSource& notes, double playhead) {
  std::array<bool, 128> lit{};
  if (playhead > 0.0) {
    notes.for_each_in({playhead, playhead, 0, 127}, [&](const RollNote& n) { lit[n.pitch] = true; });
  }
  if (hovered) lit[hover_pitch & 127] = true;
  const bool dark = theme.dark;
  const Rect strip = g.keys;
  p.rect_filled(strip, CornerRadius{}, Color32::from_hex(dark ? 0x10131A : 0xDCE2EC));
  const auto [low, high] = visible_rows(g, p.clip_rect());
  const float label_size = std::clamp(0.62f * g.row_height, 8.5f, 11.0f);
  const tessix_ui::FontId font = tessix_ui::FontId::proportional(label_size);
  for (int pitch = low; pitch <= high; ++pitch) {
    const float bottom = row_bottom(g, pitch);
    const float top = bottom - g.row_height;
    if (is_black_key(pitch)) {
      p.rect_filled(Rect{{strip.min.x, top}, {strip.max.x - 1.0f, bottom}}, CornerRadius{}, rgba(0xD0D5DC, 0xEB));
      const float key_right = strip.min.x + 0.64f * strip.width();
      p.rect_filled(Rect{{strip.min.x, top}, {key_right, bottom}}, CornerRadius::same(1),
                    lit[static_cast<std::size_t>(pitch)] ? theme.accent : Color32::from_hex(0x161A23));
      tessix_kit::paint_hline(p, strip.min.x + 1.0f, key_right - 1.0f, top + 1.0f,
                              {1.0f, rgba(0xFFFFFF, static_cast<std::uint8_t>(std::lround(0.11 * 255)))});
      continue;
    }
    const Color32 key = lit[static_cast<std::size_t>(pitch)] ? tessix_kit::mix_color(theme.accent, Color32::white(), 0.35f)
                                                             : Color32::from_hex(0xE2E7EF);
    p.rect_filled(Rect{{strip.min.x, top}, {strip.max.x - 1.0f, bottom - 0.5f}}, CornerRadius{}, key);
    tessix_kit::paint_hline(p, strip.min.x, strip.max.x - 1.0f, bottom, {0.8f, Color32::from_hex(0xA8B0BE)});
    if (pitch % 12 == 0 && g.row_height >= 9.0f) {
      (void)tessix_kit::paint_text_at(p, {strip.max.x - 4.0f, bottom - g.row_height / 2.0f},
                                      tessix_kit::Anchor2::right_center(), fmt::format("C{}", pitch / 12 - 1), font,
                                      Color32::from_hex(0x242A36));
    }
  }
  tessix_kit::paint_vline(p, strip.max.x - 0.6f, strip.min.y, strip.max.y, {1.2f, Color32::from_hex(0x303746)});
}

}  // namespace tessix_studio_kit
