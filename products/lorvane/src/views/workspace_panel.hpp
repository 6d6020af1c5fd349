// The window's central panel with the workspace page, the error banner at
// the top of the page and the progress row of the analysis banner. They
// read the page model, set fields of the scratch view state and queue
// actions. UI thread, inside a frame.
#pragma once

#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_kit/components/progress.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// The central panel: the screen less `top` and `bottom` points (title and
// status bars), filled with the theme's background, inner margins 12 left
// and right and 8 top and bottom, no rounding, no stroke; the workspace page
// fills it.
void show_workspace_panel(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                          std::vector<UiAction>& actions, float top = 0.0f, float bottom = 0.0f);

// The danger callout of an `Error` status: Close queues `ClearStatus`,
// Details sets `show_error_details`. Nothing for any other status.
void show_error_banner(tessix_ui::Ui& ui, const StatusLine* status, WorkspaceViewState& view,
                       std::vector<UiAction>& actions);

// The analysis progress bar: the stage's text, busy while the fraction is
// still 0, the percentage shown, 5 points high.
void show_analysis_progress(tessix_ui::Ui& ui, const JobState& job, tessix_kit::UiLanguage language);
[[nodiscard]] tessix_kit::ProgressBar analysis_progress_bar(const JobState& job, tessix_kit::UiLanguage language);

// The catalog key of a job's stage.
[[nodiscard]] std::string_view progress_stage_key(lorvane_engine::ProgressStage stage);

}  // namespace lorvane
