// The staff view's note gestures: the pitch drag of a pressed head and the
// note menu's target while the caller's popup is open.
#include <algorithm>
#include <cmath>

#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_notation_kit/staff_view.hpp"

namespace tessix_notation_kit {

using tessix_ui::ContextState;
using tessix_ui::Vec2;

namespace {

// Turns pointer input on the staff into a pitch drag and a target for the note menu. Both gestures
// keep their state between frames in the context's memory, under ids derived from the response's
// id. The drag takes one snapshot of the input per call, updates its stored record, and reports a
// preview while the button is held and a commit on release. The menu finds its note on the opening
// click or long touch, then reuses the stored target for as long as the popup stays open over the
// same layout.
struct DragSnapshot {
    std::optional<Vec2> position;
    bool window_focused = true;
    bool pressed = false;
    bool released = false;
    std::optional<Vec2> release_position;
    bool down = false;
};

DragSnapshot drag_snapshot(const tessix_ui::Context& ctx) {
    return ctx.read([](const ContextState& s) {
        DragSnapshot snap;
        const tessix_ui::InputState& in = s.input;
        snap.position = in.pointer.pos;
        snap.window_focused = in.viewport.focused;
        snap.pressed = in.pointer.pressed[0];
        snap.down = in.pointer.down[0];
        // With several primary releases in one frame the last one wins. Its own position is kept
        // because the pointer may have moved on by the time the frame is read.
        for (const tessix_ui::Event& e : in.events) {
            const auto* b = std::get_if<tessix_ui::event::PointerButtonEvent>(&e);
            if (b != nullptr && b->button == tessix_ui::PointerButton::Primary && !b->pressed) {
                snap.released = true;
                snap.release_position = b->pos;
            }
        }
        return snap;
    });
}

// The note menu's stored target with the layout it was found in: a weak
// reference, so that a new layout at a freed address never passes as
// current.
struct StoredMenuTarget {
    std::weak_ptr<const StaffLayout> layout;
    NoteMenuTarget target;
};

PitchDragState swallow_state(PitchDragKind kind) {
    PitchDragState s;
    s.kind = kind;
    return s;
}

}  // namespace

PitchDragState pitch_drag(const tessix_ui::Response& response, bool enabled, const StaffLayout& layout, Vec2 origin,
                          float step) {
    const tessix_ui::Context& ctx = response.ctx;
    const tessix_ui::Id id = response.id.with("staff-pitch-drag");
    // Dropping the record here keeps a drag begun before the gesture was disabled from resuming
    // later.
    if (!enabled) {
        tessix_kit::memory_remove<PitchDrag>(ctx, id);
        return {};
    }
    const DragSnapshot snap = drag_snapshot(ctx);
    // Losing focus ends the drag without a commit, since its release may never be seen.
    if (!snap.window_focused) {
        tessix_kit::memory_remove<PitchDrag>(ctx, id);
        return swallow_state(PitchDragKind::Swallow);
    }
    // This is a working copy: changes to it last beyond this call only through the insert in the
    // held-button branch.
    std::optional<PitchDrag> drag = tessix_kit::memory_get<PitchDrag>(ctx, id);
    if (snap.pressed && response.pointer_down_on && snap.position && snap.position->is_finite()) {
        // The layout has its own coordinates, so the origin is subtracted for the hit test and
        // added back to the head for the preview.
        const std::optional<PlacedNote> hit = staff_note_at(layout, *snap.position - origin, layout.staff_space);
        if (hit) {
            drag = PitchDrag{hit->event_id, *snap.position, Vec2{hit->head_x, hit->head_y} + origin, false, false};
        } else {
            drag.reset();
        }
    }
    if (!drag) return {};
    // Escape is consumed only while a drag exists. The flag stays set until the button is up, so
    // moving on cannot revive the drag.
    if (tessix_kit::consume_escape(ctx) || drag->cancelled) drag->cancelled = true;
    int steps = 0;
    const std::optional<Vec2> at = snap.release_position ? snap.release_position : snap.position;
    if (std::isfinite(step) && step > 0.0f && at && at->is_finite()) {
        // Screen y grows downwards, so an upward drag counts positive: a press at 100 now at 87
        // with a step of 4 gives 3.25, rounded to 3.
        const float raw = std::round((drag->press.y - at->y) / step);
        // The clamp comes before the casts, so the count also fits the int8_t of the commit.
        steps = static_cast<int>(std::clamp(raw, -127.0f, 127.0f));
    }
    // Once set, this stays set: a head dragged away and back commits nothing, yet its release is
    // still swallowed and not taken for a plain click.
    drag->moved = drag->moved || steps != 0;
    if (snap.released) {
        tessix_kit::memory_remove<PitchDrag>(ctx, id);
        if (steps != 0 && !drag->cancelled) {
            PitchDragState commit;
            commit.kind = PitchDragKind::Commit;
            commit.event_id = drag->event_id;
            commit.steps = static_cast<std::int8_t>(steps);
            return commit;
        }
        return swallow_state(drag->moved || drag->cancelled ? PitchDragKind::Swallow : PitchDragKind::Idle);
    }
    if (snap.down) {
        tessix_kit::memory_insert(ctx, id, *drag);
        if (drag->moved && !drag->cancelled) {
            PitchDragState preview;
            preview.kind = PitchDragKind::Preview;
            preview.from = drag->head;
            // The preview snaps to whole steps: a head at y 50 moved 3 steps of 4 is shown at 38.
            preview.to = Vec2{drag->head.x, drag->head.y - static_cast<float>(steps) * step};
            return preview;
        }
        return swallow_state(drag->cancelled ? PitchDragKind::Swallow : PitchDragKind::Idle);
    }
    // The button is up but no release event came, so the drag ends without a commit.
    tessix_kit::memory_remove<PitchDrag>(ctx, id);
    return swallow_state(drag->moved || drag->cancelled ? PitchDragKind::Swallow : PitchDragKind::Idle);
}

std::optional<NoteMenuTarget> note_menu(tessix_ui::Ui& ui, const tessix_ui::Response& response,
                                        const std::shared_ptr<const StaffLayout>& layout, Vec2 origin,
                                        const StaffViewInput& input, const NoteMenuContent* content) {
    const tessix_ui::Context& ctx = ui.ctx();
    const tessix_ui::Id popup = response.id.with("popup");
    const tessix_ui::Id id = response.id.with("note-menu-target");
    const bool open = ctx.is_popup_open(popup);
    const auto close = [&]() -> std::optional<NoteMenuTarget> {
        if (open) ctx.close_popup();
        tessix_kit::memory_remove<StoredMenuTarget>(ctx, id);
        return std::nullopt;
    };
    const bool fresh = response.long_touched || response.secondary_clicked;
    if (!fresh && !open) return std::nullopt;
    NoteMenuTarget target;
    if (fresh) {
        const std::optional<Vec2> pos = ctx.read([](const ContextState& s) { return s.input.pointer.pos; });
        // A fresh click without a usable position or a note under it also closes a popup that is
        // already open.
        if (!pos || !pos->is_finite()) return close();
        const std::optional<PlacedNote> hit = staff_note_at(*layout, *pos - origin, layout->staff_space);
        if (!hit) return close();
        // The slot is mapped once, on opening, so a playhead that moves on does not change the
        // target of an open menu.
        target = NoteMenuTarget{map_to_sequence_slot(input.score, hit->slot, input.playhead_slot), input.part_index,
                                hit->event_id};
        if (content == nullptr || !*content) return close();
        tessix_kit::memory_insert(ctx, id, StoredMenuTarget{layout, target});
    } else {
        const std::optional<StoredMenuTarget> stored = tessix_kit::memory_get<StoredMenuTarget>(ctx, id);
        // An expired reference locks to null and so differs from the current layout; the popup
        // closes instead of acting on a note of an older layout.
        if (!stored || stored->layout.lock() != layout || content == nullptr || !*content) return close();
        target = stored->target;
    }
    (*content)(ui, response, target);
    // Asked again because the content may have closed the popup; the target is still returned for
    // this frame.
    if (!ctx.is_popup_open(popup)) tessix_kit::memory_remove<StoredMenuTarget>(ctx, id);
    return target;
}

}  // namespace tessix_notation_kit
