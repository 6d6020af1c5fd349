#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/domain/project/spell_pitch.hpp"

namespace lorvane_engine {
namespace {

Note note_at(std::uint64_t id, std::uint64_t start, std::uint64_t end, std::uint8_t pitch) {
    return Note{id, start, end, pitch, 90, NoteHand::Right, std::nullopt};
}

TEST(Project, CreateGivesAnEmptyFourFourScore) {
    for (const char* title : {"Untitled", "", "Étude"}) {
        SCOPED_TRACE(title);
        const Project p = Project::create(title);
        EXPECT_EQ(p.title, title);
        const ClockData clock = p.clock.to_clock_data();
        EXPECT_EQ(clock.ppq, 960);
        EXPECT_EQ(clock.tempos, (std::vector<Tempo>{{0, 500000}}));
        EXPECT_EQ(clock.meters, (std::vector<Meter>{{0, 4, 4}}));
        EXPECT_TRUE(p.notes.empty());
        EXPECT_TRUE(p.chords.empty());
        EXPECT_FALSE(p.key);
        EXPECT_EQ(p.end_tick, 30720u);
        EXPECT_EQ(p.score_origin, 0u);
        EXPECT_EQ(p.split, 60);
        EXPECT_EQ(p.grid, GridResolution::Sixteenth);
        EXPECT_EQ(p.next_id, 1u);
        EXPECT_EQ(p.end_seconds(), 16.0);
    }
}

TEST(Project, AddNoteAssignsConsecutiveIds) {
    Project p = Project::create("ids");
    EXPECT_EQ(p.add_note(note_at(77, 0, 960, 60)), 1u);
    EXPECT_EQ(p.add_note(note_at(1, 0, 960, 64)), 2u);
    EXPECT_EQ(p.add_note_with(960, 1920, 67, NoteHand::Left, 80), 3u);
    EXPECT_EQ(p.next_id, 4u);
    ASSERT_EQ(p.notes.size(), 3u);
    EXPECT_EQ(p.notes[0].id, 1u);
    EXPECT_EQ(p.notes[2], (Note{3, 960, 1920, 67, 80, NoteHand::Left, std::nullopt}));
    ASSERT_NE(p.note(2), nullptr);
    EXPECT_EQ(p.note(2)->pitch, 64);
    EXPECT_EQ(p.note(4), nullptr);
}

TEST(Project, NormalizeSortsAndOnlyRaisesTheEnd) {
    Project p = Project::create("sort");
    p.notes = {note_at(5, 960, 1000, 60), note_at(4, 0, 40000, 64), note_at(3, 0, 100, 64), note_at(9, 0, 100, 62)};
    p.normalize();
    std::vector<std::uint64_t> order;
    for (const Note& n : p.notes) order.push_back(n.id);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{9, 3, 4, 5}));  // start, then pitch, then id
    EXPECT_EQ(p.end_tick, 40000u);

    p.notes = {note_at(1, 0, 10, 60)};
    p.normalize();
    EXPECT_EQ(p.end_tick, 40000u);  // never lowered
    p.notes.clear();
    p.normalize();
    EXPECT_EQ(p.end_tick, 40000u);
}

TEST(Project, NormalizeOrdersLongListsLikeShortOnes) {
    // More than 20 notes, many sharing start and pitch: the order is total.
    Project p = Project::create("long");
    for (std::uint64_t i = 0; i < 64; ++i) {
        p.notes.push_back(note_at(64 - i, (i % 4) * 480, (i % 4) * 480 + 10, static_cast<std::uint8_t>(60 + i % 3)));
    }
    p.normalize();
    for (std::size_t i = 1; i < p.notes.size(); ++i) {
        const Note& a = p.notes[i - 1];
        const Note& b = p.notes[i];
        EXPECT_TRUE(std::tie(a.start, a.pitch, a.id) < std::tie(b.start, b.pitch, b.id)) << i;
    }
}

