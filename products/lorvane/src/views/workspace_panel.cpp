/*
 * Draws the window's central area and two smaller pieces, the error banner and the analysis
 * progress bar. The panel works out its rectangle from the screen, paints the background, and runs
 * the workspace page in an inset child region with the toolbar and mixer plugged in as parts.
 * Texts are looked up in the catalog by key and language at drawing time. User answers leave as
 * queued actions or as flags on the view state.
 */
#include "views/workspace_panel.hpp"

#include <cmath>

#include "state/catalog.hpp"
#include "views/mixer_panel.hpp"
#include "views/workspace_page.hpp"
#include "views/workspace_toolbar.hpp"
#include "tessix_kit/components/callout.hpp"
#include "tessix_kit/components/progress.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace lorvane {

using tessix_ui::Rect;
using tessix_ui::Vec2;

std::string_view progress_stage_key(lorvane_engine::ProgressStage stage) {
    switch (stage) {
        case lorvane_engine::ProgressStage::Opening: return "status.opening";
        case lorvane_engine::ProgressStage::Isolating: return "status.isolate";
        case lorvane_engine::ProgressStage::Notes: return "status.notes";
        case lorvane_engine::ProgressStage::Harmony: return "status.harmony";
        case lorvane_engine::ProgressStage::Preparing: return "status.preparing";
        case lorvane_engine::ProgressStage::Writing: return "status.writing";
    }
    // Reached only by a value outside the listed stages. With no default case in the switch, a
    // compiler that warns about unhandled enumerators can point out a newly added stage.
    return "status.opening";
}

void show_error_banner(tessix_ui::Ui& ui, const StatusLine* status, WorkspaceViewState& view,
                       std::vector<UiAction>& actions) {
    // Returning before anything is laid out means the banner takes no height when there is no
    // error.
    if (status == nullptr || !status->is_error()) return;
    const std::string_view message = catalog_text(view.language, status->key());
    tessix_kit::Callout callout("lorvi-error", message);
    callout.with_tone(4)
        .with_action(catalog_text(view.language, "action.details"))
        .with_dismiss_label(catalog_text(view.language, "action.close"))
        .with_dismissible(true);
    const tessix_kit::CalloutResult answer = callout.show(ui);
    // The clearing is only queued here; the status itself is read-only to this function. The
    // details flag, by contrast, is set directly on the view.
    if (answer.dismissed) actions.push_back(UiAction{UiAction::ClearStatus{}});
    if (answer.action_clicked) view.show_error_details = true;
}

tessix_kit::ProgressBar analysis_progress_bar(const JobState& job, tessix_kit::UiLanguage language) {
    // NaN and infinity become 0 before the clamp, as NaN would pass through it.
    const float fraction = std::isfinite(job.fraction) ? std::clamp(job.fraction, 0.0f, 1.0f) : 0.0f;
    tessix_kit::ProgressBar bar("analysis", fraction);
    bar.with_label(catalog_text(language, progress_stage_key(job.stage)))
        .with_indeterminate(fraction == 0.0f)
        .with_show_percent(true)
        .height(5.0f);
    return bar;
}

void show_analysis_progress(tessix_ui::Ui& ui, const JobState& job, tessix_kit::UiLanguage language) {
    (void)analysis_progress_bar(job, language).show(ui);
}

void show_workspace_panel(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                          std::vector<UiAction>& actions, float top, float bottom) {
    const Rect screen = ctx.screen_rect();
    // The lower edge never rises above the upper one, so a window shorter than top plus bottom
    // gives a panel of zero height. On a screen 600 high with top 32 and bottom 24 the panel runs
    // from 32 to 576.
    const Rect panel{Vec2{screen.min.x, screen.min.y + top}, Vec2{screen.max.x, std::max(screen.max.y - bottom, screen.min.y + top)}};
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_context(ctx);
    const tessix_ui::Id id = tessix_ui::Id::from_str("lorvi-workspace-panel");
    tessix_ui::Ui root = ctx.background_ui();
    tessix_ui::Ui ui = root.child_ui(panel, tessix_ui::Layout::vertical(), id);
    // Painted before the page is run, so that the page's drawing lands on top of the fill.
    ui.painter().rect_filled(panel, tessix_ui::CornerRadius{}, theme.background);
    const Rect inner{panel.min + Vec2{12.0f, 8.0f}, Vec2{std::max(panel.max.x - 12.0f, panel.min.x + 12.0f),
                                                         std::max(panel.max.y - 8.0f, panel.min.y + 8.0f)}};
    tessix_ui::Ui body = ui.child_ui(inner, tessix_ui::Layout::vertical().with_cross_justify(true), id.with("page"));
    // The page's nested callbacks hold this object by reference, so it has to live until
    // show_workspace_page returns.
    WorkspacePageParts parts;
    parts.toolbar = workspace_toolbar;
    // Adapts the signature: the mixer panel takes the language alone, not the whole view state.
    parts.mixer = [](tessix_ui::Ui& pane, const PageModel& p, WorkspaceViewState& v, std::vector<UiAction>& a) {
        mixer_panel(pane, p, v.language, a);
    };
    show_workspace_page(body, page, view, actions, parts);
}

}  // namespace lorvane
