/*
 * Shows the recording over time with a ruler and a chord strip below it, and turns pointer, wheel
 * and keyboard input there into seeks, loops, zooming and scrolling. Small functions without
 * drawing decide what an input means, and show_waveform_view gathers the input, calls them and
 * paints. Zoom and scroll live in the view's roll_view, from which the visible time window is
 * derived again after each group of changes. While a job other than writing runs, a progress panel
 * takes the waveform's place, but ruler and chords stay.
 */
#include "views/waveform_view.hpp"

#include <algorithm>
#include <cmath>

#include "state/catalog.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/number_text.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_notation_kit/staff_paint.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/piano_roll/toolbar.hpp"
#include "tessix_studio_kit/waveform/preview.hpp"
#include "views/workspace_panel.hpp"

namespace lorvane {

namespace le = lorvane_engine;
namespace sk = tessix_studio_kit;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// The toolkit's wheel notch.
constexpr float kWavePointsPerLine = 50.0f;
// A Shift drag shorter than this sets no loop, so a slight movement of the hand does not leave a
// tiny one behind.
constexpr double kLoopMinimumSeconds = 0.075;

bool wave_popup_open(const tessix_ui::Context& ctx) {
    return ctx.read([](const tessix_ui::ContextState& s) { return s.open_popup.has_value(); });
}

}  // namespace

// The floor keeps an empty project from giving a length of zero, which later code divides by.
double waveform_total(const le::Project& project) { return std::max(project.end_seconds(), 0.001); }

WaveJobMode wave_job_mode(const std::optional<JobState>& job) {
    // A writing job leaves the waveform in view and usable; the other stages replace it with the
    // progress panel.
    if (!job || job->stage == le::ProgressStage::Writing) return WaveJobMode::None;
    return job->analysis ? WaveJobMode::Analysis : WaveJobMode::Other;
}

WheelInput waveform_wheel_events(std::span<const tessix_ui::Event> events, float page_height, float points_per_line) {
    (void)page_height;  // the toolkit's wheel events are in points already
    // The floor of one rules out a division by zero or by a negative line height.
    const float per_line = std::max(points_per_line, 1.0f);
    WheelInput in;
    for (const tessix_ui::Event& e : events) {
        if (const auto* z = std::get_if<tessix_ui::event::Zoom>(&e)) {
            // A factor that is not finite or not positive is dropped, since it would spoil the
            // whole product.
            if (std::isfinite(z->factor) && z->factor > 0.0f) in.zoom *= z->factor;
        } else if (const auto* w = std::get_if<tessix_ui::event::Wheel>(&e)) {
            const double dx = w->delta.x;
            const double dy = w->delta.y;
            // Ctrl means zoom whatever else is held; without it, Shift or a mainly sideways
            // movement pans. Equal amounts in both directions count as zoom.
            const bool zoom = w->modifiers.ctrl || (!w->modifiers.shift && !(std::abs(dx) > std::abs(dy)));
            if (zoom) {
                // One line of 50 points zooms by 1.18 and two lines by about 1.39. A single event
                // is limited to twelve lines either way.
                in.zoom *= std::pow(1.18, std::clamp(dy / per_line, -12.0, 12.0));
            } else if (w->modifiers.shift) {
                // Both axes are added, so the gesture pans whichever axis the wheel's movement
                // arrives on.
                in.pan += dx + dy;
            } else {
                in.pan += dx;
            }
        }
    }
    return in;
}

WheelInput waveform_wheel_input(const tessix_ui::Context& ctx, Rect area, float points_per_line) {
    // Takes the wheel and zoom events nobody has consumed and marks them, so that an enclosing
    // scroll area or a later widget does not act on the same movement. Collecting and marking
    // happen in one write to the context.
    return ctx.write([&](tessix_ui::ContextState& s) {
        std::vector<tessix_ui::Event> used;
        for (std::size_t i = 0; i < s.input.events.size(); ++i) {
            const tessix_ui::Event& e = s.input.events[i];
            const bool kind = std::holds_alternative<tessix_ui::event::Wheel>(e) ||
                              std::holds_alternative<tessix_ui::event::Zoom>(e);
            if (!kind || (i < s.input.consumed.size() && s.input.consumed[i])) continue;
            used.push_back(e);
            if (i < s.input.consumed.size()) s.input.consumed[i] = true;
        }
        // The input also keeps the movement as summed values, which must be cleared along with the
        // events or it could be applied a second time. When no event was taken they are left for
        // others.
        if (!used.empty()) {
            (void)s.input.take_scroll_delta();
            s.input.zoom_factor = 1.0f;
        }
        return waveform_wheel_events(used, area.height(), points_per_line);
    });
}

