// staff_view: the frame of the staff view (engrave, allocate, anchor the
// zoom, follow the playhead, note menu and pitch drag, paint, hits), and
// the hit tests and look-ups it uses.
#include <algorithm>
#include <cmath>

#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_notation_kit/staff_engraving.hpp"
#include "tessix_notation_kit/staff_paint.hpp"
#include "tessix_notation_kit/staff_view.hpp"

namespace tessix_notation_kit {

using tessix_ui::ContextState;
using tessix_ui::Rect;
using tessix_ui::Vec2;

namespace {

// The layout replaced by this frame's zoom step, kept for the later passes
// of the same frame (a pass may be discarded and run again; the cache then
// reports no change, but the step still belongs to this frame).
struct ZoomStepCarry {
    // Number of the frame in which the step happened; a carry found in any other frame is dropped.
    std::uint64_t frame = 0;
    // The layout the step led to. It is compared by pointer, so a later pass that ends up with a
    // different layout does not reuse the step.
    std::shared_ptr<const StaffLayout> layout;
    // The layout that was on screen before the step, needed again to work out where the anchored
    // point stood.
    std::shared_ptr<const StaffLayout> previous;
};

// The last cursor the view followed, under "staff-follow-cursor".
struct FollowedCursor {
    std::uint64_t slot = 0;
    float fraction = 0.0f;
};

// Takes only the y of staff_content_origin for a zero corner, so the margin follows the same clamp
// for the current and for the previous layout.
float staff_top_margin(float allocated_height, float content_height) {
    return staff_content_origin({}, allocated_height, content_height).y;
}

// All four edges count as inside. A NaN coordinate fails the comparisons and gives false.
bool point_in_rect_inclusive(Vec2 p, Rect r) {
    return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y;
}

// Finds the box by subtraction instead of a search, which relies on the slots of a system being
// consecutive. In a system of four boxes starting at slot 8, slot 10 is index 2, while slot 12
// gives index 4 and so null. The pointer points into the system and lives no longer than it.
const SystemMeasure* box_of_slot(const StaffSystem& system, std::uint64_t slot) {
    if (system.measures.empty() || slot < system.measures.front().slot) return nullptr;
    const std::uint64_t at = slot - system.measures.front().slot;
    return at < system.measures.size() ? &system.measures[at] : nullptr;
}

// Keeps one spot of the music at the same screen position while the zoom changes. The spot is
// stored as a slot plus fractions of its box, not as coordinates, because the new layout may put
// the measure in another system. Without a previous layout no zoom step is under way and the
// stored anchor is dropped.
void apply_zoom_anchor(tessix_ui::Ui& ui, const StaffLayout* previous, Vec2 previous_origin,
                       const StaffLayout& layout, Vec2 origin) {
    const tessix_ui::Context& ctx = ui.ctx();
    const tessix_ui::Id id = ui.id().with("staff-zoom-anchor");
    if (previous == nullptr) {
        tessix_kit::memory_remove<ZoomAnchor>(ctx, id);
        return;
    }
    const Rect clip = ui.clip_rect();
    const std::optional<Vec2> pointer = ctx.read([](const ContextState& s) { return s.input.pointer.pos; });
    const Vec2 point = pointer && pointer->is_finite() && point_in_rect_inclusive(*pointer, clip) ? *pointer
                                                                                                 : clip.center();
    std::optional<ZoomAnchor> anchor = tessix_kit::memory_get<ZoomAnchor>(ctx, id);
    // Successive steps reuse the anchor while the point stays within one unit, so errors do not
    // add up from step to step. The negated comparison also rebuilds the anchor when the distance
    // is NaN.
    if (!anchor || !((anchor->point - point).length() < 1.0f)) {
        anchor.reset();
        const std::vector<StaffSystem>& systems = previous->systems;
        if (systems.empty()) return;
        float y = point.y - previous_origin.y;
        float x = point.x - previous_origin.x;
        // A point in the gap between two systems falls to the lower one, and a point below them
        // all to the last.
        auto sys = std::find_if(systems.begin(), systems.end(), [&](const StaffSystem& s) { return y <= s.bottom; });
        if (sys == systems.end()) sys = std::prev(systems.end());
        if (sys->measures.empty()) return;
        auto box = std::find_if(sys->measures.begin(), sys->measures.end(),
                                [&](const SystemMeasure& b) { return x <= b.x1; });
        if (box == sys->measures.end()) box = std::prev(sys->measures.end());
        // Points in the margins move to the nearest edge of the box. The inner max keeps the upper
        // bound from dropping below the lower one, which std::clamp does not allow.
        x = std::clamp(x, box->x0, std::max(box->x0, box->x1));
        y = std::clamp(y, box->top, std::max(box->top, box->bottom));
        const float w = box->x1 - box->x0;
        const float h = box->bottom - box->top;
        ZoomAnchor a;
        a.point = point;
        a.slot = box->slot;
        a.fx = w > 0.0f ? (x - box->x0) / w : 0.0f;
        a.fy = h > 0.0f ? (y - box->top) / h : 0.0f;
        // Taken after the clamp, so it is the screen position of the stored spot and not of the
        // raw pointer; otherwise a pointer in the margin would make the view jump at the first
        // step.
        a.screen = previous_origin + Vec2{x, y};
        tessix_kit::memory_insert(ctx, id, a);
        anchor = a;
    }
    const std::size_t si = system_of_slot(layout.systems, anchor->slot);
    if (si >= layout.systems.size()) return;
    const SystemMeasure* box = box_of_slot(layout.systems[si], anchor->slot);
    if (box == nullptr) return;
    // The same spot in the new layout. With both origins at 0, a box from 100 to 300 and the
    // pointer at 150 give fx 0.25; if the box now runs from 200 to 600, the spot is at 300 and the
    // delta below is 150 - 300 = -150.
    const Vec2 now = origin + Vec2{box->x0 + anchor->fx * (box->x1 - box->x0),
                                   box->top + anchor->fy * (box->bottom - box->top)};
    ui.scroll_with_delta(anchor->screen - now, false);
}

// Scrolls only when the playhead leaves the view, enters a new system or moves on within a wide
// measure. The follow state and the last cursor are updated before the return for a zoom change,
// so the anchor alone positions that frame and the next one does not see the same cursor as new.
void follow_staff_playhead(tessix_ui::Ui& ui, StaffFollowState& state, StaffCursor cursor, const StaffLayout& layout,
                           bool zoom_changed, Vec2 origin) {
    const std::size_t si = system_of_slot(layout.systems, cursor.slot);
    if (si >= layout.systems.size()) return;
    const StaffSystem& system = layout.systems[si];
    const Rect view = ui.clip_rect();
    const float view_width = view.width();
    const bool changed = staff_follow_scroll(state, true, si, view_width);
    const tessix_ui::Context& ctx = ui.ctx();
    const tessix_ui::Id id = ui.id().with("staff-follow-cursor");
    const std::optional<FollowedCursor> before = tessix_kit::memory_get<FollowedCursor>(ctx, id);
    tessix_kit::memory_insert(ctx, id, FollowedCursor{cursor.slot, cursor.fraction});
    if (zoom_changed) return;
    // Starts as the view itself, so an axis that is not replaced below asks for a range that is
    // already visible.
    Rect target = view;
    bool vertical = false;
    if (changed) {
        const float top = origin.y + system.top;
        const float bottom = origin.y + system.bottom;
        if (top < view.min.y || bottom > view.max.y) {
            target.min.y = top;
            target.max.y = bottom;
            vertical = true;
        }
    } else if (before && before->slot == cursor.slot && before->fraction == cursor.fraction) {
        return;
    }
    // Sideways scrolling matters only when the content is wider than the view.
    if (layout.content_width > view_width) {
        const SystemMeasure* box = box_of_slot(system, cursor.slot);
        if (box == nullptr) return;
        const float x0 = origin.x + box->x0;
        const float x1 = origin.x + box->x1;
        std::optional<std::pair<float, float>> horizontal;
        // A measure that fits is brought in whole, once on entry. A wider one cannot be, so the
        // view tracks the playhead itself with one staff space on each side.
        if (x1 - x0 <= view_width) {
            if (changed || !before || before->slot != cursor.slot) horizontal = std::pair{x0, x1};
        } else if (cursor.slot < layout.slot_spacing.size()) {
            const float px = origin.x + slot_x_at(layout.slot_spacing[cursor.slot], cursor.fraction);
            const float sp = layout.staff_space;
            horizontal = std::pair{px - sp, px + sp};
        }
        if (horizontal && (horizontal->first < view.min.x || horizontal->second > view.max.x)) {
            target.min.x = horizontal->first;
            target.max.x = horizontal->second;
            ui.scroll_to_rect(target, false);
            return;
        }
    }
    if (vertical) ui.scroll_to_rect(target, true);
}

// The selection the view last scrolled to.
struct FollowedSelection {
    std::uint64_t event_id = 0;
};

// A newly selected note out of view brings its system into view, the head
// in the middle sideways; once per selection.
void follow_staff_selection(tessix_ui::Ui& ui, const StaffLayout& layout, Vec2 origin,
                            std::optional<std::uint64_t> event_id) {
    const tessix_ui::Context& ctx = ui.ctx();
    const tessix_ui::Id id = ui.id().with("staff-follow-selection");
    if (!event_id) {
        // Forgetting the last note here lets the same note scroll into view again when it is
        // selected anew.
        tessix_kit::memory_remove<FollowedSelection>(ctx, id);
        return;
    }
    const std::optional<FollowedSelection> before = tessix_kit::memory_get<FollowedSelection>(ctx, id);
    if (before && before->event_id == *event_id) return;
    const auto note = std::ranges::find(layout.notes, *event_id, &PlacedNote::event_id);
    // Returns before the selection is stored, so a note that is not in the layout yet is tried
    // again in a later frame.
    if (note == layout.notes.end() || note->system >= layout.systems.size()) return;
    tessix_kit::memory_insert(ctx, id, FollowedSelection{*event_id});
    const StaffSystem& system = layout.systems[note->system];
    const float sp = layout.staff_space;
    // Three staff spaces on each side of the head: with a space of 10 and a head at x 200, the
    // target runs from 170 to 230, plus the origin.
    const Rect target{Vec2{origin.x + note->head_x - 3.0f * sp, origin.y + system.top},
                      Vec2{origin.x + note->head_x + 3.0f * sp, origin.y + system.bottom}};
    const Rect view = ui.clip_rect();
    if (!view.contains_rect(target)) ui.scroll_to_rect(target, true);
}

// Turns the response into at most one action; a default action means nothing was hit. A double
// click is tested first and yields a slot even on a note, while a single click prefers the note
// and falls back to its measure.
StaffViewAction staff_hover_and_click(tessix_ui::Ui& ui, const tessix_ui::Response& response,
                                      const StaffLayout& layout, Vec2 origin, const StaffViewInput& input,
                                      bool editable) {
    const tessix_ui::Context& ctx = ui.ctx();
    const float sp = layout.staff_space;
    if (response.hovered) {
        // The pointer in the layer's own coordinates (a moved or scaled
        // layer takes screen points through the inverse of its transform).
        const std::optional<Vec2> pos =
            ctx.read([&](const ContextState& s) { return s.pointer_in_layer(response.layer); });
        if (pos && staff_note_at(layout, *pos - origin, sp)) {
            ctx.set_cursor_icon(editable ? tessix_ui::CursorIcon::ResizeVertical : tessix_ui::CursorIcon::PointingHand);
        }
    }
    // Keyboard activation is kept apart because it has no position to test against the layout.
    const bool primary_click = response.clicked && !response.keyboard_activated;
    if (!response.keyboard_activated && !primary_click && !response.double_clicked) return {};
    // The interaction position: where the pointer clicked; a key press has none.
    const std::optional<Vec2> at = response.keyboard_activated && !response.double_clicked
                                       ? std::nullopt
                                       : ctx.read([](const ContextState& s) { return s.input.pointer.pos; });
    if (!at || !at->is_finite()) return {};
    const Vec2 point = *at - origin;
    const std::optional<PlacedNote> hit = staff_note_at(layout, point, sp);
    if (response.double_clicked) {
        const std::optional<std::uint64_t> slot = hit ? std::optional(hit->slot) : staff_measure_at(layout, point);
        if (!slot) return {};
        // The layout knows drawn slots, but the action carries an index into the playing sequence
        // if there is one.
        const std::optional<std::uint64_t> mapped = map_to_sequence_slot(input.score, *slot, input.playhead_slot);
        if (!mapped) return {};
        return {StaffActionKind::DoubleClickSlot, 0, *mapped};
    }
    if (hit) return {StaffActionKind::SelectNote, 0, hit->event_id};
    const std::optional<std::uint64_t> slot = staff_measure_at(layout, point);
    if (!slot) return {};
    const std::optional<std::uint64_t> mapped = map_to_sequence_slot(input.score, *slot, input.playhead_slot);
    if (!mapped) return {};
    return {StaffActionKind::ClickSlot, 0, *mapped};
}

}  // namespace

std::optional<PlacedNote> staff_note_at(const StaffLayout& layout, Vec2 point, float sp) {
    if (!point.is_finite() || !std::isfinite(sp)) return std::nullopt;
    const PlacedNote* best = nullptr;
    float best_d = 0.0f;
    for (const PlacedNote& n : layout.notes) {
        // A hollow head without a stem is a whole note, whose head is wider; a hollow head with a
        // stem keeps the normal width.
        const bool whole = (n.value_flags & note_flag_hollow) != 0 && (n.value_flags & note_flag_stem) == 0;
        const float w = whole ? 1.688f : 1.18f;
        const float dx = point.x - n.head_x;
        const float dy = point.y - n.head_y;
        if (std::abs(dx) > w * sp * 0.5f + 0.25f * sp || std::abs(dy) > 0.55f * sp) continue;
        const float d = dx * dx + dy * dy;
        if (best == nullptr || d < best_d) {
            best = &n;
            best_d = d;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// Edges are inclusive, so a point on the line shared by two boxes belongs to the earlier one.
// Between systems there is no result.
std::optional<std::uint64_t> staff_measure_at(const StaffLayout& layout, Vec2 point) {
    for (const StaffSystem& s : layout.systems) {
        for (const SystemMeasure& b : s.measures) {
            if (point.x >= b.x0 && point.x <= b.x1 && point.y >= b.top && point.y <= b.bottom) return b.slot;
        }
    }
    return std::nullopt;
}

// A measure may occur several times in the sequence, and the occurrence closest to the playhead
// wins. If the measure sits at indexes 3 and 7, playhead 6 picks 7, while playhead 5 is 2 away
// from both and picks the one listed first. Without a playhead, distances count from 0.
std::optional<std::uint64_t> map_to_sequence_slot(const StaffScoreRef& score, std::uint64_t slot,
                                                  std::optional<std::uint64_t> playhead_slot) {
    if (!score.sequence_slots) return slot;
    if (slot >= score.slots.size()) return std::nullopt;
    const std::uint64_t m = score.slots[slot].measure_index;
    const std::uint64_t p = playhead_slot.value_or(0);
    std::optional<std::uint64_t> best;
    std::uint64_t best_d = 0;
    for (const MeasureSlot& s : *score.sequence_slots) {
        if (s.measure_index != m) continue;
        // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
        const std::uint64_t d = s.index > p ? s.index - p : p - s.index;
        if (!best || d < best_d) {
            best = s.index;
            best_d = d;
        }
    }
    return best;
}

// Binary search for the first system whose last box is at or after the slot; the result is
// systems.size() if there is none, which callers must check. With systems ending at slots 3, 7 and
// 11, slot 5 tests 7, then 3, and returns 1.
std::size_t system_of_slot(std::span<const StaffSystem> systems, std::uint64_t slot) {
    // Systems are in slot order. A system without boxes never qualifies; in
    // the search it reads as the next system with boxes, which keeps the
    // test monotone.
    const auto before = [&](std::size_t i) {
        while (i < systems.size() && systems[i].measures.empty()) ++i;
        return i < systems.size() && systems[i].measures.back().slot < slot;
    };
    std::size_t lo = 0;
    std::size_t hi = systems.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (before(mid)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    while (lo < systems.size() && systems[lo].measures.empty()) ++lo;
    // The loop above steps over empty systems, on which the search can stop because they read like
    // the next system with boxes.
    return lo;
}

// Splits the spare height evenly but caps the top margin at 24: heights 500 and 480 give 10,
// heights 500 and 300 give 24 instead of 100. Content taller than its space, or a height that is
// not finite, gives 0.
Vec2 staff_content_origin(Vec2 top_left, float allocated_height, float content_height) {
    const float m = (allocated_height - content_height) / 2.0f;
    return top_left + Vec2{0.0f, std::isfinite(m) ? std::clamp(m, 0.0f, 24.0f) : 0.0f};
}

// Turns the playhead into a drawn slot and a fraction from 0 to 1 inside it. With a sequence the
// playhead slot indexes the sequence, and the entry's measure index becomes the drawn slot. An
// index past the end gives no cursor.
std::optional<StaffCursor> staff_cursor(const StaffViewInput& input) {
    if (!input.playhead_slot) return std::nullopt;
    const std::uint64_t p = *input.playhead_slot;
    const MeasureSlot* indexed = nullptr;
    std::uint64_t slot = p;
    if (input.score.sequence_slots) {
        if (p >= input.score.sequence_slots->size()) return std::nullopt;
        indexed = &(*input.score.sequence_slots)[p];
        slot = indexed->measure_index;
    } else {
        if (p >= input.score.slots.size()) return std::nullopt;
        indexed = &input.score.slots[p];
    }
    // At least 1, so that an empty or reversed tick range does not divide by zero. For ticks 960
    // to 2880, tick 1440 is 480 of 1920, a fraction of 0.25; ticks outside the range end up at 0
    // or 1.
    const std::uint64_t length =
        std::max<std::uint64_t>(indexed->end_tick > indexed->start_tick ? indexed->end_tick - indexed->start_tick : 0, 1);
    const std::uint64_t into = std::min(
        input.playhead_tick > indexed->start_tick ? input.playhead_tick - indexed->start_tick : 0, length);
    return StaffCursor{slot, static_cast<float>(static_cast<double>(into) / static_cast<double>(length))};
}

// Reports true once per system, and again after the view width changes. Widths are rounded first,
// so a move from 799.8 to 800.3 does not count. The width is recorded even while inactive.
bool staff_follow_scroll(StaffFollowState& state, bool active, std::uint64_t system, float view_width) {
    const float w = std::isfinite(view_width) ? std::round(view_width) : 0.0f;
    if (!state.last_width || *state.last_width != w) {
        state.last_width = w;
        state.last_system.reset();
    }
    // An empty last_system differs from any value, so the reset above makes the next active call
    // return true.
    if (active && state.last_system != system) {
        state.last_system = system;
        return true;
    }
    return false;
}

// Order matters here: the zoom anchor needs the allocated rect, following must know about the zoom
// step, and an open note menu or a pitch drag holds back following and clicks. Besides returning
// an action, it may change input.selected_event.
StaffViewAction staff_view(tessix_ui::Ui& ui, StaffViewInput& input, Rect visible_rect, bool editable,
                           const NoteMenuContent* note_menu_content) {
    const float visible_height = visible_rect.height();
    const float view_height = std::isfinite(visible_height) ? std::max(visible_height, 120.0f) : 120.0f;
    const score_core::ScorePart* part =
        input.part_index < input.score.parts.size() ? &input.score.parts[input.part_index] : nullptr;
    EngravedLayout engraved =
        engrave_staff_layout(ui, input.score, part, input.zoom, visible_rect.width(), view_height);
    {
        const tessix_ui::Id carry_id = ui.id().with("staff-zoom-step");
        const std::uint64_t frame = ui.ctx().frame_nr();
        if (engraved.previous) {
            tessix_kit::memory_insert(ui.ctx(), carry_id, ZoomStepCarry{frame, engraved.layout, engraved.previous});
        } else if (const auto carry = tessix_kit::memory_get<ZoomStepCarry>(ui.ctx(), carry_id)) {
            if (carry->frame == frame && carry->layout == engraved.layout) {
                engraved.previous = carry->previous;
            } else {
                tessix_kit::memory_remove<ZoomStepCarry>(ui.ctx(), carry_id);
            }
        }
    }
    const std::shared_ptr<const StaffLayout>& layout_ptr = engraved.layout;
    const StaffLayout& layout = *layout_ptr;
    const float allocated_height = std::max(layout.content_height, view_height);
    const tessix_ui::Sense sense = editable ? tessix_ui::Sense::click_and_drag() : tessix_ui::Sense::click_only();
    // At least as tall as the view, so the empty area below a short score still belongs to the
    // response.
    const tessix_ui::Response response = ui.allocate_exact_size({layout.content_width, allocated_height}, sense);
    if (!ui.is_rect_visible(response.rect)) return {};
    const Vec2 origin = response.rect.min + Vec2{0.0f, staff_top_margin(allocated_height, layout.content_height)};
    Vec2 previous_origin = origin;
    // The old layout had its own height and therefore its own top margin; using the new origin
    // would shift the anchor by the difference.
    if (engraved.previous) {
        const float h = std::max(engraved.previous->content_height, view_height);
        previous_origin = response.rect.min + Vec2{0.0f, staff_top_margin(h, engraved.previous->content_height)};
    }
    apply_zoom_anchor(ui, engraved.previous.get(), previous_origin, layout, origin);

    const std::optional<StaffCursor> cursor = staff_cursor(input);
    const std::optional<NoteMenuTarget> target = note_menu(ui, response, layout_ptr, origin, input, note_menu_content);
    if (target) input.selected_event = target->event_id;
    const float sp = layout.staff_space;
    // Half a staff space is the distance from a line to the space next to it. While the menu has a
    // target, the drag is called with editing off.
    const PitchDragState drag = pitch_drag(response, editable && !target, layout, origin, 0.5f * sp);
    // No following during a drag or with the menu open, since scrolling would move the notes away
    // from under the pointer.
    if (input.score.follow_playhead && !target && drag.kind == PitchDragKind::Idle && cursor &&
        input.follow_state != nullptr) {
        follow_staff_playhead(ui, *input.follow_state, *cursor, layout, engraved.previous != nullptr, origin);
    } else if (input.follow_selection && !input.score.follow_playhead && !target && drag.kind == PitchDragKind::Idle) {
        follow_staff_selection(ui, layout, origin, input.selected_event);
    }

    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const tessix_ui::Painter painter =
        ui.painter().with_clip_rect(response.rect.intersect(visible_rect));
    tessix_ui::Painter content = painter;
    // The staff is painted in layout coordinates, so the clip is moved into them first. The shapes
    // added between the two indexes are then shifted to the origin together; painting anything
    // else in between would shift it as well.
    content.set_clip_rect(painter.clip_rect().translate(Vec2{} - origin));
    const std::size_t begin = painter.next_index();
    paint_staff(content, input, part, layout, cursor, theme);
    painter.translate_range(begin, painter.next_index(), origin);

    switch (drag.kind) {
        case PitchDragKind::Idle: return staff_hover_and_click(ui, response, layout, origin, input, editable);
        case PitchDragKind::Preview:
            painter.line_segment(drag.from, drag.to, tessix_ui::Stroke{1.0f, theme.accent_strong});
            tessix_kit::paint_circle_filled(painter, drag.to, 0.47f * sp, theme.accent_strong);
            ui.ctx().set_cursor_icon(tessix_ui::CursorIcon::ResizeVertical);
            return {};
        case PitchDragKind::Commit: return {StaffActionKind::ShiftNote, drag.steps, drag.event_id};
        // Yields no action and skips the hover and click handling, so the gesture does not also
        // select a note or slot.
        case PitchDragKind::Swallow: return {};
    }
    return {};
}

}  // namespace tessix_notation_kit
