/*
 * Prints with an explicit length, since a string_view need not end in a null, and then aborts.
 */
#include "out_of_memory.hpp"

#include <cstdio>
#include <cstdlib>

namespace fx_core {

void abort_out_of_memory(std::string_view what, std::size_t bytes) {
    std::fprintf(stderr, "out of memory: %.*s (%zu bytes requested)\n", static_cast<int>(what.size()), what.data(),
                 bytes);
    std::abort();
}

}  // namespace fx_core
