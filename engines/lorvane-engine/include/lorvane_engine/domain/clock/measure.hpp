// Measure: one bar of a measure layout, in project ticks.
// Plain value; any thread.
#pragma once

#include <cstdint>

namespace lorvane_engine {

struct Measure {
    std::uint64_t start = 0;       // first tick of the measure
    std::uint64_t end = 0;         // tick after the measure; above start
    std::uint64_t meter_tick = 0;  // tick of the meter point in force
    std::uint8_t beats = 4;        // that meter's beats
    std::uint8_t unit = 4;         // that meter's beat unit
    // The measure ends before its full length: at a meter change, or at the
    // score origin of a lead-in.
    bool cut_short = false;

    friend bool operator==(const Measure&, const Measure&) = default;
};

}  // namespace lorvane_engine
