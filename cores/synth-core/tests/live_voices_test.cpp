// What the modular instrument drives: identified notes and hold groups in
// the voice pool, the mono voice's held-note table, the glide check, the
// segment envelope's restart and the MPE receiver.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "modular_fakes.hpp"
#include "synth_core/envelope.hpp"
#include "synth_core/mono_voice.hpp"
#include "synth_core/mpe.hpp"
#include "synth_core/voice_pool.hpp"

namespace synth_core {
namespace {

using fakes::RecordingVoice;

// Pools of equal size start with equal default-built voices, so two of them match as checkpoint
// twins until a test changes a layout.
VoicePool<RecordingVoice> recording_pool(std::size_t n) {
    return VoicePool<RecordingVoice>(std::vector<RecordingVoice>(n), true);
}

IdentifiedNote identified_note_of(std::uint64_t id, std::uint8_t key, float velocity = 0.8f) {
    IdentifiedNote note;
    note.note_id = id;
    note.key = key;
    note.velocity = velocity;
    // Each of the four values lies outside its range or is not a number, so every start made with
    // this helper also exercises the clamping: 200 becomes 120, 2 becomes 1, NAN and -1 become 0.
    note.expression = {200.0f, 2.0f, NAN, -1.0f};
    return note;
}

TEST(PoolIdentifiedNotes, StartsReleasesAndLookups) {
    auto pool = recording_pool(4);
    const auto [started, index] = pool.start_identified_voice(identified_note_of(7, 60));
    ASSERT_TRUE(started);
    EXPECT_EQ(pool.voices()[index].expression_targets, (NoteExpression{120.0f, 1.0f, 0.0f, 0.0f}));
    // A different key does not help: the id alone decides, and it stays taken while its voice
    // sounds.
    EXPECT_FALSE(pool.start_identified_voice(identified_note_of(7, 62)).first) << "the id still sounds";
    // The refused start used up no serial and did not restart the voice.
    EXPECT_EQ(pool.serial(index), 1u);
    // Same key as the identified note, yet it takes a voice of its own, which is now the newest.
    pool.note_on(60, 0.0f, 0.5f);
    EXPECT_NE(pool.find_voice({VoiceSelector::Tag::Newest})->index, index);
    EXPECT_EQ(pool.find_voice({VoiceSelector::Tag::NoteId, 0, 7})->index, index);
    // Index 3 is inside the pool of four, but only two voices have been started, so the lookup
    // finds nothing there.
    EXPECT_FALSE(pool.find_voice({VoiceSelector::Tag::Index, 3}).has_value()) << "a free voice";
    EXPECT_FALSE(pool.find_voice({VoiceSelector::Tag::Index, 9}).has_value()) << "beyond the pool";
    pool.note_off(60);  // a plain release never reaches the identified voice
    EXPECT_TRUE(pool.voices()[index].releasable());

    // The velocity is judged after conversion to a byte, not against 0.0: 0.001 of 127 is about
    // 0.13, which gives 0. The call then returns true for a release, so true does not prove that a
    // note started.
    EXPECT_TRUE(pool.note_on_identified(identified_note_of(7, 60, 0.001f), {}));  // byte 0: the id's release
    EXPECT_TRUE(pool.voices()[index].releasing());
    EXPECT_FALSE(pool.note_off_identified(99, 0, 0));

    // The second argument holds the note's controls. They are stored apart from the expression
    // targets and clamped in the same way: the 2.0 is read back as 1.0.
    ASSERT_TRUE(pool.note_on_identified(identified_note_of(8, 64), {0.0f, 0.5f, 2.0f, 0.0f}));
    const auto view = pool.find_voice({VoiceSelector::Tag::NoteId, 0, 8});
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->voice->control_values, (NoteExpression{0.0f, 0.5f, 1.0f, 0.0f}));
    EXPECT_TRUE(view->voice->controls_present);
    EXPECT_TRUE(pool.set_note_expression(8, {1.0f, 0.0f, 0.0f, 0.0f}));
    // The view was taken before the change and still shows it, because it points at the pool's own
    // voice rather than at a copy.
    EXPECT_EQ(view->voice->expression_targets[0], 1.0f);
    EXPECT_FALSE(pool.set_note_controls(99, {}));
}

// A note-off with a hold leaves the voice sounding and remembers the group. Releasing another
// group must not touch it. Releasing its own group clears the hold, and then the sustain state
// decides whether the voice is released.
TEST(PoolIdentifiedNotes, AHoldUnderGroupThreeEndsOnlyWithGroupThree) {
    for (const bool sustain : {false, true}) {
        SCOPED_TRACE(sustain ? "sustain on: the group only clears the hold" : "sustain off");
        auto pool = recording_pool(2);
        pool.set_sustain(sustain);
        const std::size_t i = pool.start_identified_voice(identified_note_of(5, 60)).second;
        // Returns true because the id was found, although the voice goes on sounding: hold 1 under
        // group 3 defers the release.
        EXPECT_TRUE(pool.note_off_identified(5, 1, 3));
        EXPECT_TRUE(pool.voices()[i].releasable());
        pool.release_hold_group(2);
        EXPECT_TRUE(pool.voices()[i].releasable());
        pool.release_hold_group(3);
        // The hold is gone in both passes; only what follows from that depends on the sustain.
        EXPECT_EQ(pool.hold(i).hold, 0);
        EXPECT_EQ(pool.voices()[i].releasing(), !sustain);
        // With sustain on, this is the step that finally releases the voice. In the other pass the
        // voice is already releasing and stays so.
        pool.set_sustain(false);
        EXPECT_TRUE(pool.voices()[i].releasing());
    }
}

TEST(PoolIdentifiedNotes, CheckpointTwinsCopyTheBookkeepingAndRefuseOtherShapes) {
    auto pool = recording_pool(3);
    // The plain note takes voice 0 with serial 1, and the identified note voice 1 with serial 2.
    // The twin has to show the same places and numbers.
    pool.note_on(60, 0.0f, 0.5f);
    (void)pool.start_identified_voice(identified_note_of(11, 64));
    auto twin = recording_pool(3);
    // Matching compares shape, not content: the twin is still silent while two voices of the pool
    // sound.
    EXPECT_TRUE(twin.checkpoint_matches(pool));
    twin.copy_from_twin(pool);
    EXPECT_EQ(twin.serial(1), 2u);
    EXPECT_EQ(twin.note_id(1), std::optional<std::uint64_t>{11});
    EXPECT_TRUE(twin.voices()[0].sounding());

    // The frame needs one voice for each voice of the pool.
    std::vector<RecordingVoice> frame(3);
    std::uint64_t activity = 0;
    pool.copy_checkpoint_voices(frame, activity, true);
    // One bit per voice, lowest bit first: voices 0 and 1 sound and voice 2 is free.
    EXPECT_EQ(activity, 0b011u);
    auto restored = recording_pool(3);
    restored.copy_checkpoint_frame(frame, activity, true);
    EXPECT_TRUE(restored.voices()[1].sounding());

    auto other_layout = recording_pool(3);
    // The voice count is still equal, so a single voice with another layout is enough to refuse
    // the match.
    other_layout.voices()[2].layout = 1;
    EXPECT_FALSE(other_layout.checkpoint_matches(pool));
    auto smaller = recording_pool(2);
    EXPECT_FALSE(smaller.checkpoint_matches(pool));
    // A mismatch ends the process instead of returning an error, so callers have to ask
    // checkpoint_matches first. The death test runs the copy in a child process, which leaves this
    // one intact.
    EXPECT_DEATH(smaller.copy_from_twin(pool), "checkpoint bookkeeping must match the voice count");
}

// One step of a mono-voice script: press (P), release (R), sustain (S,
// key 1 on / 0 off) or note priority (N).
struct MonoStep {
    char op;
    std::uint8_t key;
};
struct MonoCase {
    // Becomes the suffix of the test name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    MonoSettings settings;
    std::vector<MonoStep> steps;
    // Keeps the last key after the final release: pressing and releasing 60 alone leaves 60 here
    // with the gate off.
    std::uint8_t sounding_key;
    bool gate;
    // Counts the starts and moves the voice received. A release that hands over to another held
    // key adds one; a release that only closes the gate adds none.
    std::size_t events;
    // Flags of the last event only; 0 means a note that started with no other note held.
    std::uint32_t last_flags;
};

// Priority 0 sounds the last played key, 1 the highest and 2 the lowest. Fields not set here, such
// as the glide, keep their defaults.
MonoSettings mono_settings(std::uint8_t priority, std::uint8_t legato = 1, std::uint8_t legato_velocity = 0) {
    MonoSettings settings;
    settings.note_priority = priority;
    settings.legato = legato;
    settings.legato_velocity = legato_velocity;
    return settings;
}

// What a move between overlapping notes carries under the default helper settings. Legato velocity
// 1 drops the keep-velocity flag, and legato 0 leaves only the overlapping one.
constexpr std::uint32_t legato_flags = lifecycle_legato | lifecycle_overlapping | lifecycle_keep_velocity;

class MonoVoiceScript : public ::testing::TestWithParam<MonoCase> {};

TEST_P(MonoVoiceScript, FollowsTheHeldNotes) {
    const MonoCase& c = GetParam();
    MonoVoice<RecordingVoice> mono(RecordingVoice{}, c.settings);
    for (const MonoStep& step : c.steps) {
        switch (step.op) {
            // The velocity depends on the key, 0.56 for key 60 and 0.564 for key 64, so the
            // recorded presses can be told apart while staying below 1.
            case 'P': mono.note_on(step.key, 0.0f, 0.5f + step.key / 1000.0f); break;
            case 'R': (void)mono.note_off(NoteIdentity::plain(step.key), 0, 0); break;
            case 'S': mono.set_sustain(step.key != 0); break;
            // Replaces the whole settings, so legato and legato velocity also return to the
            // helper's defaults.
            case 'N': EXPECT_TRUE(mono.apply_settings(mono_settings(step.key))); break;
        }
    }
    EXPECT_EQ(mono.sounding_key(), c.sounding_key);
    EXPECT_EQ(mono.voice().gate, c.gate);
    // Has to stop the test on a mismatch, since the lines below read the last event and an empty
    // list has none.
    ASSERT_EQ(mono.voice().events.size(), c.events);
    EXPECT_EQ(mono.voice().events.back().flags, c.last_flags);
    // The pitch has arrived at the key of the last event, so a waiting note must not have moved
    // it.
    EXPECT_EQ(mono.voice().pitch, static_cast<double>(mono.voice().events.back().key));
}

// Two traces: under last-played priority, pressing 60, 64 and 67 makes three events, and releasing
// 67 moves back to 64 as the fourth. Under highest-key priority, pressing 55 below a held 60 makes
// no event; releasing 60 then starts 55 as the second. With sustain on, released keys stay in the
// table but rank behind keys still held, so lifting the sustain closes the gate without another
// event.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonoVoiceScript,
    ::testing::Values(
        MonoCase{"last_played_sounds_the_newest", mono_settings(0), {{'P', 60}, {'P', 64}, {'P', 67}}, 67, true, 3,
                 legato_flags},
        MonoCase{"release_moves_back_with_legato", mono_settings(0), {{'P', 60}, {'P', 64}, {'P', 67}, {'R', 67}}, 64,
                 true, 4, legato_flags},
        MonoCase{"follow_each_note_drops_keep_velocity", mono_settings(0, 1, 1),
                 {{'P', 60}, {'P', 64}, {'P', 67}, {'R', 67}}, 64, true, 4, lifecycle_legato | lifecycle_overlapping},
        MonoCase{"legato_off_restarts_overlapping_notes", mono_settings(0, 0), {{'P', 60}, {'P', 64}}, 64, true, 2,
                 lifecycle_overlapping},
        MonoCase{"last_release_releases_the_voice", mono_settings(0),
                 {{'P', 60}, {'P', 64}, {'P', 67}, {'R', 67}, {'R', 64}, {'R', 60}}, 60, false, 5, legato_flags},
        MonoCase{"highest_key_lets_a_lower_press_wait", mono_settings(1), {{'P', 60}, {'P', 55}}, 60, true, 1, 0},
        MonoCase{"highest_key_moves_down_on_release", mono_settings(1), {{'P', 60}, {'P', 55}, {'R', 60}}, 55, true,
                 2, legato_flags},
        MonoCase{"highest_key_jumps_up_at_once", mono_settings(1), {{'P', 60}, {'P', 55}, {'P', 72}}, 72, true, 2,
                 legato_flags},
        MonoCase{"lowest_key", mono_settings(2), {{'P', 60}, {'P', 72}, {'P', 55}}, 55, true, 2, legato_flags},
        MonoCase{"sustained_note_keeps_sounding", mono_settings(0), {{'S', 1}, {'P', 60}, {'R', 60}}, 60, true, 1, 0},
        MonoCase{"held_entries_before_sustained", mono_settings(0), {{'S', 1}, {'P', 60}, {'R', 60}, {'P', 64}}, 64,
                 true, 2, legato_flags},
        MonoCase{"both_unheld_keeps_the_last", mono_settings(0),
                 {{'S', 1}, {'P', 60}, {'R', 60}, {'P', 64}, {'R', 64}}, 64, true, 2, legato_flags},
        MonoCase{"lifting_the_sustain_releases", mono_settings(0),
                 {{'S', 1}, {'P', 60}, {'R', 60}, {'P', 64}, {'R', 64}, {'S', 0}}, 64, false, 2, legato_flags},
        MonoCase{"a_sustained_repress_becomes_last_played", mono_settings(0),
                 {{'S', 1}, {'P', 60}, {'P', 64}, {'R', 60}, {'P', 60}}, 60, true, 3, legato_flags},
        MonoCase{"a_priority_change_moves_at_once", mono_settings(0), {{'P', 60}, {'P', 72}, {'P', 64}, {'N', 1}}, 72,
                 true, 4, legato_flags}),
    [](const ::testing::TestParamInfo<MonoCase>& info) { return std::string(info.param.name); });

