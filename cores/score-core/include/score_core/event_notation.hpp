// EventNotation and TupletMark: explicit display details of one event of a
// measure (its tuplet marks, a stored ratio or note value, a whole-measure
// rest), kept in the measure by event id. An entry's value, ratio and rest
// flag apply only while the event still has the entry's duration.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace score_core {

inline constexpr std::uint8_t tuplet_stop = 0;
inline constexpr std::uint8_t tuplet_start = 1;

// Show-number codes: the actual number, both numbers, no number.
inline constexpr std::uint8_t tuplet_show_actual = 0;
inline constexpr std::uint8_t tuplet_show_both = 1;
inline constexpr std::uint8_t tuplet_show_none = 2;

struct TupletMark {
    std::optional<std::uint16_t> actual;  // notes played
    std::optional<std::uint16_t> normal;  // in the time of
    std::uint8_t type = tuplet_start;     // 1 start, 0 stop
    bool bracket = true;
    std::uint8_t placement = 0;  // 0 above, other values below
    std::uint8_t show_number = tuplet_show_actual;
    std::uint8_t number = 1;  // pairs a start with its stop

    friend bool operator==(const TupletMark&, const TupletMark&) = default;
};

struct EventNotation {
    std::uint32_t duration = 0;  // the event duration this entry belongs to
    std::vector<TupletMark> tuplet_marks;
    std::optional<std::uint16_t> actual;
    std::optional<std::uint16_t> normal;
    std::optional<std::string> type_name;  // note value to show, such as "eighth"
    bool measure_rest = false;             // a rest that fills the whole measure
    bool keep_out_of_tuplets = false;
    std::uint8_t dots = 0;  // dots shown with the type name

    friend bool operator==(const EventNotation&, const EventNotation&) = default;
};

}  // namespace score_core
