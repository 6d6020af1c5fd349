#include "sync_core/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sync_core {

void lower_current_thread_priority() {
    // With PRIO_PROCESS and a thread id, Linux reads and sets that thread
    // alone. -1 is also a valid nice value, so errno tells a failure.
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (errno != 0) {
        return;
    }
    (void)::setpriority(PRIO_PROCESS, self, std::min(now + kBackgroundNiceSteps, 19));
}

}  // namespace sync_core
