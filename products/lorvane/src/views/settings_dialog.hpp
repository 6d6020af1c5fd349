// The settings dialog's body (appearance, language, analysis sensitivity
// and staff split) with its horizontal slider and rows. Appearance and
// language take effect at once, the sensitivity waits for the next
// analysis, the split reaches the score only through "Apply to score". UI
// thread, inside a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_kit/components/settings_row.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// How a slider writes its value: decimals, unit, a plus sign for positive
// values, or a custom formatter.
struct SliderFormat {
    std::uint32_t decimals = 2;
    std::string_view unit;
    bool explicit_plus = false;
    std::function<std::string(double)> custom;
};

struct SliderSpec {
    std::optional<float> reset_value;
    std::optional<float> fixed_width;
    std::string_view id;
    float* value = nullptr;
    std::string_view label;
    SliderFormat format;
    float min = 0.0f;
    float max = 1.0f;
};

// The sensitivity slider's settings over the field.
[[nodiscard]] SliderSpec sensitivity_slider_spec(float& sensitivity, std::string_view label);

// What the pointer did to the slider this pass.
struct SliderPointer {
    bool double_clicked = false;
    bool dragged = false;  // a drag in progress (or started) this pass
    bool clicked = false;
    bool shift = false;
    std::optional<float> x;  // pointer x in points
    float drag_dx = 0.0f;    // this pass's horizontal drag distance
};

// The value the pointer sets, first match wins: a double-click resets, a
// Shift-drag moves by dx / track length x 0.15 x span, a drag or click sets
// the value under the pointer. Nothing when the pointer sets nothing.
[[nodiscard]] std::optional<float> slider_pointer_edit(const SliderSpec& slider, float value, const SliderPointer& pointer,
                                                       float track_start, float track_length);

// Consumes the slider's keys of this frame (arrows, Page Up/Down, Home,
// End; none with Alt, Ctrl or the logo key) and returns the value they
// give, starting from `from`; nothing when none was pressed.
[[nodiscard]] std::optional<float> slider_key_step(const tessix_ui::Context& ctx, const SliderSpec& slider, float from);

// The slider: 38 points high, at least 96 wide; changed when the value
// changed.
tessix_ui::Response settings_slider(const SliderSpec& slider, tessix_ui::Ui& ui);

// The slider's drawing in `rect`: value and label, track, ticks, reset
// mark, fill, knob and focus ring.
void paint_settings_slider(tessix_ui::Ui& ui, const SliderSpec& slider, tessix_ui::Rect rect, float shown, bool hovered,
                           bool dragged, bool focused);

// Label, a drag field on the split (21..108) and the pitch's name
// (`pitch_name`: 61 reads C♯4, 70 B♭4); true
// when the split changed.
bool staff_split_row(tessix_ui::Ui& ui, std::uint8_t& staff_split, tessix_kit::UiLanguage language);

// The kit's language row over the ten languages in their own names.
tessix_kit::SettingsRowResponse language_row(tessix_ui::Ui& ui, std::string_view id);
// The appearance card: System, Light, Dark.
tessix_ui::Response appearance_row(tessix_ui::Ui& ui, std::string_view id, tessix_kit::ThemeMode& appearance);

// The dialog's body, top to bottom.
void settings_dialog_body(tessix_ui::Ui& ui, WorkspaceViewState& view, const PageModel& page,
                          std::vector<UiAction>& actions);

// A horizontal drag field on a number: dragging moves it by `speed` a
// point, always inside min..max, shown with up to `decimals` decimals; a
// click without a drag lets the user type the number instead (Enter or
// leaving the field takes it, Escape does not). True when it changed.
bool drag_number_field(tessix_ui::Ui& ui, std::string_view id, double& value, double min, double max,
                       std::uint32_t decimals, double speed);

// A number as typed: spaces left out, a decimal comma read as a point;
// nothing for anything else.
[[nodiscard]] std::optional<double> typed_number(std::string_view text);

}  // namespace lorvane
