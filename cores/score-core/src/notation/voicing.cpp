#include "score_core/voicing.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "score_core/spelled_pitch.hpp"

namespace score_core {

NoteVoicing MeasureVoicing::find(std::uint64_t id) const {
    const auto it = entries_.find(id);
    return it != entries_.end() ? it->second : NoteVoicing{};
}

MeasureVoicing measure_voicing(const ScoreMeasure& measure) {
    struct Entry {
        std::uint64_t id;
        std::int32_t diatonic;
    };
    using Chords = std::map<std::uint32_t, std::vector<Entry>>;  // by onset
    std::map<std::uint8_t, std::map<std::uint16_t, Chords>> staves;
    std::map<std::pair<std::uint8_t, std::uint16_t>, std::pair<double, double>> sums;  // positions, count
    for (const auto& event : measure.events) {
        const NoteEvent* note = as_note(event);
        if (note == nullptr) continue;
        if (note->pitch.step > step_g) continue;
        const std::int32_t diatonic = staff_position(note->pitch);
        const std::uint8_t staff = note->staff == 0 ? std::uint8_t{1} : note->staff;
        staves[staff][note->voice][note->start].push_back({note->id, diatonic});
        auto& [sum, count] = sums[{staff, note->voice}];
        sum += diatonic;
        count += 1.0;
    }
    // a lies at most a second above b, or below it.
    const auto meet = [](const std::vector<Entry>& upper, const std::vector<Entry>& lower) {
        for (const Entry& a : upper) {
            for (const Entry& b : lower) {
                if (a.diatonic - b.diatonic <= 1) return true;
            }
        }
        return false;
    };
    MeasureVoicing out;
    for (const auto& [staff, voices] : staves) {
        for (const auto& [voice, chords] : voices) {
            for (const auto& [onset, chord] : chords) {
                for (const Entry& a : chord) {
                    for (const Entry& b : chord) {
                        if (a.id != b.id && std::abs(a.diatonic - b.diatonic) <= 1) out.at(a.id).close = true;
                    }
                }
            }
        }
        if (voices.size() < 2) continue;
        std::uint16_t upper = voices.begin()->first;
        double best = 0.0;
        for (const auto& [voice, chords] : voices) {
            const auto& [sum, count] = sums[{staff, voice}];
            if (voice == voices.begin()->first || sum / count > best) {
                best = sum / count;
                upper = voice;
            }
        }
        const Chords& upper_chords = voices.at(upper);
        for (const auto& [voice, chords] : voices) {
            for (const auto& [onset, chord] : chords) {
                std::int8_t shift = 0;
                if (voice == upper) {
                    for (const auto& [other, other_chords] : voices) {
                        const auto o = other_chords.find(onset);
                        if (other != upper && o != other_chords.end() && meet(chord, o->second)) shift = 1;
                    }
                } else {
                    const auto u = upper_chords.find(onset);
                    if (u != upper_chords.end() && meet(u->second, chord)) shift = -1;
                }
                for (const Entry& e : chord) {
                    NoteVoicing& v = out.at(e.id);
                    v.stem_up = voice == upper;
                    v.shift = shift;
                }
            }
        }
    }
    return out;
}

}  // namespace score_core
