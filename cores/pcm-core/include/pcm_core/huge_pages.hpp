// A hint for large sample buffers written once from start to end (decoded
// audio, offline renders): hundreds of megabytes in 4 KiB pages cost a page
// fault per page at the first touch, often more than producing the samples.
// Transparent huge pages cut the faults 512-fold. The kernel may ignore the
// hint; nothing is allocated or changed in the buffer. Any thread.
#pragma once

#include <cstddef>

namespace pcm_core {

// Marks the whole 2 MiB pages inside [data, data + bytes) for huge pages.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace pcm_core
