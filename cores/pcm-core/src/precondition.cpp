/*
 * Prints the failed precondition's text, which needs no terminating zero, to stderr and aborts the
 * process.
 */
#include "pcm_core/precondition.hpp"

#include <cstdio>
#include <cstdlib>

namespace pcm_core {

void precondition_failed(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace pcm_core
