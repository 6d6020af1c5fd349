#include "lorvane_engine/domain/project/project_limits.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "lorvane_engine/domain/clock/tempo_clock.hpp"

namespace lorvane_engine {

std::string_view to_string(ProjectValidationError error) {
    switch (error) {
    case ProjectValidationError::ExceedsLimits: return "The score exceeds the supported project limits.";
    case ProjectValidationError::InvalidNote: return "The project contains an invalid piano note.";
    case ProjectValidationError::InvalidChordOrKey: return "The project contains an invalid chord or key.";
    }
    return {};
}

namespace {

// Seconds never decrease with the tick: binary search for the last tick
// whose time is at or below the length limit (tick 0 is at 0 s).
std::uint64_t last_tick_within_length(const TempoClock& clock) {
    std::uint64_t low = 0;
    std::uint64_t high = std::numeric_limits<std::uint64_t>::max();
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2 + 1;
        if (clock.tick_to_seconds(mid) <= ProjectLimits::max_seconds) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

}  // namespace

std::uint64_t limit_end_tick(const TempoClock& clock) {
    // A layout from tick 0 that never reaches its end stops after the
    // largest number of measures; the end of the last one is the limit.
    const std::vector<Measure> layout = clock.measures(0, std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t measure_limit = layout.empty() ? 0 : layout.back().end;
    return std::min(last_tick_within_length(clock), measure_limit);
}

std::uint64_t recording_end_tick(const TempoClock& clock, double seconds) {
    std::uint64_t end = clock.seconds_to_tick(seconds);
    if (seconds <= ProjectLimits::max_seconds) {
        end = std::min(end, last_tick_within_length(clock));
    }
    return std::max<std::uint64_t>(end, 1);
}

}  // namespace lorvane_engine
