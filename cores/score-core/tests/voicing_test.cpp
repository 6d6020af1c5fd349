/*
 * Compares the voicing of a measure with a slow, direct reference written in this test. The
 * reference groups notes by staff, voice and onset, then derives for each note id a stem
 * direction, a shift and a mark for close neighbours. A hand-worked measure checks the rules
 * themselves, and seeded random measures then compare both sides id by id. The random tests reuse
 * one record for many measures, so leftovers from an earlier measure would show up as a mismatch.
 */
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "score_core/spelled_pitch.hpp"
#include "score_core/voicing.hpp"

namespace score_core {
namespace {

// The voice-sharing rules written out the plain way, every pair of notes
// and chords compared: the reference the voicing must equal.
std::map<std::uint64_t, NoteVoicing> reference_voicing(const ScoreMeasure& measure) {
    struct Entry {
        std::uint64_t id;
        std::int32_t diatonic;
    };
    using Chords = std::map<std::uint32_t, std::vector<Entry>>;
    // Staff, then voice, then onset, all in ordered maps. The order matters: the lowest voice
    // number is visited first and wins ties, and for an id that occurs more than once the stem and
    // shift written last are the ones kept.
    std::map<std::uint8_t, std::map<std::uint16_t, Chords>> staves;
    std::map<std::pair<std::uint8_t, std::uint16_t>, std::pair<double, double>> sums;
    for (const auto& event : measure.events) {
        const NoteEvent* note = as_note(event);
        // Rests are no notes, and step_none lies past step_g. Such a step must be dropped before
        // staff_position, which stops the program on it.
        if (note == nullptr || note->pitch.step > step_g) continue;
        const std::int32_t diatonic = staff_position(note->pitch);
        // Staff 0 is folded into staff 1, so notes given either way share chords and means.
        const std::uint8_t staff = note->staff == 0 ? std::uint8_t{1} : note->staff;
        staves[staff][note->voice][note->start].push_back({note->id, diatonic});
        auto& [sum, count] = sums[{staff, note->voice}];
        sum += diatonic;
        count += 1.0;
    }
    // The difference is signed on purpose: a unison, a second, or a crossing where the upper voice
    // lies below the lower one all count as meeting. An absolute value would lose the wider
    // crossings.
    const auto meet = [](const std::vector<Entry>& upper, const std::vector<Entry>& lower) {
        for (const Entry& a : upper) {
            for (const Entry& b : lower) {
                if (a.diatonic - b.diatonic <= 1) return true;
            }
        }
        return false;
    };
    std::map<std::uint64_t, NoteVoicing> out;
    for (const auto& [staff, voices] : staves) {
        for (const auto& [voice, chords] : voices) {
            for (const auto& [onset, chord] : chords) {
                for (const Entry& a : chord) {
                    // Indexing the map creates the entry with default values, so a note without
                    // neighbours or a second voice is still in the result.
                    out[a.id];
                    for (const Entry& b : chord) {
                        // The id test keeps a note from being its own neighbour. Notes 0 or 1
                        // positions apart are close, and once set the flag is not cleared by a
                        // later onset of the same id.
                        if (a.id != b.id && std::abs(a.diatonic - b.diatonic) <= 1) out[a.id].close = true;
                    }
                }
            }
        }
        // With a single voice on the staff there is nothing to separate, so stem_up stays unset
        // here.
        if (voices.size() < 2) continue;
        std::uint16_t upper = voices.begin()->first;
        double best = 0.0;
        for (const auto& [voice, chords] : voices) {
            const auto& [sum, count] = sums[{staff, voice}];
            // The first voice is taken whatever its mean, since a mean can be zero or negative in
            // low octaves. A later voice must be strictly higher, so equal means keep the lower
            // voice number as the upper voice.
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
                    // A lower voice is measured against the upper voice alone, so two lower voices
                    // that meet each other are not shifted for it. The upper voice is checked
                    // against all the others.
                    const auto u = upper_chords.find(onset);
                    if (u != upper_chords.end() && meet(u->second, chord)) shift = -1;
                }
                for (const Entry& e : chord) {
                    out[e.id].stem_up = voice == upper;
                    out[e.id].shift = shift;
                }
            }
        }
    }
    return out;
}

NoteEvent voiced_note(std::uint64_t id, std::uint32_t start, std::uint16_t voice, std::uint8_t staff,
                      std::uint8_t step, std::int8_t octave) {
    NoteEvent n;
    n.id = id;
    n.start = start;
    n.duration = 1;
    n.voice = voice;
    n.staff = staff;
    n.pitch = SpelledPitch{step, 0, octave};
    return n;
}

// A template, so that it takes both the voicing record and a bare lookup. Ids from 0 up to and
// including the given limit are asked for, and one absent from the reference must come back with
// default values.
template <typename Voicing>
void expect_equal(const Voicing& voicing, const std::map<std::uint64_t, NoteVoicing>& expected,
                  std::uint64_t ids) {
    for (std::uint64_t id = 0; id <= ids; ++id) {
        SCOPED_TRACE(id);
        const auto it = expected.find(id);
        const NoteVoicing want = it != expected.end() ? it->second : NoteVoicing{};
        const NoteVoicing got = voicing.find(id);
        EXPECT_EQ(got.stem_up, want.stem_up);
        EXPECT_EQ(got.shift, want.shift);
        EXPECT_EQ(got.close, want.close);
    }
}