TEST(MonoVoice, KeepFirstNoteKeepsTheVelocityAndTheTableHasItsLimits) {
    MonoVoice<RecordingVoice> mono(RecordingVoice{}, mono_settings(0));
    mono.note_on(60, 0.0f, 0.9f);
    mono.note_on(64, 0.0f, 0.3f);
    // The second press moved the pitch with legato but left the first note's velocity in place of
    // its own 0.3.
    EXPECT_FLOAT_EQ(mono.voice().velocity, 0.9f);

    // Rounds 0 to 127 press each key once, and the remaining 62 press keys 0 to 61 again. Those,
    // and the 60 and 64 from above, only move their entries.
    for (int i = 0; i < 190; ++i) {
        mono.note_on(static_cast<std::uint8_t>(i % 128), static_cast<float>(i), 0.5f);
    }
    // Keys repeat, so the table holds 128 plain notes; identified notes fill it up to 64 of them.
    for (std::uint64_t id = 0; id < 64; ++id) {
        // Identified notes are told apart by id, so 64 of them on one key take 64 entries, beside
        // the plain note on key 60.
        EXPECT_TRUE(mono.note_on_identified(identified_note_of(id, 60), {})) << id;
    }
    EXPECT_EQ(mono.held().count(), 192u);
    EXPECT_FALSE(mono.note_on_identified(identified_note_of(64, 60), {})) << "the 65th identified note";
    mono.note_on(3, 0.0f, 0.5f);  // already held: moved to the end, not added
    EXPECT_EQ(mono.held().count(), 192u);
    // The table is kept in press order, so the newest press is the last of the 192 entries.
    EXPECT_EQ(mono.held()[191].key, 3);

    // Fills the table in the other order: first 64 identified notes, then plain presses of keys 0
    // to 127.
    MonoVoice<RecordingVoice> plain(RecordingVoice{}, mono_settings(0));
    for (int i = 0; i < 192; ++i) {
        IdentifiedNote note = identified_note_of(1000 + i, 60);
        if (i < 64) {
            EXPECT_TRUE(plain.note_on_identified(note, {}));
        } else {
            plain.note_on(static_cast<std::uint8_t>(i - 64), 0.0f, 0.5f);
        }
    }
    EXPECT_EQ(plain.held().count(), 192u);
    // Remembered to show that a refused note leaves the voice alone as well as the table.
    const std::size_t events = plain.voice().events.size();
    // Every key is held: the 193rd press can only be a new identified note, and finds no place.
    EXPECT_FALSE(plain.note_on_identified(identified_note_of(5000, 70), {}));
    EXPECT_EQ(plain.held().count(), 192u);
    EXPECT_EQ(plain.voice().events.size(), events);

    // A release works on a full table and frees one place.
    EXPECT_TRUE(plain.note_on_identified(identified_note_of(1000, 60, 0.0f), {})) << "velocity 0 releases the id";
    EXPECT_EQ(plain.held().count(), 191u);
}

