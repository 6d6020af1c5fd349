// The engine: errors, construction, latency alignment, commands, the block
// render loop and the offline bounce, driven by small test instruments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "dsp_core/memory.hpp"
#include "staged_instrument.hpp"
#include "synth_core/bounce.hpp"
#include "synth_core/engine.hpp"
#include "synth_core/errors.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core {
namespace {

// One entry of a Spy's log. The key is -1 for the two operations that carry none, and calls() then
// leaves it out; for an identified event it holds the message's kind instead of a key.
struct Call {
    std::string op;
    int key;
    std::uint64_t frame;  // frames the instrument had rendered when it was called
};

// Logs its note operations with the frame they arrive at; renders silence
// and never idles, so it sees every sub-block.
class Spy final : public SynthInstrument {
public:
    // The log may be null, for spies that serve only to report a latency or a voice count;
    // record() then drops the operation. A log that is given must outlive the engine that owns the
    // spy.
    explicit Spy(std::vector<Call>* log) : log_(log) {}
    // Set by the test and left alone by the note operations, so a track can claim 8 sounding
    // voices without any note having started.
    std::uint64_t voices = 0;
    float latency = 0.0f;
    bool identified = false;
    // The spy's own clock, which starts at 0 wherever the timeline stands: after a seek to 300, a
    // note at timeline frame 400 is logged at 100.
    std::uint64_t frames = 0;

    float latency_samples() const override { return latency; }
    bool accepts_identified_notes() const override { return identified; }
    // Returns true for whatever it is given, so when send_track_message returns false for an
    // identified start, the refusal came from the engine and not from here.
    bool identified_note_event(const TrackMessage& m) override {
        record("identified", m.kind);
        return true;
    }
    void note_on(std::uint8_t key, float, float) override { record("on", key); }
    void note_off(std::uint8_t key) override { record("off", key); }
    void all_notes_off() override { record("all notes off", -1); }
    void all_sound_off() override { record("all sound off", -1); }
    void handle_event(const InstrumentEvent&) override {}
    // Counts the frames and writes nothing, so this track adds nothing to the mix. The count moves
    // with each sub-block, which keeps a logged frame exact even in the middle of one long
    // render_block call.
    void render(std::span<float> left, std::span<float>) override { frames += left.size(); }
    // A bounce with a spy on one of its tracks therefore runs on to its stop frame instead of
    // ending once the other tracks have gone quiet.
    bool is_idle() const override { return false; }
    std::uint64_t active_voice_count() const override { return voices; }
    bool key_is_active(std::uint8_t) const override { return false; }
    void reset() override {}

private:
    void record(const char* op, int key) {
        if (log_ != nullptr) {
            log_->push_back({op, key, frames});
        }
    }
    std::vector<Call>* log_;
};

// A constant level while a key is held, or always; idle when silent.
class Dc final : public SynthInstrument {
public:
    explicit Dc(float level, bool always = false) : level_(level), always_(always) {}
    void note_on(std::uint8_t key, float, float) override { held_[key] = true; }
    void note_off(std::uint8_t key) override { held_[key] = false; }
    void all_notes_off() override { held_.fill(false); }
    void all_sound_off() override { held_.fill(false); }
    void handle_event(const InstrumentEvent&) override {}
    // Adds to the spans instead of overwriting them, and does not look at held_: the silence the
    // tests expect after a release relies on the engine not rendering an instrument that reports
    // itself idle.
    void render(std::span<float> left, std::span<float> right) override {
        for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
            left[i] += level_;
            right[i] += level_;
        }
    }
    bool is_idle() const override { return !always_ && std::none_of(held_.begin(), held_.end(), [](bool h) { return h; }); }
    std::uint64_t active_voice_count() const override { return is_idle() ? 0 : 1; }
    bool key_is_active(std::uint8_t key) const override { return held_[key]; }
    void reset() override { held_.fill(false); }

private:
    float level_;
    bool always_;
    // One flag for a key, not a count, so two notes on the same key end together at the first
    // release. The key is an unchecked index and must stay below 128; prepare_bounce_notes sees to
    // that for scheduled notes by bringing a key of 200 down to 127.
    std::array<bool, 128> held_{};
};

// Hands out the given instruments in track order.
InstrumentMaker maker(std::deque<std::unique_ptr<SynthInstrument>>& instruments) {
    // The lambda holds a reference to the queue, so the queue must live until the last call. Each
    // call takes the front instrument whatever spec it is passed, and front() on an empty deque is
    // undefined, so there must be at least as many instruments as calls.
    return [&instruments](const InstrumentSpec&, const dsp_core::SynthesisMemoryBudget*, float)
               -> std::expected<std::unique_ptr<SynthInstrument>, PreparationError> {
        auto next = std::move(instruments.front());
        instruments.pop_front();
        return next;
    };
}

EngineTrackSpec track_with(std::vector<BounceNote> notes) {
    // The piano spec counts only where build_engine is called without maker(), whose lambda
    // ignores it. The notes pass through prepare_bounce_notes, so a test may list them in any
    // order.
    EngineTrackSpec t{InstrumentSpec{FmSpec{electric_piano_controls(), 44}}, std::nullopt, 1.0f};
    t.notes = prepare_bounce_notes(std::move(notes));
    return t;
}

SynthEngine engine_of(EngineSpec engine_spec, std::vector<std::unique_ptr<SynthInstrument>> made, float rate = 48000.0f) {
    // The maker refers to this local queue, so the engine must have taken its instruments by the
    // time this function returns.
    std::deque<std::unique_ptr<SynthInstrument>> queue;
    for (auto& m : made) {
        queue.push_back(std::move(m));
    }
    // Tops up with tracks that have no notes until each instrument has one, so a test spells out
    // just the tracks whose notes matter. The added tracks come last: the first instrument goes to
    // the first track of the spec.
    while (engine_spec.tracks.size() < queue.size()) {
        engine_spec.tracks.push_back(track_with({}));
    }
    auto engine = build_engine(std::move(engine_spec), nullptr, rate, maker(queue));
    EXPECT_TRUE(engine.has_value());
    return std::move(*engine);
}