// Two voices on the upper staff meeting at the first onset (a second
// apart) and not at the second; a lone voice below with a cluster.
TEST(MeasureVoicing, VoicesShareAStaffByTheirMeanPosition) {
    // Voice 1 has E5 = 37 and G5 = 39, mean 38; voice 2 has D5 = 36 and C4 = 28, mean 32, so voice
    // 1 is the upper. At onset 0 they are 1 apart and meet, at onset 4 they are 11 apart. On staff
    // 2, C3 and D3 are neighbours, while A3 lies four positions above D3.
    ScoreMeasure m;
    m.events = {voiced_note(1, 0, 1, 1, step_e, 5), voiced_note(2, 0, 2, 1, step_d, 5),
                voiced_note(3, 4, 1, 1, step_g, 5), voiced_note(4, 4, 2, 1, step_c, 4),
                voiced_note(5, 0, 3, 2, step_c, 3), voiced_note(6, 0, 3, 2, step_d, 3),
                voiced_note(7, 0, 3, 2, step_a, 3)};
    const MeasureVoicing v = measure_voicing(m);
    EXPECT_EQ(v.find(1).stem_up, true);
    EXPECT_EQ(v.find(1).shift, 1);
    EXPECT_EQ(v.find(2).stem_up, false);
    EXPECT_EQ(v.find(2).shift, -1);
    EXPECT_EQ(v.find(3).shift, 0);
    EXPECT_EQ(v.find(4).shift, 0);
    EXPECT_EQ(v.find(5).stem_up, std::nullopt);
    EXPECT_TRUE(v.find(5).close);
    EXPECT_TRUE(v.find(6).close);
    EXPECT_FALSE(v.find(7).close);
    EXPECT_FALSE(v.find(99).close);
    expect_equal(v, reference_voicing(m), 8);
}

// Random measures of up to four voices on two staves, with chords, shared
// onsets, repeated pitches and notes split within the measure (one id at
// several onsets), voiced one after another into one record, as the
// engravers do: every note equals the reference.
TEST(MeasureVoicing, EqualsTheReferenceOnRandomMeasuresVoicedIntoOneRecord) {
    // The C++ standard fixes this generator's output for a given seed, so the number sequence
    // repeats from run to run.
    std::mt19937 random(11);
    MeasureVoicing voicing;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        ScoreMeasure m;
        // Up to 23 notes, or up to 299 in every tenth round. The count can be 0, which tests an
        // empty measure voiced into a used record.
        const int count = static_cast<int>(random() % (round % 10 == 0 ? 300 : 24));
        const std::uint64_t ids = 1 + random() % 40;
        for (int i = 0; i < count; ++i) {
            const auto step = static_cast<std::uint8_t>(random() % (round % 7 == 0 ? 8 : 7));  // 7: no letter
            // Ids must repeat once there are more notes than ids, and the staff can be 0, so the
            // folding into staff 1 is exercised too.
            m.events.push_back(voiced_note(1 + random() % ids, static_cast<std::uint32_t>(random() % 4) * 2,
                                    static_cast<std::uint16_t>(1 + random() % 4),
                                    static_cast<std::uint8_t>(random() % 3), step,
                                    static_cast<std::int8_t>(2 + random() % 4)));
            if (random() % 5 == 0) m.events.push_back(RestEvent{});
        }
        voicing.assign(m);
        expect_equal(voicing, reference_voicing(m), ids);
    }
}

// The lookups of many measures voiced into one record, each copied into one
// shared array as it comes: read after the record has moved on, every
// measure's part of the array still equals its reference.
TEST(MeasureVoicing, LookupsCopiedIntoOneArrayOutliveTheRecord) {
    std::mt19937 random(23);
    MeasureVoicing voicing;
    std::vector<ScoreMeasure> measures;
    std::vector<VoicingLookup::Entry> all;
    // Offsets are kept instead of spans because the shared array may reallocate as it grows, which
    // would leave earlier spans dangling.
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // first, count into all
    for (int round = 0; round < 60; ++round) {
        ScoreMeasure m;
        const int count = static_cast<int>(random() % 20);
        for (int i = 0; i < count; ++i) {
            m.events.push_back(voiced_note(1 + random() % 16, static_cast<std::uint32_t>(random() % 3) * 2,
                                    static_cast<std::uint16_t>(1 + random() % 3),
                                    static_cast<std::uint8_t>(1 + random() % 2),
                                    static_cast<std::uint8_t>(random() % 7),
                                    static_cast<std::int8_t>(3 + random() % 3)));
        }
        voicing.assign(m);
        // These entries have to be copied before the next round assigns another measure to the
        // same record.
        const auto entries = voicing.lookup().entries();
        parts.emplace_back(all.size(), entries.size());
        all.insert(all.end(), entries.begin(), entries.end());
        measures.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < measures.size(); ++i) {
        SCOPED_TRACE(i);
        // The lookup is built on a span, which owns nothing, so the shared array must stay alive
        // and unchanged while it is read.
        const VoicingLookup lookup(std::span<const VoicingLookup::Entry>(all).subspan(parts[i].first, parts[i].second));
        // Ids run from 1 to 16, so asking for 0 to 17 also covers an absent id on each side of
        // that range.
        expect_equal(lookup, reference_voicing(measures[i]), 17);
    }
}

}  // namespace
}  // namespace score_core
