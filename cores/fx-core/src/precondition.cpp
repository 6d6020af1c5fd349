/*
 * Prints the message by explicit length, as a string_view may lack a terminator, then aborts.
 */
#include "precondition.hpp"

#include <cstdio>
#include <cstdlib>

namespace fx_core {

void fail_precondition(std::string_view message) {
    std::fprintf(stderr, "fx_core: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace fx_core