template <class T, class... A>
std::vector<std::unique_ptr<SynthInstrument>> one(A&&... args) {
    // An initializer list would copy its elements, which a unique_ptr forbids, so the single
    // instrument is pushed in.
    std::vector<std::unique_ptr<SynthInstrument>> v;
    v.push_back(std::make_unique<T>(std::forward<A>(args)...));
    return v;
}

void render_frames(SynthEngine& engine, std::size_t frames, std::vector<float>* out = nullptr) {
    // The whole length goes to the engine in one call, so any splitting at note starts or ends is
    // the engine's own. Only the left channel is handed back.
    std::vector<float> left(frames), right(frames);
    render_block(engine, left, right);
    if (out != nullptr) {
        *out = left;
    }
}

std::string calls(const std::vector<Call>& log) {
    std::string text;
    for (const Call& c : log) {
        // A key of 67 logged at frame 100 gives "on 67@100; ", and an operation without a key
        // gives "all notes off@16; ". Comparing the whole text checks order, frames and the
        // absence of extra calls at once.
        text += c.op + (c.key >= 0 ? " " + std::to_string(c.key) : "") + "@" + std::to_string(c.frame) + "; ";
    }
    return text;
}

// ---- errors ----

TEST(SynthErrors, DisplayAndDebugForms) {
    EXPECT_EQ(to_string(SynthRenderError{SynthRenderError::AllocationFailed{"scratch", 1024}}),
              "audio allocation failed for scratch (1024 bytes requested)");
    EXPECT_EQ(to_string(SynthRenderError{SynthRenderError::UnsupportedSampleRate{96000}}),
              "unsupported sample rate: 96000");
    EXPECT_EQ(to_string(SynthRenderError{SynthRenderError::InvalidInput{"duplicate effect bus"}}),
              "invalid input: duplicate effect bus");
    EXPECT_EQ(debug_string(EngineControlError{EngineControlError::StaleGeneration{3, 4}}),
              "StaleGeneration { expected: 3, actual: 4 }");
    // The empty braces leave the cause at its default, which prints as Phase; an absent index
    // prints as None and a present one as Some.
    EXPECT_EQ(debug_string(InstrumentRenderFault{std::nullopt, 7, std::nullopt, {}}),
              "InstrumentRenderFault { voice: None, node: Some(7), lane: None, cause: Phase }");
    EXPECT_EQ(debug_string(PreparationError::layout(dsp_core::SynthesisStorageError::CapacityOverflow)),
              "Layout(CapacityOverflow)");
    // The fields are index, previous and offset: entry 2 has offset 4 although the entry before it
    // had 9.
    EXPECT_EQ(debug_string(CommandOffsetError{CommandOffsetError::DescendingOffsets{2, 9, 4}}),
              "DescendingOffsets { index: 2, previous: 9, offset: 4 }");
}

// ---- construction ----

TEST(BuildEngine, SanitisesRateVoiceLimitAndGains) {
    struct Case {
        float rate;
        float rate_out;
        std::uint64_t limit;
        std::uint64_t limit_out;
        float gain;
        float gain_out;
    };
    // A rate of NaN becomes 48000, 1e6 is cut to 384000 and 44100.5 is rounded to 44101. A voice
    // limit of 0 means 128, while 3 is raised to 8 and 5000 lowered to 1024. An infinite gain
    // becomes 1, and finite gains are held to 0 through 4, so -2 gives 0 and 9 gives 4.
    for (const Case c : {Case{NAN, 48000, 0, 128, INFINITY, 1}, Case{1e6f, 384000, 3, 8, -2, 0},
                         Case{44100.5f, 44101, 5000, 1024, 9, 4}}) {
        SCOPED_TRACE(c.rate_out);
        EngineSpec engine_spec;
        engine_spec.voice_limit = c.limit;
        // The same gain goes to the master and to the track, so both are held to one rule.
        engine_spec.master_gain = c.gain;
        EngineTrackSpec track = track_with({});
        track.gain = c.gain;
        engine_spec.tracks.push_back(std::move(track));
        auto engine = build_engine(std::move(engine_spec), nullptr, c.rate);
        ASSERT_TRUE(engine.has_value());
        EXPECT_EQ(engine->sample_rate, c.rate_out);
        EXPECT_EQ(engine->voice_limit, c.limit_out);
        EXPECT_EQ(engine->master_gain, c.gain_out);
        EXPECT_EQ(engine->tracks[0].gain, c.gain_out);
        EXPECT_EQ(engine->content_end, 0u);
    }
    // The same piano track builds above without a budget. Under this one it is refused, and the
    // caller sees UnsupportedInstrument rather than a storage error.
    const auto budget = std::make_shared<const dsp_core::SynthesisMemoryBudget>(dsp_core::ResourceLimits{1u << 30, 100});
    EngineSpec engine_spec;
    engine_spec.tracks.push_back(track_with({}));
    auto refused = build_engine(std::move(engine_spec), budget, 44100.0f);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(debug_string(refused.error()), "UnsupportedInstrument");
}

TEST(BuildEngine, TransportAndClockSettings) {
    EngineSpec same_ends;
    // A loop that starts and ends at 500 holds no frames and is dropped; keeping it would give a
    // position that wraps without advancing.
    same_ends.transport = SetLoop{LoopRange{500, 500}};
    EXPECT_FALSE(engine_of(std::move(same_ends), {}).timeline.loop);
    EngineSpec seek;
    // A seek moves the position but does not start playback.
    seek.transport = Seek{1000};
    const SynthEngine seeking = engine_of(std::move(seek), {});
    EXPECT_EQ(seeking.timeline.position, 1000u);
    EXPECT_FALSE(seeking.timeline.playing);
    // Each setting has one value out of range: a tempo of 0, a tempo of 2e6, and beats of 2 to the
    // power 54. The build still succeeds, with the clock at beat 0 and 120 bpm.
    for (const MusicalClockSetting setting :
         {MusicalClockSetting{std::nullopt, 0.0, 1}, MusicalClockSetting{std::nullopt, 2e6, 1},
          MusicalClockSetting{18014398509481984.0, std::nullopt, 1}}) {
        EngineSpec engine_spec;
        engine_spec.clock = setting;
        const SynthEngine engine = engine_of(std::move(engine_spec), {});
        EXPECT_EQ(engine.clock.beats, 0.0);
        EXPECT_EQ(engine.clock.tempo, 120.0);
    }
    EngineSpec clocked;
    clocked.clock = MusicalClockSetting{4.0, 90.0, 0};
    const SynthEngine engine = engine_of(std::move(clocked), {});
    EXPECT_EQ(engine.clock.beats, 4.0);
    EXPECT_EQ(engine.clock.tempo, 90.0);
    // The tempo is already published when the engine is built, before any block has been rendered.
    EXPECT_EQ(engine.status->tempo.load(), 90.0);
}

