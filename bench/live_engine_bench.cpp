// The live-use machinery of the synth engine: the replacement commit of a
// waiting group against the empty poll and a 512-frame electric-piano
// block, MPE messages through a receiver, and the oscillator sync laws per
// sample (tent and cubic, one waveform and all four), reported as times
// faster than real time at 48 kHz ("x_realtime").
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "synth_core/engine.hpp"
#include "synth_core/mpe.hpp"
#include "synth_core/sync_laws.hpp"

namespace {

// Used both for the engine's replacement channel and for the members that group() builds, so the
// two sides keep the same identity if it is changed here.
constexpr std::uint64_t live_identity = 3;

// One engine with a single electric-piano track, together with the producing ends of the two
// mailboxes whose consumers the engine receives. A benchmark plays both sides on one thread: it
// posts and collects through the producers and commits or renders through the engine.
struct LiveRig {
    LiveRig() {
        synth_core::EngineSpec description;
        description.transport = synth_core::Play{};
        description.tracks.push_back(
            {synth_core::InstrumentSpec{synth_core::FmSpec{synth_core::electric_piano_controls(), 44}}, std::nullopt,
             1.0f});
        synth_core::EngineOptions options;
        // The mailboxes are declared further down, but members are initialised before the
        // constructor body runs, so their consumers can already be taken here.
        options.replacement_channel =
            synth_core::EngineOptions::ReplacementChannel{live_identity, effects.consumer(), groups.consumer()};
        engine.emplace(std::move(*synth_core::build_engine(std::move(description), nullptr, 44100.0f, std::move(options))));
    }
    // Builds a new instrument with the same FM spec and 44100 Hz rate as the track already plays,
    // so a replacement changes the object but not the kind of work. The caller gets sole ownership
    // and gives it up when posting, so each timed commit needs a new group.
    std::unique_ptr<synth_core::ReplacementGroup> group() const {
        auto instrument = synth_core::make_instrument(
            synth_core::InstrumentSpec{synth_core::FmSpec{synth_core::electric_piano_controls(), 44}}, nullptr, false,
            44100.0f);
        auto group = std::make_unique<synth_core::ReplacementGroup>();
        group->members.push_back(*synth_core::make_replacement_member(live_identity, 0, std::move(*instrument), 0.0f));
        return group;
    }
    sync_core::MailboxProducer<synth_core::EffectReplacement> effects{1};
    sync_core::MailboxProducer<synth_core::ReplacementGroup> groups{64};
    // Declared after the mailboxes, so it is destroyed before them and never outlives the
    // producers whose consumers it was given. It is optional because it can only be built in the
    // constructor body, once the options are filled in.
    std::optional<synth_core::SynthEngine> engine;
};

void BM_ReplacementCommitWaitingGroup(benchmark::State& state) {
    LiveRig rig;
    for (auto _ : state) {
        // Building the instrument and the group allocates memory. With the clock running, that
        // would be counted as part of the commit.
        state.PauseTiming();
        (void)rig.groups.post(rig.group());
        state.ResumeTiming();
        benchmark::DoNotOptimize(synth_core::commit_replacement(*rig.engine, nullptr, 0));
        state.PauseTiming();
        // The callback takes each returned group by value and does nothing with it, so the group
        // is freed as the callback returns, while the clock is still stopped.
        rig.groups.collect([](std::unique_ptr<synth_core::ReplacementGroup>, std::uint64_t) {});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ReplacementCommitWaitingGroup);

// Nothing is ever posted here, so the same call with the same arguments finds no group. This loop
// never stops the clock, whereas the waiting-group figure also carries the small cost of pausing
// and resuming on each pass.
void BM_ReplacementEmptyPoll(benchmark::State& state) {
    LiveRig rig;
    for (auto _ : state) {
        benchmark::DoNotOptimize(synth_core::commit_replacement(*rig.engine, nullptr, 0));
    }
}
BENCHMARK(BM_ReplacementEmptyPoll);

// A whole 512-frame block of an idle track with a group waiting (the old
// instrument is released at once), against the same block with nothing
// waiting.
void BM_BlockWithWaitingGroup(benchmark::State& state) {
    LiveRig rig;
    std::vector<float> left(512), right(512);
    for (auto _ : state) {
        state.PauseTiming();
        (void)rig.groups.post(rig.group());
        state.ResumeTiming();
        // There is no separate commit call: whatever the block does about the waiting group
        // happens inside this timed call. No key has been struck, so no note's rendering hides
        // that cost.
        synth_core::render_block(*rig.engine, left, right);
        benchmark::DoNotOptimize(left.data());
        state.PauseTiming();
        rig.groups.collect([](std::unique_ptr<synth_core::ReplacementGroup>, std::uint64_t) {});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BlockWithWaitingGroup);

void BM_BlockEmptyPoll(benchmark::State& state) {
    LiveRig rig;
    std::vector<float> left(512), right(512);
    for (auto _ : state) {
        synth_core::render_block(*rig.engine, left, right);
        benchmark::DoNotOptimize(left.data());
    }
}
BENCHMARK(BM_BlockEmptyPoll);

// The yardstick: one 512-frame block of the electric piano with a held four-note chord.
void BM_ElectricPianoBlock512(benchmark::State& state) {
    LiveRig rig;
    // The keys go down once, before the loop, and are never released. Each pass moves the chord on
    // by 512 / 44100 s, about 11.6 ms, so the result averages over the notes' course and not just
    // their attack.
    for (const std::uint8_t key : {48, 55, 60, 64}) {
        (void)synth_core::send_track_message(*rig.engine, 0, synth_core::TrackMessage::key_on(key, 0.0f, 0.7f));
    }
    std::vector<float> left(512), right(512);
    for (auto _ : state) {
        synth_core::render_block(*rig.engine, left, right);
        benchmark::DoNotOptimize(left.data());
    }
}
BENCHMARK(BM_ElectricPianoBlock512);

// A row that takes every note, so the receiver does all its work.
class TakingContext final : public synth_core::MpeContext {
public:
    std::size_t track_count() const override { return 2; }
    bool send(std::size_t, const synth_core::TrackMessage& m) override {
        // Adds up the message kinds, so this is a running sum and not a count of messages.
        sent += m.kind;
        return true;
    }
    bool set_performance_controls(std::size_t, const synth_core::NoteExpression&) override { return true; }
    bool identified_note_active(std::size_t, std::uint64_t) const override { return true; }
    std::uint64_t sent = 0;
};

void BM_MpeMessages(benchmark::State& state) {
    synth_core::MpeReceiver receiver(7, 7, 0, 1, 0);
    TakingContext context;
    std::vector<std::uint32_t> messages;
    for (std::uint32_t channel = 1; channel <= 7; ++channel) {
        const std::uint32_t key = 55 + channel;
        // A message is packed from the low byte up: command, channel, then data. Addition binds
        // tighter than the shifts, and the shifts tighter than the bitwise or, so no more brackets
        // are needed. Channel 1 with key 56 and velocity 100 gives 0x64380101.
        messages.push_back(1u | channel << 8 | key << 16 | 100u << 24);                 // note on
        // The bend is one value in the upper half and not two data bytes. It starts from the
        // 14-bit centre 8192, and channel 7 reaches 10992, still below 16384.
        messages.push_back(6u | channel << 8 | (8192u + 400u * channel) << 16);         // bend
        messages.push_back(5u | channel << 8 | (20u * channel) << 16);                  // pressure
        messages.push_back(3u | channel << 8 | 74u << 16 | (10u * channel) << 24);      // timbre
    }
    // The releases follow only after all seven notes have begun, so the notes overlap. They use
    // the same keys 56 to 62, so each pass ends with every note it started released.
    for (std::uint32_t channel = 1; channel <= 7; ++channel) {
        messages.push_back(0u | channel << 8 | (55u + channel) << 16);  // note off
    }
    for (auto _ : state) {
        for (const std::uint32_t m : messages) {
            benchmark::DoNotOptimize(receiver.receive(m, context));
        }
    }
    // One pass handles 7 * 4 + 7 = 35 messages, so the item rate is per message and not per pass.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_MpeMessages);

constexpr int sync_samples = 4800;

// The law is taken by value: the caller's choice of filter is kept, while the phase state is set
// here. That state is not reset between passes, so the oscillator runs on continuously.
template <class Law>
void run_sync_law(benchmark::State& state, Law law) {
    law.phase = synth_core::SyncPhaseState::create(48000.0f);
    synth_core::SyncShape shape;
    shape.settings.mode = synth_core::SyncMode::Hard;
    const synth_core::SyncDrive drive{synth_core::SyncDrive::Leader, 0.0, 440.0, 3100.0};
    for (auto _ : state) {
        for (int i = 0; i < sync_samples; ++i) {
            benchmark::DoNotOptimize(law.render_sample(shape, drive));
        }
    }
    // The value is seconds of audio rendered, and kIsRate divides it by the measured time. One
    // pass is 4800 / 48000 = 0.1 s, so a pass taking 1 ms reports 100. The 48000 must match the
    // rate given to the phase state above.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * sync_samples / 48000.0,
                                                      benchmark::Counter::kIsRate);
}

void BM_SyncSawTent(benchmark::State& state) { run_sync_law(state, synth_core::SyncOscillatorLaw{}); }
void BM_SyncSawCubic(benchmark::State& state) {
    synth_core::SyncOscillatorLaw law;
    law.filter = synth_core::SyncFilterLaw::cubic();
    run_sync_law(state, law);
}
void BM_SyncMultiWaveTent(benchmark::State& state) { run_sync_law(state, synth_core::MultiWaveLaw{}); }
void BM_SyncMultiWaveCubic(benchmark::State& state) {
    synth_core::MultiWaveLaw law;
    law.filter = synth_core::SyncFilterLaw::cubic();
    run_sync_law(state, law);
}
BENCHMARK(BM_SyncSawTent);
BENCHMARK(BM_SyncSawCubic);
BENCHMARK(BM_SyncMultiWaveTent);
BENCHMARK(BM_SyncMultiWaveCubic);

}  // namespace
