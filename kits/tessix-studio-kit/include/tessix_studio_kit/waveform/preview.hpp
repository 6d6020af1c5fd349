// The waveform preview: a recording's prepared per-bin levels drawn as a
// rounded strip (level bars or a 72 dB envelope) with an optional selection
// band and playhead, where clicks and drags request a seek; the time ruler
// that labels the same span; and keyboard seeking for a focusable timeline.
// Everything is in fractions of the shown range, so the widget knows no
// sample rates. UI thread, except `waveform_ruler_step` and
// `waveform_time_label`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tessix_kit/i18n/language.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_studio_kit {

enum class WaveformStyle : std::uint8_t { Bars, Envelope, AccentEnvelope };

class WaveformPreview {
 public:
  WaveformPreview(tessix_ui::Id id, std::span<const float> peaks) : id_(id), peaks_(peaks) {}

  // Accepted only when start >= 0, end is finite and end > start.
  WaveformPreview& time_range(double start, double end);
  // Finite values only, clamped to 28..220.
  WaveformPreview& height(float points);
  // Finite values only, clamped to 0..1.
  WaveformPreview& playhead(float fraction);
  // Each end clamped to 0..1 (NaN ignored), stored in order.
  WaveformPreview& selection(float a, float b);

  tessix_ui::Id id() const { return id_; }
  std::span<const float> peaks() const { return peaks_; }
  double range_start() const { return range_start_; }
  double range_end() const { return range_end_; }
  float strip_height() const { return height_; }
  std::optional<float> playhead_fraction() const { return playhead_; }
  std::optional<std::pair<float, float>> selected() const { return selection_; }

  std::span<const float> rms;  // used by the envelope styles when as long as the peaks
  std::string_view label = "Waveform preview";
  float pad_left = 4.0f;
  float pad_right = 4.0f;
  bool interactive = true;
  WaveformStyle style = WaveformStyle::Bars;

 private:
  tessix_ui::Id id_;
  std::span<const float> peaks_;
  double range_start_ = 0.0;
  double range_end_ = 1.0;
  float height_ = 64.0f;
  std::optional<float> playhead_;
  std::optional<std::pair<float, float>> selection_;
};

struct WaveformOutput {
  bool seek_requested = false;
  float seek_fraction = 0.0f;  // of the shown range
  tessix_ui::Response response;
  tessix_ui::Rect plot;
};

WaveformOutput waveform_preview_widget(const WaveformPreview& preview, tessix_ui::Ui& ui);

// The envelope style's meshes (peaks, then rms over them) in the plot.
void paint_waveform_envelope(const tessix_ui::Painter& painter, const tessix_kit::KitTheme& theme,
                             const WaveformPreview& preview, tessix_ui::Rect strip, tessix_ui::Rect plot);

// Milliseconds between the ruler's labels for a span over a width (about
// one per 75 points).
std::uint64_t waveform_ruler_step(std::uint64_t span_ms, float width);
// "m:ss", or "h:mm:ss" from an hour on; below 1 s steps with the language's
// decimal separator and centiseconds.
std::string waveform_time_label(std::uint64_t ms, std::uint64_t step_ms, tessix_kit::UiLanguage language);

// A 22-point ruler over the span (the preview's plot left and right).
void waveform_ruler(tessix_ui::Ui& ui, std::pair<float, float> span, std::uint64_t start_ms, std::uint64_t end_ms);

// Focus on a click or drag, then Left/Right (10 ms, Shift 1000, Alt 1),
// Home and End while focused; the new position when a key was handled.
std::optional<std::uint64_t> timeline_keyboard_seek(const tessix_ui::Response& response, tessix_ui::Ui& ui,
                                                    std::uint64_t position_ms, std::uint64_t length_ms);

}  // namespace tessix_studio_kit
