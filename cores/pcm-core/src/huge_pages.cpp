#include "pcm_core/huge_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <sys/mman.h>

#include "pcm_core/thread_name.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace pcm_core {

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
constexpr std::uintptr_t small_page = 4096;

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge_page - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

PageFaultAhead::PageFaultAhead(void* data, std::size_t bytes) {
    if (data == nullptr || bytes == 0) {
        return;
    }
    // From the start of the first page to the end of the last: a page the
    // range shares with other memory is faulted in as a write to it would.
    const auto start = reinterpret_cast<std::uintptr_t>(data) & ~(small_page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    try {
        // Made by a render's job worker, the thread must not pass for one
        // more worker.
        thread_ = start_named_thread("lorvane-pagein", [this, start, end] {
            // In steps of a huge page, aligned to them, so that the writer
            // behind never waits long for a step and a stop ends soon.
            for (std::uintptr_t at = start; at < end && !stop_.load(std::memory_order_relaxed);) {
                const std::uintptr_t next = std::min(end, (at + huge_page) & ~(huge_page - 1));
                if (::madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE) != 0) {
                    return;  // not supported here, or no memory: the writer faults as before
                }
                at = next;
            }
        });
    } catch (const std::system_error&) {
    }
}

PageFaultAhead::~PageFaultAhead() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace pcm_core
