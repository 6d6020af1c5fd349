// A frame's input cut at its first pointer button change.
//
// The toolkit takes a frame's pointer presses and releases together and
// judges them where the pointer is at the end of the frame. When a press,
// its release and a move away come in one frame (a slow frame, a quick
// hand, a test's xdotool), the click is judged where the pointer went and
// is lost; a press followed by a move is taken where the move ended. The
// shell therefore hands the toolkit the events up to and including the
// first button change, and keeps the rest for the next frame, when more
// pointer events follow it. Allocates only to hold the rest; UI thread.
#pragma once

#include <vector>

#include "tessix_ui/input.hpp"

namespace tessix_ui_sdl {

// Leaves in `events` those up to and including the first pointer button
// event when a pointer event (move, button or leave) follows it, and gives
// back the events after it, in their order; else leaves all and gives none.
[[nodiscard]] std::vector<tessix_ui::Event> split_after_first_button(std::vector<tessix_ui::Event>& events);

}  // namespace tessix_ui_sdl
