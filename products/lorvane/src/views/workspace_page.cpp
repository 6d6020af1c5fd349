/*
 * Lays the page out as nested splits: the waveform on top, the score below it, then the mixer
 * beside the piano roll. On each frame a split is built from the sizes kept in WorkspaceViewState,
 * shown, and its resulting size written back, which is how a resize carries over to the next
 * frame. The waveform and the mixer keep points, while the score keeps a ratio, so it follows the
 * window's height. The page model, view state and action list travel down through show_pane at
 * each level, and the toolbar and mixer are handed in as parts that may be empty.
 */
#include "views/workspace_page.hpp"

#include <algorithm>
#include <cmath>

#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"
#include "views/mixer_panel.hpp"
#include "views/piano_roll_page.hpp"
#include "views/score_page.hpp"
#include "views/waveform_view.hpp"
#include "views/workspace_panel.hpp"

namespace lorvane {

using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

constexpr float kPageSpacing = 8.0f;
constexpr float kSplitHandle = 8.0f;

// Copies the whole style, changes the vertical gap alone and sets it back, so the other style
// values stay as they were.
void set_vertical_spacing(Ui& ui, float spacing) {
    tessix_ui::Style style = ui.style();
    style.spacing.item_spacing.y = spacing;
    ui.set_style(std::move(style));
}

}  // namespace

std::string pitch_name(double pitch) {
    // NaN has to be caught before the clamp, which would let it through to an undefined cast to
    // int. A pitch of 61.9 truncates to 61, whose class is 61 % 12 = 1 and octave 61 / 12 - 1 = 4,
    // giving C♯4.
    const double clamped = std::isnan(pitch) ? 0.0 : std::clamp(pitch, 0.0, 255.0);
    const int p = static_cast<int>(clamped);
    return std::string(PITCH_CLASS_NAMES[static_cast<std::size_t>(p % 12)]) + std::to_string(p / 12 - 1);
}

tessix_kit::PaneSplit wave_split() {
    tessix_kit::PaneSplit split(tessix_ui::Id::from_str("lorvi-wave-split"), 2);
    // The second minimum, 338, is also the floor score_split_sizes puts under its height; change
    // the two together.
    split.default_size(116.0f).min_sizes(94.0f, 338.0f);
    return split;
}

float stored_wave_height(float split_size) { return std::clamp(split_size, 94.0f, 204.0f); }

ScoreSplitSizes score_split_sizes(float available_height, float score_ratio) {
    ScoreSplitSizes s;
    s.a = std::max(available_height, 338.0f) - kSplitHandle;
    // Each minimum is at most 0.46 a, so together they take at most 0.92 a and the range for the
    // size below cannot turn inside out.
    s.min_primary = std::min(0.46f * s.a, 158.0f);
    s.min_secondary = std::min(0.46f * s.a, 154.0f);
    // The upper bound is applied last and wins. With 338 points available a is 330 and both
    // minimums are 151.8; a ratio of 0.57 asks for 188.1 but gets 330 - 151.8 = 178.2.
    s.size = std::min(s.a - s.min_secondary, std::max(s.min_primary, score_ratio * s.a));
    return s;
}

tessix_kit::PaneSplit score_split(const ScoreSplitSizes& sizes) {
    tessix_kit::PaneSplit split(tessix_ui::Id::from_str("lorvi-score-split"), 2);
    split.default_size(std::max(0.6f * sizes.a, 48.0f)).min_sizes(sizes.min_primary, sizes.min_secondary);
    return split;
}

float stored_score_ratio(float split_size, float a) {
    const float ratio = a > 0.0f ? split_size / a : 0.57f;
    // The finite test comes before the clamp because std::clamp hands NaN back unchanged, and a
    // stored NaN would spoil the following frames.
    return std::clamp(std::isfinite(ratio) ? ratio : 0.57f, 0.35f, 0.75f);
}

tessix_kit::PaneSplit mixer_split(float mixer_width) {
    tessix_kit::PaneSplit split(tessix_ui::Id::from_str("lorvi-mixer-split"), 1);
    // The current width doubles as the default size; a width that is not finite gives 240 instead.
    split.default_size(std::isfinite(mixer_width) ? mixer_width : 240.0f).min_sizes(354.0f, 450.0f);
    return split;
}

void show_pane(Ui& ui, std::string_view pane_id, Rect rect, WorkspaceViewState& view, std::vector<UiAction>& actions,
               const PageModel& page, const PaneContent& content) {
    // The id is derived from the parent's, so nested splits can reuse the names "primary-pane" and
    // "secondary-pane" without sharing an identity.
    Ui pane = ui.child_ui(rect, tessix_ui::Layout::vertical(), ui.id().with(pane_id));
    pane.set_clip_rect(rect.intersect(ui.clip_rect()));
    // Calling an empty std::function would throw, so a part that was not supplied simply draws
    // nothing.
    if (content) content(pane, page, view, actions);
}

