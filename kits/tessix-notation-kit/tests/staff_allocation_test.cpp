// What the engraving of a long score allocates as the score grows: linking
// test_support counts every operator new of this thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "staff_fixture.hpp"
#include "test_support/allocation_counter.hpp"
#include "tessix_notation_kit/staff_layout.hpp"

namespace {

using namespace staff_fixture;

// `count` bars of 4/4 in G major. Upper staff: eighth-note chords of
// `heads` notes a third apart from C5 up (beamed by the beat; the first
// chord's C sharp and the next one's C natural show accidentals), and a
// second voice of half notes on A4 that shares the staff. Lower staff: a
// quarter rest and three quarters.
std::vector<score_core::ScoreMeasure> allocation_study(std::size_t count, std::size_t heads) {
    std::vector<score_core::ScoreMeasure> measures;
    measures.reserve(count);
    for (std::size_t b = 0; b < count; ++b) {
        score_core::ScoreMeasure m = bar(4, 4, 1);
        std::uint64_t id = b * 1000 + 1;
        for (std::uint32_t e = 0; e < 8; ++e) {
            for (std::size_t k = 0; k < heads; ++k) {
                // C-based letter index from C5 up in thirds, as score_core's
                // letters (A = 0 .. G = 6) and octaves.
                const std::size_t from_c = 2 * k;
                const auto step = static_cast<std::uint8_t>((from_c % 7 + 2) % 7);
                const auto octave = static_cast<std::int8_t>(5 + from_c / 7);
                const std::int8_t alter = k == 0 && e == 0 ? 1 : 0;
                m.events.push_back(note(id++, e * ppq / 2, ppq / 2, step, octave, alter));
            }
        }
        for (std::uint32_t h = 0; h < 2; ++h) {
            m.events.push_back(note(id++, h * 2 * ppq, 2 * ppq, score_core::step_a, 4, 0, 1, 2));
        }
        m.events.push_back(rest(id++, 0, ppq, 2));
        for (std::uint32_t q = 1; q < 4; ++q) {
            m.events.push_back(note(id++, q * ppq, ppq, score_core::step_g, 3, 0, 2, 2));
        }
        measures.push_back(std::move(m));
    }
    return measures;
}

struct EngravingCount {
    std::uint64_t allocations = 0;
    std::size_t notes = 0;
    std::size_t beams = 0;
    std::size_t rests = 0;
    std::size_t systems = 0;
};

// The allocations of one engraving (the layout's own lists among them) at
// a fixed zoom, and what it placed.
EngravingCount count_engraving(std::size_t count, std::size_t heads) {
    const score_core::ScorePart part = part_of(allocation_study(count, heads));
    const auto slots = slots_of(part);
    const tessix_notation_kit::StaffScoreRef ref = score_ref(slots, ppq);
    const test_support::AllocationScope scope;
    const auto layout = tessix_notation_kit::build_staff_layout(ref, &part, 1.0f, 1280.0f, 720.0f);
    EngravingCount out;
    out.allocations = scope.counts().allocations;
    out.notes = layout->notes.size();
    out.beams = layout->beams.size();
    out.rests = layout->rests.size();
    out.systems = layout->systems.size();
    return out;
}

// Three times the heads per chord give the same systems, beams and rests
// and three times the notes, and not one allocation more per added note:
// whatever the placement keeps per note lives in lists that grow a few
// times, not once a note.
TEST(StaffAllocations, MoreNotesPerChordAllocateNothingPerNote) {
    constexpr std::size_t bars = 48;
    const EngravingCount thin = count_engraving(bars, 2);
    const EngravingCount thick = count_engraving(bars, 6);
    ASSERT_EQ(thin.notes, bars * (8 * 2 + 2 + 3));
    ASSERT_EQ(thick.notes, bars * (8 * 6 + 2 + 3));
    ASSERT_EQ(thick.systems, thin.systems);
    ASSERT_EQ(thick.beams, thin.beams);
    ASSERT_EQ(thick.beams, bars * 4);
    ASSERT_EQ(thick.rests, thin.rests);
    // 32 more notes in every bar; the allowance is less than one
    // allocation per bar, for the lists that grow with the notes.
    EXPECT_LT(thick.allocations, thin.allocations + bars);
}

// Twice the bars add, per added bar, only what the layout keeps of every
// bar (its spacing's anchors, and the cache's copy of the measure: its
// events and its clefs) and a share of the marks of every system, under
// one a bar: the 37 notes of a bar, their chords, beams and rests, allocate
// nothing of their own. The bound lies halfway between those three and a
// fourth, so that one list more made for every bar in the layout loop
// fails it.
TEST(StaffAllocations, TwiceTheBarsAddAFewAllocationsPerBar) {
    constexpr std::size_t bars = 48;
    const EngravingCount once = count_engraving(bars, 4);
    const EngravingCount twice = count_engraving(2 * bars, 4);
    ASSERT_EQ(twice.notes, 2 * once.notes);
    ASSERT_EQ(twice.beams, 2 * once.beams);
    ASSERT_GT(twice.systems, once.systems);
    const double per_bar =
        static_cast<double>(twice.allocations - once.allocations) / static_cast<double>(bars);
    RecordProperty("allocations_per_bar", std::to_string(per_bar));
    EXPECT_GE(per_bar, 3.0);
    EXPECT_LT(per_bar, 4.5);
}

}  // namespace
