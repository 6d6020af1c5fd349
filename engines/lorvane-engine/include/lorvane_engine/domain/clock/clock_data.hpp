// ClockData: the plain form of a project clock, as the project document
// stores it: ticks per quarter note, tempo points (tick, microseconds per
// quarter) and meter points (tick, beats, unit), each list in tick order.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "midi_core/meter_map.hpp"
#include "midi_core/tempo_map.hpp"

namespace lorvane_engine {

// The document's point records are the ones the tempo map is built from.
using Tempo = midi_core::Tempo;
using Meter = midi_core::Meter;

struct ClockData {
    std::uint16_t ppq = 960;
    std::vector<Tempo> tempos;
    std::vector<Meter> meters;

    friend bool operator==(const ClockData&, const ClockData&) = default;
};

}  // namespace lorvane_engine
