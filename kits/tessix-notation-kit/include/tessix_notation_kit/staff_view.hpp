// The staff view: the engraved grand staff shown inside a two-way scroll
// area, with the playhead followed, the zoom anchored at the pointer, the
// pitch drag and the note menu; it returns at most one `StaffViewAction` a
// frame and changes no document. Beside it, the zoom controls, the pinch
// zoom and the page keys that move the view.
//
// Points handed to the hit tests are content pixels (the layout's own
// coordinates). State between frames lives in the toolkit's temporary
// memory under ids derived from the view's id ("staff-engraving",
// "staff-zoom-anchor", "staff-follow-cursor", "staff-follow-selection") and
// from the staff area's
// response id ("staff-pitch-drag", "note-menu-target"). UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tessix_notation_kit/staff_layout.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_notation_kit {

// The caller's memory for following the playhead.
struct StaffFollowState {
    std::optional<std::uint64_t> last_system;
    std::optional<float> last_width;  // the view width, whole pixels, when last_system was set
};

// Built by the caller every frame. `follow_state` must outlive the call.
struct StaffViewInput {
    std::optional<std::uint64_t> playhead_slot;
    std::optional<std::uint64_t> selected_event;  // event id of the selected note
    // Scroll a newly selected note into view (once per selection, so that
    // the view may be scrolled away from it); for a view that does not
    // follow the playhead.
    bool follow_selection = false;
    std::optional<float> zoom;                    // 1 = 100 %; none fits the view
    StaffScoreRef score;
    StaffFollowState* follow_state = nullptr;
    std::uint64_t part_index = 0;
    std::uint64_t playhead_tick = 0;
};

// The playhead inside the staff.
struct StaffCursor {
    std::uint64_t slot = 0;
    float fraction = 0.0f;  // 0..1 of the slot's length
};

enum class StaffActionKind : std::uint8_t {
    SelectNote = 0,       // value: event id
    ShiftNote = 1,        // value: event id; steps -127..127, upwards positive
    ClickSlot = 2,        // value: slot
    DoubleClickSlot = 3,  // value: slot
    NoAction = 4,
};

struct StaffViewAction {
    StaffActionKind kind = StaffActionKind::NoAction;
    std::int8_t steps = 0;
    std::uint64_t value = 0;

    friend bool operator==(const StaffViewAction&, const StaffViewAction&) = default;
};

// Kept under "staff-zoom-anchor" across the frames of one zoom gesture.
struct ZoomAnchor {
    tessix_ui::Vec2 point;  // the screen point anchored
    std::uint64_t slot = 0;
    float fx = 0.0f;  // within the slot's measure box, 0..1 of its width
    float fy = 0.0f;  // and of its height
    tessix_ui::Vec2 screen;  // where that musical point was on screen
};

// The note a secondary click (or long touch) was made on while the caller's
// menu is open.
struct NoteMenuTarget {
    std::optional<std::uint64_t> sequence_slot;
    std::uint64_t part_index = 0;
    std::uint64_t event_id = 0;

    friend bool operator==(const NoteMenuTarget&, const NoteMenuTarget&) = default;
};

// Shows the caller's popup and its entries while the menu has a target.
using NoteMenuContent = std::function<void(tessix_ui::Ui&, const tessix_ui::Response&, const NoteMenuTarget&)>;

enum class PitchDragKind : std::uint8_t { Idle = 0, Preview = 1, Commit = 2, Swallow = 3 };

struct PitchDragState {
    PitchDragKind kind = PitchDragKind::Idle;
    tessix_ui::Vec2 from;  // Preview: the head's centre on screen
    tessix_ui::Vec2 to;    // and where it would go
    std::uint64_t event_id = 0;  // Commit
    std::int8_t steps = 0;
};

