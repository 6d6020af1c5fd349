/*
 * Sets thread names, cut to what Linux accepts, and lends the calling thread a name for the life
 * of an object. The destructor gives the old name back to whichever thread runs it, so the object
 * must end on the thread that made it.
 */
#include "pcm_core/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace pcm_core {

namespace {

// Linux keeps 16 bytes with the terminating zero.
constexpr std::size_t linux_thread_name_bytes = 15;

}  // namespace

void set_current_thread_name(std::string_view name) { set_thread_name(::pthread_self(), name); }

void set_thread_name(std::thread::native_handle_type thread, std::string_view name) {
    const std::string shortened(name.substr(0, linux_thread_name_bytes));
    ::pthread_setname_np(thread, shortened.c_str());
}

ThreadNameWorn::ThreadNameWorn(std::string_view name) {
    static_assert(sizeof own_ == linux_thread_name_bytes + 1);
    if (::pthread_getname_np(::pthread_self(), own_, sizeof own_) == 0) {
        worn_ = true;
        set_current_thread_name(name);
    }
}

ThreadNameWorn::~ThreadNameWorn() {
    if (worn_) {
        ::pthread_setname_np(::pthread_self(), own_);
    }
}

}  // namespace pcm_core
