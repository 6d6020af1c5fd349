/*
 * Runs work on threads made for the call, with the calling thread taking a share, and reports how
 * many processors may be used. In parallel_for the threads draw indices from one counter until it
 * reaches the count or a body throws. Exceptions are carried back to the caller, and threads that
 * were started are joined before either function returns or throws.
 */
#include "pcm_core/parallel_for.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pcm_core {

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first: a thread limited to 2 of 16 processors gets 2, where the
    // online count would give 16.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 2U;
}

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body) {
    // The caller counts as one of the threads, so 8 threads for 3 indices make min(8, 3) - 1 = 2
    // helpers.
    const std::size_t helpers = threads <= 1 || count <= 1 ? 0 : std::min<std::size_t>(threads, count) - 1;
    if (helpers == 0) {
        for (std::size_t i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            while (!stopped.load(std::memory_order_relaxed)) {
                // The atomic step gives an index to one thread only. Relaxed order is enough, as
                // the joins below make the bodies' writes visible to the caller.
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) {
                    return;
                }
                body(i);
            }
        } catch (...) {
            const std::lock_guard lock(failure_lock);
            if (!failure) {
                failure = std::current_exception();
            }
            // Seen only between indices: bodies already running are finished, not cut short.
            stopped.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (std::size_t k = 0; k < helpers; ++k) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            // No thread (std::system_error) or no memory for its state:
            // the threads made so far and this one share the rest.
            break;
        }
    }
    work();
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void run_side_by_side(unsigned threads, const std::function<void()>& first, const std::function<void()>& second) {
    if (threads <= 1) {
        first();
        second();
        return;
    }
    std::exception_ptr failure;
    std::thread other;
    try {
        other = std::thread([&] {
            try {
                second();
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (...) {
        // No thread or no memory for one: both run here, one after the other.
        first();
        second();
        return;
    }
    try {
        first();
    } catch (...) {
        // Without this join, unwinding would destroy a joinable thread and end the process. An
        // exception from second is dropped here in favour of first's.
        other.join();
        throw;
    }
    other.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace pcm_core
