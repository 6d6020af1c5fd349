// The kernels' answer to a failed allocation at construction: the process
// has run out of memory, which no caller can handle, so it stops with a
// line on standard error naming what could not be allocated.
#pragma once

#include <cstddef>
#include <string_view>

namespace fx_core {

[[noreturn]] void abort_out_of_memory(std::string_view what, std::size_t bytes);

}  // namespace fx_core