// Kept under "staff-pitch-drag" from the press on a head to its release.
struct PitchDrag {
    std::uint64_t event_id = 0;
    tessix_ui::Vec2 press;  // on screen
    tessix_ui::Vec2 head;   // the head's centre on screen at the press
    bool moved = false;
    bool cancelled = false;
};

// The view, once a frame. `visible_rect` is the visible part of the scroll
// area's content; `editable` allows pitch drags.
StaffViewAction staff_view(tessix_ui::Ui& ui, StaffViewInput& input, tessix_ui::Rect visible_rect, bool editable,
                           const NoteMenuContent* note_menu = nullptr);

// Whether a follow scroll into the system is due; updates the state.
bool staff_follow_scroll(StaffFollowState& state, bool active, std::uint64_t system, float view_width);

// The note under a point: the nearest head among those whose box holds it,
// the earlier one on a tie.
std::optional<PlacedNote> staff_note_at(const StaffLayout& layout, tessix_ui::Vec2 point, float sp);
// The slot of the first measure box holding the point (bounds inclusive).
std::optional<std::uint64_t> staff_measure_at(const StaffLayout& layout, tessix_ui::Vec2 point);
// The slot in the second order nearest to the playhead with the same score
// measure; the slot itself without a second order.
std::optional<std::uint64_t> map_to_sequence_slot(const StaffScoreRef& score, std::uint64_t slot,
                                                  std::optional<std::uint64_t> playhead_slot);
// The first system whose last box's slot is not smaller than the slot; the
// system count when there is none.
std::size_t system_of_slot(std::span<const StaffSystem> systems, std::uint64_t slot);
// Where the content starts on screen: below the allocated rectangle's
// top-left corner by the margin clamp((allocated - content height) / 2, 0, 24).
tessix_ui::Vec2 staff_content_origin(tessix_ui::Vec2 top_left, float allocated_height, float content_height);
// The playhead inside the staff for the input, or none.
std::optional<StaffCursor> staff_cursor(const StaffViewInput& input);

// The pitch drag of a frame; `step` is half the staff space.
PitchDragState pitch_drag(const tessix_ui::Response& response, bool enabled, const StaffLayout& layout,
                          tessix_ui::Vec2 origin, float step);
// The note menu's target this frame, or none.
std::optional<NoteMenuTarget> note_menu(tessix_ui::Ui& ui, const tessix_ui::Response& response,
                                        const std::shared_ptr<const StaffLayout>& layout, tessix_ui::Vec2 origin,
                                        const StaffViewInput& input, const NoteMenuContent* content);

// The zoom steps in per mille; every zoom is used clamped to 550..2400.
inline constexpr std::array<std::uint16_t, 8> STAFF_ZOOM_STEPS = {550, 750, 1000, 1250, 1500, 1750, 2000, 2400};
inline constexpr std::uint16_t staff_zoom_min = 550;
inline constexpr std::uint16_t staff_zoom_max = 2400;

// The step a button moves to: the first step above (in) or the last below
// (out) the value; none at the end of the steps.
std::optional<std::uint16_t> staff_zoom_step_target(std::uint16_t zoom_permille, bool zoom_in);
// The shown percentage: round(clamp(value) / 10).
std::uint32_t staff_zoom_percent(std::uint16_t zoom_permille);

// Zoom out, the percentage (a click resets to 100 %), zoom in.
void staff_zoom_controls(tessix_ui::Ui& ui, std::uint16_t& zoom_permille, std::string_view reset_hint);
void staff_zoom_step_button(tessix_ui::Ui& ui, std::uint16_t& zoom_permille, bool zoom_in);
// The frame's pinch or Ctrl+wheel zoom while the pointer is over rect.
void staff_pinch_zoom(tessix_ui::Ui& ui, tessix_ui::Rect rect, std::uint16_t& zoom_permille);
// Page Down, Page Up, Home and End, inside the staff's scroll area.
void staff_keyboard_scroll(tessix_ui::Ui& ui);

}  // namespace tessix_notation_kit
