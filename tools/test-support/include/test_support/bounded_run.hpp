// Runs a piece of code in a child process (fork) under a limit of wall
// time and of address space, for tests of hostile input whose point is
// that the code ends in bounded time and memory: the child maps at most
// `extra_address_space_bytes` beyond what the process had mapped at the
// fork (so the limit works beside a sanitizer's large reservations), and
// is killed when it runs past `time_limit`. What the code returns comes
// back as text; an allocation refused by the limit shows as an exception
// text, an exit status or a signal. Call it from a test thread while no
// other thread runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

struct BoundedRun {
    enum class End { Returned, Threw, Exited, Signalled, TimedOut };
    End end = End::Returned;
    int code = 0;      // the exit status or the signal
    std::string text;  // what the code returned, or the exception's text
    std::chrono::milliseconds elapsed{0};
};

BoundedRun run_bounded(const std::function<std::string()>& body, std::chrono::milliseconds time_limit,
                       std::uint64_t extra_address_space_bytes);

// "returned", "threw: TEXT", "exited with 1", "killed by signal 9", "timed out".
std::string describe(const BoundedRun& run);

}  // namespace test_support