void show_mixer_split(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions,
                      const WorkspacePageParts& parts) {
    // The pane is at least as wide as its tabs need in the language (with
    // the frame's margins of 7 points): a long translation widens the pane
    // instead of losing letters.
    if (parts.mixer) {
        // The extra 14 points are the two side margins of 7 that the body below takes off.
        const float tabs = mixer_tabs_width(ui, view.language) + 14.0f;
        // Must run before the split is built, since both its default size and the width passed to
        // it come from this field. It only ever widens: tabs of 380 points raise a width of 354 to
        // 394.
        if (std::isfinite(view.mixer_width) && view.mixer_width < tabs) view.mixer_width = tabs;
    }
    const tessix_kit::PaneSplit split = mixer_split(view.mixer_width);
    float width = view.mixer_width;
    width = split.show(
        ui, width,
        [&](Ui& pane) {
            const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(pane);
            const PaneContent framed = [&](Ui& inner, const PageModel& p, WorkspaceViewState& v,
                                           std::vector<UiAction>& a) {
                inner.painter().rect_filled(inner.max_rect(), tessix_ui::CornerRadius{}, theme.surface);
                const Rect r = inner.max_rect();
                // In a pane narrower than 14 points or lower than 8 the far edge stops at the near
                // one, leaving an empty rectangle and not an inverted one.
                const Rect body{r.min + Vec2{7.0f, 4.0f},
                                Vec2{std::max(r.max.x - 7.0f, r.min.x + 7.0f), std::max(r.max.y - 4.0f, r.min.y + 4.0f)}};
                show_pane(inner, "mixer", body, v, a, p, parts.mixer);
            };
            show_pane(pane, "primary-pane", pane.max_rect(), view, actions, page, framed);
        },
        [&](Ui& pane) {
            show_pane(pane, "secondary-pane", pane.max_rect(), view, actions, page,
                      [](Ui& inner, const PageModel& p, WorkspaceViewState& v, std::vector<UiAction>& a) {
                          show_piano_roll_page(inner, p, v, a);
                      });
        });
    view.mixer_width = width;
}

void show_score_split(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions,
                      const WorkspacePageParts& parts) {
    const ScoreSplitSizes sizes = score_split_sizes(ui.available_size().y, view.score_ratio);
    const tessix_kit::PaneSplit split = score_split(sizes);
    float size = sizes.size;
    size = split.show(
        ui, size,
        [&](Ui& pane) {
            show_pane(pane, "primary-pane", pane.max_rect(), view, actions, page,
                      [](Ui& inner, const PageModel& p, WorkspaceViewState& v, std::vector<UiAction>& a) {
                          show_score_page(inner, p, v, a);
                      });
        },
        [&](Ui& pane) {
            show_pane(pane, "secondary-pane", pane.max_rect(), view, actions, page,
                      [&parts](Ui& inner, const PageModel& p, WorkspaceViewState& v, std::vector<UiAction>& a) {
                          show_mixer_split(inner, p, v, a, parts);
                      });
        });
    // The ratio is rewritten on each frame, not just after a drag, so a height limited by the
    // minimums also changes it: 178.2 of 330 is stored as 0.54.
    view.score_ratio = stored_score_ratio(size, sizes.a);
}

void show_workspace_page(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions,
                         const WorkspacePageParts& parts) {
    // Set first, so that the gap already applies when the toolbar, banner and split are placed.
    set_vertical_spacing(ui, kPageSpacing);
    if (parts.toolbar) parts.toolbar(ui, page, view, actions);
    show_error_banner(ui, page.status, view, actions);
    const tessix_kit::PaneSplit split = wave_split();
    float height = view.wave_height;
    height = split.show(
        ui, height,
        [&](Ui& pane) {
            show_pane(pane, "primary-pane", pane.max_rect(), view, actions, page,
                      [](Ui& inner, const PageModel& p, WorkspaceViewState& v, std::vector<UiAction>& a) {
                          show_waveform_view(inner, p, v, a);
                      });
        },
        [&](Ui& pane) {
            show_pane(pane, "secondary-pane", pane.max_rect(), view, actions, page,
                      [&parts](Ui& inner, const PageModel& p, WorkspaceViewState& v, std::vector<UiAction>& a) {
                          show_score_split(inner, p, v, a, parts);
                      });
        });
    view.wave_height = stored_wave_height(height);
}

}  // namespace lorvane