TEST(Project, ChordAtFindsTheSpanHoldingTheTick) {
    Project p = Project::create("chords");
    p.chords = {{960, 1920, "C", 1.0f}, {1920, 2880, "G", 1.0f}, {3840, 4800, "Am", 1.0f}};
    struct Row {
        std::uint64_t tick;
        const char* label;  // null for none
    };
    const std::vector<Row> rows = {{0, nullptr},  {959, nullptr}, {960, "C"},     {1919, "C"},
                                   {1920, "G"},   {2880, nullptr}, {3840, "Am"}, {4800, nullptr}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tick);
        const Chord* c = p.chord_at(row.tick);
        if (row.label == nullptr) {
            EXPECT_EQ(c, nullptr);
        } else {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->label, row.label);
        }
    }
}

TEST(Project, MeasuresGetALeadInOnlyForEarlyNotes) {
    Project p = Project::create("lead-in");
    p.score_origin = 1920;
    p.end_tick = 9600;
    const std::vector<Measure> plain = p.measures();
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0], (Measure{1920, 5760, 0, 4, 4, false}));
    EXPECT_EQ(plain[1], (Measure{5760, 9600, 0, 4, 4, false}));

    p.add_note(note_at(0, 1920, 2400, 60));
    EXPECT_EQ(p.measures(), plain);  // a note at the origin needs no lead-in

    p.notes.insert(p.notes.begin(), note_at(9, 0, 480, 60));
    const std::vector<Measure> led = p.measures();
    ASSERT_EQ(led.size(), 3u);
    EXPECT_EQ(led[0], (Measure{0, 1920, 0, 4, 4, true}));
    EXPECT_EQ(led[1], plain[0]);
    EXPECT_EQ(led[2], plain[1]);

    p.score_origin = 3840;  // on a barline: the lead-in bar stays whole
    const std::vector<Measure> whole = p.measures();
    ASSERT_GE(whole.size(), 1u);
    EXPECT_EQ(whole[0], (Measure{0, 3840, 0, 4, 4, false}));
}

TEST(Project, EqualityComparesEveryFieldAndNaNEqualsNothing) {
    const Project base = Project::create("eq");
    Project a = base;
    Project b = base;
    a.add_note(note_at(0, 0, 10, 60));
    b.add_note(note_at(0, 0, 10, 60));
    EXPECT_EQ(a, b);
    a.notes[0].confidence = std::numeric_limits<float>::quiet_NaN();
    b.notes[0].confidence = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(a, b);
    a.notes[0].confidence = 0.5f;
    b.notes[0].confidence = std::nullopt;
    EXPECT_NE(a, b);

    Project c = base;
    c.grid = GridResolution::Triplet;
    EXPECT_NE(c, base);
    Project d = base;
    d.clock = TempoClock::single_tempo(3, 4, 120.0f);
    EXPECT_NE(d, base);
    Project e = base;
    e.key = TonalKey{9, true, 0};
    EXPECT_NE(e, base);
}

TEST(GridResolution, StepIsARoundedShareOfAQuarter) {
    EXPECT_EQ(grid_step(960, GridResolution::Eighth), 480u);
    EXPECT_EQ(grid_step(960, GridResolution::Sixteenth), 240u);
    EXPECT_EQ(grid_step(960, GridResolution::ThirtySecond), 120u);
    EXPECT_EQ(grid_step(960, GridResolution::Triplet), 160u);
    EXPECT_EQ(grid_step(100, GridResolution::ThirtySecond), 13u);  // 12.5 rounds up
    EXPECT_EQ(grid_step(1, GridResolution::ThirtySecond), 1u);     // never 0
}

