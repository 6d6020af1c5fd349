// Chord: one chord symbol of a project over a span of ticks. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace lorvane_engine {

struct Chord {
    std::uint64_t start = 0;  // first tick
    std::uint64_t end = 0;    // tick after the chord; above start
    std::string label;        // UTF-8 name as shown, such as "Am7" or "C/E"
    // Recognition confidence, 0..1; 1.0 for chords the user typed.
    float confidence = 1.0f;

    friend bool operator==(const Chord&, const Chord&) = default;
};

}  // namespace lorvane_engine