Rect zoom_badge_rect(Rect preview) {
    // In a preview lower than 40 points the badge, 26 high, is centred: at a height of 32 it
    // starts 3 points down. Otherwise it sits 2 points below the top edge.
    const float top = preview.height() < 40.0f ? preview.center().y - 13.0f : preview.min.y + 2.0f;
    return Rect::from_min_size(Vec2{preview.max.x - 112.0f, top}, Vec2{112.0f, 26.0f});
}

ZoomButtons zoom_buttons_enabled(float zoom, double window_width) {
    // Zooming out ends when the whole piece is in view, at zoom 1; zooming in ends once the window
    // shows 0.4 seconds or less.
    return ZoomButtons{zoom > 1.0f, window_width > 0.4};
}

// Decides between seeking and looping for one pass of a press. A plain press seeks to wherever the
// pointer is, also while dragging. Shift sets an anchor, and from then on the drag defines a loop
// even if Shift is let go. The anchor lives with the caller between passes and is dropped once the
// button is up.
std::optional<UiAction> preview_press_step(const LoopPress& press, std::optional<double>& loop_anchor) {
    std::optional<UiAction> action;
    if (press.pressing) {
        if (!press.shift && !loop_anchor) {
            action = UiAction{UiAction::Seek{press.t}};
        } else {
            // The loop starts where the button went down, even if Shift was added later in the
            // drag; without a known origin it starts at the current time.
            if (!loop_anchor) loop_anchor = press.press_time.value_or(press.t);
            if (std::abs(press.t - *loop_anchor) >= kLoopMinimumSeconds) {
                // Dragging backwards works too: an anchor at 2.0 and a pointer at 1.5 give the
                // loop 1.5 to 2.0.
                action = UiAction{UiAction::SetLoop{std::min(press.t, *loop_anchor), std::max(press.t, *loop_anchor)}};
            }
        }
    }
    // Done last, so the pass that reports the release can still set the final loop from the
    // anchor.
    if (!press.button_down) loop_anchor.reset();
    return action;
}

std::optional<std::pair<float, float>> waveform_loop_band(bool loop_on, double loop_start, double loop_end,
                                                         double window_start, double window_width) {
    if (!loop_on || !(window_width > 0.0)) return std::nullopt;
    // Fractions of the window, not clamped: with a window from 10 to 20, a loop from 12 to 25
    // gives 0.2 and 1.5.
    return std::pair{static_cast<float>((loop_start - window_start) / window_width),
                     static_cast<float>((loop_end - window_start) / window_width)};
}

std::optional<ChordStripLabel> chord_strip_label(const tessix_ui::Painter& painter, std::string_view label,
                                                 float room) {
    const auto name = tessix_notation_kit::fit_chord_name(painter, label, 12.0f, 9.0f, room);
    if (!name) return std::nullopt;
    return ChordStripLabel{name->galley->text, name->size};
}

double chord_strip_seek(double window_start, std::optional<double> chord_start, double t) {
    // A chord that began before the visible window is entered at the window's start, not out of
    // view: with the window at 10, a chord from 8 seeks to 10 and one from 12 to 12. Where there
    // is no chord the clicked time is used.
    return chord_start ? std::max(window_start, *chord_start) : t;
}

std::optional<ChordEditorRequest> chord_strip_editor(const le::Project& project, std::uint64_t tick, bool job_running) {
    // No editor opens while a job runs or at or beyond the project's end.
    if (job_running || tick >= project.end_tick) return std::nullopt;
    const le::Chord* chord = project.chord_at(tick);
    // A spot without a chord opens the editor with an empty label.
    return ChordEditorRequest{tick, chord != nullptr ? chord->label : std::string{}};
}

