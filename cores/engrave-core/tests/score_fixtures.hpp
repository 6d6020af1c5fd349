// Small hand-made two-staff scores for the engraver's tests: 960 divisions
// per quarter, 4/4 unless a row says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "score_core/score_model.hpp"

namespace engrave_core::testing_support {

// 960 divides evenly by 2, 3 and 5, so an eighth is 480, a triplet eighth 320 and a sixteenth 240,
// all without rounding.
inline constexpr std::uint16_t divisions = 960;
inline constexpr std::uint32_t whole = 4 * divisions;

inline score_core::MeasureAttributes attributes(std::int8_t fifths = 0, std::uint8_t beats = 4,
                                                std::uint8_t beat_type = 4) {
    score_core::MeasureAttributes a;
    a.divisions = divisions;
    a.key_fifths = fifths;
    a.beats = beats;
    a.beat_type = beat_type;
    return a;
}

// The part is created in the constructor, so measures can be added at once. Rests and notes draw
// their ids from the score's own counter, so the order of the calls decides the ids.
class ScoreBuilder {
public:
    explicit ScoreBuilder(std::optional<std::string> title = std::nullopt) {
        score_.title = std::move(title);
        score_.parts.push_back(score_core::ScorePart::create("P1", "Keyboard"));
    }

    score_core::ScoreMeasure& measure(score_core::MeasureAttributes a = attributes()) {
        auto& measures = score_.parts.front().measures;
        // The number is taken before the push, so the first measure is "1".
        measures.push_back(score_core::ScoreMeasure::create(std::to_string(measures.size() + 1), a));
        return measures.back();
    }

    // A measure holding only a whole rest on each staff.
    score_core::ScoreMeasure& rest_measure(score_core::MeasureAttributes a = attributes()) {
        auto& m = measure(a);
        // The length follows the measure's own attributes instead of `whole`, so the rests fit
        // other time signatures too.
        const auto length = score_core::measure_length(a).quotient;
        rest(m, 0, length, 1, 1);
        rest(m, 0, length, 2, 2);
        return m;
    }

    void rest(score_core::ScoreMeasure& m, std::uint32_t start, std::uint32_t duration, std::uint16_t voice,
              std::uint8_t staff) {
        score_core::RestEvent r;
        r.id = score_.next_event_id();
        r.start = start;
        r.duration = duration;
        r.voice = voice;
        r.staff = staff;
        m.events.emplace_back(r);
    }

    score_core::NoteEvent& note(score_core::ScoreMeasure& m, std::uint32_t start, std::uint32_t duration,
                                score_core::SpelledPitch pitch, std::uint8_t staff, std::uint16_t voice = 0) {
        score_core::NoteEvent n;
        n.id = score_.next_event_id();
        n.start = start;
        n.duration = duration;
        // Voice 0 stands for "same as the staff", which matches the voices rest_measure() gives
        // its two rests.
        n.voice = voice == 0 ? staff : voice;
        n.staff = staff;
        n.pitch = pitch;
        m.events.emplace_back(n);
        // The reference is to the stored event and not to the local copy, so a test can go on
        // editing the note in place.
        return std::get<score_core::NoteEvent>(m.events.back());
    }

    void tempo(score_core::ScoreMeasure& m, float bpm) {
        score_core::TempoDirection d;
        d.beat_unit = "quarter";
        // The cast drops the fraction: 92.5 is printed as "92", while sound_tempo keeps 92.5.
        d.per_minute = std::to_string(static_cast<int>(bpm));
        d.sound_tempo = bpm;
        m.directions.push_back(d);
    }

    score_core::ScoreModel& score() { return score_; }

private:
    score_core::ScoreModel score_;
};

inline score_core::SpelledPitch pitch(std::uint8_t step, std::int8_t octave, std::int8_t alter = 0) {
    // The aggregate takes alter before octave, the reverse of this function's parameters: pitch(0,
    // 4, 1) becomes {0, 1, 4}.
    return score_core::SpelledPitch{step, alter, octave};
}

}  // namespace engrave_core::testing_support
