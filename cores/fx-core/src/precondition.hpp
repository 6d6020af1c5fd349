// A broken precondition of the kernels' own callers (a wrong value count, an
// index past a table): a programming error that stops the program with a
// line on standard error.
#pragma once

#include <string_view>

namespace fx_core {

[[noreturn]] void fail_precondition(std::string_view message);

}  // namespace fx_core
