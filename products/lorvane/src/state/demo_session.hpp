// The two documents the application makes itself: the empty untitled score
// it starts with (and that "New score" makes) and the built-in demo score.
// Both are sessions without audio tracks. Any thread.
#pragma once

#include <string>

#include "lorvane_engine/api/session/session.hpp"

namespace lorvane {

lorvane_engine::Session new_untitled_session(std::string title);
// The eight-bar study score (72 notes) under the given title.
lorvane_engine::Session build_demo_session(std::string title);

}  // namespace lorvane
