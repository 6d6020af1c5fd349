// The note context menu: a caller's callback shown in the toolkit's popup
// after a secondary click (or long touch) on a note of an idle roll. UI
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/events.hpp"
#include "tessix_studio_kit/piano_roll/geometry.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_studio_kit {

// What the menu's callback learns of the note under it.
struct NoteMenuContext {
  RollNote note;
  std::uint64_t selected_count = 0;  // the selection's size when it holds the note
  double click_time = 0.0;           // seconds under the secondary click
  bool later_note_on_pitch = false;  // another note of the pitch starts before this one's end + 1 us
  bool joinable = false;             // the selection is two or more notes of one pitch with no gap filled
  bool editable = false;
};

// Draws the menu's items; appends any events to the list.
using NoteMenuCallback = std::function<void(tessix_ui::Ui& ui, const tessix_ui::Response& grid,
                                            const NoteMenuContext& context, std::vector<RollEvent>& events,
                                            double click_time)>;

// Opens, shows and closes the menu; whether it took the frame.
bool note_context_menu(const NoteSource& notes, const RollSelection& selection, bool editable,
                       const NoteMenuCallback& callback, tessix_ui::Ui& ui, const tessix_ui::Response& grid,
                       const GridGeometry& geometry, PianoRollState& state, std::vector<RollEvent>& events);

}  // namespace tessix_studio_kit
