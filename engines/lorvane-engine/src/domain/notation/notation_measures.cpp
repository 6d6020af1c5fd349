/*
 * Turns the project's measures into empty score measures that carry the meter, key, layout flags
 * and tempo marks. Notes and rests are added to them later by index, so the result keeps one entry
 * per input measure, in the same order.
 */
#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "domain/notation/notation_steps.hpp"

namespace lorvane_engine {

namespace {

// For example, 500000 us gives 120, written "120.0" in the text and kept as a float for
// `sound_tempo`.
score_core::TempoDirection tempo_direction(std::uint32_t micros, std::uint32_t position) {
    // Quarter notes per minute from microseconds per quarter, in f32.
    const float tempo = 60000000.0f / static_cast<float>(micros);
    score_core::TempoDirection direction;
    direction.beat_unit = "quarter";
    // One decimal place, rounded from the float's exact value ("120.0").
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.1f", static_cast<double>(tempo));
    direction.per_minute = text.data();
    direction.sound_tempo = tempo;
    direction.position = position;
    return direction;
}

}  // namespace

std::vector<score_core::ScoreMeasure> notation_build_measures(const Project& project,
                                                              std::span<const Measure> measures) {
    const std::uint16_t ppq = project.clock.ppq();
    const auto tempos = project.clock.tempos();
    std::vector<score_core::ScoreMeasure> built;
    built.reserve(measures.size());
    for (std::size_t i = 0; i < measures.size(); ++i) {
        const Measure& measure = measures[i];
        score_core::MeasureAttributes attributes;
        attributes.divisions = ppq;
        attributes.beats = measure.beats;
        attributes.beat_type = measure.unit;
        // Without a detected key the key attributes keep their defaults.
        if (project.key) {
            attributes.key_mode = project.key->minor ? 1 : 0;
            attributes.key_fifths = project.key->fifths;
        }
        score_core::ScoreMeasure score_measure =
            score_core::ScoreMeasure::create(std::to_string(i + 1), std::move(attributes));
        score_measure.implicit = measure.cut_short;
        // Counted from zero, so the measures numbered 5, 9, 13 and so on open a new system.
        if (i > 0 && i % 4 == 0) {
            score_measure.new_system = true;
        }
        // The first measure also takes the tempo points before it (a score
        // that starts after tick 0), placed at its start.
        for (const auto& point : tempos) {
            // Stopping here relies on the tempo points being in tick order.
            if (point.tick >= measure.end) {
                break;
            }
            if (i > 0 && point.tick < measure.start) {
                continue;
            }
            // If the first measure is 1920..3840, points at 0 and 2400 both land in it, at
            // positions 0 and 480.
            const std::uint64_t position = point.tick > measure.start ? point.tick - measure.start : 0;
            score_measure.directions.push_back(tempo_direction(point.micros, static_cast<std::uint32_t>(position)));
        }
        built.push_back(std::move(score_measure));
    }
    return built;
}

}  // namespace lorvane_engine