// ---- latency ----

TEST(LatencyAlignment, TracksMeetAtACommonTarget) {
    // The target is the greatest latency plus 32 frames, 24.5 + 32 = 56.5, so even the slowest
    // track is delayed. The added delays are 56.5, 37.5 and 32.
    const std::vector<float> latencies{0.0f, 19.0f, 24.5f};
    const float target = plan_latency_target(latencies);
    EXPECT_EQ(target, 56.5f);
    struct Line {
        std::uint64_t ring;
        LineKind kind;
    };
    // A fractional line has a ring 34 frames longer than the whole part of its delay: 56 + 34 = 90
    // and 37 + 34 = 71. The last track's delay is exactly 32, so a whole-frame line with a ring of
    // 32 is enough.
    const Line expected[] = {{90, LineKind::Fractional}, {71, LineKind::Fractional}, {32, LineKind::Whole}};
    for (std::size_t i = 0; i < latencies.size(); ++i) {
        SCOPED_TRACE(latencies[i]);
        auto aligned = align_track_latency(nullptr, latencies[i], target);
        ASSERT_TRUE(aligned.has_value());
        EXPECT_EQ(aligned->kind, expected[i].kind);
        EXPECT_EQ(aligned->ring_frames(), expected[i].ring);
        EXPECT_FLOAT_EQ(aligned->added_delay, target - latencies[i]);
    }
    // When no track has any latency, the extra 32 frames are not added either.
    EXPECT_EQ(plan_latency_target(std::vector<float>{0.0f, 0.0f}), 0.0f);
    // A fractional delay of 10.5 frames is too short to build and comes back as an error, whereas
    // a whole delay of 3 frames is accepted in the next test.
    EXPECT_EQ(debug_string(align_track_latency(nullptr, 0.0f, 10.5f).error()), "Layout(InvalidShape)");

    // The same three latencies through a built engine: the flush length is that of the longest
    // ring, 90 frames, and not the 56.5-frame target.
    std::vector<std::unique_ptr<SynthInstrument>> made;
    for (float latency : latencies) {
        auto spy = std::make_unique<Spy>(nullptr);
        spy->latency = latency;
        made.push_back(std::move(spy));
    }
    const SynthEngine engine = engine_of(EngineSpec{}, std::move(made));
    EXPECT_EQ(effect_flush_length(engine), 90u);
    EXPECT_EQ(engine.status->latency_target.load(), 56.5f);
}

// Where an impulse comes out of a line: the centre of its response.
double response_centre(LatencyDelay& line, int frames) {
    // A fractional delay spreads the impulse over several frames, so the delay is read as the
    // average frame weighted by output: equal outputs at 37 and 38 give 37.5. Dividing by the
    // total cancels the line's gain. The line must start empty, and the frames must cover the
    // whole response, or the tail is missing from the average.
    double weighted = 0.0;
    double total = 0.0;
    for (int i = 0; i < frames; ++i) {
        const float out = line.process(i == 0 ? 1.0f : 0.0f, 0.0f)[0];
        weighted += static_cast<double>(out) * i;
        total += out;
    }
    return weighted / total;
}

TEST(LatencyAlignment, LinesDelayByTheirAddedDelay) {
    for (const float latency : {0.0f, 19.0f, 24.5f}) {
        SCOPED_TRACE(latency);
        auto aligned = align_track_latency(nullptr, latency, 56.5f);
        ASSERT_TRUE(aligned.has_value());
        // The centres expected are 56.5, 37.5 and 32. The 200 frames go well past the longest ring
        // of 90, so the complete response is measured.
        EXPECT_NEAR(response_centre(*aligned->line, 200), 56.5 - latency, 0.02);
        // The silent frames fed after the impulse have pushed it out, so the line no longer counts
        // any frame with sound in it.
        EXPECT_EQ(aligned->line->non_silent_frames(), 0u);
    }
    auto three = align_track_latency(nullptr, 0.0f, 3.0f);
    LatencyDelay& line = *three->line;
    // What goes in on the first call comes out on the fourth, three frames later, with 1 and 2
    // still in their own channels. A stereo frame counts once in non_silent_frames, and the count
    // falls back to 0 as that frame leaves.
    EXPECT_EQ(line.process(1.0f, 2.0f)[0], 0.0f);
    EXPECT_EQ(line.non_silent_frames(), 1u);
    line.process(0.0f, 0.0f);
    line.process(0.0f, 0.0f);
    const auto out = line.process(0.0f, 0.0f);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(line.non_silent_frames(), 0u);
}

TEST(LatencyAlignmentDeathTest, AnUnaddressableLatencyStopsConstruction) {
    // The statement runs in a child process that must die with this message: a latency of 70000
    // frames ends the program during construction instead of giving an error the caller could
    // handle.
    EXPECT_DEATH(
        {
            auto spy = std::make_unique<Spy>(nullptr);
            spy->latency = 70000.0f;
            std::vector<std::unique_ptr<SynthInstrument>> made;
            made.push_back(std::move(spy));
            (void)engine_of(EngineSpec{}, std::move(made));
        },
        "valid addressable track alignment");
}

// ---- commands ----

