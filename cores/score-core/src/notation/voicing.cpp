#include "score_core/voicing.hpp"

#include <algorithm>
#include <tuple>

#include "score_core/spelled_pitch.hpp"

namespace score_core {

NoteVoicing VoicingLookup::find(std::uint64_t id) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    return it != entries_.end() && it->first == id ? it->second : NoteVoicing{};
}

NoteVoicing MeasureVoicing::find(std::uint64_t id) const { return lookup().find(id); }

MeasureVoicing MeasureVoicing::lookup_copy() const {
    MeasureVoicing copy;
    copy.voiced_ = voiced_;
    return copy;
}

// The notes sorted by staff, voice, onset and position make each chord,
// each voice and each staff one run. Two chords meet when a head of the
// upper one lies at most a second above a head of the other, or below it:
// when the upper chord's lowest head is at most one step above the other's
// highest. A note that comes in more than one chord (a note split within
// the measure) keeps what its last chord in that order gives it, and is
// close when any of them makes it so.
void MeasureVoicing::assign(const ScoreMeasure& measure) {
    entries_.clear();
    chords_.clear();
    voices_.clear();
    voiced_.clear();
    for (const auto& event : measure.events) {
        const NoteEvent* note = as_note(event);
        if (note == nullptr || note->pitch.step > step_g) continue;
        const std::uint8_t staff = note->staff == 0 ? std::uint8_t{1} : note->staff;
        entries_.push_back({staff, note->voice, note->start, staff_position(note->pitch), note->id, 0, false, {}});
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.staff, a.voice, a.start, a.diatonic) < std::tie(b.staff, b.voice, b.start, b.diatonic);
    });
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        entries_[i].order = static_cast<std::uint32_t>(i);
        if (i == 0 || entries_[i].staff != entries_[i - 1].staff || entries_[i].voice != entries_[i - 1].voice) {
            voices_.push_back({entries_[i].staff, entries_[i].voice, chords_.size(), chords_.size(), 0.0, 0.0});
        }
        Voice& voice = voices_.back();
        if (voice.end_chord == voice.first_chord || entries_[i].start != entries_[chords_.back().first].start) {
            chords_.push_back({i, i});
            ++voice.end_chord;
        }
        ++chords_.back().end;
        voice.position_sum += entries_[i].diatonic;
        voice.count += 1.0;
    }

    // Heads a second or a unison apart within a chord: the neighbours in
    // position order within one step.
    for (const Chord& chord : chords_) {
        for (std::size_t a = chord.first; a < chord.end; ++a) {
            Entry& e = entries_[a];
            for (std::size_t b = a; b > chord.first && e.diatonic - entries_[b - 1].diatonic <= 1; --b) {
                if (entries_[b - 1].id != e.id) {
                    e.voicing.close = true;
                    break;
                }
            }
            for (std::size_t b = a + 1; !e.voicing.close && b < chord.end && entries_[b].diatonic - e.diatonic <= 1;
                 ++b) {
                if (entries_[b].id != e.id) e.voicing.close = true;
            }
        }
    }

    const auto meet = [&](const Chord& upper, const Chord& lower) {
        return entries_[upper.first].diatonic - entries_[lower.end - 1].diatonic <= 1;
    };
    // The chord of a voice at an onset, if it has one.
    const auto chord_at = [&](const Voice& voice, std::uint32_t onset) -> const Chord* {
        const auto first = chords_.begin() + static_cast<std::ptrdiff_t>(voice.first_chord);
        const auto last = chords_.begin() + static_cast<std::ptrdiff_t>(voice.end_chord);
        const auto it = std::lower_bound(first, last, onset,
                                         [&](const Chord& c, std::uint32_t t) { return entries_[c.first].start < t; });
        return it != last && entries_[it->first].start == onset ? &*it : nullptr;
    };
    for (std::size_t first = 0; first < voices_.size();) {
        std::size_t end = first + 1;
        while (end < voices_.size() && voices_[end].staff == voices_[first].staff) ++end;
        if (end - first >= 2) {
            // The highest-sounding voice by its mean position; on equal
            // means the lower voice number.
            std::size_t upper = first;
            double best = voices_[first].position_sum / voices_[first].count;
            for (std::size_t v = first + 1; v < end; ++v) {
                const double mean = voices_[v].position_sum / voices_[v].count;
                if (mean > best) {
                    best = mean;
                    upper = v;
                }
            }
            for (std::size_t v = first; v < end; ++v) {
                for (std::size_t c = voices_[v].first_chord; c < voices_[v].end_chord; ++c) {
                    const Chord& chord = chords_[c];
                    const std::uint32_t onset = entries_[chord.first].start;
                    std::int8_t shift = 0;
                    if (v == upper) {
                        for (std::size_t other = first; other < end; ++other) {
                            const Chord* o = other != upper ? chord_at(voices_[other], onset) : nullptr;
                            if (o != nullptr && meet(chord, *o)) shift = 1;
                        }
                    } else if (const Chord* u = chord_at(voices_[upper], onset); u != nullptr && meet(*u, chord)) {
                        shift = -1;
                    }
                    for (std::size_t e = chord.first; e < chord.end; ++e) {
                        entries_[e].written = true;
                        entries_[e].voicing.stem_up = v == upper;
                        entries_[e].voicing.shift = shift;
                    }
                }
            }
        }
        first = end;
    }

    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return std::tie(a.id, a.order) < std::tie(b.id, b.order); });
    for (const Entry& e : entries_) {
        if (voiced_.empty() || voiced_.back().first != e.id) voiced_.emplace_back(e.id, NoteVoicing{});
        NoteVoicing& v = voiced_.back().second;
        v.close = v.close || e.voicing.close;
        if (e.written) {
            v.stem_up = e.voicing.stem_up;
            v.shift = e.voicing.shift;
        }
    }
}

MeasureVoicing measure_voicing(const ScoreMeasure& measure) {
    MeasureVoicing voicing;
    voicing.assign(measure);
    return voicing;
}

}  // namespace score_core
