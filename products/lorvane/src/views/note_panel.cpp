/*
 * Draws the card for the one selected note and turns what happens on it into queued actions,
 * leaving the project itself untouched. Each frame note_inspector_panel takes a working copy,
 * either fresh from the note or the one an unfinished drag left in UI memory, lets the rows change
 * it, and hands it with the pressed buttons to inspector_actions. That function derives the times
 * again from the note and queues a replacement only on a difference. Two things live between
 * frames: the dragged value's unrounded carry and the InspectorDrag. Both are removed on a drawn
 * frame without a drag.
 */
#include "views/note_panel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "state/catalog.hpp"
#include "state/file_kinds.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/select.hpp"
#include "tessix_kit/i18n/number_text.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"
#include "views/workspace_page.hpp"

namespace lorvane {

namespace le = lorvane_engine;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

constexpr float kInspectorRow = 28.0f;

// A value dragged sideways: `speed` per point, clamped; whole values keep
// the drag's remainder between frames. True while the pointer holds a drag
// of it.
bool inspector_drag_value(Ui& ui, std::string_view id_text, double& value, double lo, double hi, double speed,
                          bool whole, const std::string& text, std::string_view tooltip) {
    // `value` is input and output: without a drag it comes back untouched, so merely drawing a
    // control does not alter the copy. `hi` must not be below `lo`, as std::clamp demands.
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const tessix_ui::Id id = ui.id().with(id_text);
    const tessix_ui::Response r =
        ui.allocate_exact_size(Vec2{std::max(ui.available_size().x, 40.0f), 22.0f}, tessix_ui::Sense::click_and_drag(), id);
    const tessix_ui::Id carry_id = id.with("carry");
    if (r.dragged) {
        const float dx = ui.ctx().read([](const tessix_ui::ContextState& s) { return s.input.pointer.delta.x; });
        // The unrounded running value is kept because rounding would swallow slow movement. Pitch
        // 60 at 0.25 per point becomes 60.25 after one point and still reads 60; the next point
        // makes 60.5, which rounds to 61. Adding each single point to the rounded value would give
        // 60.25 every time and never leave 60.
        double carry = tessix_kit::memory_get<double>(ui.ctx(), carry_id).value_or(value);
        if (r.drag_started) carry = value;
        // The carry itself is clamped, not just the result, so a pointer pulled far past a limit
        // builds up no excess and the value moves as soon as the pointer turns back.
        carry = std::clamp(carry + static_cast<double>(dx) * speed, lo, hi);
        tessix_kit::memory_insert(ui.ctx(), carry_id, carry);
        value = whole ? std::round(carry) : carry;
    } else {
        // With the carry gone, the next drag starts from the value then current, not from where an
        // earlier drag ended.
        tessix_kit::memory_remove<double>(ui.ctx(), carry_id);
    }
    const tessix_ui::Painter& p = ui.painter();
    p.rect(r.rect, tessix_ui::CornerRadius::same(4), r.hovered ? theme.hover : theme.surface,
           tessix_ui::Stroke{1.0f, theme.border});
    (void)tessix_kit::paint_text_at(p, r.rect.center(), tessix_kit::Anchor2::center_center(), text,
                                    tessix_ui::FontId::proportional(12.5f), theme.text);
    if (!tooltip.empty()) (void)r.on_hover_text(std::string(tooltip));
    return r.dragged;
}

// A drag in progress: the note as it was when the drag began, the working
// copy the drag has made of it so far and the frame that last kept it.
struct InspectorDrag {
    le::Note base;
    InspectorCopy copy;
    std::uint64_t frame = 0;
};

// Prints milliseconds, then strips trailing zeros but keeps one digit after the point: 1.250 gives
// "1.25 s" and 2.000 gives "2.0 s".
std::string inspector_seconds_text(double seconds) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    std::string text(buffer);
    while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
    return text + " s";
}

// Takes up the full `width` whatever the text's length, so the controls after it line up from row
// to row.
void inspector_label(Ui& ui, std::string_view text, const tessix_kit::KitTheme& theme, float width) {
    const Rect at = ui.allocate_space(Vec2{width, kInspectorRow});
    (void)tessix_kit::paint_text_at(ui.painter(), Vec2{at.min.x, at.center().y}, tessix_kit::Anchor2::left_center(),
                                    text, tessix_ui::FontId::proportional(12.0f), theme.text_muted);
}

}  // namespace

// The length is the difference of two converted times, not a converted tick count, so a tempo
// change inside the note is counted.
InspectorCopy inspector_copy(const le::Note& note, const le::TempoClock& clock) {
    InspectorCopy copy{note, clock.tick_to_seconds(note.start), 0.0};
    copy.length_seconds = clock.tick_to_seconds(note.end) - copy.start_seconds;
    return copy;
}

