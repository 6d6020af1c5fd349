#include <pthread.h>

#include <string>

#include "lorvane_engine/service/jobs/job_runner.hpp"

namespace lorvane_engine {

void set_current_thread_name(std::string_view name) {
    // Linux keeps 16 bytes with the terminating zero.
    constexpr std::size_t kLinuxThreadNameBytes = 15;
    const std::string shortened(name.substr(0, kLinuxThreadNameBytes));
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

}  // namespace lorvane_engine
