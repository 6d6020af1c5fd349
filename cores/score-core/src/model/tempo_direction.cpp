/*
 * Works out which tempo a mark sets and at what time in the measure. A playback tempo is taken
 * directly; without one, the metronome text is parsed and converted to quarter notes per minute
 * through the beat unit table. The time is the mark's position moved by whichever offset applies
 * to playback. A mark that yields no tempo yields no change at all.
 */
#include "score_core/tempo_direction.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace score_core {

namespace {

struct BeatUnit {
    std::string_view name;
    float quarters;
};

constexpr std::array<BeatUnit, 15> beat_units = {{
    {"maxima", 32.0f},       {"long", 16.0f},          {"breve", 8.0f},         {"double-whole", 8.0f},
    {"whole", 4.0f},         {"half", 2.0f},           {"quarter", 1.0f},       {"eighth", 0.5f},
    {"16th", 0.25f},         {"32nd", 0.125f},         {"64th", 0.0625f},       {"128th", 1.0f / 32.0f},
    {"256th", 1.0f / 64.0f}, {"512th", 1.0f / 128.0f}, {"1024th", 1.0f / 256.0f},
}};

// The whole text as a float: an optional sign, digits with an optional
// fraction and exponent, or inf / infinity / nan. No blanks.
std::optional<float> parse_float(std::string_view text) {
    // std::from_chars accepts no leading plus, so one is removed here. The check on the next
    // character keeps "+-5" from being read as -5.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1);
    }
    float value = 0.0f;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that does not fit, so the end is compared too: "120
    // bpm" is refused, not read as 120.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<float> metronome_tempo(const TempoDirection& direction) {
    if (!direction.beat_unit) {
        return std::nullopt;
    }
    // The name must match exactly, including case.
    const auto unit = std::find_if(beat_units.begin(), beat_units.end(),
                                   [&](const BeatUnit& u) { return u.name == *direction.beat_unit; });
    if (unit == beat_units.end()) {
        return std::nullopt;
    }
    const auto per_minute = parse_float(direction.per_minute);
    if (!per_minute) {
        return std::nullopt;
    }
    // n dots lengthen a value by 1/2 + 1/4 + ... = 1 - 0.5^n.
    const float dot_factor = 2.0f - std::pow(0.5f, static_cast<float>(direction.beat_unit_dots));
    // A dotted quarter at 80 gives 1 x 80 x 1.5 = 120 quarters per minute.
    const float tempo = unit->quarters * *per_minute * dot_factor;
    // The finite test is needed for nan, which the text may spell and which neither range
    // comparison would catch.
    if (!std::isfinite(tempo) || tempo < 1.0f || tempo > 1000.0f) {
        return std::nullopt;
    }
    return tempo;
}

std::optional<TempoChange> direction_tempo_change(const TempoDirection& direction) {
    // The 1..1000 limit applies only to the metronome tempo; a sound tempo passes through
    // unchanged.
    const std::optional<float> tempo = direction.sound_tempo ? direction.sound_tempo : metronome_tempo(direction);
    if (!tempo) {
        return std::nullopt;
    }
    std::int64_t shift = 0;
    // A sound offset that is present wins even when it is 0, so offset is then ignored.
    if (direction.sound_offset) {
        shift = *direction.sound_offset;
    } else if (direction.offset_sound) {
        shift = direction.offset;
    }
    // The sum is taken in 64 bits, where neither end can overflow, then clamped: position 4 with
    // shift -6 gives 0.
    const std::int64_t time = std::clamp<std::int64_t>(static_cast<std::int64_t>(direction.position) + shift, 0,
                                                       std::numeric_limits<std::uint32_t>::max());
    return TempoChange{static_cast<std::uint32_t>(time), *tempo};
}

}  // namespace score_core