// Needs no UI, and only the commit depends on `commit`: button actions are queued even while a
// drag holds the edit back. Audition plays the edited pitch and velocity, so it can sound a change
// that is not yet in the project.
std::vector<UiAction> inspector_actions(const InspectorCopy& edited, const le::Note& note, const le::TempoClock& clock,
                                        const InspectorButtons& buttons, bool commit) {
    std::vector<UiAction> actions;
    if (buttons.close) actions.push_back(UiAction{UiAction::SelectNote{std::nullopt}});
    if (buttons.remove) actions.push_back(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::DeleteNote{note.id}}}});
    if (buttons.audition) actions.push_back(UiAction{UiAction::AuditionNote{edited.note.pitch, edited.note.velocity}});
    if (!commit) return actions;
    le::Note copy = edited.note;
    // Exact comparison of doubles works here because untouched times came from this same
    // calculation on the same note. Ticks are recomputed only after a real change; otherwise the
    // trip through seconds and back could shift a note whose pitch alone was edited.
    const InspectorCopy derived = inspector_copy(note, clock);
    if (edited.start_seconds != derived.start_seconds || edited.length_seconds != derived.length_seconds) {
        copy.start = clock.seconds_to_tick(edited.start_seconds);
        // The end follows from start plus length in seconds, so moving the start carries the end
        // along. If both land on tick 480, the end becomes 481 and the note keeps one tick.
        copy.end = std::max(clock.seconds_to_tick(edited.start_seconds + edited.length_seconds), copy.start + 1);
    }
    copy.id = note.id;
    if (copy != note) actions.push_back(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::ReplaceNote{copy}}}});
    return actions;
}

// Must agree with the rows note_inspector_panel lays out: 7 x 28 + 6 = 202 points, or 8 x 28 + 6 =
// 230 with a confidence. A row added there needs counting here.
float note_inspector_height(const le::Note& note) {
    // The heading, pitch, staff, velocity, start, length and button rows,
    // the confidence row, and the frame's margins of 3 points.
    return (note.confidence ? 8.0f : 7.0f) * kInspectorRow + 6.0f;
}

