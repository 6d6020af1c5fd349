// Names the calling thread for the operating system (what ps, top and the
// debugger show), cut to the 15 bytes Linux keeps; the full name stays with
// the caller. Naming never fails: a name the system refuses is ignored.
#pragma once

#include <string_view>

namespace sync_core {

void set_current_thread_name(std::string_view name);

}  // namespace sync_core
