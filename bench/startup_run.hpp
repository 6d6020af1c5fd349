// The window's start to its first frame, in this process: the product's
// window options and storage-less settings, with an application that draws
// nothing or the product's workspace with the demo loaded before its first
// frame. The window closes in the frame after the first one.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace lorvane_bench {

using startup_clock = std::chrono::steady_clock;

// When the first frame was shown, or the failure.
std::expected<startup_clock::time_point, std::string> run_to_first_frame(bool workspace);

}  // namespace lorvane_bench