TEST(EngineCommands, MutingReleasesHeldKeysInOrderThenAllNotesOff) {
    std::vector<Call> log;
    EngineSpec engine_spec;
    engine_spec.transport = Play{};
    // Key 64 is listed before 60, so the expected release order of 60 then 64 cannot merely be the
    // order of the list.
    engine_spec.tracks.push_back(track_with({{0, 1000, 0, 0.8f, 64}, {0, 1000, 0, 0.8f, 60}}));
    SynthEngine engine = engine_of(std::move(engine_spec), one<Spy>(&log));
    // Sixteen frames start both notes and end neither, since they last until frame 1000. Their two
    // starts are then cleared from the log.
    render_frames(engine, 16);
    log.clear();
    apply_command(engine, SetTrackMuted{0, 1});
    apply_command(engine, SetTrackMuted{0, 1});  // unchanged: nothing
    EXPECT_EQ(calls(log), "off 60@16; off 64@16; all notes off@16; ");
    // These frames run past 1000, where both notes would have ended. Muting has already released
    // them, so the log must stay at three entries.
    render_frames(engine, 2000);  // muted: no scheduled releases
    EXPECT_EQ(log.size(), 3u);
    // The flag is a byte: 2 differs from the stored 1, so it is stored and
    // the track is muted again.
    apply_command(engine, SetTrackMuted{0, 2});
    EXPECT_EQ(engine.tracks[0].muted, 2);
    // No key is held any more, so muting again adds a single entry, the closing all notes off.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log.back().op, "all notes off");
}

TEST(EngineCommands, GainsTransportAndClock) {
    std::vector<Call> log;
    EngineSpec engine_spec;
    engine_spec.tracks.push_back(track_with({{100, 50, 0, 0.8f, 62}, {400, 50, 0, 0.8f, 67}}));
    SynthEngine engine = engine_of(std::move(engine_spec), one<Spy>(&log));
    // A live gain follows the rules used at construction: non-finite becomes 1, 10 is cut to 4 and
    // a negative gain becomes 0. The checks read the smoother's target, since the command sets
    // where the gain is heading.
    apply_command(engine, SetTrackGain{0, NAN});
    EXPECT_EQ(engine.tracks[0].gain_smoother.target, 1.0);
    apply_command(engine, SetTrackGain{0, 10.0f});
    EXPECT_EQ(engine.tracks[0].gain_smoother.target, 4.0);
    apply_command(engine, SetTrackGain{7, 0.5f});  // no such track
    apply_command(engine, SetMasterGain{INFINITY});
    EXPECT_EQ(engine.master_smoother.target, 1.0);
    apply_command(engine, SetMasterGain{-1.0f});
    EXPECT_EQ(engine.master_smoother.target, 0.0);

    apply_command(engine, TransportCommand{Seek{300}});
    apply_command(engine, TransportCommand{Play{}});
    render_frames(engine, 512);  // the note at 100 is past: never played
    // Playback starts at 300, so the note at 400 is logged 100 frames in and, with a length of 50,
    // ends at 150.
    EXPECT_EQ(calls(log), "on 67@100; off 67@150; ");
    apply_command(engine, TransportCommand{SetLoop{LoopRange{10, 10}}});
    EXPECT_FALSE(engine.timeline.loop);

    MusicalClock& clock = engine.clock;
    // Kept so that the refused settings can be shown to leave the position exactly as it was, not
    // just the tempo.
    const double before = clock.position();
    // A refused setting changes nothing: tempo 0, a tempo just over 1000000, and beats of
    // 9007199254740994, the first double above 2 to the power 53. The next command shows that
    // 1000000 itself is still allowed.
    for (const MusicalClockSetting setting :
         {MusicalClockSetting{std::nullopt, 0.0, 1}, MusicalClockSetting{std::nullopt, 1000000.5, 1},
          MusicalClockSetting{9007199254740994.0, std::nullopt, 1}}) {
        apply_command(engine, setting);
        EXPECT_EQ(clock.tempo, 120.0);
        EXPECT_EQ(clock.position(), before);
    }
    apply_command(engine, MusicalClockSetting{std::nullopt, 1000000.0, 1});
    EXPECT_EQ(clock.tempo, 1000000.0);
    // A new tempo must not reinterpret the frames already counted. The position reached so far is
    // folded into beats and the frame count restarts at 0, so the clock goes on from the same
    // place at the new rate.
    EXPECT_DOUBLE_EQ(clock.beats, before);  // re-anchored: the position stays
    EXPECT_EQ(clock.frames, 0u);
    // The absent beats and tempo are left as they are; only the running flag changes.
    apply_command(engine, MusicalClockSetting{std::nullopt, std::nullopt, 0});
    EXPECT_EQ(clock.running, 0);
}

