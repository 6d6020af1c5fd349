// Fork-join helpers for the analysis stages: a loop whose iterations are
// independent runs them on a few threads, each index exactly once, and
// returns when every one has run. Which thread runs which index is left to
// chance, so a body must write only what belongs to its index; results
// then never depend on the thread count. With one thread (or one index)
// everything runs on the calling thread, in order, and no thread is made.
// The threads are made for the call and joined before it returns. An
// exception thrown by a body stops the other threads taking new indices
// and is thrown again on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace pcm_core {

// The logical processors this process may run on (its affinity mask), at
// least 1; 2 when the system cannot tell.
unsigned available_processors();

// body(i) for every i in [0, count), on at most `threads` threads, the
// calling thread among them.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body);

// first() on the calling thread and second() beside it on a thread of its
// own when `threads` is above 1 (one after the other on the caller
// otherwise), both finished when this returns.
void run_side_by_side(unsigned threads, const std::function<void()>& first, const std::function<void()>& second);

}  // namespace pcm_core
