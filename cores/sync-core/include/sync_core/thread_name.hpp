// Names the calling thread for the operating system (what ps, top and the
// debugger show), cut to the 15 bytes Linux keeps; the full name stays with
// the caller. Naming never fails: a name the system refuses is ignored.
#pragma once

#include <string_view>
#include <thread>

namespace sync_core {

void set_current_thread_name(std::string_view name);
// The same for a thread of this process named by its maker right after
// making it: a new thread carries its maker's name until it is named, and
// the maker, still running, names it at once, where the thread's own call
// would come only once the system first runs it.
void set_thread_name(std::thread::native_handle_type thread, std::string_view name);

}  // namespace sync_core
