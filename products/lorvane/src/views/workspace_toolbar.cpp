/*
 * Draws the toolbar as one row with two groups laid over the same rectangle: transport controls
 * growing from the left and analysis controls growing from the right. Both read the page model,
 * put editor and settings requests or the separation choice into the view state, and queue
 * everything else as actions. After both groups are laid out their extents are compared; if they
 * meet, a more compact level is remembered for this width and language and the frame is asked to
 * be drawn again. The clock readout is prepared by pure functions that turn the playhead into bar,
 * tempo and meter texts.
 */
#include "views/workspace_toolbar.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <string_view>

#include "lorvane_engine/domain/notation/notation.hpp"
#include "state/catalog.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/select.hpp"
#include "tessix_kit/components/settings_row.hpp"
#include "tessix_kit/components/toggles.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/piano_roll/toolbar.hpp"
#include "views/mixer_panel.hpp"
#include "views/product_theme.hpp"

namespace lorvane {

namespace le = lorvane_engine;
using tessix_kit::ButtonSize;
using tessix_kit::ButtonTone;
using tessix_kit::IconButton;
using tessix_kit::KitButton;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// Used both as the gap between items and as the smallest gap allowed between the left and right
// groups in the fit test.
constexpr float kToolbarSpacing = 6.0f;
constexpr std::uint8_t kMediumIconButton = 2;
// An entry's position is cast to and from GridResolution, so the order here must match that enum's
// values.
constexpr std::string_view toolbar_grid_labels[] = {"1/8", "1/16", "1/32", "1/16T"};

void set_toolbar_spacing(Ui& ui) {
    tessix_ui::Style style = ui.style();
    style.spacing.item_spacing.x = kToolbarSpacing;
    ui.set_style(std::move(style));
}

// A one-line text in the row, its height the row's, centred on it.
void toolbar_text(Ui& ui, std::string_view text, const tessix_ui::FontId& font, tessix_ui::Color32 color,
                  float row_height) {
    // Measured with the same font that paints it, so the space reserved matches the text drawn.
    const float width = tessix_kit::measure_text_width(ui.painter(), text, font);
    const Rect at = ui.allocate_space(Vec2{width, row_height});
    (void)tessix_kit::paint_text_at(ui.painter(), Vec2{at.min.x, at.center().y}, tessix_kit::Anchor2::left_center(),
                                    text, font, color);
}

// The tempo in its shortest decimal form (104, 97.5), to the hundredth: a
// clock stores whole microseconds a quarter, so 104 BPM reads 104.00002.
double shown_bpm(float bpm) {
    // The rounding is done in double because a float such as 97.46 widened afterwards would print
    // with a tail of stray digits. A tempo that is not finite reads 120.
    return std::isfinite(bpm) ? std::round(static_cast<double>(bpm) * 100.0) / 100.0 : 120.0;
}
std::string shortest_bpm_text(float bpm) { return fmt::format("{}", shown_bpm(bpm)); }

// Any job counts as busy here, whatever its kind or stage.
bool toolbar_job_idle(const PageModel& page) { return !page.job.has_value(); }

// How far the row gives way at a width and in a language where its laid-out
// texts did not fit: 1 draws the quantize and transcription buttons as icons
// (their labels become their tooltips), 2 also the compact row (readout and
// separation switch), 3 also the play button as an icon.
struct ToolbarFit {
    // Compared for exact equality with the row's width, so the slightest resize drops the
    // remembered level and starts again from 0.
    float width = 0.0f;
    tessix_kit::UiLanguage language = tessix_kit::UiLanguage::En;
    int level = 0;
};
// The last level; beyond it the row no longer asks to be redrawn, and groups that still meet stay
// as they are.
constexpr int kToolbarFitLevels = 3;

}  // namespace

