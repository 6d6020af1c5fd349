// The workspace page: the body of the window below the title bar, that is
// the workspace toolbar, the error banner and three nested splits (the
// waveform over the score page over the piano roll beside the mixer); the
// child-pane routine every pane runs through; and the note names of MIDI
// pitches. The split sizes are pure functions; the drawing reads the page
// model, writes only the scratch view state and queues actions. UI thread.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_kit/components/split_pane.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// Sharps and flats mixed as keyboard players name the black keys.
inline constexpr std::array<std::string_view, 12> PITCH_CLASS_NAMES = {
    "C", "C\u266F", "D", "E\u266D", "E", "F", "F\u266F", "G", "A\u266D", "A", "B\u266D", "B"};

// The pitch clamped to 0..255 and truncated: its class name and octave
// (60 is C4, 0..11 are octave -1).
[[nodiscard]] std::string pitch_name(double pitch);

// What a pane draws: the region, the page model, the view state and the
// frame's action list.
using PaneContent = std::function<void(tessix_ui::Ui&, const PageModel&, WorkspaceViewState&, std::vector<UiAction>&)>;

// Parts of the page that other views provide: the workspace toolbar row and
// the mixer panel. An empty part leaves its place empty.
struct WorkspacePageParts {
    PaneContent toolbar;
    PaneContent mixer;
};

// The wave split: waveform on top, stored height `wave_height`.
[[nodiscard]] tessix_kit::PaneSplit wave_split();
// The stored waveform height after the split: 94..204.
[[nodiscard]] float stored_wave_height(float split_size);

// The score split's numbers for the height available to it.
struct ScoreSplitSizes {
    float a = 0.0f;              // max(height, 338) - 8
    float min_primary = 0.0f;    // min(0.46 a, 158)
    float min_secondary = 0.0f;  // min(0.46 a, 154)
    float size = 0.0f;           // this frame's score height before the split clamps it
};
[[nodiscard]] ScoreSplitSizes score_split_sizes(float available_height, float score_ratio);
[[nodiscard]] tessix_kit::PaneSplit score_split(const ScoreSplitSizes& sizes);
// The stored ratio after the split: size / a within 0.35..0.75.
[[nodiscard]] float stored_score_ratio(float split_size, float a);

// The mixer split: mixer on the right; a double-click keeps the width.
[[nodiscard]] tessix_kit::PaneSplit mixer_split(float mixer_width);

// Runs `content` in a child region fixed to `rect` and clipped to it within
// the parent's clip.
void show_pane(tessix_ui::Ui& ui, std::string_view pane_id, tessix_ui::Rect rect, WorkspaceViewState& view,
               std::vector<UiAction>& actions, const PageModel& page, const PaneContent& content);

void show_workspace_page(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                         std::vector<UiAction>& actions, const WorkspacePageParts& parts = {});
void show_score_split(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                      std::vector<UiAction>& actions, const WorkspacePageParts& parts = {});
void show_mixer_split(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                      std::vector<UiAction>& actions, const WorkspacePageParts& parts = {});

}  // namespace lorvane
