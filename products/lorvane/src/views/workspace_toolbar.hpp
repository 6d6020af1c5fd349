// The workspace toolbar at the top of the page: a surface-filled frame
// holding one 28-point row. Its left part is the transport (play or pause,
// stop, back to start, loop, the clock readout, the speed, the click and
// the score's instrument); its right end is the analysis group (settings,
// quantize, grid, separation, transcription). The views read the page
// model, queue actions and set a few fields of the scratch view state. The
// text helpers are pure; UI thread for the drawing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// Rows narrower than this are compact.
inline constexpr float kToolbarFullWidth = 1160.0f;
inline constexpr float kToolbarRowHeight = 28.0f;

// The speed select's options in their order.
inline constexpr std::array<double, 8> kTransportSpeeds = {0.5, 0.65, 0.75, 0.85, 1.0, 1.15, 1.25, 1.5};
// The option shown for a rate: the first speed equal to it, else 1.0's.
[[nodiscard]] std::size_t speed_option_index(double rate);
// "0.65×": two decimals and the multiplication sign.
[[nodiscard]] std::string speed_option_label(double speed);

// What the readout shows at the playhead.
struct ClockPosition {
    std::uint64_t bar = 1;  // 1-based measure of the notation holding the tick, else 1
    float bpm = 120.0f;
    std::uint8_t beats = 4;
    std::uint8_t unit = 4;
};
[[nodiscard]] ClockPosition clock_position(const lorvane_engine::Session& session, double playhead);

struct ClockReadoutTexts {
    std::string bar;     // "Bar 05"; empty in the compact form
    std::string tempo;   // "104 BPM · 4/4", or "97.5 BPM" compact
    std::string time;    // "01:23.4 / 62:05.0", or "01:23.4" compact
};
[[nodiscard]] ClockReadoutTexts clock_readout_texts(bool compact, const ClockPosition& at, double playhead,
                                                    double end_seconds, tessix_kit::UiLanguage language);

// The readout in a toolbar group frame; a click on the tempo opens the tempo
// and meter editor at the current values.
void clock_readout(tessix_ui::Ui& ui, bool compact, const ClockPosition& at, double playhead,
                   const lorvane_engine::Project& project, WorkspaceViewState& view);

// The analysis group, right to left from the region's right end; `icons`
// draws its quantize and transcription buttons as icon buttons with their
// labels as tooltips, for a row whose texts do not fit.
void analysis_toolbar_group(tessix_ui::Ui& ui, bool compact, const PageModel& page, WorkspaceViewState& view,
                            std::vector<UiAction>& actions, bool icons = false);

// The row in the region the frame gives: transport, readout, speed, click,
// instrument and the analysis group at the right end; compact below 1160
// points. Where the two groups' laid-out texts meet (long translations),
// the quantize and transcription buttons become icons, then the row takes
// its compact form, then the play button becomes an icon.
void transport_toolbar_row(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                           std::vector<UiAction>& actions);

// The frame (surface fill, margins 8 left and right, 5 top and bottom)
// around the row, across the region's width.
void workspace_toolbar(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                       std::vector<UiAction>& actions);

}  // namespace lorvane