// Settings are taken as a whole or not at all: a failing glide value also keeps the note priority
// from changing.
TEST(MonoVoice, ARefusedSettingsUpdateKeepsTheOldSettings) {
    MonoVoice<RecordingVoice> mono(RecordingVoice{}, mono_settings(2));
    MonoSettings rate = mono_settings(0);
    rate.glide_law = 1;
    rate.glide_rise = -1.0f;
    EXPECT_FALSE(mono.apply_settings(rate));
    MonoSettings time = mono_settings(0);
    time.glide_law = 2;
    // A valid rise, so the fall, just above the limit of 60000, is what causes the refusal.
    time.glide_rise = 80.0f;
    time.glide_fall = 60001.0f;
    EXPECT_FALSE(mono.apply_settings(time));
    EXPECT_EQ(mono.settings().note_priority, 2);
    // The single entry is the law given at construction; neither refused update reached the voice.
    EXPECT_EQ(mono.voice().glide_laws.size(), 1u);
    // At construction failing settings fall back to law off with the default options.
    MonoVoice<RecordingVoice> fallback(RecordingVoice{}, time);
    EXPECT_EQ(fallback.settings().glide_law, 0u);
    EXPECT_EQ(fallback.settings().note_priority, 0);
    EXPECT_EQ(fallback.settings().glide_application, 1);
}

