#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/service/rhythm/rhythm_grid.hpp"

namespace lorvane_engine {
namespace {

using pitch_core::TranscribedNote;

constexpr std::uint32_t grid_mix_rate = 22050;

// One note per start (milliseconds), pitch 60, 100 ms long.
std::vector<TranscribedNote> notes_at(const std::vector<std::uint64_t>& starts_ms) {
    std::vector<TranscribedNote> notes;
    for (const std::uint64_t start : starts_ms) {
        notes.push_back(TranscribedNote{.label = "basic-pitch",
                                        .extra = std::nullopt,
                                        .start_ms = start,
                                        .end_ms = start + 100,
                                        .strength = 0.8F,
                                        .pitch = 60,
                                        .velocity = 80});
    }
    return notes;
}

// `count` starts from `first_ms`, `spacing_ms` apart.
std::vector<std::uint64_t> grid_ms(std::uint64_t first_ms, std::uint64_t spacing_ms, std::size_t count) {
    std::vector<std::uint64_t> starts;
    for (std::size_t i = 0; i < count; ++i) {
        starts.push_back(first_ms + spacing_ms * i);
    }
    return starts;
}

// Two seconds of mono mix at 22,050 Hz: `floor` everywhere, 0.1 from
// `loud_from_s` on (never when negative).
pcm_core::AudioBuffer mix(double loud_from_s, float floor = 0.0F) {
    pcm_core::AudioBuffer buffer;
    buffer.sample_rate = grid_mix_rate;
    buffer.samples.assign(2 * grid_mix_rate, floor);
    if (loud_from_s >= 0.0) {
        for (std::size_t i = static_cast<std::size_t>(loud_from_s * grid_mix_rate); i < buffer.samples.size(); ++i) {
            buffer.samples[i] = 0.1F;
        }
    }
    return buffer;
}

// A project as the analysis creates it: one tempo in 4/4, the end tick at
// the end of a 21 s recording.
Project project_at(float bpm) {
    Project project = Project::create("Take");
    project.clock = TempoClock::single_tempo(4, 4, bpm);
    project.end_tick = project.clock.seconds_to_tick(21.0);
    return project;
}

// Onsets on a 0.25 s grid from 0.5 s to 20 s: eighth notes at 120 BPM.
const std::vector<std::uint64_t> eighths_at_120 = grid_ms(500, 250, 79);

TEST(GridPeriodSearch, FindsPeriodAndPhaseOfARegularGrid) {
    std::vector<double> onsets;
    for (int i = 0; i < 60; ++i) {
        onsets.push_back(0.1 + 0.3 * i);
    }
    const GridFit fit = search_grid_period(onsets, 1, 0.29, 0.001, 20);
    EXPECT_NEAR(fit.period, 0.3, 1e-12);
    EXPECT_NEAR(fit.strength, 1.0, 1e-9);
    EXPECT_NEAR(fit.phase, 0.1, 1e-9);
}

TEST(GridPeriodSearch, PhaseLiesWithinHalfAPeriod) {
    // Onsets at 0.2 + 0.25 k: the nearest grid line below zero is -0.05.
    std::vector<double> onsets;
    for (int i = 0; i < 20; ++i) {
        onsets.push_back(0.2 + 0.25 * i);
    }
    const GridFit fit = search_grid_period(onsets, 1, 0.25, 0.0, 0);
    EXPECT_NEAR(fit.phase, -0.05, 1e-9);
}

TEST(GridPeriodSearch, StrideSkipsTheOnsetsBetween) {
    // Even onsets on the 0.25 s grid, odd ones half a period off: together
    // they cancel, every second one alone fits perfectly.
    std::vector<double> onsets;
    for (int i = 0; i < 40; ++i) {
        onsets.push_back(0.25 * i + (i % 2 == 1 ? 0.125 : 0.0));
    }
    EXPECT_NEAR(search_grid_period(onsets, 1, 0.25, 0.0, 0).strength, 0.0, 1e-9);
    EXPECT_NEAR(search_grid_period(onsets, 2, 0.25, 0.0, 0).strength, 1.0, 1e-9);
    // Stride 3 over 40 onsets uses indices 0, 3, ..., 39: 14 onsets, 7 of
    // each kind except one more even one.
    EXPECT_NEAR(search_grid_period(onsets, 3, 0.25, 0.0, 0).strength, 0.0, 1.0 / 14.0 + 1e-9);
}

TEST(GridPeriodSearch, TieGoesToTheLongerPeriod) {
    // A single onset at 0 fits every period perfectly.
    const std::vector<double> onsets = {0.0};
    const GridFit fit = search_grid_period(onsets, 1, 0.25, 0.001, 5);
    EXPECT_DOUBLE_EQ(fit.period, 0.255);
    EXPECT_DOUBLE_EQ(fit.strength, 1.0);
}

TEST(RhythmGrid, EighthGridKeepsTheTempoAndPlacesTheOriginOnTheFirstNote) {
    const std::vector<TranscribedNote> notes = notes_at(eighths_at_120);
    std::vector<double> onsets;
    for (const TranscribedNote& n : notes) {
        onsets.push_back(static_cast<double>(n.start_ms) / 1000.0);
    }
    const GridFit fit = search_grid_period(onsets, 1, 0.25, 0.00015 * 0.25, 80);
    EXPECT_DOUBLE_EQ(fit.period, 0.25);
    EXPECT_NEAR(fit.strength, 1.0, 1e-12);

    // Windows of 220 samples: the mix turning loud at t is seen at the start
    // of the window that holds t; within 80 ms of the first onset (0.5 s) it
    // confirms the origin. A hiss below the loudness floor is ignored.
    struct Row {
        const char* name;
        double loud_from_s;
        float floor;
        std::uint64_t origin;
    };
    const std::vector<Row> rows = {
        {"loud at 0.43 s", 0.43, 0.0F, 960},
        {"loud at 0.5 s", 0.5, 0.0F, 960},
        {"loud at 0.57 s", 0.57, 0.0F, 960},
        {"hiss below the floor", 0.5, 0.002F, 960},
        {"loud at 0.40 s is too early", 0.40, 0.0F, 0},
        {"loud at 0.60 s is too late", 0.60, 0.0F, 0},
        {"hiss just above the floor is loud from the start", 0.5, 0.0031F, 0},
        {"silent mix", -1.0, 0.0F, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project project = project_at(120.0F);
        build_rhythm_grid(project, notes, mix(row.loud_from_s, row.floor));
        EXPECT_EQ(project.clock, TempoClock::single_tempo(4, 4, 120.0F));
        EXPECT_EQ(project.end_tick, 40320U);
        EXPECT_EQ(project.score_origin, row.origin);
    }
}

TEST(RhythmGrid, AGridOffTheTempoReplacesItAndKeepsTheEndInTime) {
    // Onsets 0.252 s apart: 30 / 0.252 = 119.05 BPM, 504,000 us a quarter.
    Project project = project_at(120.0F);
    build_rhythm_grid(project, notes_at(grid_ms(500, 252, 78)), mix(0.5));
    ASSERT_EQ(project.clock.tempos().size(), 1U);
    EXPECT_EQ(project.clock.tempos()[0].micros, 504000U);
    ASSERT_EQ(project.clock.meters().size(), 1U);
    EXPECT_EQ(project.clock.meters()[0].beats, 4U);
    EXPECT_EQ(project.clock.meters()[0].unit, 4U);
    // 21 s / 0.504 s x 960 ticks; 0.5 s / 0.504 s x 960 = 952.4.
    EXPECT_EQ(project.end_tick, 40000U);
    EXPECT_EQ(project.score_origin, 952U);
}

// A 30-minute take keeps its end within the length limit under the new
// tempo, also where the nearest tick to 30:00 lies past it (eighths 253 ms
// apart: 506,000 us a quarter, 30:00 at tick 3415019.76; 249 ms: 498,000
// us, tick 3469879.52).
TEST(RhythmGrid, TheEndOfAThirtyMinuteTakeStaysWithinTheLengthLimit) {
    int nearest_past_the_limit = 0;
    for (const std::uint64_t spacing_ms : {249U, 251U, 252U, 253U}) {
        SCOPED_TRACE(spacing_ms);
        Project project = project_at(120.0F);
        project.end_tick = recording_end_tick(project.clock, 1800.0);
        build_rhythm_grid(project, notes_at(grid_ms(500, spacing_ms, 78)), mix(0.5));
        ASSERT_EQ(project.clock.tempos()[0].micros, spacing_ms * 2000);
        const std::uint64_t nearest = project.clock.seconds_to_tick(1800.0);
        nearest_past_the_limit += project.clock.tick_to_seconds(nearest) > ProjectLimits::max_seconds ? 1 : 0;
        EXPECT_TRUE(project.end_tick == nearest || project.end_tick + 1 == nearest);
        EXPECT_TRUE(project.validate());
    }
    EXPECT_GT(nearest_past_the_limit, 0);
}

// A tempo estimate the project did not take (the analysis was not sure of
// it, so the project stands at 120 BPM) leads the search: quarters at
// exactly 100 BPM are out of reach of a search around 120 (about +-1.2 %),
// but an estimate 1 % off leads to them; quarters at 80 BPM lie on the
// eighths of 120 too, yet an estimate near 80 gives 80. An estimate the
// notes do not confirm leaves the project's tempo, and so does one at half
// or double a tempo the notes already fit (a finer grid and, for quarters,
// a coarser one fit them just as well).
TEST(RhythmGrid, AnUntakenTempoEstimateIsSearchedBeforeTheDefaultTempo) {
    struct Row {
        const char* name;
        std::vector<std::uint64_t> starts;
        std::optional<float> estimate;
        double bpm;
    };
    const std::vector<Row> rows = {
        {"quarters at 100, estimate 100.94", grid_ms(0, 600, 29), 100.94F, 100.0},
        {"quarters at 100, estimate 98.8", grid_ms(0, 600, 29), 98.8F, 100.0},
        {"quarters at 100, no estimate", grid_ms(0, 600, 29), std::nullopt, 120.0},
        {"quarters at 100, estimate 103", grid_ms(0, 600, 29), 103.0F, 120.0},
        {"quarters at 80, estimate 80.75", grid_ms(0, 750, 24), 80.75F, 80.0},
        {"quarters at 80, no estimate", grid_ms(0, 750, 24), std::nullopt, 120.0},
        {"eighths at 120, estimate 80", grid_ms(0, 250, 80), 80.0F, 120.0},
        {"eighths at 119, estimate 90", grid_ms(500, 252, 78), 90.0F, 30.0 / 0.252},
        {"quarters at 120, estimate 60", grid_ms(0, 500, 40), 60.0F, 120.0},
        {"eighths at 120, estimate 240", grid_ms(0, 250, 80), 240.0F, 120.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project project = project_at(120.0F);
        build_rhythm_grid(project, notes_at(row.starts), mix(0.0), row.estimate);
        EXPECT_NEAR(project.clock.bpm_at(0), row.bpm, 0.002 * row.bpm);
    }
}

TEST(RhythmGrid, TooLittleMaterialChangesNothing) {
    // Each short list has a longer twin that the grid does refit, so the
    // project would change if the limits were not kept.
    struct Row {
        const char* name;
        float bpm;
        std::vector<std::uint64_t> starts;
        bool changed;
    };
    const std::vector<Row> rows = {
        {"15 onsets", 120.0F, grid_ms(500, 756, 15), false},
        {"16 onsets", 120.0F, grid_ms(500, 756, 16), true},
        {"40 onsets within 7.8 s", 151.0F, grid_ms(500, 200, 40), false},
        {"41 onsets over 8 s", 151.0F, grid_ms(500, 200, 41), true},
        {"no notes", 120.0F, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Project before = project_at(row.bpm);
        Project project = before;
        build_rhythm_grid(project, notes_at(row.starts), mix(0.5));
        EXPECT_EQ(project != before, row.changed);
    }
}

TEST(RhythmGrid, NotesCloserThan45MsToTheLastOnsetAddNone) {
    // 15 onsets, each followed by a second note: at 44 ms it joins the
    // onset before it (still 15, too few), at 45 ms it counts (30 onsets,
    // enough to fit).
    struct Row {
        std::uint64_t flam_ms;
        bool changed;
    };
    for (const Row row : {Row{44, false}, Row{45, true}}) {
        SCOPED_TRACE(row.flam_ms);
        std::vector<std::uint64_t> starts;
        for (const std::uint64_t start : grid_ms(500, 756, 15)) {
            starts.push_back(start);
            starts.push_back(start + row.flam_ms);
        }
        const Project before = project_at(120.0F);
        Project project = before;
        build_rhythm_grid(project, notes_at(starts), mix(0.5));
        EXPECT_EQ(project != before, row.changed);
    }
}

TEST(RhythmGrid, ScatteredOnsetsLeaveTheProjectAlone) {
    // Starts from a fixed linear congruential sequence over 20 s.
    std::vector<std::uint64_t> starts;
    std::uint32_t state = 12345;
    std::uint64_t at = 300;
    for (int i = 0; i < 90; ++i) {
        state = state * 1664525U + 1013904223U;
        at += 50 + state % 330;
        starts.push_back(at);
    }
    const Project before = project_at(120.0F);
    Project project = before;
    build_rhythm_grid(project, notes_at(starts), mix(0.3));
    EXPECT_EQ(project, before);
}

TEST(RhythmGrid, OriginNeedsAnEarlyFirstNoteOnTheGrid) {
    // Eighth-note grids at the project's tempo, their first note moved in
    // some rows; the mix turns loud 50 ms before the first note, which
    // would confirm it. A first note may sit min(0.18 x eighth, 35 ms) off
    // the grid: 35 ms at 120 BPM, 22.5 ms at 240 BPM.
    struct Row {
        const char* name;
        float bpm;
        std::uint64_t spacing_ms, grid_first_ms, first_ms;
        std::size_t count;
        std::uint64_t origin;
    };
    const std::vector<Row> rows = {
        // 1.5 s is 3 quarters at 120 BPM.
        {"first note at 1.5 s", 120.0F, 250, 1500, 1500, 76, 2880},
        {"first note at 1.6 s is too late", 120.0F, 250, 1600, 1600, 76, 0},
        // 0.47 s lies 902.4 ticks in.
        {"30 ms early at 120 BPM", 120.0F, 250, 500, 470, 76, 902},
        {"40 ms early at 120 BPM", 120.0F, 250, 500, 460, 76, 0},
        // 0.48 s lies 1843.2 ticks in at 240 BPM.
        {"20 ms early at 240 BPM", 240.0F, 125, 500, 480, 150, 1843},
        {"25 ms early at 240 BPM", 240.0F, 125, 500, 475, 150, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint64_t> starts = grid_ms(row.grid_first_ms, row.spacing_ms, row.count);
        starts.front() = row.first_ms;
        Project project = project_at(row.bpm);
        build_rhythm_grid(project, notes_at(starts), mix(static_cast<double>(row.first_ms) / 1000.0 - 0.05));
        // The moved note pulls the fit a few fine steps off the tempo.
        EXPECT_NEAR(project.clock.bpm_at(0), row.bpm, 0.05);
        EXPECT_EQ(project.score_origin, row.origin);
    }
}

TEST(RhythmGrid, OriginStaysBelowTheEndTick) {
    // A project that ends before its first note: the origin stops one tick
    // short of the end.
    Project project = project_at(120.0F);
    project.end_tick = 500;
    build_rhythm_grid(project, notes_at(eighths_at_120), mix(0.5));
    EXPECT_EQ(project.end_tick, 500U);
    EXPECT_EQ(project.score_origin, 499U);
}

}  // namespace
}  // namespace lorvane_engine
