// The piano roll's toolbar row: tool switch, snap picker, time zoom with its
// readout, framing, the time scrubber, row height, the velocity legend and a
// context hint; the velocity colour ramp shared by notes, stems and legend;
// the kit buttons shown greyed out; and the Alt+wheel row-height control.
// UI thread, except the pure functions.
#pragma once

#include <string>
#include <string_view>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/i18n/catalog.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_studio_kit {

// Four stops (blue, green, amber, red) across velocities 34..124; the value
// is clamped to 1..127 first.
tessix_ui::Color32 velocity_color(int velocity, bool dark);

// "Off", "1/4" .. "1/32" and the triplets' catalog texts.
std::string_view snap_division_label(SnapDivision division, const tessix_kit::TextCatalog& catalog);

// The zoom the window really shows: D / max(D / clamp(zoom, 1, 65536), 0.1).
double effective_time_zoom(float zoom, double duration);
// "Time: Fit" up to 1.02, one decimal below 10, then the shortest text of
// the zoom as f32; the decimal separator localised, then "×".
std::string zoom_readout_text(double effective_zoom, tessix_kit::UiLanguage language,
                              const tessix_kit::TextCatalog& catalog);

// The kit buttons, greyed and inert for this one widget when `enabled` is
// false.
tessix_ui::Response toolbar_button(tessix_ui::Ui& ui, bool enabled, const tessix_kit::KitButton& button);
tessix_ui::Response toolbar_icon_button(tessix_ui::Ui& ui, bool enabled, const tessix_kit::IconButton& button);

struct ToolbarInput {
  tessix_ui::Id roll_id;
  bool editable = true;
  const RollSelection* selection = nullptr;
  bool velocity_colors = false;
  double duration = kMinRollDuration;
};

// The row's content left to right in a horizontal region; whether framing
// the selection was asked for.
bool piano_roll_toolbar(tessix_ui::Ui& ui, const ToolbarInput& input, PianoRollState& state);
// Allocates the row (full width x the toolbar height) and runs the content
// in it under the roll's id.
bool roll_toolbar(tessix_ui::Ui& ui, const ToolbarInput& input, PianoRollState& state);

// Alt+wheel over the roll changes the row height by 0.05 point per point of
// wheel and consumes the wheel, so that the grid does not scroll. Whether it
// changed.
bool row_height_wheel(tessix_ui::Ui& ui, tessix_ui::Rect roll_rect, PianoRollState& state);

}  // namespace tessix_studio_kit