TEST(GlideAndSegments, TheGlideCheckBoundsAreInclusive) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        std::uint32_t law;
        float rise;
        float fall;
        bool valid;
    };
    // Law 2 accepts 0.01 to 60000 with both ends included. Law 1 accepts finite values from zero
    // up, negative zero included, with 1e9 still passing. Laws 0 and 3 ignore both values, so even
    // NAN is valid there.
    const Row rows[] = {
        {2, 0.01f, 60000.0f, true}, {2, 0.009f, 80.0f, false}, {2, 80.0f, 60001.0f, false}, {1, 0.0f, 1e9f, true},
        {1, -0.0f, 36.0f, true},    {1, -1.0f, 36.0f, false},  {1, 24.0f, inf, false},      {0, NAN, -5.0f, true},
        {3, NAN, NAN, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "law " << row.law << " rise " << row.rise << " fall " << row.fall);
        // The free function and GlideSettings::validate must give the same answer for each row.
        EXPECT_EQ(glide_values_valid(row.law, row.rise, row.fall), row.valid);
        GlideSettings settings;
        settings.law = row.law;
        settings.rise = row.rise;
        settings.fall = row.fall;
        EXPECT_EQ(settings.validate(), row.valid);
    }
    // The reference is checked as well as the glide values: 1e6 passes, while zero is refused.
    GlideSettings reference;
    reference.has_reference = true;
    reference.reference_hz = 1e6;
    EXPECT_TRUE(reference.validate());
    reference.reference_hz = 0.0;
    EXPECT_FALSE(reference.validate());
    GlideSettings times;
    times.has_times = true;
    times.rise_ms = 0.001f;
    EXPECT_FALSE(times.validate());
}

