// The scratch directories earlier runs left behind (what a killed run
// leaves): our own naming in the system's temporary directory, with an
// unlocked marker a minute old. The program removes them as it starts; the
// first scratch directory a run makes does too, for the runs that start
// elsewhere.
#pragma once

namespace lorvane_engine {

// Once per process (later calls return at once); what cannot be removed is
// left for the next start.
void remove_stale_scratch();

}  // namespace lorvane_engine