TEST(EngineCommands, PhaseAt) {
    struct Case {
        const char* name;
        double beats;
        std::uint64_t frames;
        float cycles;
        float offset;
        double phase;
    };
    // The phase is the fraction left of beats times cycles plus offset: 0.75 times 4 is 3, which
    // leaves 0, and 1 beat at 1/64 leaves 0.015625. At 48 kHz and 120 bpm, 12000 frames are a
    // quarter of a second, or half a beat. For -1e-20 the fraction rounds up to 1, which has to be
    // returned as 0 to stay below one full cycle.
    const Case cases[] = {
        {"c 0 uses 1/64", 1.0, 0, 0.0f, 0.0f, 0.015625},
        {"c NaN uses 1", 0.25, 0, NAN, 0.0f, 0.25},
        {"beats 0.75, c 4", 0.75, 0, 4.0f, 0.0f, 0.0},
        {"offset completes a cycle", 0.25, 0, 1.0f, 0.75f, 0.0},
        {"12000 frames at 120 bpm", 0.0, 12000, 1.0f, 0.0f, 0.5},
        {"a sum folding to 1 is 0", -1e-20, 0, 1.0f, 0.0f, 0.0},
        {"the product's rounding error counts", 1.0 / 3.0, 0, 3.0f, 0.0f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MusicalClock clock;
        clock.beats = c.beats;
        clock.frames = c.frames;
        // A new cache for each row, so the first call has to compute the phase and the second
        // shows that the stored value is the same.
        PhaseCache cache;
        EXPECT_EQ(phase_at(cache, clock, c.cycles, c.offset), c.phase);
        EXPECT_EQ(phase_at(cache, clock, c.cycles, c.offset), c.phase);  // from the cache
    }
}

TEST(EngineCommands, AdmissionAtTheVoiceLimit) {
    std::vector<Call> log;
    std::vector<std::unique_ptr<SynthInstrument>> made;
    auto busy = std::make_unique<Spy>(nullptr);
    // Eight claimed voices on the first track fill the limit of 8 for the whole engine, although
    // the track being addressed has none. The limit is also the lowest one construction accepts,
    // so it is not raised.
    busy->voices = 8;
    made.push_back(std::move(busy));
    auto target = std::make_unique<Spy>(&log);
    target->identified = true;
    Spy* spy = target.get();
    made.push_back(std::move(target));
    made.push_back(std::make_unique<Spy>(&log));
    EngineSpec engine_spec;
    engine_spec.voice_limit = 8;
    SynthEngine engine = engine_of(std::move(engine_spec), std::move(made));

    IdentifiedNote note;
    note.note_id = 5;
    note.velocity = 0.5f;
    // Refused because the engine is full, and counted; the key start below is treated the same
    // way.
    EXPECT_FALSE(send_track_message(engine, 1, TrackMessage::identified_start(note)));
    EXPECT_EQ(engine.refused_starts, 1u);
    EXPECT_FALSE(send_track_message(engine, 1, TrackMessage::key_on(60, 0.0f, 0.5f)));
    EXPECT_EQ(engine.refused_starts, 2u);
    note.velocity = 0.0f;  // a release: passed on without admission
    EXPECT_TRUE(send_track_message(engine, 1, TrackMessage::identified_start(note)));
    note.velocity = 0.5f;
    // This spy does not accept identified notes, which is settled before admission: the full
    // engine does not count it as a refused start.
    EXPECT_FALSE(send_track_message(engine, 2, TrackMessage::identified_start(note)));  // not accepted, not counted
    EXPECT_EQ(engine.refused_starts, 2u);
    // A release is passed on while the engine is full, as otherwise the voices that fill it could
    // not be ended. A track index with no track behind it just gives false.
    EXPECT_TRUE(send_track_message(engine, 1, TrackMessage::key_off(60)));
    EXPECT_FALSE(send_track_message(engine, 9, TrackMessage::key_off(60)));
    // A kind the engine does not know is declined rather than passed to the instrument.
    TrackMessage unknown;
    unknown.kind = 12;
    EXPECT_FALSE(send_track_message(engine, 1, unknown));
    apply_command(engine, SetTrackMuted{1, 1});
    // Drops what the earlier messages and the muting itself logged, so that the final check sees
    // just what reaches the muted track.
    log.clear();
    TrackMessage silence;
    // Kind 11 arrives at the instrument as all sound off, as the log shows at the end.
    silence.kind = 11;
    EXPECT_TRUE(send_track_message(engine, 1, silence));  // a muted row still takes it
    spy->voices = 0;
    EXPECT_FALSE(send_track_message(engine, 1, TrackMessage::key_on(61, 0.0f, 0.5f)));  // muted row declines
    EXPECT_EQ(calls(log), "all sound off@0; ");
}

// ---- render loop ----

TEST(RenderBlock, NotesStartAndEndAtTheirFrames) {
    {
        SCOPED_TRACE("a note at frame 300");
        EngineSpec engine_spec;
        engine_spec.transport = Play{};
        engine_spec.tracks.push_back(track_with({{300, 100, 0, 1, 60}}));
        SynthEngine engine = engine_of(std::move(engine_spec), one<Dc>(0.25f));
        std::vector<float> out;
        render_frames(engine, 512, &out);
        // Taking away begin() turns the iterator into a frame index; a block with no sound would
        // give 512.
        const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; }) - out.begin();
        EXPECT_EQ(first, 300);
        // A note at 300 with length 100 covers frames 300 to 399: its end frame, 400, is already
        // silent.
        EXPECT_EQ(out[399], 0.25f);
        EXPECT_EQ(out[400], 0.0f);
    }
    {
        SCOPED_TRACE("two same-key notes at one frame");
        std::vector<Call> log;
        EngineSpec engine_spec;
        engine_spec.transport = Play{};
        engine_spec.tracks.push_back(track_with({{10, 500, 0, 1, 60}, {10, 40, 0, 1, 60}, {20, 10, 0, 1, 62}}));
        SynthEngine engine = engine_of(std::move(engine_spec), one<Spy>(&log));
        render_frames(engine, 1024);
        // Key 60 is released once, at 10 + 40 = 50. The longer note on the same key would end at
        // 510, well inside the 1024 frames, yet no second release is sent for it.
        EXPECT_EQ(calls(log), "on 60@10; on 60@10; on 62@20; off 62@30; off 60@50; ");
    }
    {
        SCOPED_TRACE("a loop from 1000 to 2000");
        std::vector<Call> log;
        EngineSpec engine_spec;
        engine_spec.transport = SetLoop{LoopRange{1000, 2000}};
        engine_spec.tracks.push_back(track_with({{500, 10, 0, 1, 50}, {1500, 1000, 0, 1, 60}}));
        SynthEngine engine = engine_of(std::move(engine_spec), one<Spy>(&log));
        apply_command(engine, TransportCommand{Play{}});
        render_frames(engine, 3000);
        // The first pass runs from 0 to 2000, so the note at 500, ahead of the loop, plays once.
        // The note at 1500 would last until 2500 but is released at the loop's end. The second
        // pass covers 1000 to 2000 again as rendered frames 2000 to 3000, which puts its start at
        // 2500.
        EXPECT_EQ(calls(log), "on 50@500; off 50@510; on 60@1500; off 60@2000; on 60@2500; off 60@3000; ");
        // The block ends exactly on the loop's end, and the position has already wrapped to the
        // start instead of waiting at 2000.
        EXPECT_EQ(engine.timeline.position, 1000u);
    }
}

TEST(RenderBlock, SoftClipAfterTheMasterGain) {
    struct Case {
        float level;
        float out;
    };
    // Up to 0.5 the level passes unchanged. Above that the output is 0.5 + 0.5 * tanh((x - 0.5) /
    // 0.5), with the sign kept: a level of 1 gives 0.5 + 0.5 * tanh(1) = 0.8807971, so the result
    // approaches 1 without passing it. NaN comes out as silence.
    for (const Case c : {Case{0.5f, 0.5f}, Case{0.6f, 0.5986877f}, Case{1.0f, 0.8807971f}, Case{-3.0f, -0.9999546f},
                         Case{NAN, 0.0f}}) {
        SCOPED_TRACE(c.level);
        SynthEngine engine = engine_of(EngineSpec{}, one<Dc>(c.level, true));
        std::vector<float> out;
        render_frames(engine, 8, &out);
        EXPECT_NEAR(out[7], c.out, 1e-7f);
    }
}