TEST(GlideAndSegments, ASegmentRestartSetsItsLengthAndCurveConstants) {
    MsegControls controls;
    controls.initial_level = 0.1f;
    // The level is set to 0.4 by hand so that it differs from the initial level of 0.1, which
    // shows later where a restart begins.
    MsegEngine empty = MsegEngine::create(0, {}, 48000.0f, controls);
    empty.value = 0.4;
    empty.restart();
    EXPECT_EQ(empty.state, MsegState::Finished) << "no segments: finished";

    // A segment gives its time in milliseconds, its target level and its curve. Zero time yields
    // length 0, yet the constants are worked out as for one step, so that a single step covers the
    // whole segment and nothing is divided by zero.
    MsegEngine engine = MsegEngine::create(0, {{0.0f, 1.0f, 2.0f}}, 48000.0f, controls);
    engine.value = 0.4;
    engine.restart();
    EXPECT_EQ(engine.state, MsegState::Running);
    EXPECT_EQ(engine.length, 0u);
    EXPECT_DOUBLE_EQ(engine.growth, std::expm1(2.0));
    EXPECT_DOUBLE_EQ(engine.increment, 1.0) << "n = 1";
    EXPECT_DOUBLE_EQ(engine.curve_start, 0.4) << "restart from the current level";

    controls.restart_at_initial = true;
    engine = MsegEngine::create(0, {{10.0f, 0.0f, 0.0f}}, 48000.0f, controls);
    engine.value = 0.4;
    engine.restart();
    // 10 ms at 48000 samples a second is 480 samples. With curve 0 the growth is 0 and the
    // progress rises by an equal 1/480 at each step.
    EXPECT_EQ(engine.length, 480u);
    EXPECT_DOUBLE_EQ(engine.growth, 0.0);
    EXPECT_DOUBLE_EQ(engine.increment, 1.0 / 480.0);
    // Compared with the widened float, because 0.1f turned into a double is not equal to the
    // double 0.1.
    EXPECT_DOUBLE_EQ(engine.curve_start, static_cast<double>(0.1f)) << "restart from the initial value";

    controls.restart_at_initial = false;
    engine = MsegEngine::create(0, {{1.0f, 1.0f, -3.0f}}, 48000.0f, controls);
    engine.value = 0.0;
    engine.restart();
    // Stepping the progress recurrence n times lands on 1.
    double progress = 0.0;
    // After n steps the progress is increment * ((1 + growth)^n - 1) / growth, so the two
    // constants must fit each other and the length. Here n is 48, for 1 ms, and a negative curve
    // makes the growth negative.
    for (std::uint64_t k = 0; k < engine.length; ++k) {
        progress = progress * (1.0 + engine.growth) + engine.increment;
    }
    EXPECT_NEAR(progress, 1.0, 1e-12);

    MsegEngine twin = MsegEngine::create(0, {{}}, 48000.0f, controls);
    // The twin is never restarted itself, so its length and increment can only come from the copy.
    twin.copy_checkpoint(engine);
    EXPECT_EQ(twin.length, engine.length);
    EXPECT_EQ(twin.increment, engine.increment);
}

}  // namespace
}  // namespace synth_core

