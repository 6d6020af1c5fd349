// Small score parts for the engraving tests: measures of the two-staff
// keyboard part at 960 divisions per quarter, notes by letter and octave,
// and the slots of a part as the score timeline lays them out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "score_core/score_model.hpp"
#include "score_core/score_timeline.hpp"
#include "tessix_notation_kit/staff_layout.hpp"

namespace staff_fixture {

inline constexpr std::uint16_t ppq = 960;

inline score_core::ScoreMeasure bar(std::uint8_t beats = 4, std::uint8_t beat_type = 4, std::int8_t fifths = 0) {
    score_core::MeasureAttributes a;
    a.divisions = ppq;
    a.beats = beats;
    a.beat_type = beat_type;
    a.key_fifths = fifths;
    return score_core::ScoreMeasure::create("1", a);
}

inline score_core::NoteEvent note(std::uint64_t id, std::uint32_t start, std::uint32_t duration, std::uint8_t step,
                                  std::int8_t octave, std::int8_t alter = 0, std::uint8_t staff = 1,
                                  std::uint16_t voice = 1) {
    score_core::NoteEvent n;
    n.id = id;
    n.start = start;
    n.duration = duration;
    n.pitch = {step, alter, octave};
    n.staff = staff;
    n.voice = voice;
    return n;
}

inline score_core::RestEvent rest(std::uint64_t id, std::uint32_t start, std::uint32_t duration,
                                  std::uint8_t staff = 1) {
    score_core::RestEvent r;
    r.id = id;
    r.start = start;
    r.duration = duration;
    r.staff = staff;
    r.voice = staff;
    return r;
}

// Numbered measures "1", "2", ... in a part "P1".
inline score_core::ScorePart part_of(std::vector<score_core::ScoreMeasure> measures) {
    score_core::ScorePart part = score_core::ScorePart::create("P1", "Keyboard");
    for (std::size_t i = 0; i < measures.size(); ++i) measures[i].number = std::to_string(i + 1);
    part.measures = std::move(measures);
    return part;
}

inline std::vector<score_core::TimelineMeasure> slots_of(const score_core::ScorePart& part) {
    score_core::ScoreModel model;
    model.parts.push_back(part);
    return score_core::score_timeline(model, ppq);
}

// Empty slots of the given lengths in ticks, back to back.
inline std::vector<score_core::TimelineMeasure> bare_slots(std::initializer_list<std::uint64_t> lengths) {
    std::vector<score_core::TimelineMeasure> out;
    std::uint64_t tick = 0;
    for (const std::uint64_t length : lengths) {
        score_core::TimelineMeasure m;
        m.number = std::to_string(out.size() + 1);
        m.index = out.size();
        m.measure_index = out.size();
        m.start_tick = tick;
        m.end_tick = tick + length;
        tick += length;
        out.push_back(m);
    }
    return out;
}

// The engraving's input over slots, with chord symbols when given.
inline tessix_notation_kit::StaffScoreRef score_ref(std::span<const score_core::TimelineMeasure> slots,
                                                    std::uint32_t ticks_per_quarter,
                                                    std::span<const tessix_notation_kit::StaffChordSymbol> chords = {}) {
    tessix_notation_kit::StaffScoreRef ref;
    ref.slots = slots;
    ref.ticks_per_quarter = ticks_per_quarter;
    ref.chord_symbols = chords;
    return ref;
}

}  // namespace staff_fixture