TEST(RenderBlock, UnequalLengthsAndEmptyBlocksAndStatus) {
    EngineSpec engine_spec;
    engine_spec.transport = Play{};
    SynthEngine engine = engine_of(std::move(engine_spec), one<Dc>(0.25f, true));
    // The fill of 9 would show any frame the engine left untouched. The shorter channel sets the
    // length at 60 frames, and the rest of the longer one is cleared.
    std::vector<float> left(100, 9.0f), right(60, 9.0f);
    render_block(engine, left, right);
    EXPECT_EQ(left[59], 0.25f);
    EXPECT_EQ(left[60], 0.0f);
    // An empty block still counts as a block, here and in the published status, but the position
    // stays at 60.
    render_block(engine, {}, {});
    EXPECT_EQ(engine.blocks, 2u);
    EXPECT_EQ(engine.status->blocks.load(), 2u);
    EXPECT_EQ(engine.status->position.load(), 60u);
    EXPECT_EQ(engine.status->active_voices.load(), 1u);
    EXPECT_TRUE(engine.cold_construction_over);
}

// A staged source: counts frames, faults on a given frame.
class Staged final : public StagedRenderer {
public:
    // The fault frame is counted over the instrument's whole life, not within a block, because
    // total_ is not reset by prepare().
    explicit Staged(std::uint64_t fault_at) : fault_at_(fault_at) {}
    void prepare(std::size_t, const MusicalClock&) override { count_ = 0; }
    std::expected<void, InstrumentRenderFault> step_frame(StagedBlockStatistics& statistics) override {
        if (total_ == fault_at_) {
            // Disarms the fault, so it strikes once and the following block can render in full.
            fault_at_ = UINT64_MAX;
            return std::unexpected(InstrumentRenderFault{2, std::nullopt, std::nullopt, {}});
        }
        ++statistics.frames;
        return {};
    }
    // Called for a frame that step_frame accepted, so the frame that faults is not stored. The
    // buffer has room for 256 frames and no check, so at most 256 may be committed between two
    // calls of prepare().
    void commit_frame() override {
        buffer_[count_++] = 0.25f;
        ++total_;
    }
    void abandon() override {}
    // Both channels view the same buffer. The spans point into this object and cover the frames
    // committed since the last prepare().
    StagedBlock block() const override { return {std::span(buffer_.data(), count_), std::span(buffer_.data(), count_), false}; }

private:
    std::array<float, 256> buffer_{};
    std::size_t count_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t fault_at_;
};

using StagedInstrument = fakes::StagedInstrumentOf<Staged>;

TEST(RenderBlock, AStagedFaultEndsTheBlockAtItsFrame) {
    SynthEngine engine = engine_of(EngineSpec{}, one<StagedInstrument>(300));
    std::vector<float> out;
    render_frames(engine, 512, &out);
    // Frames 0 to 299 were committed before the fault and are kept; from frame 300 on, the rest of
    // the block is silent.
    EXPECT_EQ(out[299], 0.25f);
    EXPECT_EQ(out[300], 0.0f);
    ASSERT_TRUE(engine.last_report.has_value());
    EXPECT_EQ(engine.last_report->frames, 300u);
    EXPECT_EQ(engine.last_report->source, FaultSource::TrackInstrument);
    // The voice index is the one the staged source put in its fault, carried unchanged into the
    // report.
    EXPECT_EQ(engine.last_report->fault->voice, 2);
    EXPECT_EQ(engine.status->faults.load(), 1u);
    render_frames(engine, 512, &out);  // the next block starts normally
    EXPECT_EQ(engine.last_report->frames, 512u);
}

TEST(RenderBlock, NeitherRenderingNorCommandsAllocate) {
    EngineSpec engine_spec;
    engine_spec.transport = Play{};
    std::vector<BounceNote> notes;
    for (std::uint64_t i = 0; i < 100; ++i) {
        // The notes are 2560 frames apart and 3000 long, so neighbours overlap. A hundred of them
        // span the 256000 frames of the 1000 blocks, which keeps notes starting and ending
        // throughout the measured part.
        notes.push_back({i * 2560, 3000, 0, 0.8f, static_cast<std::uint8_t>(36 + i % 50)});
    }
    engine_spec.tracks.push_back(track_with(std::move(notes)));
    // Built without a maker, so it is the real piano instrument that must do without allocation,
    // not a test double.
    auto built = build_engine(std::move(engine_spec), nullptr, 44100.0f);
    ASSERT_TRUE(built.has_value());
    SynthEngine& engine = *built;
    std::vector<float> left(256), right(256);
    IdentifiedNote note;
    note.velocity = 0.5f;
    // The commands are built before the counting starts, as the vector itself allocates. They are
    // later applied by reference, so the loop makes no copies of its own.
    const std::vector<EngineCommand> commands{
        Nop{}, MpeInput{0, 0x3c90}, MpeReset{0},
        SendTrackMessage{0, TrackMessage::key_on(70, 0.0f, 0.9f)},
        SendTrackMessage{0, TrackMessage::sustain(true)},
        SendTrackMessage{0, TrackMessage::identified_start(note)},
        TrackEvent{0, InstrumentEvent{electric_piano_controls()}}, SetTrackGain{0, 0.5f}, SetMasterGain{0.8f},
        SetTrackMuted{0, 1}, SetTrackMuted{0, 0}, TransportCommand{Seek{4000}}, TransportCommand{SetLoop{LoopRange{0, 100000}}},
        TransportCommand{Stop{}}, TransportCommand{Play{}}, MusicalClockSetting{2.0, 100.0, 1},
        SetEffectParameter{{}, 1, 2, 0.5}, ResetEffects{{0}},
        SendTrackMessage{0, TrackMessage::sustain(false)}};
    test_support::AllocationScope scope;
    for (int block = 0; block < 1000; ++block) {
        render_block(engine, left, right);
    }
    for (const EngineCommand& command : commands) {
        apply_command(engine, command);
    }
    (void)engine.is_silent();
    EXPECT_EQ(scope.counts().allocations, 0u);
    EXPECT_EQ(scope.counts().frees, 0u);
    // Shows that the blocks really rendered notes: the last one runs from 253440 to 256440 and is
    // still held when rendering ends at 256000.
    EXPECT_GT(engine.status->active_voices.load(), 0u);
}

// ---- bounce ----