// Matches by exact equality, which holds for rates picked from the toolbar because those are
// queued straight from the same table. A rate that is not listed is shown as entry 4.
std::size_t speed_option_index(double rate) {
    for (std::size_t i = 0; i < kTransportSpeeds.size(); ++i) {
        if (kTransportSpeeds[i] == rate) return i;
    }
    return 4;
}

// Two decimals are always written, so 0.5 becomes "0.50×" and 1 becomes "1.00×".
std::string speed_option_label(double speed) { return fmt::format("{:.2f}\u00D7", speed); }

// Everything is read at a single tick, derived once from the playhead, so the bar, tempo and meter
// describe the same moment.
ClockPosition clock_position(const le::Session& session, double playhead) {
    const le::Project& project = session.project();
    const std::uint64_t tick = project.clock.seconds_to_tick(playhead);
    ClockPosition at;
    const std::optional<le::TickLocation> where = le::notation_locate_tick(session.notation().timeline, tick);
    // The located index counts from 0 and the shown bar from 1; when the tick cannot be located
    // the readout says bar 1.
    at.bar = where ? where->index + 1 : 1;
    at.bpm = project.clock.bpm_at(tick);
    for (const midi_core::MeterSegment& meter : project.clock.meters()) {
        // The last meter starting at or before the tick wins, and stopping early relies on the
        // meters being in ascending tick order. With 4/4 at tick 0 and 3/4 at tick 1920, tick 1919
        // gives 4/4 and tick 1920 gives 3/4.
        if (meter.tick > tick) break;
        at.beats = meter.beats;
        at.unit = meter.unit;
    }
    return at;
}

// Bar 5 at 104 BPM in 4/4 gives the padded number "05" after the bar word, "104 BPM · 4/4", and
// the playhead and end times joined by a slash. The compact form keeps only the tempo and the
// playhead time.
ClockReadoutTexts clock_readout_texts(bool compact, const ClockPosition& at, double playhead, double end_seconds,
                                      tessix_kit::UiLanguage language) {
    ClockReadoutTexts texts;
    texts.time = format_transport_time(playhead);
    if (compact) {
        texts.tempo = shortest_bpm_text(at.bpm) + " BPM";
        // The bar text stays empty on this path, and clock_readout takes that as the sign to leave
        // it out.
        return texts;
    }
    texts.bar = fmt::format("{} {:02}", catalog_text(language, "clock.bar"), at.bar);
    texts.tempo = fmt::format("{} BPM \u00B7 {}/{}", shortest_bpm_text(at.bpm), at.beats, at.unit);
    texts.time += " / ";
    texts.time += format_transport_time(end_seconds);
    return texts;
}

void clock_readout(Ui& ui, bool compact, const ClockPosition& at, double playhead, const le::Project& project,
                   WorkspaceViewState& view) {
    const ClockReadoutTexts texts = clock_readout_texts(compact, at, playhead, project.end_seconds(), view.language);
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    ToolbarGroupOptions options;
    options.size = 2;
    options.item_spacing = kToolbarSpacing;
    (void)toolbar_group_frame(ui, options, [&](Ui& row, float row_height) {
        if (!texts.bar.empty()) {
            toolbar_text(row, texts.bar, tessix_ui::FontId::proportional(12.0f), theme.text_muted, row_height);
        }
        // The tempo is a button among plain texts: clicking it is what opens the clock editor.
        const tessix_ui::Response tempo = KitButton::ghost(texts.tempo).with_size(ButtonSize::Medium).show(row);
        (void)tempo.on_hover_text(std::string(catalog_text(view.language, "clock.settings")));
        if (tempo.clicked) {
            // The editor starts from the rounded tempo the user sees, so a clock holding 104.00002
            // opens as 104.
            view.clock_editor = ClockEditorRequest{.bpm = static_cast<float>(shown_bpm(at.bpm)), .beats = at.beats, .unit = at.unit};
        }
        toolbar_text(row, texts.time, tessix_ui::FontId::monospace(11.0f), theme.text, row_height);
    });
}

