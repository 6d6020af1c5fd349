/*
 * Tests the clock probe with made-up call instants, so no test waits for real time or needs an
 * audio device. A helper feeds evenly spaced callbacks until the probe decides, and the rows
 * compare the verdict and the time it took. A second probe is driven by hand to show that windows
 * that disagree leave it undecided. The last test covers the stored error kinds and their texts.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "sync_core/clock_probe.hpp"

namespace sync_core {
namespace {

using namespace std::chrono_literals;

// Calls of `frames` frames `gap` apart from `start`, until a verdict or
// `limit` calls; the instant of the deciding call, none when undecided.
struct ProbeRun {
    ClockVerdict verdict = ClockVerdict::Undecided;
    // Stays zero when the limit is reached without a verdict.
    std::chrono::duration<double> decided_after{0};
    int calls = 0;
};

ProbeRun run_scripted_probe(ClockProbe& probe, std::uint64_t frames, std::chrono::duration<double> gap,
                            std::uint32_t rate, int limit) {
    const ProbeInstant start{};
    ProbeRun run;
    for (int call = 0; call < limit; ++call) {
        // Computed from the start for each call, so rounding to clock ticks doesn't add up over
        // many calls.
        const ProbeInstant now = start + std::chrono::duration_cast<ProbeInstant::duration>(gap * call);
        run.calls = call + 1;
        run.verdict = probe_playback_clock(probe, now, frames, rate);
        if (run.verdict != ClockVerdict::Undecided) {
            run.decided_after = now - start;
            return run;
        }
    }
    return run;
}

TEST(ClockProbe, VerdictsOfScriptedCallInstants) {
    struct Row {
        const char* name;
        std::uint64_t frames;
        double speed;  // consumption / nominal rate
        ClockVerdict verdict;
        double earliest_seconds;
        double latest_seconds;
    };
    // The time bounds expect two windows of a little over 0.1 s. At the nominal rate blocks are
    // 21.33 ms apart, so the windows close on the sixth and eleventh calls, at about 107 and 213
    // ms. At one and a half times the rate a window holds 8192 frames against a limit of about
    // 10923, so it still counts as a clock.
    const Row rows[] = {
        {"at the rate", 1024, 1.0, ClockVerdict::Clock, 0.19, 0.25},
        {"ten times the rate", 1024, 10.0, ClockVerdict::NoClock, 0.19, 0.25},
        {"one and a half times the rate is still a clock", 1024, 1.5, ClockVerdict::Clock, 0.19, 0.25},
        {"five times the rate", 512, 5.0, ClockVerdict::NoClock, 0.19, 0.25},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClockProbe probe;
        // The time in which one block is used up: 1024 frames at ten times 48000 Hz give about
        // 2.13 ms.
        const std::chrono::duration<double> gap(static_cast<double>(row.frames) / (48000.0 * row.speed));
        const ProbeRun run = run_scripted_probe(probe, row.frames, gap, 48000, 1000);
        EXPECT_EQ(run.verdict, row.verdict);
        EXPECT_GE(run.decided_after.count(), row.earliest_seconds);
        EXPECT_LE(run.decided_after.count(), row.latest_seconds);
        EXPECT_EQ(probe.final_verdict, row.verdict);
        // Decided once: later calls give the same verdict and count nothing.
        EXPECT_EQ(probe_playback_clock(probe, ProbeInstant{} + 100s, 1, 48000), row.verdict);
    }
    // Windows that disagree decide nothing: fast, then at the rate, then fast.
    ClockProbe flipping;
    ProbeInstant now{};
    // Moves the shared instant on before each call, so a second run of steps continues where the
    // first one stopped.
    const auto step = [&](std::chrono::duration<double> gap, int calls) {
        ClockVerdict verdict = ClockVerdict::Undecided;
        for (int i = 0; i < calls; ++i) {
            now += std::chrono::duration_cast<ProbeInstant::duration>(gap);
            verdict = probe_playback_clock(flipping, now, 1024, 48000);
        }
        return verdict;
    };
    // The first call only opens the window; the 48th comes 47 gaps or 100.25 ms later and closes
    // it as too fast. One call fewer would leave it open.
    step(2133us, 48);   // one window of 0.1 s at ten times the rate
    // The fifth call comes 106.7 ms after the window opened and closes it with 5120 frames, as a
    // clock.
    step(21333us, 5);   // one window at the rate
    EXPECT_EQ(flipping.final_verdict, ClockVerdict::Undecided);
    EXPECT_EQ(flipping.previous_verdict, ClockVerdict::Clock);
}

TEST(StreamErrorSlot, KindsAndTexts) {
    EXPECT_EQ(StreamErrorSlot(false).load(), 0);
    EXPECT_EQ(StreamErrorSlot(true).load(), 4);
    // Starts from 4, so both records below have to replace a value that is already there.
    StreamErrorSlot slot(true);
    record_stream_error(slot, true);
    EXPECT_EQ(slot.load(), 1);
    record_stream_error(slot, false);
    EXPECT_EQ(slot.load(), 2);
    EXPECT_FALSE(stream_error_text(0).has_value());
    EXPECT_FALSE(stream_error_text(4).has_value());
    EXPECT_EQ(stream_error_text(1), "audio output device is no longer available");
    EXPECT_EQ(stream_error_text(2), "audio output backend reported a stream error");
    EXPECT_EQ(stream_error_text(3), "audio output device is consuming samples without a playback clock");
    // A number outside the known kinds still gets a text.
    EXPECT_EQ(stream_error_text(9), "audio output stream reported an unknown error");
}

}  // namespace
}  // namespace sync_core
