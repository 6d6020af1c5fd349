#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "score_core/accidentals.hpp"

namespace score_core {
namespace {

NoteEvent accidental_note(std::uint64_t id, std::uint32_t start, std::uint8_t staff, std::uint8_t step,
                          std::int8_t alter, std::int8_t octave, bool tie_stop = false) {
    NoteEvent n;
    n.id = id;
    n.start = start;
    n.duration = 2;
    n.staff = staff;
    n.pitch = SpelledPitch{step, alter, octave};
    n.tie_stop = tie_stop;
    return n;
}

// A measure in G major: F sharp is in the key, F natural shows and is
// remembered, a clash at one position shows both in their own columns, a
// tied-over note shows none; the other staff keeps its own memory.
TEST(AccidentalDecisions, KeyMemoryClashesAndTies) {
    ScoreMeasure m;
    m.attributes.key_fifths = 1;
    m.events = {accidental_note(1, 0, 1, step_f, 1, 5),  accidental_note(2, 2, 1, step_f, 0, 5),
                accidental_note(3, 4, 1, step_f, 0, 5),  accidental_note(4, 6, 1, step_c, 0, 5),
                accidental_note(5, 6, 1, step_c, 1, 5),  accidental_note(6, 0, 2, step_f, 0, 5),
                accidental_note(7, 8, 1, step_c, 1, 5, true), accidental_note(8, 10, 1, step_c, 1, 5)};
    const AccidentalDecisions d = decide_accidentals(m);
    struct Case {
        std::uint64_t id;
        bool shown;
        std::int8_t alteration;
        std::uint8_t column;
    };
    const Case cases[] = {{1, false, 0, 0}, {2, true, 0, 0}, {3, false, 0, 0}, {4, true, 0, 0},
                          {5, true, 1, 1},  {6, true, 0, 0}, {7, false, 0, 0}, {8, true, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const AccidentalDecision* got = d.find(c.id);
        ASSERT_EQ(got != nullptr, c.shown);
        if (got == nullptr) continue;
        EXPECT_EQ(got->alteration, c.alteration);
        EXPECT_EQ(got->column, c.column);
    }
    EXPECT_EQ(d.size(), 5u);
}

// Notes alike in time, staff, position and voice but for their
// alterations clash, and each shows in its own column in the order the
// measure writes them (not the order of their ids), however many there
// are: the sort that brings them together must keep that order.
TEST(AccidentalDecisions, ClashingNotesAtOnePlaceTakeColumnsInWrittenOrder) {
    struct Case {
        std::size_t count;
        std::uint8_t staff;
        std::uint32_t start;
    };
    const Case cases[] = {{2, 1, 0}, {3, 2, 4}, {17, 1, 2}, {40, 1, 6}, {64, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ScoreMeasure m;
        // Other notes before and after, at other times and places.
        m.events.push_back(accidental_note(5000, c.start + 1, c.staff, step_d, 1, 4));
        for (std::size_t k = 0; k < c.count; ++k) {
            const auto alter = static_cast<std::int8_t>(static_cast<int>(k % 3) - 1);
            m.events.push_back(accidental_note(1000 - 7 * k, c.start, c.staff, step_e, alter, 4));
        }
        m.events.push_back(accidental_note(5001, c.start, c.staff, step_g, 1, 4));
        const AccidentalDecisions d = decide_accidentals(m);
        for (std::size_t k = 0; k < c.count; ++k) {
            SCOPED_TRACE(k);
            const AccidentalDecision* got = d.find(1000 - 7 * k);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->alteration, static_cast<int>(k % 3) - 1);
            EXPECT_EQ(got->column, k);
        }
        // The G sharp above them at the same time comes after them.
        const AccidentalDecision* g = d.find(5001);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->column, c.count);
    }
}

void expect_same(const AccidentalDecisions& want, const AccidentalLookup& got, std::uint64_t ids) {
    ASSERT_EQ(got.entries().size(), want.size());
    for (std::uint64_t id = 0; id <= ids; ++id) {
        SCOPED_TRACE(id);
        const AccidentalDecision* a = got.find(id);
        const AccidentalDecision* b = want.find(id);
        ASSERT_EQ(a != nullptr, b != nullptr);
        if (a == nullptr) continue;
        EXPECT_EQ(a->alteration, b->alteration);
        EXPECT_EQ(a->column, b->column);
    }
}

// One decider and one record reused over random measures, large and small,
// decide as a fresh call does for each: nothing of a measure is left over
// for the next. Each measure's decisions copied into one shared array as
// they come still read the same once the record has moved on.
TEST(AccidentalDecisions, AReusedDeciderEqualsAFreshDecision) {
    std::mt19937 random(5);
    AccidentalDecider decider;
    AccidentalDecisions reused;
    std::vector<AccidentalDecisions> fresh_ones;
    std::vector<std::uint64_t> id_counts;
    std::vector<AccidentalLookup::Entry> all;
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // first, count into all
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        ScoreMeasure m;
        m.attributes.key_fifths = static_cast<std::int8_t>(static_cast<int>(random() % 15) - 7);
        const int count = static_cast<int>(random() % (round % 10 == 0 ? 120 : 16));
        const std::uint64_t ids = 1 + random() % 60;
        for (int i = 0; i < count; ++i) {
            m.events.push_back(accidental_note(1 + random() % ids, static_cast<std::uint32_t>(random() % 4) * 2,
                                               static_cast<std::uint8_t>(random() % 3),
                                               static_cast<std::uint8_t>(random() % 8),  // 7: no letter
                                               static_cast<std::int8_t>(static_cast<int>(random() % 5) - 2),
                                               static_cast<std::int8_t>(3 + random() % 3), random() % 6 == 0));
        }
        decider.decide(m, reused);
        fresh_ones.push_back(decide_accidentals(m));
        id_counts.push_back(ids);
        expect_same(fresh_ones.back(), reused.lookup(), ids);
        const auto entries = reused.lookup().entries();
        parts.emplace_back(all.size(), entries.size());
        all.insert(all.end(), entries.begin(), entries.end());
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        const std::span<const AccidentalLookup::Entry> part =
            std::span<const AccidentalLookup::Entry>(all).subspan(parts[i].first, parts[i].second);
        expect_same(fresh_ones[i], AccidentalLookup(part), id_counts[i]);
    }
}

}  // namespace
}  // namespace score_core