namespace synth_core {
namespace {

// Records what a receiver sends; every row takes every note and sounds it
// until its release.
class RecordingMpeContext final : public MpeContext {
public:
    std::vector<std::string> log;
    std::size_t tracks = 2;
    // Whole ids of notes started and not yet released. Clearing it by hand imitates notes that
    // ended without a release.
    std::vector<std::uint64_t> active;

    std::size_t track_count() const override { return tracks; }
    bool send(std::size_t row, const TrackMessage& m) override {
        // Keeps the low 56 bits for the log, so expected lines can use the plain running number 0,
        // 1, 2. The list of active notes keeps the full id, because the lookups compare all of it.
        const auto seq = [](std::uint64_t id) { return std::to_string(id & ((std::uint64_t{1} << 56) - 1)); };
        std::string line = "row" + std::to_string(row) + " ";
        switch (m.kind) {
            case 0:
                // The pitch is cut to a whole number here, so starts read "pitch 0", while
                // expression lines print six decimals.
                line += "start " + seq(m.note.note_id) + " key " + std::to_string(m.note.key) + " pitch " +
                        std::to_string(static_cast<int>(m.note.expression[0]));
                active.push_back(m.note.note_id);
                break;
            case 1:
                line += "release " + seq(m.note_id);
                std::erase(active, m.note_id);
                break;
            case 2: line += "expression " + seq(m.note_id) + " pitch " + std::to_string(m.values[0]); break;
            case 9: line += "sustain " + std::to_string(m.flag); break;
            case 11: line += "all sound off"; break;
            default: line += "kind " + std::to_string(m.kind); break;
        }
        log.push_back(line);
        return true;
    }
    // Zone-wide changes arrive here rather than as a message to one note, so the log words them
    // differently: a bend on the master channel reads "controls pitch".
    bool set_performance_controls(std::size_t row, const NoteExpression& v) override {
        log.push_back("row" + std::to_string(row) + " controls pitch " + std::to_string(v[0]));
        return true;
    }
    // The receiver learns through this query that a note has ended by itself. The row is ignored,
    // as ids are looked up across both rows.
    bool identified_note_active(std::size_t, std::uint64_t id) const override {
        return std::find(active.begin(), active.end(), id) != active.end();
    }
};

// Packs one byte each for kind, channel and the two data values, lowest byte first: a note-on for
// channel 3, key 60 and velocity 100 is 0x643C0301. The data bytes are widened before the shift,
// since a value of 128 or more shifted by 24 would not fit a signed int.
std::uint32_t mpe_message(std::uint8_t kind, std::uint8_t channel, std::uint8_t d1, std::uint8_t d2) {
    return kind | channel << 8 | static_cast<std::uint32_t>(d1) << 16 | static_cast<std::uint32_t>(d2) << 24;
}
std::uint32_t mpe_on(std::uint8_t channel, std::uint8_t key) { return mpe_message(1, channel, key, 100); }
std::uint32_t mpe_off(std::uint8_t channel, std::uint8_t key) { return mpe_message(0, channel, key, 0); }
std::uint32_t mpe_cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) {
    return mpe_message(3, channel, controller, value);
}
// The bend is one value in the upper 16 bits, not two 7-bit data bytes. It runs from 0 to 16383
// with the centre at 8192.
std::uint32_t mpe_bend(std::uint8_t channel, std::uint16_t value) {
    return 6u | static_cast<std::uint32_t>(channel) << 8 | static_cast<std::uint32_t>(value) << 16;
}

struct MpeCase {
    const char* name;
    std::vector<std::uint32_t> messages;
    // Only the answer to the last message is checked; earlier ones may be taken or refused
    // unnoticed.
    bool last_taken;
    // Compared with the end of the log, so earlier lines need not be listed, and an empty list
    // matches whatever was sent.
    std::vector<std::string> log_tail;
};

class MpeReceiverTable : public ::testing::TestWithParam<MpeCase> {};

TEST_P(MpeReceiverTable, SendsWhatTheMessagesAsk) {
    const MpeCase& c = GetParam();
    // Seven member channels in each zone, the lower zone on row 0 and the upper on row 1. Channels
    // 1 to 7 are therefore lower members and 8 to 14 upper ones, with 0 and 15 as the masters.
    MpeReceiver receiver(7, 7, 0, 1, 0);
    RecordingMpeContext context;
    bool taken = false;
    for (const std::uint32_t message : c.messages) {
        taken = receiver.receive(message, context);
    }
    EXPECT_EQ(taken, c.last_taken);
    // Must stop the test when the log is too short, or the iterator below would point before its
    // beginning.
    ASSERT_GE(context.log.size(), c.log_tail.size());
    const std::vector<std::string> tail(context.log.end() - static_cast<std::ptrdiff_t>(c.log_tail.size()),
                                        context.log.end());
    EXPECT_EQ(tail, c.log_tail);
}

// Controllers 101 and 100 select a registered parameter and controller 6 sets it: 0 and 0 is the
// bend range, 0 and 6 the zone size. Selecting through 99 and 98 instead makes the same data entry
// do nothing, so 97 is refused in one row and ignored in the other. In the last row the lower zone
// shrinks to channels 1 to 3 while the upper still begins at 8, which leaves channel 5 in neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, MpeReceiverTable,
    ::testing::Values(
        MpeCase{"newest_note_released_first", {mpe_on(3, 60), mpe_on(3, 60), mpe_off(3, 60)}, true, {"row0 release 1"}},
        MpeCase{"then_the_older", {mpe_on(3, 60), mpe_on(3, 60), mpe_off(3, 60), mpe_off(3, 60)}, true, {"row0 release 0"}},
        MpeCase{"unmatched_note_off_sends_nothing", {mpe_on(3, 61), mpe_off(3, 60)}, true, {"row0 start 0 key 61 pitch 0"}},
        MpeCase{"bend_0_is_minus_48", {mpe_on(3, 60), mpe_bend(3, 0)}, true, {"row0 expression 0 pitch -48.000000"}},
        MpeCase{"bend_8192_is_0", {mpe_on(3, 60), mpe_bend(3, 0), mpe_bend(3, 8192)}, true, {"row0 expression 0 pitch 0.000000"}},
        MpeCase{"bend_16383_is_plus_48", {mpe_on(3, 60), mpe_bend(3, 16383)}, true, {"row0 expression 0 pitch 48.000000"}},
        MpeCase{"master_bend_uses_the_master_range", {mpe_bend(0, 16383)}, true, {"row0 controls pitch 2.000000"}},
        MpeCase{"upper_zone_plays_on_its_row", {mpe_on(9, 62)}, true, {"row1 start 0 key 62 pitch 0"}},
        MpeCase{"master_note_has_the_zero_expression", {mpe_bend(0, 0), mpe_on(0, 64)}, true, {"row0 start 0 key 64 pitch 0"}},
        MpeCase{"bend_range_96_taken", {mpe_cc(3, 101, 0), mpe_cc(3, 100, 0), mpe_cc(3, 6, 96), mpe_on(3, 60), mpe_bend(3, 16383)}, true,
                {"row0 expression 0 pitch 96.000000"}},
        MpeCase{"bend_range_97_refused", {mpe_cc(3, 101, 0), mpe_cc(3, 100, 0), mpe_cc(3, 6, 97)}, false, {}},
        MpeCase{"data_entry_after_a_non_registered_selection_is_ignored", {mpe_cc(3, 99, 0), mpe_cc(3, 98, 0), mpe_cc(3, 6, 97)},
                true, {}},
        MpeCase{"zone_configuration_from_channel_0_with_15",
                {mpe_cc(0, 101, 0), mpe_cc(0, 100, 6), mpe_cc(0, 6, 15), mpe_on(12, 60)}, true, {"row0 start 0 key 60 pitch 0"}},
        MpeCase{"zone_configuration_from_another_channel_refused", {mpe_cc(4, 101, 0), mpe_cc(4, 100, 6), mpe_cc(4, 6, 3)}, false,
                {}},
        MpeCase{"sustain_63_and_64", {mpe_cc(0, 64, 63), mpe_cc(0, 64, 64)}, true, {"row0 sustain 1"}},
        MpeCase{"sustain_on_a_member_refused", {mpe_cc(3, 64, 64)}, false, {}},
        MpeCase{"poly_pressure_and_program_change_refused", {mpe_message(2, 3, 60, 10), mpe_message(4, 3, 1, 0)},
                false, {}},
        MpeCase{"a_channel_in_no_zone_refused", {mpe_cc(0, 101, 0), mpe_cc(0, 100, 6), mpe_cc(0, 6, 3), mpe_on(5, 60)}, false, {}}),
    [](const ::testing::TestParamInfo<MpeCase>& info) { return std::string(info.param.name); });

