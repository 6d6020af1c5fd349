#pragma once

#include <string_view>

namespace analysis_probe {

// analysis-probe devices --clock NAME [--seconds LIMIT]: silence through the
// device callback with the playback-clock probe on, then "clock", "no clock"
// or "undecided" (exit 1), whether the device is direct hardware, the
// promotion's outcome and the stream error.
int run_clock_command(std::string_view device_name, int argc, char** argv);

}  // namespace analysis_probe