bool note_inspector_panel(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions) {
    if (page.session == nullptr || page.selection == nullptr || page.selection->len() != 1) return false;
    const le::Project& project = page.session->project();
    // The selection can name a note the project does not have; then no card is drawn.
    const le::Note* note = project.note(*page.selection->first());
    if (note == nullptr) return false;
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const auto text = [&view](std::string_view key) { return catalog_text(view.language, key); };
    // While a drag holds, the card edits the copy the drag has made (kept
    // between frames) and commits nothing; the drag's release commits it as
    // one edit, so one drag is one undo step. A copy made for another note,
    // or for one that changed meanwhile, is dropped, and so is one that no
    // frame has kept since the last (the card was gone while the pointer
    // let go: nothing saw the drag end).
    const tessix_ui::Id drag_id = ui.id().with("lorvi-note-drag");
    const std::uint64_t frame_nr = ui.ctx().frame_nr();
    InspectorCopy copy = inspector_copy(*note, project.clock);
    // The frame test allows a gap of one: a copy kept in frame 100 is taken up in frame 101 but
    // not in 102. The release frame still passes it, which is how the final values reach the
    // commit.
    if (const std::optional<InspectorDrag> held = tessix_kit::memory_get<InspectorDrag>(ui.ctx(), drag_id);
        held && held->base == *note && held->frame + 1 >= frame_nr) {
        copy = held->copy;
    }
    // Rows add to this with `|=`, which does not short-circuit, so each control is still drawn
    // after an earlier one reports a drag.
    bool dragging = false;
    InspectorButtons pressed;
    const double end_seconds = project.end_seconds();

    tessix_ui::Frame frame;
    frame.fill = tessix_kit::mix_color(theme.background, theme.accent, theme.dark ? 0.12f : 0.08f);
    frame.inner_margin = Vec2{8.0f, 3.0f};
    frame.corner_radius = tessix_ui::CornerRadius::same(6);
    (void)frame.show(ui, [&](Ui& card) {
        tessix_ui::Style style = card.style();
        // No vertical gap between rows, since note_inspector_height adds up bare row heights.
        style.spacing.item_spacing = Vec2{6.0f, 0.0f};
        card.set_style(std::move(style));
        const float label_width = 64.0f;
        // Reserves a full-width strip and runs `body` in it at once, so the bodies may capture
        // locals by reference. An empty label takes no space and leaves the whole row to the body.
        const auto row = [&](std::string_view label, const std::function<void(Ui&)>& body) {
            const Rect r = card.allocate_space(Vec2{card.available_size().x, kInspectorRow});
            Ui line = card.child_ui(r, tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center));
            if (!label.empty()) inspector_label(line, label, theme, label_width);
            body(line);
        };
        row("", [&](Ui& line) {
            const Rect at = line.allocate_space(Vec2{line.available_size().x, kInspectorRow});
            (void)tessix_kit::paint_text_at(line.painter(), Vec2{at.min.x, at.center().y},
                                            tessix_kit::Anchor2::left_center(), text("note.title"),
                                            tessix_ui::FontId::proportional(13.0f), theme.text);
        });
        row("", [&](Ui& line) {
            double pitch = copy.note.pitch;
            dragging |= inspector_drag_value(line, "lorvi-note-pitch", pitch, 21.0, 108.0, 0.25, true,
                                             pitch_name(pitch), text("note.pitch"));
            // The cast loses nothing: a drag hands back a whole number within 21..108, and without
            // one this is the byte that was read.
            copy.note.pitch = static_cast<std::uint8_t>(pitch);
        });
        row("", [&](Ui& line) {
            const std::array<std::string_view, 2> names{text("note.left"), text("note.right")};
            const std::array<tessix_kit::SelectOption, 2> options{tessix_kit::SelectOption(names[0]),
                                                                  tessix_kit::SelectOption(names[1])};
            // Measuring both names keeps the field's width the same whichever staff is chosen.
            const float widest = widest_text_width(line.painter(), names, tessix_ui::FontId::proportional(13.0f), 0.0f);
            // Every hand but Left shows as the second option. The hand is written back only when
            // the select reports a change, so showing a note does not rewrite it. Such a change is
            // no drag and is committed in the same frame.
            std::size_t index = copy.note.hand == le::NoteHand::Left ? 0 : 1;
            tessix_kit::SelectField field(line.ctx(), "lorvi-note-staff");
            field.width(std::ceil(widest + 38.0f));
            if (field.show_index(line, index, options).changed) {
                copy.note.hand = index == 0 ? le::NoteHand::Left : le::NoteHand::Right;
            }
        });
        row(text("note.velocity"), [&](Ui& line) {
            double velocity = copy.note.velocity;
            dragging |= inspector_drag_value(line, "lorvi-note-velocity", velocity, 1.0, 127.0, 0.25, true,
                                             std::to_string(static_cast<int>(velocity)), {});
            copy.note.velocity = static_cast<std::uint8_t>(velocity);
        });
        row(text("note.start"), [&](Ui& line) {
            // One point is 0.01 s. The std::max in this row and the next keeps the upper limit
            // from falling below the lower one, even in a project of zero length.
            dragging |= inspector_drag_value(line, "lorvi-note-start", copy.start_seconds, 0.0,
                                             std::max(end_seconds, 0.0), 0.01, false,
                                             inspector_seconds_text(copy.start_seconds), {});
        });
        row(text("note.length"), [&](Ui& line) {
            dragging |= inspector_drag_value(line, "lorvi-note-length", copy.length_seconds, 0.01,
                                             std::max(end_seconds, 0.01), 0.01, false,
                                             inspector_seconds_text(copy.length_seconds), {});
        });
        if (copy.note.confidence) {
            row("", [&](Ui& line) {
                // The confidence is a fraction, so 0.87 reads as 87 percent; it is shown only and
                // cannot be edited here.
                const double percent = std::round(static_cast<double>(*copy.note.confidence) * 100.0);
                const std::string shown = tessix_kit::format_percent(view.language, static_cast<std::int64_t>(percent));
                const tessix_ui::Response r = line.label(shown);
                (void)r.on_hover_text(std::string(text("note.confidence")));
            });
        }
        row("", [&](Ui& line) {
            pressed.close = tessix_kit::IconButton{text("action.close"), 76}.show(line).clicked;
            pressed.remove = tessix_kit::IconButton{text("action.delete"), 81}.show(line).clicked;
            pressed.audition = tessix_kit::IconButton{text("note.audition"), 104}.show(line).clicked;
        });
    });
    if (dragging) {
        // Nothing is committed during the drag, so the project's note stays equal to `base` and
        // the next frame accepts the copy.
        tessix_kit::memory_insert(ui.ctx(), drag_id, InspectorDrag{*note, copy, frame_nr});
    } else {
        tessix_kit::memory_remove<InspectorDrag>(ui.ctx(), drag_id);
    }
    // On release the local copy still holds the dragged values although the memory was just
    // cleared. Dragging pitch 60 to 62 over many frames thus queues nothing until this call runs
    // with commit true, and then one ReplaceNote.
    for (UiAction& action : inspector_actions(copy, *note, project.clock, pressed, !dragging)) {
        actions.push_back(std::move(action));
    }
    return true;
}

}  // namespace lorvane