TEST(MpeReceiver, ZonesTableResetAndStatus) {
    RecordingMpeContext context;
    MpeReceiver receiver(7, 7, 0, 1, 0);
    for (const std::uint32_t m : {mpe_cc(0, 101, 0), mpe_cc(0, 100, 6), mpe_cc(0, 6, 15)}) {
        ASSERT_TRUE(receiver.receive(m, context));
    }
    EXPECT_EQ(receiver.status().lower_members, 15);
    // Fifteen lower members take all the other channels, so the upper zone loses its seven.
    EXPECT_EQ(receiver.status().upper_members, 0);

    MpeReceiver full(15, 0, 0, 1, 0);
    RecordingMpeContext sink;
    for (int n = 0; n < 128; ++n) {
        // n / 128 is 0 throughout, so all 128 notes are distinct keys on channel 1 and fill the
        // receiver's table.
        ASSERT_TRUE(full.receive(mpe_on(static_cast<std::uint8_t>(1 + n / 128), static_cast<std::uint8_t>(n)), sink));
    }
    EXPECT_EQ(full.status().notes, 128);
    (void)full.receive(mpe_off(2, 5), sink);  // unmatched
    EXPECT_EQ(full.status().unmatched, 1u);
    // The message counts as taken although its note finds no place. The receiver resets instead:
    // it silences both rows, empties its table and counts one dropped note.
    ASSERT_TRUE(full.receive(mpe_on(2, 0), sink));  // the 129th
    // Fields not set here stay at their defaults, so the comparison also shows that the note count
    // and the unmatched count of 1 went back to zero.
    MpeReceiverStatus expected;
    expected.dropped = 1;
    expected.lower_members = 15;
    EXPECT_EQ(full.status(), expected);
    // Row 1 is silenced too, although the upper zone has no members here.
    const std::vector<std::string> tail(sink.log.end() - 2, sink.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"row0 all sound off", "row1 all sound off"}));
    // Its note-off is swallowed: it was silenced by the reset.
    const std::size_t before = sink.log.size();
    (void)full.receive(mpe_off(2, 0), sink);
    EXPECT_EQ(sink.log.size(), before);
    EXPECT_EQ(full.status().unmatched, 0u);

    SCOPED_TRACE("a note that ends by itself is pruned; its note-off is swallowed later");
    MpeReceiver pruning(7, 7, 0, 1, 0);
    RecordingMpeContext rows;
    (void)pruning.receive(mpe_on(3, 60), rows);
    // The receiver is sent nothing about this; it has to find out by asking the context.
    rows.active.clear();  // the note finished
    (void)pruning.receive(mpe_on(3, 60), rows);
    (void)pruning.receive(mpe_off(3, 60), rows);
    EXPECT_EQ(rows.log.back(), "row0 release 1") << "note-offs release the newest note first";
    const std::size_t logged = rows.log.size();
    (void)pruning.receive(mpe_off(3, 60), rows);
    // The second note-off belongs to note 0, which has already ended. It must neither send a
    // release nor count as unmatched.
    EXPECT_EQ(rows.log.size(), logged) << "the finished note's note-off is swallowed";
    EXPECT_EQ(pruning.status().unmatched, 0u);
}

}  // namespace
}  // namespace synth_core
