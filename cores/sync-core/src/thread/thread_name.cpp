/*
 * Names threads, cutting the name to what Linux accepts.
 */
#include "sync_core/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace sync_core {

void set_current_thread_name(std::string_view name) { set_thread_name(::pthread_self(), name); }

void set_thread_name(std::thread::native_handle_type thread, std::string_view name) {
    // Linux keeps 16 bytes with the terminating zero.
    constexpr std::size_t linux_thread_name_bytes = 15;
    // pthread_setname_np rejects a longer name instead of cutting it, and it needs the terminating
    // zero that a string_view may lack.
    const std::string shortened(name.substr(0, linux_thread_name_bytes));
    ::pthread_setname_np(thread, shortened.c_str());
}

}  // namespace sync_core