EngineSpec dc_spec(std::vector<BounceNote> notes, TransportCommand transport = SetLoop{}) {
    // The track's spec is the piano of track_with. It sounds as a constant level only where
    // engine_of supplies a Dc; a spec passed straight to bounce_render brings no such instrument.
    EngineSpec engine_spec;
    engine_spec.transport = transport;
    engine_spec.tracks.push_back(track_with(std::move(notes)));
    return engine_spec;
}

TEST(PrepareBounceNotes, NormalisesAndSortsStably) {
    // The fields are start, length, cents, velocity and key. A length of 0 becomes 1, NaN cents
    // become 0 and 3000 cents are cut to 1200. Velocity is held to 0 through 1. The two notes at
    // frame 50 keep their listed order.
    const BounceNoteList list = prepare_bounce_notes(
        {{50, 0, NAN, 1.7f, 200}, {10, 5, 3000, -1, 61}, {50, 2, 0, 0.5f, 62}, {UINT64_MAX, 9, 0, 0.5f, 1}});
    ASSERT_EQ(list.notes.size(), 4u);
    EXPECT_EQ(list.notes[0].key, 61);
    EXPECT_EQ(list.notes[0].cents, 1200.0f);
    EXPECT_EQ(list.notes[0].velocity, 0.0f);
    EXPECT_EQ(list.notes[1].key, 127);
    EXPECT_EQ(list.notes[1].length_frames, 1u);
    EXPECT_EQ(list.notes[1].cents, 0.0f);
    EXPECT_EQ(list.notes[1].velocity, 1.0f);
    EXPECT_EQ(list.notes[2].key, 62);
    // The last note starts at the largest 64-bit value, so adding its length of 9 would wrap round
    // to 8; the end stays at the maximum instead.
    EXPECT_EQ(list.end_frame, UINT64_MAX);
    EXPECT_EQ(prepare_bounce_notes({}).end_frame, 0u);
}

TEST(BounceRender, EmptyListGivesOneBlockOfSilence) {
    auto out = bounce_render(dc_spec({}), BounceRequest{512, 1.35f, 10.0f}, 44100.0f);
    ASSERT_TRUE(out.has_value());
    // With no notes the content ends at frame 0, yet one full block is still rendered and kept.
    EXPECT_EQ(out->frames(), 512u);
    EXPECT_EQ(out->sample_rate, 44100u);
    EXPECT_EQ(out->layout, pcm_core::PcmLayout::stereo());
    EXPECT_FALSE(out->planar);
    EXPECT_TRUE(std::all_of(out->samples.begin(), out->samples.end(), [](float v) { return v == 0.0f; }));
}

TEST(BounceRender, RequestSanitising) {
    const SynthEngine engine = engine_of(dc_spec({{0, 44100, 0, 1, 60}}), one<Dc>(0.25f), 44100.0f);
    struct Case {
        const char* name;
        BounceRequest request;
        bool looping;
        std::uint64_t block;
        double cap;
        std::uint64_t limit;
    };
    // Without a loop the limit is the content's end plus the tail, or the cap if that comes
    // sooner. A NaN tail counts as 8 seconds, giving 44100 + 8 * 44100 frames. A cap of 0 becomes
    // 0.1 s, or 4410 frames, and wins in the second row. A looping render goes by the cap alone,
    // here cut from 1e9 to 36000 seconds.
    const Case cases[] = {
        {"block 0, tail NaN", {0, NAN, 600}, false, 512, 600, 44100 + 8 * 44100},
        {"block 100000, cap 0", {100000, 1, 0}, false, 65536, 0.1f, 4410},
        {"cap 1e9 looping", {512, 1, 1e9f}, true, 512, 36000, 36000ull * 44100},
        {"cap NaN", {512, 1, NAN}, false, 512, 600, 88200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BouncePlan plan = plan_bounce(engine, c.request, c.looping);
        EXPECT_EQ(plan.block_frames, c.block);
        EXPECT_EQ(plan.cap_seconds, c.cap);
        EXPECT_EQ(plan.limit_frames, c.limit);
    }
}

TEST(BounceRender, CapBlocksTrimAndLoop) {
    {
        SCOPED_TRACE("cap 0 cuts a never-silent note at 4410 frames, in blocks of 512");
        SynthEngine engine = engine_of(dc_spec({{0, 100000, 0, 1, 60}}), one<Dc>(0.25f, true), 44100.0f);
        auto out = bounce_engine(engine, false, BounceRequest{0, 1.35f, 0.0f});
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->frames(), 4410u);
        // Eight blocks of 512 make 4096 frames, and the ninth supplies the 314 that are left.
        EXPECT_EQ(engine.blocks, 9u);
        EXPECT_EQ(out->samples.back(), 0.25f);
    }
    {
        SCOPED_TRACE("trim keeps 2205 frames after the last audible one");
        SynthEngine gated = engine_of(dc_spec({{0, 100, 0, 1, 60}}), one<Dc>(0.25f), 44100.0f);
        auto out = bounce_engine(gated, false, BounceRequest{512, 1.0f, 10.0f});
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->frames(), 512u);  // silent after the note: one block, shorter than the keep length
        std::vector<std::unique_ptr<SynthInstrument>> made = one<Dc>(0.25f);
        // Since the spy keeps the engine from counting as silent, the render goes on to 100 +
        // 44100 = 44200 frames, which takes 87 blocks. Trimming then goes by what is audible: the
        // 100 frames of the note and 2205 after it.
        made.push_back(std::make_unique<Spy>(nullptr));  // a second track that never falls silent
        SynthEngine ringing = engine_of(dc_spec({{0, 100, 0, 1, 60}}), std::move(made), 44100.0f);
        out = bounce_engine(ringing, false, BounceRequest{512, 1.0f, 10.0f});
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->frames(), 100u + 2205u);
        EXPECT_EQ(ringing.blocks, (44100u + 100u + 511u) / 512u);  // rendered on to the stop frame
    }
    {
        SCOPED_TRACE("a looping engine renders exactly the cap and is not trimmed");
        EngineSpec engine_spec = dc_spec({{0, 10, 0, 1, 60}}, SetLoop{LoopRange{0, 1000}});
        // Asked before the spec is moved into the render. A loop counts only if its range has
        // frames and there are notes to play, as the two refusals at the end show.
        EXPECT_TRUE(renders_in_a_loop(engine_spec));
        auto out = bounce_render(std::move(engine_spec), BounceRequest{512, 0.0f, 0.5f}, 44100.0f);
        ASSERT_TRUE(out.has_value());
        // Half a second at 44100 is 22050 frames, kept whole although the note is just 10 frames
        // long.
        EXPECT_EQ(out->frames(), 22050u);
        EXPECT_FALSE(renders_in_a_loop(dc_spec({{0, 10, 0, 1, 60}}, SetLoop{LoopRange{5, 5}})));
        EXPECT_FALSE(renders_in_a_loop(dc_spec({}, SetLoop{LoopRange{0, 1000}})));
    }
}

