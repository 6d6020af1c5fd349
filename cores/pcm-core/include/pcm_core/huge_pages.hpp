// Hints for large sample buffers written once from start to end (decoded
// audio, offline renders): hundreds of megabytes in 4 KiB pages cost a page
// fault per page at the first touch, often more than producing the samples.
// Transparent huge pages cut the faults 512-fold; what is left, the kernel
// zeroing each page as it is first touched, can be done ahead on another
// thread. The kernel may ignore either; nothing is allocated and no sample
// is changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace pcm_core {

// Marks the whole 2 MiB pages inside [data, data + bytes) for huge pages.
// Any thread.
void advise_huge_pages(void* data, std::size_t bytes);

// Faults in the pages of [data, data + bytes) from front to back on a
// thread of its own, so that the thread that then writes them in order
// finds them there instead of waiting for each one (with huge pages a
// fraction of a millisecond, once every 2 MiB). Only worth it where
// another processor is free to do it: an offline render over several
// workers, say. The memory is read and written by nobody but the kernel,
// and its contents stay as they are. Destruction stops it at once and
// waits for it; the range must stay allocated until then. Where the
// kernel cannot fault in ahead, or no thread can be started, it does
// nothing.
class PageFaultAhead {
public:
    PageFaultAhead(void* data, std::size_t bytes);
    ~PageFaultAhead();
    PageFaultAhead(const PageFaultAhead&) = delete;
    PageFaultAhead& operator=(const PageFaultAhead&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace pcm_core
