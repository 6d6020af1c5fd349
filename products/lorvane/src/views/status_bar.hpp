// The status bar along the window's bottom edge: one line of what the
// application is doing (the running job's stage and percentage), or its
// last message, or what it knows of the score (its key, or whether audio is
// ready), and beside it the grid, the playback speed and the staff zoom.
// Reads state only; queues no action. The texts are pure functions; UI
// thread for the drawing.
#pragma once

#include <string>

#include "state/desktop_app.hpp"
#include "tessix_ui/context.hpp"

namespace lorvane {

// "E♭ major", "F♯ minor"; without a key "Audio ready" with audio, else
// "Ready".
[[nodiscard]] std::string status_score_text(const lorvane_engine::Session& session, tessix_kit::UiLanguage language);
// The stage's label, and " · " with the percentage unless the fraction is
// exactly 0.
[[nodiscard]] std::string status_job_text(const JobState& job, tessix_kit::UiLanguage language);

struct StatusBarTexts {
    std::string primary;
    // Grid · rate · staff zoom, as "1/16 · 1.00× · 100%".
    std::string secondary;
};
// The job beats the status message, which beats the score text.
[[nodiscard]] StatusBarTexts status_bar_texts(const PageModel& page, const WorkspaceViewState& view);

// The kit's status strip "lorvi-status" at the bottom of the window.
void draw_status_bar(const tessix_ui::Context& ctx, const PageModel& page, const WorkspaceViewState& view);

}  // namespace lorvane