TEST(SpellPitch, UsesSharpsUnlessTheKeyHasFlats) {
    using score_core::SpelledPitch;
    struct Row {
        const char* name;
        std::uint8_t pitch;
        std::optional<TonalKey> key;
        SpelledPitch expected;
    };
    const std::vector<Row> rows = {
        {"61 without a key", 61, std::nullopt, {score_core::step_c, 1, 4}},
        {"61 with one flat", 61, TonalKey{5, false, -1}, {score_core::step_d, -1, 4}},
        {"70 with two sharps", 70, TonalKey{2, false, 2}, {score_core::step_a, 1, 4}},
        {"0 without a key", 0, std::nullopt, {score_core::step_c, 0, -1}},
        {"59 with flats stays B", 59, TonalKey{3, false, -3}, {score_core::step_b, 0, 3}},
        {"127", 127, std::nullopt, {score_core::step_g, 0, 9}},
        {"66 in C (no flats)", 66, TonalKey{0, false, 0}, {score_core::step_f, 1, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(spell_pitch(row.pitch, row.key), row.expected);
    }
    // Spelling round-trips through the score model's MIDI key for every pitch.
    for (int pitch = 0; pitch < 128; ++pitch) {
        for (const auto& key : {std::optional<TonalKey>{}, std::optional<TonalKey>{TonalKey{5, false, -1}},
                                std::optional<TonalKey>{TonalKey{10, true, -5}},
                                std::optional<TonalKey>{TonalKey{8, true, -7}}}) {
            const auto key_of = score_core::pitch_midi_key(spell_pitch(static_cast<std::uint8_t>(pitch), key));
            EXPECT_EQ(key_of.key, pitch);
        }
    }
}

// A written name such as "C#", "Bb" or "E" as a step and an alteration.
score_core::SpelledPitch written(std::string_view name, std::int8_t octave) {
    const std::int8_t alter = name.size() < 2 ? 0 : name[1] == '#' ? 1 : -1;
    return {score_core::step_from_letter(static_cast<char32_t>(name[0])), alter, octave};
}

TEST(SpellPitch, EveryPitchClassAsAMusicianWritesItInTheKey) {
    struct Row {
        const char* key_name;
        TonalKey key;
        // Pitch classes C, C#/Db, D, ... B.
        std::array<std::string_view, 12> names;
    };
    const std::vector<Row> rows = {
        // Raised sixth and seventh (B, C sharp), the raised fourth (G sharp)
        // and the major third (F sharp) beside the key's B flat and E flat.
        {"D minor", {2, true, -1}, {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"}},
        // Raised sixth and seventh (E, F sharp), the raised fourth (C sharp)
        // and the Neapolitan's A flat.
        {"G minor", {7, true, -2}, {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"}},
        // Raised sixth and seventh are naturals (D, E), so is the raised
        // fourth (B); the Neapolitan's G flat.
        {"F minor", {5, true, -4}, {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"}},
        // G natural and A natural raised; C flat, not B, beside B flat.
        {"B-flat minor", {10, true, -5}, {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "Cb"}},
        // Seven flats: F and G natural raised, and A natural rather than a
        // double flat.
        {"A-flat minor", {8, true, -7}, {"C", "Db", "D", "Eb", "Fb", "F", "Gb", "G", "Ab", "A", "Bb", "Cb"}},
        // Major keys with flats keep the flat spellings.
        {"B-flat major", {10, false, -2}, {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"}},
        {"F major", {5, false, -1}, {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"}},
        // Minor keys without flats keep the sharp spellings.
        {"A minor", {9, true, 0}, {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}},
        {"E minor", {4, true, 1}, {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"}},
    };
    for (const Row& row : rows) {
        for (int pitch_class = 0; pitch_class < 12; ++pitch_class) {
            const std::string_view name = row.names[static_cast<std::size_t>(pitch_class)];
            SCOPED_TRACE(std::string(row.key_name) + ", pitch class " + std::to_string(pitch_class) + " " +
                         std::string(name));
            // C flat belongs to the octave above the B it sounds as.
            const std::int8_t octave = name == "Cb" ? 5 : 4;
            EXPECT_EQ(spell_pitch(static_cast<std::uint8_t>(60 + pitch_class), row.key), written(name, octave));
        }
    }
    // The lowest MIDI pitches keep their octave under every key.
    EXPECT_EQ(spell_pitch(11, TonalKey{10, true, -5}), written("Cb", 0));
    EXPECT_EQ(spell_pitch(1, TonalKey{2, true, -1}), written("C#", -1));
}

}  // namespace
}  // namespace lorvane_engine