// The caller lays this group out from right to left, so the first item drawn, settings, ends up at
// the far right and the transcription button nearest the transport controls.
void analysis_toolbar_group(Ui& ui, bool compact, const PageModel& page, WorkspaceViewState& view,
                            std::vector<UiAction>& actions, bool icons) {
    const tessix_kit::UiLanguage language = view.language;
    const auto text = [language](std::string_view key) { return catalog_text(language, key); };
    const bool idle = toolbar_job_idle(page);
    // Each of these facts is false without a session, which lets the rest of the group use them
    // with no null check of its own.
    const bool has_notes = page.session != nullptr && !page.session->project().notes.empty();
    const bool has_content = page.session != nullptr && page.session->has_content();
    const bool has_audio = page.session != nullptr && page.session->has_audio();

    // 1. Settings.
    if (IconButton{.tooltip = tessix_kit::kit_catalog_lookup(language, "settings.title"), .icon = 195,
                   .size = kMediumIconButton}
            .show(ui)
            .clicked) {
        view.show_settings = true;
    }
    // 2. Quantize.
    const auto quantize = [&] {
        // Either a compact row or the first fit level is enough to reduce this button to its icon.
        // Both branches return the same kind of response, so the click is handled once below.
        if (compact || icons) {
            return tessix_studio_kit::toolbar_icon_button(
                ui, idle && has_notes,
                IconButton{.tooltip = text("analysis.quantize"), .icon = 100, .size = kMediumIconButton});
        }
        return tessix_studio_kit::toolbar_button(ui, idle && has_notes,
                                                 KitButton::secondary(text("analysis.quantize"))
                                                     .with_leading_icon(100)
                                                     .with_size(ButtonSize::Medium));
    }();
    // The enabling condition is checked again with the click, so the edit is queued only when no
    // job runs and there are notes.
    if (quantize.clicked && idle && has_notes) {
        actions.push_back(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::QuantizeNotes{}}}});
    }
    // 3. Grid.
    {
        const std::vector<tessix_kit::SelectOption> options(std::begin(toolbar_grid_labels),
                                                            std::end(toolbar_grid_labels));
        const auto grid = page.session != nullptr ? static_cast<std::size_t>(page.session->project().grid) : 1;
        // Without a session, or with a grid value past the four labels, entry 1 is shown, which
        // reads "1/16".
        std::size_t index = grid < options.size() ? grid : 1;
        const std::size_t before = index;
        tessix_kit::SelectField field(ui.ctx(), "lorvi-grid");
        field.width(64.0f);
        // Picking the entry already shown queues nothing, which avoids an edit that changes
        // nothing.
        if (field.show_index(ui, index, options).changed && index != before) {
            actions.push_back(UiAction{UiAction::Edit{le::EditCommand{
                le::EditCommand::SetGrid{static_cast<le::GridResolution>(index)}}}});
        }
    }
    // 4.
    (void)tessix_kit::toolbar_separator(ui);
    // 5. Separation. Without the separation model the switch shows off and
    // takes no click; hovering it tells why.
    const bool can_separate = page.separation_available;
    // A local copy is what the switch flips; the view state is updated from it further down, and
    // only when separation is available.
    bool separate = can_separate && view.separation == SeparationMode::On;
    const std::string_view hint = text(can_separate ? "analysis.isolate_hint" : "analysis.separation_missing");
    tessix_ui::Rect switch_rect;
    if (compact) {
        const tessix_ui::Response toggle = ui.add_enabled_ui(can_separate, [&](Ui& slot) {
            return IconButton{.tooltip = hint, .icon = 43, .size = kMediumIconButton, .selected = separate}.show(slot);
        });
        // Kept from either form of the switch so that the hover region explaining a missing model
        // covers exactly what was drawn.
        switch_rect = toggle.rect;
        // Only the icon form has to flip the value by hand; the full switch below is given the
        // variable itself.
        if (toggle.clicked && can_separate) separate = !separate;
    } else {
        // The group sits in a space of its own width: its frame lays its
        // content out from the left.
        const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
        const std::string_view label = text("analysis.separate");
        const ToolbarGroupOptions options;
        // The width has to be known before the group is drawn, as the space is taken from the
        // right-to-left row first and filled afterwards. A label of 60 points gives 109, plus the
        // left and right margins of the group.
        const float toggle_width =
            tessix_kit::measure_text_width(ui.painter(), label, tessix_ui::FontId::proportional(13.0f)) + 49.0f;
        const float width = toggle_width + options.margin_left_top.x + options.margin_right_bottom.x;
        const float height = toolbar_group_row_height(options.size, theme.comfortable);
        const Rect at = ui.allocate_space(Vec2{width, height});
        switch_rect = at;
        // A horizontal child undoes the row's right-to-left direction inside this space, so the
        // switch's content runs from the left.
        Ui slot = ui.child_ui(at, tessix_ui::Layout::horizontal(), ui.id().with("lorvi-separate"));
        // Has to come before the group is drawn, since disabling affects only the widgets added
        // afterwards.
        if (!can_separate) slot.disable();
        (void)toolbar_group_frame(slot, options, [&](Ui& row, float) {
            tessix_kit::ToggleSwitch toggle(label, separate);
            toggle.size = ButtonSize::Medium;
            (void)tessix_kit::toggle_switch(toggle, row).on_hover_text(std::string(hint));
        });
    }
    if (can_separate) {
        // Switching off replaces only On with Off; any other value is left as it is. When the
        // model is missing this branch is skipped altogether, so the user's earlier choice
        // survives until separation is available again.
        view.separation = separate ? SeparationMode::On
                                   : (view.separation == SeparationMode::On ? SeparationMode::Off : view.separation);
    } else {
        // A disabled widget is never hovered: the reason rides on a region
        // of its own over the switch.
        (void)ui.interact(switch_rect, ui.id().with("lorvi-separate-why"), tessix_ui::Sense::hover())
            .on_hover_text(std::string(hint));
    }
    // 6. Transcription.
    const std::string_view run_key = has_audio && has_notes && !compact ? "analysis.retry" : "analysis.run";
    // The primary tone marks this as the next step while the session has no content, and it steps
    // back once there is some. The retry label needs audio, notes and a row that is not compact.
    const tessix_ui::Response run =
        icons ? tessix_studio_kit::toolbar_icon_button(
                    ui, idle,
                    IconButton{.tooltip = text(run_key), .icon = 217,
                               .tone = has_content ? ButtonTone::Ghost : ButtonTone::Primary,
                               .size = kMediumIconButton})
              : tessix_studio_kit::toolbar_button(ui, idle,
                                                  KitButton::secondary(text(run_key))
                                                      .with_tone(has_content ? ButtonTone::Secondary : ButtonTone::Primary)
                                                      .with_size(ButtonSize::Medium)
                                                      .with_leading_icon(217));
    if (run.clicked && idle) {
        // With audio present the analysis is requested directly. Without it a file has to be
        // opened first, and the separation choice decides which kind; it was updated above, so a
        // switch flipped in this same frame already counts.
        if (has_audio) {
            actions.push_back(UiAction{UiAction::Load{PendingAction{PendingAction::Analyse{}}}});
        } else {
            actions.push_back(UiAction{UiAction::Open{can_separate && view.separation == SeparationMode::On
                                                          ? OpenKind::SongAudio
                                                          : OpenKind::KeyboardStem}});
        }
    }
}

