// The cursor's start state; the walk itself is a template over the
// command type (frame_cursor.hpp).
#include "rhythm_core/frame_cursor.hpp"

namespace rhythm_core {

CursorState start_state(bool has_cycle) {
    CursorState state;
    state.uses_cycle = has_cycle;
    return state;
}

}  // namespace rhythm_core
