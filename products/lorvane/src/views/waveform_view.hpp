// The waveform view: the recording's envelope over the shared time window
// (or the progress banner while a job runs), the time ruler and the chord
// strip, with the zoom badge; pressing seeks, a Shift-drag sets the loop,
// the wheel zooms and pans the window it shares with the piano roll. The
// numbers and the gestures' decisions are pure functions; UI thread for
// the drawing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_ui/input.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// The timeline's length: the project's end, at least 0.001 s.
[[nodiscard]] double waveform_total(const lorvane_engine::Project& project);

// Whether a job replaces the envelope: none while idle or writing.
enum class WaveJobMode : std::uint8_t { None, Analysis, Other };
[[nodiscard]] WaveJobMode wave_job_mode(const std::optional<JobState>& job);

struct WheelInput {
    double zoom = 1.0;  // factor
    double pan = 0.0;   // points
};
// The frame's zoom and wheel events: zoom events multiply; a wheel turn
// pans with Shift (dx + dy) or when mostly sideways, otherwise (and always
// with Ctrl) zooms by 1.18 to its lines clamped to -12..12.
[[nodiscard]] WheelInput waveform_wheel_events(std::span<const tessix_ui::Event> events, float page_height,
                                               float points_per_line);
// Reads and consumes them from the frame's input.
WheelInput waveform_wheel_input(const tessix_ui::Context& ctx, tessix_ui::Rect area, float points_per_line);

// The zoom badge in the preview's top-right corner.
[[nodiscard]] tessix_ui::Rect zoom_badge_rect(tessix_ui::Rect preview);
struct ZoomButtons {
    bool zoom_out = false;
    bool zoom_in = false;
};
[[nodiscard]] ZoomButtons zoom_buttons_enabled(float zoom, double window_width);

// One frame of pressing on the preview: `t` the time under the pointer,
// `press_time` the time where the button went down. Returns the action
// (Seek, or SetLoop once the drag spans 0.075 s) and updates the anchor,
// which is cleared whenever the primary button is not down.
struct LoopPress {
    bool pressing = false;  // the button is down or just released over the preview
    bool button_down = false;
    bool shift = false;
    double t = 0.0;
    std::optional<double> press_time;
};
[[nodiscard]] std::optional<UiAction> preview_press_step(const LoopPress& press, std::optional<double>& loop_anchor);

// The loop band over the preview, as fractions of the visible window
// (the widget clamps them): only while the loop is switched on.
[[nodiscard]] std::optional<std::pair<float, float>> waveform_loop_band(bool loop_on, double loop_start,
                                                                        double loop_end, double window_start,
                                                                        double window_width);

// The chord strip's seek target: the chord's start (not left of the
// window) for a click on a chord, else the time clicked.
[[nodiscard]] double chord_strip_seek(double window_start, std::optional<double> chord_start, double t);
// A chord's name as the chord strip writes it into `room` points: the whole
// name at 12 points, or smaller down to 9 when it is too long; a slash
// chord that still does not fit loses its bass behind an ellipsis
// ("F#dim…"); never a name cut inside its root and quality, which would
// read as another chord: then nothing (fit_chord_name of the staff view).
struct ChordStripLabel {
    std::string text;
    float size = 12.0f;
};
[[nodiscard]] std::optional<ChordStripLabel> chord_strip_label(const tessix_ui::Painter& painter,
                                                               std::string_view label, float room);
// The chord editor a double click opens: only while no job runs and
// before the end of the piece.
[[nodiscard]] std::optional<ChordEditorRequest> chord_strip_editor(const lorvane_engine::Project& project,
                                                                   std::uint64_t tick, bool job_running);

void show_waveform_view(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                        std::vector<UiAction>& actions);

}  // namespace lorvane