void show_waveform_view(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions) {
    if (page.session == nullptr) return;
    const le::Project& project = page.session->project();
    const tessix_ui::Context& ctx = ui.ctx();
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const double total = waveform_total(project);
    const float spacing = ui.spacing().item_spacing.y;
    const Vec2 avail = ui.available_size();
    // What is left after the ruler, the 24-point chord strip and the two gaps between the three
    // rows, but never below 32.
    const float h = std::max(avail.y - 22.0f - 24.0f - 2.0f * spacing, 32.0f);
    const WaveJobMode mode = wave_job_mode(page.job);
    const bool playing = page.playback != nullptr && page.playback->playing();
    struct WavePointer {
        std::optional<Vec2> pos;
        std::optional<Vec2> origin;
        bool down = false;
        bool released = false;
        bool secondary_down = false;
        bool shift = false;
        Vec2 delta;
    };
    // One read copies all pointer state, so every decision below works from the same moment. Index
    // 0 is the primary button and index 1 the secondary.
    const WavePointer pointer = ctx.read([](const tessix_ui::ContextState& s) {
        const auto& p = s.input.pointer;
        return WavePointer{p.pos, p.press_origin, p.down[0], p.released[0], p.down[1], s.input.modifiers.shift, p.delta};
    });
    std::pair<float, float> ruler_span{0.0f, 0.0f};

    if (mode == WaveJobMode::None) {
        // Following pauses while the user is moving the view, which it would otherwise pull back
        // to the playhead.
        if (playing && view.follow_score && !view.roll_view.is_interacting()) {
            sk::TimeViewport::follow(view.roll_view, total, page.playhead);
        }
        const Rect pane = ui.max_rect();
        const bool hovered = pointer.pos && ui.clip_rect().contains(*pointer.pos);
        // An open popup keeps the wheel for itself, and a gesture already under way is not
        // disturbed.
        if (hovered && !wave_popup_open(ctx) && !view.roll_view.is_interacting()) {
            const WheelInput wheel = waveform_wheel_input(ctx, pane, kWavePointsPerLine);
            if (wheel.zoom != 1.0) {
                const double anchor =
                    std::clamp((pointer.pos->x - pane.min.x) / std::max(pane.width(), 1.0f), 0.0f, 1.0f);
                // The wheel gives a factor, so it is multiplied by the current zoom to get the
                // target. The anchor is the pointer's place across the pane, from 0 to 1.
                sk::TimeViewport::scroll_for_zoom(view.roll_view, total, wheel.zoom * view.roll_view.zoom, anchor);
            }
            // Read after the zoom, because the pan is measured in the new window's width.
            const sk::TimeWindow w = sk::TimeViewport::visible_window(view.roll_view, total);
            if (wheel.pan != 0.0 && total - w.width > 0.0) {
                // The scroll value is the window's start as a share of the time that does not fit.
                // With 100 seconds in total, a window of 20 starting at 40 and a pane 1000 wide, a
                // pan of 50 moves the start to 39 and the scroll to 39 / 80. The test above avoids
                // dividing by zero when everything fits.
                view.roll_view.scroll = static_cast<float>(std::clamp(
                    (w.start - w.width * wheel.pan / std::max(pane.width(), 1.0f)) / (total - w.width), 0.0, 1.0));
            }
        }
        const sk::TimeWindow window = sk::TimeViewport::visible_window(view.roll_view, total);
        // The session's own recording, else the rendered playback to show.
        const le::AudioTrack* track = page.session->tracks().preferred();
        // This local owns the track that the pointer and the level span may refer to, so it has to
        // stay alive until the preview is drawn.
        const std::optional<le::AudioTrack> rendered =
            track == nullptr ? le::display_track(page.rendered_tracks) : std::nullopt;
        if (rendered) track = &*rendered;
        const std::span<const float> levels = track != nullptr ? track->waveform() : std::span<const float>{};
        const double d = track != nullptr ? std::max(track->duration(), 0.001) : total;
        sk::WaveformPreview preview(tessix_ui::Id::from_str("lorvi-waveform"), levels);
        preview.height(h);
        // The range is in shares of the track's length, not the project's: a window from 5 to 10
        // over a 20-second track gives 0.25 to 0.5. It can pass 1 when the project runs longer
        // than the track.
        preview.time_range(window.start / d, (window.start + window.width) / d);
        preview.label = catalog_text(view.language, "wave.recording");
        preview.style = sk::WaveformStyle::Envelope;
        if (window.start <= page.playhead && page.playhead <= window.end()) {
            preview.playhead(static_cast<float>((page.playhead - window.start) / window.width));
        }
        if (const std::optional<std::pair<float, float>> band =
                waveform_loop_band(page.playback != nullptr && page.playback->loop_on(), page.loop_start,
                                   page.loop_end, window.start, window.width)) {
            preview.selection(band->first, band->second);
        }
        const sk::WaveformOutput out = sk::waveform_preview_widget(preview, ui);
        const Rect shown = out.response.rect;
        ruler_span = {out.plot.min.x, out.plot.max.x};
        if (levels.empty()) {
            const std::string_view text = catalog_text(view.language, page.session->has_content() ? "wave.score" : "file.drop");
            (void)tessix_kit::paint_text_at(ui.painter(), shown.center(), tessix_kit::Anchor2::center_center(), text,
                                            tessix_ui::FontId::proportional(12.0f), theme.text_muted);
        }
        const Rect badge = zoom_badge_rect(shown);
        // The badge lies on top of the preview, so its area is left out; otherwise a click on a
        // zoom button would also seek.
        const bool over = pointer.pos && shown.contains(*pointer.pos) && !badge.contains(*pointer.pos);
        LoopPress press;
        // The pass of the release counts as pressing too, so the last pointer position is still
        // acted on.
        press.pressing = (pointer.down || pointer.released) && over && out.response.hovered;
        press.button_down = pointer.down;
        press.shift = pointer.shift;
        if (pointer.pos) {
            const double f = std::clamp((pointer.pos->x - shown.min.x) / std::max(shown.width(), 1.0f), 0.0f, 1.0f);
            // The fraction is clamped to the preview and the time to the project's length, so a
            // press cannot seek beyond the end.
            press.t = std::min(window.time_at(f), total);
        }
        if (pointer.origin) {
            const double f = std::clamp((pointer.origin->x - shown.min.x) / std::max(shown.width(), 1.0f), 0.0f, 1.0f);
            press.press_time = std::min(window.time_at(f), total);
        }
        if (std::optional<UiAction> action = preview_press_step(press, view.loop_anchor)) {
            actions.push_back(std::move(*action));
        }
        // The keyboard helper works in whole milliseconds. A negative playhead is raised to 0
        // first, because converting it to an unsigned number would be undefined.
        if (const std::optional<std::uint64_t> ms = sk::timeline_keyboard_seek(
                out.response, ui, static_cast<std::uint64_t>(std::max(page.playhead, 0.0) * 1000.0),
                static_cast<std::uint64_t>(total * 1000.0))) {
            const double seconds = static_cast<double>(*ms) / 1000.0;
            // Moves the window along, so the new position is in view without waiting for playback
            // to follow.
            sk::TimeViewport::follow(view.roll_view, total, seconds);
            actions.push_back(UiAction{UiAction::Seek{seconds}});
        }
        if (pointer.secondary_down && over && pointer.delta.x != 0.0f && total - window.width > 0.0) {
            // The content moves with the pointer: dragging right by a tenth of the width moves the
            // window back by a tenth of its length.
            view.roll_view.scroll = static_cast<float>(std::clamp(
                (window.start - pointer.delta.x / std::max(shown.width(), 1.0f) * window.width) / (total - window.width),
                0.0, 1.0));
            // The waveform of this pass is already drawn with the old window, so another pass is
            // needed to show the change.
            ctx.request_repaint();
        }
        // The zoom badge.
        ui.painter().rect(badge, tessix_ui::CornerRadius::same(6), theme.surface, tessix_ui::Stroke{1.0f, theme.border});
        const Rect inside{badge.min + Vec2{4.0f, 0.0f}, badge.max - Vec2{4.0f, 0.0f}};
        Ui row = ui.child_ui(inside, tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center),
                             ui.id().with("lorvi-timeline-zoom"));
        tessix_ui::Style style = row.style();
        style.spacing.item_spacing.x = 2.0f;
        row.set_style(std::move(style));
        const ZoomButtons enabled = zoom_buttons_enabled(view.roll_view.zoom, window.width);
        // The three buttons only choose a target; it is applied once below, around the middle of
        // the window.
        float zoom = view.roll_view.zoom;
        if (sk::toolbar_icon_button(row, enabled.zoom_out,
                                    tessix_kit::IconButton{tessix_kit::kit_catalog_text(ctx, "zoom.out"), 45, tessix_kit::DotTone::None, tessix_kit::ButtonTone::Ghost, 1})
                .clicked) {
            zoom = view.roll_view.zoom / 1.5f;
        }
        const std::string percent = tessix_kit::format_percent(
            view.language, static_cast<std::int64_t>(std::lround(view.roll_view.zoom * 100.0f)));
        const tessix_ui::Response fit = tessix_kit::KitButton::ghost(percent).with_min_width(46.0f).show(row);
        (void)fit.on_hover_text(std::string(catalog_text(view.language, "wave.fit")));
        if (fit.clicked) zoom = 1.0f;
        if (sk::toolbar_icon_button(row, enabled.zoom_in,
                                    tessix_kit::IconButton{tessix_kit::kit_catalog_text(ctx, "zoom.in"), 44, tessix_kit::DotTone::None, tessix_kit::ButtonTone::Ghost, 1})
                .clicked) {
            zoom = view.roll_view.zoom * 1.5f;
        }
        if (zoom != view.roll_view.zoom) {
            sk::TimeViewport::scroll_for_zoom(view.roll_view, total, zoom, 0.5);
            ctx.request_repaint();
        }
    } else {
        // Forgets a loop drag that the job interrupted, so it does not carry on from an old anchor
        // when the waveform returns.
        view.loop_anchor.reset();
        const Vec2 size{std::max(avail.x, 80.0f), std::min(h, 220.0f)};
        const Rect panel = ui.allocate_space(size);
        const tessix_ui::Color32 fill =
            tessix_kit::mix_color(theme.faint_line(), theme.accent, theme.dark ? 0.045f : 0.035f);
        const tessix_ui::Color32 outline = tessix_kit::mix_color(fill, theme.accent, theme.dark ? 0.36f : 0.30f);
        ui.painter().rect(panel, tessix_ui::CornerRadius::same(9), fill, tessix_ui::Stroke{1.0f, outline});
        // Up to 680 wide and 24 to 28 high: a panel of 900 by 32 gives a row of 680 by 28.
        const Vec2 inner_size{std::clamp(panel.width() - 32.0f, 0.0f, 680.0f),
                              std::clamp(panel.height() - 4.0f, 24.0f, 28.0f)};
        const Rect inner = Rect::from_min_size(panel.center() - inner_size / 2.0f, inner_size);
        Ui row = ui.child_ui(inner, tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center),
                             ui.id().with("lorvi-wave-progress"));
        // Only an analysis gets a Cancel button; the progress bar then takes the width that
        // remains.
        if (mode == WaveJobMode::Analysis) {
            if (tessix_kit::KitButton::secondary(catalog_text(view.language, "action.cancel")).show(row).clicked) {
                actions.push_back(UiAction{UiAction::CancelJob{}});
            }
            row.add_space(12.0f);
        }
        const Rect bar = row.allocate_space(Vec2{row.available_size().x, std::min(row.available_size().y, 26.0f)});
        Ui bar_ui = row.child_ui(bar, tessix_ui::Layout::vertical(), row.id().with("progress"));
        show_analysis_progress(bar_ui, *page.job, view.language);
        // Insets the ruler by 4 points a side, less in a very narrow panel, so that its ends stay
        // at least one point apart.
        const float dx = std::min((panel.width() - 1.0f) / 2.0f, 4.0f);
        ruler_span = {panel.min.x + dx, panel.max.x - dx};
    }

    // Derived again because zooming, dragging or a keyboard seek above may have moved the view;
    // ruler and chords already show the new window.
    const sk::TimeWindow window = sk::TimeViewport::visible_window(view.roll_view, total);
    sk::waveform_ruler(ui, ruler_span, static_cast<std::uint64_t>(std::max(window.start * 1000.0, 0.0)),
                       static_cast<std::uint64_t>(std::max(window.end() * 1000.0, 0.0)));

    // The chord strip.
    const tessix_ui::Response strip =
        ui.allocate_exact_size(Vec2{ui.available_size().x, 24.0f}, tessix_ui::Sense::click_only());
    const Rect r = strip.rect;
    const tessix_ui::Painter& painter = ui.painter();
    painter.rect_filled(r, tessix_ui::CornerRadius::same(3), theme.surface);
    const auto x_of = [&](double seconds) {
        // Times outside the window land on the strip's edges, so a chord only partly in view is
        // cut there.
        const double f = std::clamp((seconds - window.start) / window.width, 0.0, 1.0);
        return static_cast<float>(r.min.x + f * r.width());
    };
    const std::uint64_t playhead_tick = project.clock.seconds_to_tick(page.playhead);
    if (project.chords.empty()) {
        (void)tessix_kit::paint_text_at(painter, Vec2{r.min.x + 8.0f, r.center().y}, tessix_kit::Anchor2::left_center(),
                                        catalog_text(view.language, "harmony.chords"),
                                        tessix_ui::FontId::proportional(11.0f), theme.text_muted);
    }
    for (const le::Chord& chord : project.chords) {
        const double start = project.clock.tick_to_seconds(chord.start);
        const double end = project.clock.tick_to_seconds(chord.end);
        if (end < window.start || start > window.end()) continue;
        const float x0 = x_of(start);
        const float x1 = x_of(end);
        // Each block is inset by half a point a side to leave a gap to its neighbours, so a
        // narrower one would have almost nothing left to fill.
        if (x1 - x0 < 1.5f) continue;
        const Rect span{Vec2{x0 + 0.5f, r.min.y + 0.5f}, Vec2{x1 - 0.5f, r.max.y - 0.5f}};
        // The end is exclusive: where two chords meet, only the later one is marked as current.
        const bool current = chord.start <= playhead_tick && playhead_tick < chord.end;
        painter.rect_filled(span, tessix_ui::CornerRadius::same(2),
                            tessix_kit::mix_color(theme.surface, theme.accent, current ? 0.29f : 0.12f));
        if (x1 - x0 >= 15.0f) {
            // The name has to fit in the block less 7 points of padding; if chord_strip_label
            // finds no fit, the block stays without text.
            if (const std::optional<ChordStripLabel> text = chord_strip_label(painter, chord.label, span.width() - 7.0f)) {
                (void)tessix_kit::paint_text_at(painter.with_clip_rect(span.intersect(painter.clip_rect())),
                                                Vec2{span.min.x + 4.0f, span.center().y},
                                                tessix_kit::Anchor2::left_center(), text->text,
                                                tessix_ui::FontId::proportional(text->size), theme.text);
            }
        }
    }
    if (window.start <= page.playhead && page.playhead <= window.end()) {
        const float x = x_of(page.playhead);
        painter.line_segment(Vec2{x, r.min.y}, Vec2{x, r.max.y}, tessix_ui::Stroke{1.0f, theme.accent});
    }
    (void)strip.on_hover_text(std::string(catalog_text(view.language, "harmony.interact")));
    if (pointer.pos && r.contains(*pointer.pos)) {
        const double f = std::clamp((pointer.pos->x - r.min.x) / std::max(r.width(), 1.0f), 0.0f, 1.0f);
        // Limited to the project's real end here, not to the total with its small floor.
        const double t = std::min(window.time_at(f), project.end_seconds());
        const std::uint64_t tick = project.clock.seconds_to_tick(t);
        // Tested before the plain click, so these gestures open the editor and do not seek. If the
        // editor is refused, for instance during a job, nothing else happens.
        if (strip.double_clicked || strip.secondary_clicked || strip.long_touched) {
            if (std::optional<ChordEditorRequest> request = chord_strip_editor(project, tick, page.job.has_value())) {
                view.chord_editor = std::move(request);
            }
        } else if (strip.clicked) {
            const le::Chord* chord = project.chord_at(tick);
            const std::optional<double> chord_start =
                chord != nullptr ? std::optional<double>(project.clock.tick_to_seconds(chord->start)) : std::nullopt;
            actions.push_back(UiAction{UiAction::Seek{chord_strip_seek(window.start, chord_start, t)}});
        }
    }
}

}  // namespace lorvane