void transport_toolbar_row(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions) {
    const Rect given = ui.available_rect();
    // The height is fixed at one row whatever is available, and both groups are given this same
    // rectangle.
    const Rect rect{given.min, Vec2{given.max.x, given.min.y + kToolbarRowHeight}};
    // The row of the width where its texts fit; where they did not (a long
    // translation), the level found then, until the width or the language
    // change.
    const tessix_ui::Id fit_id = ui.id().with("lorvi-toolbar-fit");
    const std::optional<ToolbarFit> fit = tessix_kit::memory_get<ToolbarFit>(ui.ctx(), fit_id);
    // A remembered level applies only to the very width and language it was found for; otherwise
    // the row tries its full form again.
    const int level = fit && fit->width == rect.width() && fit->language == view.language ? fit->level : 0;
    // Written as a negated comparison so that a NaN width also ends up compact.
    const bool compact = !(rect.width() >= kToolbarFullWidth) || level >= 2;
    const tessix_kit::UiLanguage language = view.language;
    const auto text = [language](std::string_view key) { return catalog_text(language, key); };
    const bool has_content = page.session != nullptr && page.session->has_content();
    const bool playing = page.playback != nullptr && page.playback->playing();
    const bool loop_on = page.playback != nullptr && page.playback->loop_on();
    (void)ui.allocate_rect(rect, tessix_ui::Sense::hover());

    // A child region of its own gives the left group its own extent, which the fit test reads at
    // the end.
    Ui left = ui.child_ui(rect, tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center),
                          ui.id().with("lorvi-transport"));
    left.set_clip_rect(rect.intersect(ui.clip_rect()));
    set_toolbar_spacing(left);
    // 1-4. Play or pause, stop, back to start, loop.
    const std::string_view play_label = text(playing ? "transport.pause" : "transport.play");
    const tessix_ui::Response play =
        level >= 3 ? tessix_studio_kit::toolbar_icon_button(
                         left, has_content,
                         IconButton{.tooltip = play_label, .icon = static_cast<tessix_kit::IconKind>(playing ? 105 : 104),
                                    .tone = has_content ? ButtonTone::Primary : ButtonTone::Secondary,
                                    .size = kMediumIconButton})
                   : tessix_studio_kit::toolbar_button(left, has_content,
                                                       KitButton::secondary(play_label)
                                                           .with_tone(has_content ? ButtonTone::Primary
                                                                                  : ButtonTone::Secondary)
                                                           .with_size(ButtonSize::Medium)
                                                           .with_min_width(84.0f)
                                                           .with_leading_icon(playing ? 105 : 104));
    // The icon form already uses its tooltip for the label, so the keyboard hint is added only to
    // the button with text.
    if (level < 3) (void)play.on_hover_text(std::string(text("help.play_space")));
    // The same playing flag picks the label, the icon and the action, so a click does what the
    // button showed.
    if (play.clicked && has_content) actions.push_back(playing ? UiAction{UiAction::Pause{}} : UiAction{UiAction::Play{}});
    if (tessix_studio_kit::toolbar_icon_button(
            left, has_content, IconButton{.tooltip = text("transport.stop"), .icon = 106, .size = kMediumIconButton})
            .clicked &&
        has_content) {
        actions.push_back(UiAction{UiAction::Stop{}});
    }
    if (tessix_studio_kit::toolbar_icon_button(
            left, has_content, IconButton{.tooltip = text("transport.jump"), .icon = 108, .size = kMediumIconButton})
            .clicked &&
        has_content) {
        // With the loop on, going back means the loop's start; otherwise it means time 0.
        actions.push_back(UiAction{UiAction::Seek{loop_on ? page.loop_start : 0.0}});
    }
    if (tessix_studio_kit::toolbar_icon_button(left, has_content,
                                               IconButton{.tooltip = text("transport.loop"), .icon = 112,
                                                          .size = kMediumIconButton, .selected = loop_on})
            .clicked &&
        has_content) {
        actions.push_back(UiAction{UiAction::ToggleLoop{}});
    }
    // 5-6. The readout.
    (void)tessix_kit::toolbar_separator(left);
    // Without a session there is no clock to read, so the readout is left out and the later items
    // move left.
    if (page.session != nullptr) {
        clock_readout(left, compact, clock_position(*page.session, page.playhead), page.playhead,
                      page.session->project(), view);
    }
    // 7. Speed.
    {
        std::array<std::string, kTransportSpeeds.size()> labels;
        std::vector<tessix_kit::SelectOption> options;
        options.reserve(labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i) {
            labels[i] = speed_option_label(kTransportSpeeds[i]);
            options.emplace_back(labels[i]);
        }
        // Without playback the list shows the entry for normal speed, 1.0.
        const double rate = page.playback != nullptr ? page.playback->mix().rate : 1.0;
        std::size_t index = speed_option_index(rate);
        const std::size_t before = index;
        tessix_kit::SelectField field(left.ctx(), "lorvi-speed");
        field.width(69.0f);
        // The bound is checked before the table is indexed, and choosing the speed already shown
        // queues nothing.
        if (field.show_index(left, index, options).changed && index != before && index < kTransportSpeeds.size()) {
            actions.push_back(UiAction{UiAction::SetSpeed{kTransportSpeeds[index]}});
        }
    }
    // 8. Click.
    const bool click_on = page.playback != nullptr && page.playback->mix().click_enabled;
    // Unlike the transport buttons, this one is not tied to content, so the click can be switched
    // before anything is loaded.
    if (IconButton{.tooltip = text("transport.click"), .icon = 124, .size = kMediumIconButton, .selected = click_on}
            .show(left)
            .clicked) {
        actions.push_back(UiAction{UiAction::ToggleClick{}});
    }
    // 9. Instrument.
    instrument_select(left, page, language, actions);

    // 10. The analysis group at the right end.
    Ui right = ui.child_ui(rect, tessix_ui::Layout::right_to_left().with_cross_align(tessix_ui::Align::Center),
                           ui.id().with("lorvi-analysis"));
    // Clipped to the row within the parent's clip, so a group that is too long is cut at the row's
    // edge and does not paint over its neighbours.
    right.set_clip_rect(rect.intersect(ui.clip_rect()));
    set_toolbar_spacing(right);
    // The first level only turns the buttons into icons; the second reaches this group through the
    // compact flag.
    analysis_toolbar_group(right, compact, page, view, actions, level >= 1);
    // The two groups meet: the laid-out texts do not fit the width, and the
    // row gives way one level more, drawn again at once.
    if (level < kToolbarFitLevels && left.min_rect().max.x + kToolbarSpacing > right.min_rect().min.x) {
        // Stored before the redraw is requested, because the next pass reads its level from this
        // entry.
        tessix_kit::memory_insert(ui.ctx(), fit_id, ToolbarFit{rect.width(), view.language, level + 1});
        ui.ctx().request_discard("the toolbar row does not fit its texts");
    }
}

void workspace_toolbar(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions) {
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const float width = ui.available_size().x;
    // A width that is not finite would give a broken rectangle, so it becomes 0. The extra 10
    // points of height are the insets of 5 above and below, which leave the inner row exactly
    // kToolbarRowHeight high.
    const Rect frame = ui.allocate_space(Vec2{std::isfinite(width) ? width : 0.0f, kToolbarRowHeight + 10.0f});
    ui.painter().rect_filled(frame, tessix_ui::CornerRadius{}, theme.surface);
    // On a frame narrower than 16 points the right edge stops at the left inset, so the width does
    // not go negative.
    const Rect inner{frame.min + Vec2{8.0f, 5.0f}, Vec2{std::max(frame.max.x - 8.0f, frame.min.x + 8.0f),
                                                        frame.max.y - 5.0f}};
    Ui row = ui.child_ui(inner, tessix_ui::Layout::horizontal(), ui.id().with("lorvi-toolbar"));
    row.set_clip_rect(inner.intersect(ui.clip_rect()));
    transport_toolbar_row(row, page, view, actions);
}

}  // namespace lorvane
