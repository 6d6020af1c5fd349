// ScoreModel and ScorePart: a score of parts, each a list of measures.
// Plain values with deep copies; any thread. A default-constructed
// ScoreModel is empty and hands out event ids from 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "score_core/score_measure.hpp"

namespace score_core {

struct ScorePart {
    std::string id;    // such as "P1"
    std::string name;  // such as "Keyboard"
    std::vector<ScoreMeasure> measures;
    std::uint8_t midi_program = 0;  // General MIDI, 0-based

    static ScorePart create(std::string id, std::string name);

    friend bool operator==(const ScorePart&, const ScorePart&) = default;
};

struct ScoreModel {
    std::vector<ScorePart> parts;
    std::optional<std::string> title;
    std::optional<std::string> composer;
    std::uint64_t next_id = 1;  // the id the next event receives

    // Returns next_id and advances it; at the largest value it stays.
    std::uint64_t next_event_id();

    friend bool operator==(const ScoreModel&, const ScoreModel&) = default;
};

}  // namespace score_core
