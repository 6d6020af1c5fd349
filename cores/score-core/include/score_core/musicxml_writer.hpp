// write_musicxml: a score model as one MusicXML 3.1 partwise document.
//
// The document is written as text in a fixed order and indentation, so one
// score always gives the same bytes (UTF-8, a line feed after every line,
// no byte-order mark). Every text from the model is XML-escaped; characters
// XML 1.0 cannot carry are dropped, so the document is always well-formed.
// Reads its inputs only and never fails (unless asked to stop); allocates
// the returned text. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "score_core/score_model.hpp"

namespace score_core {

// A chord symbol placed in a measure.
struct HarmonyMark {
    std::string kind_value;  // MusicXML kind, such as "minor-seventh"
    std::string kind_text;   // the suffix as the label spells it; empty for a major triad
    std::uint64_t part_index = 0;
    std::uint64_t measure_index = 0;
    std::uint32_t offset = 0;  // divisions from the measure start
    std::uint8_t root_step = 2;  // 0 = A ... 6 = G
    std::int8_t root_alter = 0;
    std::uint8_t bass_step = 7;  // 7: no separate bass
    std::int8_t bass_alter = 0;

    friend bool operator==(const HarmonyMark&, const HarmonyMark&) = default;
};

// Marks whose part and measure do not exist are left out. With hide_harmony
// every harmony carries print-object="no" in place of placement="above".
std::string write_musicxml(const ScoreModel& score, std::span<const HarmonyMark> harmony, bool hide_harmony);

// The same, asking `cancelled` before every measure; none once it answered
// true.
std::optional<std::string> write_musicxml(const ScoreModel& score, std::span<const HarmonyMark> harmony,
                                          bool hide_harmony, const std::function<bool()>& cancelled);

}  // namespace score_core
