// The value range of every fader and slider (clamping, fill fractions, the
// zero point of a bipolar range, drag deltas) and the mixer's vertical
// channel strip: colour bar, icon, name, percentage, a tall fader with
// drag, click, Shift fine adjustment and double-click reset, a level meter,
// and mute and solo chips (or one custom chip). UI thread for the strip;
// the range is a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_studio_kit {

class FaderRange {
 public:
  // Present only when both bounds are finite and min <= max.
  static std::optional<FaderRange> make(float min, float max);

  double min() const { return min_; }
  double max() const { return max_; }
  double span() const { return span_; }

  // Finite x clamped to min..max; +inf max, -inf min, NaN 0 clamped.
  double clamp(float x) const;
  // (clamp(x) - min) / span in 0..1; 0 for an empty span.
  float fraction(float x) const;
  // Where 0 lies in a range across it, else 0.5.
  float zero_fraction() const;
  // Nothing for a non-finite x; the bounds as passed outside them.
  std::optional<float> clamp_position(float x) const;
  // clamp(value) + delta x span, at the bounds as passed when reached;
  // nothing for a zero or non-finite delta or an empty span.
  std::optional<float> value_from_drag(float value, double delta) const;
  // Stores a finite new value that differs (bitwise sign included).
  static bool set_if_changed(float& stored, bool enabled, float value);

 private:
  FaderRange(float min, float max);
  double min_ = 0.0;
  double max_ = 1.0;
  double span_ = 1.0;
  float min32_ = 0.0f;
  float max32_ = 1.0f;
};

struct FaderChip {
  std::string_view label;
  std::uint8_t state = 2;  // 0 off, 1 on, 2 no chip
  std::optional<std::string_view> tooltip;
};

struct FaderStripResult {
  bool value_changed = false;
  bool drag_began = false;
  bool drag_ended = false;
  bool solo_clicked = false;
  bool mute_clicked = false;
  bool custom_chip_clicked = false;
};

struct FaderStrip {
  FaderStrip(tessix_ui::Id id, float& value) : id(id), value_ref(&value) {}

  // Finite values only, clamped to 0..1.
  FaderStrip& value(float x);
  // Finite sides only: width at least 46, height at least 108.
  FaderStrip& size(float w, float h);

  tessix_ui::Id id;
  float* value_ref;
  std::optional<tessix_ui::Color32> color;
  float meter_level = 0.0f;
  tessix_ui::Color32 solo_color = tessix_ui::Color32::from_hex(0xF8C222);
  tessix_ui::Color32 mute_color = tessix_ui::Color32::from_hex(0xF63A60);
  std::string_view label;
  tessix_kit::IconKind icon = tessix_kit::kNoIcon;
  float default_value = 0.8f;
  float lower = 0.0f;
  float upper = 1.0f;
  bool show_fader = true;
  bool compact = false;
  std::uint8_t solo_state = 2;
  std::uint8_t mute_state = 2;
  std::optional<std::string_view> solo_tooltip;
  std::optional<std::string_view> mute_tooltip;
  std::optional<FaderChip> custom_chip;
  float width = 46.0f;
  float height = 108.0f;
};

// "15%" for 0.15: value x 100 rounded to two decimals, no trailing zeros.
std::string fader_percent_text(float value);

FaderStripResult fader_strip(const FaderStrip& strip, tessix_ui::Ui& ui);

}  // namespace tessix_studio_kit