// The pages of [from, from + bytes) the system holds in memory.
std::size_t pages_in_memory(const void* from, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // mincore needs an address at the start of a page, so the start is rounded down; the mask
    // works because page sizes are powers of two. With pages of 4096, 100 bytes from address 5000
    // give a first of 4096 and an end of 5100, which is one page.
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(from) + bytes;
    if (end <= first) {
        return 0;
    }
    std::vector<unsigned char> held((end - first + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(first), end - first, held.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
        return 0;
    }
    // Only the lowest bit of each byte says whether the page is in memory; the other bits are
    // reserved.
    return static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [](unsigned char c) { return c & 1; }));
}

TEST(BounceRender, TheOutputIsReservedBeforeTheFirstBlockAndGivesBackWhatItDidNotUse) {
    struct Row {
        const char* name;
        BounceRequest request;
        std::uint64_t blocks;
        std::uint64_t frames;
        std::uint64_t reserved_frames;  // the plan's limit, or the room asked for when more
    };
    // A note of 100 frames that falls silent at once: one block under a tail
    // of ten minutes (26,460,100 frames planned), on one thread and with
    // processors to spare; under a tail of 0.1 s with room asked for 30,000
    // frames, room for those.
    const std::vector<Row> rows = {
        {"ten-minute tail", BounceRequest{512, 600.0f, 3600.0f}, 1, 512, 100 + 600 * 44100},
        {"ten-minute tail, four workers", BounceRequest{512, 600.0f, 3600.0f, 0, 4}, 1, 512, 100 + 600 * 44100},
        {"room asked for", BounceRequest{512, 0.1f, 3600.0f, 30000}, 1, 512, 30000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SynthEngine engine = engine_of(dc_spec({{0, 100, 0, 1, 60}}), one<Dc>(0.25f), 44100.0f);
        std::vector<std::pair<const float*, std::size_t>> seen;
        auto out = bounce_engine(engine, false, row.request, [&](const pcm_core::AudioBuffer& so_far) {
            seen.emplace_back(so_far.samples.data(), so_far.samples.capacity());
            if (row.request.workers > 1) {
                // Whatever works ahead of the render has had its chance: the
                // reservation past the block (and the huge page it may share
                // with it) is still address space only.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // The first 4 MiB are left out, as the rendered block has touched memory there.
                // The reservation of about 212 MB is far larger, which the assertion confirms
                // before the subtraction below.
                constexpr std::size_t past = std::size_t{4} << 20;
                const std::size_t bytes = so_far.samples.capacity() * sizeof(float);
                ASSERT_GT(bytes, past);
                EXPECT_EQ(pages_in_memory(reinterpret_cast<const char*>(so_far.samples.data()) + past, bytes - past),
                          0u);
            }
        });
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(engine.blocks, row.blocks);
        EXPECT_EQ(out->frames(), row.frames);
        ASSERT_EQ(seen.size(), row.blocks);
        // The reservation was made before the first block was appended.
        EXPECT_EQ(seen.front().second, 2 * row.reserved_frames);
        // The room left unused is given back once the render has stopped,
        // keeping the room asked for.
        EXPECT_LE(out->samples.capacity(), 2 * std::max<std::uint64_t>(row.request.room_frames, 2 * 512));
    }
    // A render of many blocks fills its one reservation: the samples never
    // move while it runs.
    std::vector<std::unique_ptr<SynthInstrument>> made = one<Dc>(0.25f);
    made.push_back(std::make_unique<Spy>(nullptr));  // a second track that never falls silent
    SynthEngine ringing = engine_of(dc_spec({{0, 100, 0, 1, 60}}), std::move(made), 44100.0f);
    std::vector<std::pair<const float*, std::size_t>> seen;
    auto out = bounce_engine(ringing, false, BounceRequest{512, 1.0f, 10.0f}, [&](const pcm_core::AudioBuffer& so_far) {
        seen.emplace_back(so_far.samples.data(), so_far.samples.capacity());
    });
    ASSERT_TRUE(out.has_value());
    // 44200 frames take 87 blocks, the last of them cut to 168 frames. A full last block would go
    // beyond the reservation and force the samples to move.
    ASSERT_EQ(seen.size(), (44100u + 100u + 511u) / 512u);
    EXPECT_EQ(seen.front().second, 2u * (44100u + 100u));
    // Compares both address and capacity after each block, so a reallocation anywhere in the
    // render would show.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const auto& s) { return s == seen.front(); }));
}

TEST(BounceRender, ElectricPianoChordRingsOutAndStaysInRange) {
    EngineSpec engine_spec;
    engine_spec.voice_limit = 48;
    engine_spec.master_gain = 0.88f;
    engine_spec.tracks.push_back(track_with({{0, 22050, 0, 0.8f, 60}, {0, 22050, 0, 0.8f, 64}, {0, 22050, 0, 0.8f, 67}}));
    auto out = bounce_render(std::move(engine_spec), BounceRequest{512, 1.35f, 3.0f}, 44100.0f);
    ASSERT_TRUE(out.has_value());
    // More than 22050 frames means that the release after the notes' end was kept. The planned
    // stop, 22050 + 1.35 * 44100 = 81585 frames, comes before the cap of three seconds.
    EXPECT_GT(out->frames(), 22050u);
    EXPECT_LE(out->frames(), static_cast<std::size_t>(3.0 * 44100));
    float peak = 0.0f;
    for (float v : out->samples) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::abs(v));
    }
    // The lower bound rules out a silent result, which would pass the finite and range checks.
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.0f);
}

}  // namespace
}  // namespace synth_core
