// The same bounce notes through libfluidsynth with the General MIDI sound
// font (reverb and chorus off), for the synthesizer's benches to compare
// against: one full render per benchmark iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <fluidsynth.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "synth_core/engine.hpp"

namespace lorvane_bench {

// Renders `seconds` at 44100 Hz per iteration with the program; counts
// frames and x_realtime.
inline void fluidsynth_render(benchmark::State& state, const std::vector<synth_core::BounceNote>& notes, int program,
                              double seconds) {
    constexpr double rate = 44100.0;
    fluid_settings_t* settings = new_fluid_settings();
    // The synthesizer reads these values when it is created, so they have to be set before
    // new_fluid_synth.
    fluid_settings_setnum(settings, "synth.sample-rate", rate);
    fluid_settings_setint(settings, "synth.polyphony", 256);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    // There is no return here: once SkipWithError has been called the timed loop runs no
    // iterations, and control falls through to the two deletes at the end.
    if (fluid_synth_sfload(synth, LORVANE_BENCH_SOUNDFONT, 1) == FLUID_FAILED) {
        state.SkipWithError("cannot load the General MIDI sound font");
    }
    struct Event {
        std::uint64_t frame;
        bool on;
        int key;
        int velocity;
    };
    std::vector<Event> events;
    for (const synth_core::BounceNote& n : notes) {
        // Scales a velocity of 0 to 1 onto MIDI's range with rounding: 0.5 gives 63.5 + 0.5 = 64.
        // The floor of 1 matters because a note-on with velocity 0 means note-off.
        events.push_back({n.start_frame, true, n.key, std::max(1, static_cast<int>(n.velocity * 127.0f + 0.5f))});
        events.push_back({n.start_frame + n.length_frames, false, n.key, 0});
    }
    // Stability keeps events of the same frame in the order they were pushed, so a note of zero
    // length still gets its on before its off.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
    const auto total = static_cast<std::uint64_t>(seconds * rate);
    std::vector<float> left(512), right(512), out;
    for (auto _ : state) {
        // Clears what the previous iteration left sounding. The reset also returns the channels to
        // their defaults, so the program is selected after it.
        fluid_synth_system_reset(synth);
        fluid_synth_program_change(synth, 0, program);
        out.clear();
        out.reserve(total * 2);
        std::size_t next = 0;
        for (std::uint64_t position = 0; position < total;) {
            while (next < events.size() && events[next].frame <= position) {
                const Event& e = events[next++];
                if (e.on) {
                    fluid_synth_noteon(synth, 0, e.key, e.velocity);
                } else {
                    fluid_synth_noteoff(synth, 0, e.key);
                }
            }
            // A block ends at 512 frames, at the end of the render or at the next event, whichever
            // is first: from position 0 with an event at 700 the blocks are 512 and 188 frames.
            // The loop above has consumed all due events, so the next one lies ahead and n is at
            // least 1.
            std::uint64_t n = std::min<std::uint64_t>(512, total - position);
            if (next < events.size()) {
                n = std::min(n, events[next].frame - position);
            }
            fluid_synth_write_float(synth, static_cast<int>(n), left.data(), 0, 1, right.data(), 0, 1);
            for (std::uint64_t i = 0; i < n; ++i) {
                out.push_back(left[i]);
                out.push_back(right[i]);
            }
            position += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames"] = static_cast<double>(total);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(total) / rate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The synthesizer goes first because it was built on the settings object.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}

}  // namespace lorvane_bench
