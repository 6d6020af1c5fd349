/*
 * A secondary click or long touch on a note stores that note's id in the roll state and an anchor
 * in UI memory, then opens a popup. While the popup is open, each call looks the note up again by
 * id, rebuilds the context from the current notes and selection, and hands it to the callback that
 * fills the menu. Id and anchor are dropped once the note is gone or the menu closes during the
 * call.
 */
#include "tessix_studio_kit/piano_roll/note_menu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessix_kit/state/memory.hpp"
#include "tessix_studio_kit/piano_roll/gestures.hpp"
#include "tessix_ui/containers.hpp"

namespace tessix_studio_kit {

namespace {

// Where and when the menu was asked for (under the popup's id).
struct NoteMenuAnchor {
  // A position on the roll's time axis under the pointer, not the moment of the click.
  double click_time = 0.0;
  tessix_ui::Vec2 pos;
};

// True when the selected notes, target included, share one pitch and no unselected note lies
// between the earliest start and latest end.
bool note_menu_joinable(const NoteSource& notes, const RollSelection& selection, const RollNote& target) {
  const NoteIdSet* set = selection.kind() == RollSelection::Kind::Many ? selection.set() : nullptr;
  if (set == nullptr || set->len() < 2 || !set->contains(target.id)) return false;
  std::size_t found = 0;
  double earliest = std::numeric_limits<double>::infinity();
  double latest = -std::numeric_limits<double>::infinity();
  for (const RollNote& n : selected_notes(notes, selection)) {
    if (n.pitch != target.pitch) return false;
    ++found;
    earliest = std::min(earliest, n.start);
    latest = std::max(latest, n.end);
  }
  // The set may hold ids that no longer resolve to notes, so the notes found are counted too.
  if (found < 2) return false;
  // Shrunk slightly so that a neighbour merely touching either end does not block joining.
  const NoteWindow gap{earliest + 1e-9, latest - 1e-9, target.pitch, target.pitch};
  for (const RollNote& n : notes.notes_in(gap)) {
    if (!set->contains(n.id)) return false;
  }
  return true;
}

NoteMenuContext note_menu_context(const NoteSource& notes, const RollSelection& selection, bool editable,
                                  const RollNote& note, double click_time) {
  NoteMenuContext c;
  c.note = note;
  c.editable = editable;
  c.click_time = click_time;
  if (selection.contains(note.id)) c.selected_count = selection.count();
  const NoteWindow later{note.end - 1e-6, std::numeric_limits<double>::infinity(), note.pitch, note.pitch};
  for (const RollNote& n : notes.notes_in(later)) {
    // The window also returns notes that began earlier and still sound: for a note ending at 2.0,
    // one from 1.5 to 3.0 is skipped, one starting at 2.0 counts.
    if (n.id != note.id && n.start >= note.end - 1e-6) {
      c.later_note_on_pitch = true;
      break;
    }
  }
  c.joinable = note_menu_joinable(notes, selection, note);
  return c;
}

}  // namespace

bool note_context_menu(const NoteSource& notes, const RollSelection& selection, bool editable,
                       const NoteMenuCallback& callback, tessix_ui::Ui& ui, const tessix_ui::Response& grid,
                       const GridGeometry& geometry, PianoRollState& state, std::vector<RollEvent>& events) {
  const tessix_ui::Context& ctx = ui.ctx();
  const tessix_ui::Id popup = grid.id.with("context-menu");
  if (grid.secondary_clicked || grid.long_touched) {
    const std::optional<tessix_ui::Vec2> p = ctx.read([](const tessix_ui::ContextState& s) { return s.input.pointer.pos; });
    std::optional<NoteHit> hit;
    if (p && !state.is_interacting()) hit = hit_test_note(notes, selection, geometry, std::nullopt, kExactHit, p->x, p->y);
    if (hit) {
      state.menu_target = hit->note.id;
      // With the grid at x 100, 400 wide, a pointer at 200 gives 0.25; a window of 4 from 8 then
      // yields 9.
      const double f = std::clamp((static_cast<double>(p->x) - geometry.grid.min.x) /
                                      std::max(1.0f, geometry.grid.width()),
                                  0.0, 1.0);
      tessix_kit::memory_insert(ctx, popup, NoteMenuAnchor{geometry.window_start + f * geometry.window_width, *p});
      ctx.open_popup(popup);
    } else {
      state.menu_target.reset();
      // Checked first so that a click off the notes leaves another popup open.
      if (ctx.is_popup_open(popup)) ctx.close_popup();
      return false;
    }
  }
  if (!ctx.is_popup_open(popup)) return false;
  const std::optional<RollNote> target = state.menu_target ? notes.find(*state.menu_target) : std::nullopt;
  if (!target) ctx.close_popup();
  if (target) {
    const std::optional<NoteMenuAnchor> anchor = tessix_kit::memory_get<NoteMenuAnchor>(ctx, popup);
    const double click_time = anchor ? anchor->click_time : target->start;
    const NoteMenuContext context = note_menu_context(notes, selection, editable, *target, click_time);
    const tessix_ui::Vec2 at = anchor ? anchor->pos : grid.rect.center();
    tessix_ui::popup_at(ctx, popup, at, tessix_ui::Rect::nothing(),
                        [&](tessix_ui::Ui& menu) { callback(menu, grid, context, events, click_time); });
    // The callback may have closed the menu; then the state is cleared below, still returning true
    // for this frame.
    if (ctx.is_popup_open(popup)) return true;
  }
  state.menu_target.reset();
  tessix_kit::memory_remove<NoteMenuAnchor>(ctx, popup);
  return true;
}

}  // namespace tessix_studio_kit
