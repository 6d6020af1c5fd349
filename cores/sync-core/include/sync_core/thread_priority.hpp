// Background work that must not slow the window: the calling thread's nice
// value is raised by `kBackgroundNiceSteps` (to at most 19), so that where
// it contends for a core with the program's other threads, they run first
// and it takes the rest. Linux keeps the value per thread; threads the
// caller starts later inherit it. It cannot be lowered again without
// privileges, so only threads that end with their work call this, never one
// that starts a real-time thread. Never fails: a refusal leaves the value.
#pragma once

namespace sync_core {

inline constexpr int kBackgroundNiceSteps = 10;

void lower_current_thread_priority();

}  // namespace sync_core
