// The synth engine: built cold from an EngineSpec (everything the render
// path needs is allocated here), driven block by block by render_block on
// its owner's thread, changed between blocks by apply_command. Rendering
// and commands neither allocate nor fail: a command naming something that
// does not exist does nothing, a refused note start is only counted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/latency.hpp"
#include "synth_core/replacement.hpp"
#include "sync_core/mailbox.hpp"

namespace synth_core {

struct BounceNote {
    std::uint64_t start_frame = 0;
    std::uint64_t length_frames = 1;
    float cents = 0.0f;
    float velocity = 0.0f;
    std::uint8_t key = 0;
};

// Normalised notes sorted by start, and the largest start + length.
struct BounceNoteList {
    std::vector<BounceNote> notes;
    std::uint64_t end_frame = 0;
};

struct LoopRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
struct SetLoop {
    std::optional<LoopRange> range;  // set only when end > start
};
struct Play {};
struct Stop {};
struct Seek {
    std::uint64_t frame = 0;
};
using TransportCommand = std::variant<SetLoop, Play, Stop, Seek>;

struct MusicalClockSetting {
    std::optional<double> position;  // beats
    std::optional<double> tempo;     // beats per minute
    std::uint8_t running = 1;
};

struct EngineTrackSpec {
    InstrumentSpec instrument;
    std::optional<BounceNoteList> notes;
    float gain = 1.0f;  // not finite: 1; then 0..4
};

struct EngineSpec {
    TransportCommand transport = SetLoop{};
    std::optional<MusicalClockSetting> clock;
    std::vector<EngineTrackSpec> tracks;
    std::uint64_t voice_limit = 0;  // 0: 128; else 8..1024
    float master_gain = 1.0f;       // not finite: 1; then 0..4
};

// The shared snapshot of an engine, written by the render path after every
// block and read from any thread: every field is a relaxed atomic.
struct EngineStatus {
    // A capacity demand, or unknown (unmodelled).
    struct CapacityRecord {
        std::atomic<bool> known{false};
        std::array<std::atomic<std::uint64_t>, 19> counts{};

        void store(const std::optional<CapacityDemand>& demand) {
            if (demand) {
                for (std::size_t i = 0; i < counts.size(); ++i) {
                    counts[i].store(demand->counts[i], std::memory_order_relaxed);
                }
            }
            known.store(demand.has_value(), std::memory_order_relaxed);
        }
    };
    struct Track {
        std::atomic<bool> accepts_identified_notes{false};
        std::atomic<bool> accepts_latched_control{false};
        CapacityRecord capacity_demand;  // per voice; changes with a committed replacement
        std::atomic<std::uint64_t> replacement_generation{0};
    };
    // One entry per MPE receiver the engine was built with, copied after
    // every MPE command.
    struct Receiver {
        std::atomic<bool> present{false};
        std::atomic<std::uint64_t> dropped{0};
        std::atomic<std::uint64_t> unmatched{0};
        std::atomic<std::uint8_t> lower_members{0};
        std::atomic<std::uint8_t> upper_members{0};
        std::atomic<std::uint8_t> lower_member_range{48};
        std::atomic<std::uint8_t> upper_member_range{48};
        std::atomic<std::uint8_t> lower_master_range{2};
        std::atomic<std::uint8_t> upper_master_range{2};
        std::atomic<std::uint16_t> notes{0};
        std::atomic<bool> exhausted{false};
    };
    explicit EngineStatus(std::size_t tracks) : tracks(tracks) {}

    std::vector<Track> tracks;
    std::atomic<float> latency_target{0.0f};
    std::atomic<std::uint32_t> effect_latency{0};
    std::atomic<std::uint64_t> position{0};
    std::atomic<bool> playing{false};
    std::atomic<std::uint64_t> active_voices{0};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint32_t> refused_starts{0};
    std::atomic<std::uint32_t> refused_by_capacity{0};
    std::atomic<double> beats{0.0};
    std::atomic<double> tempo{120.0};
    std::atomic<bool> clock_running{true};
    std::atomic<std::uint64_t> faults{0};
    // The capacity of every track and retiring instrument, published after
    // each block by an engine that takes replacements (unknown while any
    // instrument is unmodelled).
    CapacityRecord capacity_usage;
    std::vector<Receiver> receivers;
};

struct NoteSchedule {
    struct Slot {
        bool held = false;
        std::uint64_t release_frame = 0;
    };
    std::array<Slot, 128> slots{};
    std::vector<BounceNote> notes;
    std::uint64_t end_frame = 0;
    std::size_t cursor = 0;
    std::uint32_t held_count = 0;

    // Due releases (keys ascending), skipped past notes, then the notes
    // starting exactly at `frame`, through `instrument`.
    void advance_to(std::uint64_t frame, SynthInstrument& instrument);
    // Every held key released (ascending), slots cleared.
    void release_all(SynthInstrument& instrument);
    // Cursor at the first note starting at or after `frame`, slots cleared.
    void seek(std::uint64_t frame);
    // The first frame after `frame` at which a note starts or a key is released.
    std::optional<std::uint64_t> next_event_after(std::uint64_t frame) const;
};

// A track's place in the effects: the latency line that delays a track
// whose chain is quicker than the slowest track chain.
struct InsertSlot {
    std::optional<LatencyDelay> line;
    float source_latency = 0.0f;  // 0 for effect chains
    float delay = 0.0f;           // whole frames
};

// The installed effect chains; replaced only whole.
struct EngineEffects {
    std::optional<fx_core::EffectGraphRuntime> master;
    std::vector<InsertSlot> slots;  // one per track
    std::vector<float> scratch_left;  // 256 frames once any bus is installed
    std::vector<float> scratch_right;
    std::uint64_t latency = 0;  // longest track chain plus the master chain
};

// A whole new set of chains, prepared off the render thread and handed over
// at a block boundary through the engine's effect replacement mailbox. It
// comes back holding the chains it replaced, with the engine's verdict.
struct EffectReplacement {
    struct Verdict {
        bool accepted = false;
        std::uint64_t generation = 0;  // accepted: the new generation
        std::uint8_t reason = 0;       // refused: 0 wrong or missing channel, 2 generation exhausted, 3 incompatible
    };
    std::uint64_t channel = 0;
    std::unique_ptr<EngineEffects> effects;
    std::vector<std::unique_ptr<fx_core::EffectGraphRuntime>> track_chains;  // by track index
    std::optional<dsp_core::SynthesisReservation> reservation;
    std::optional<std::uint64_t> completion;
    bool delivered = false;
    std::optional<Verdict> verdict;
};

// The identity of an engine's effect channel and the generation of its
// chains, raised by every accepted replacement.
struct EffectChannel {
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
};

class SourceProgramRuntime;
class MpeReceiver;

// What an engine is built with beyond its description. By default none:
// no effect channel, no mailboxes, no source-program runtime and no MPE
// receiver. A replacement channel gives the effect channel with its
// mailbox and the instrument replacement mailbox under the same identity.
struct EngineOptions {
    struct ReplacementChannel {
        std::uint64_t identity = 1;
        sync_core::Mailbox<EffectReplacement> effect_mailbox;
        sync_core::Mailbox<ReplacementGroup> replacement_mailbox{};  // none: no instrument replacement
    };
    std::optional<ReplacementChannel> replacement_channel;
    std::shared_ptr<SourceProgramRuntime> source_programs;
    std::vector<std::shared_ptr<MpeReceiver>> mpe_receivers;
};

struct EngineTrack {
    std::optional<CapacityDemand> capacity_demand;
    NoteSchedule schedule;
    TrackAlignment alignment;
    std::unique_ptr<SynthInstrument> instrument;
    fx_core::SmoothedParameter gain_smoother;
    std::uint32_t latched = 0;
    NoteExpression latched_controls{};
    std::uint64_t replacement_generation = 0;
    // Replaced instruments ringing out, each inside its group's member.
    std::array<sync_core::MappedLease<ReplacementGroup>, retiring_slots_per_track> retiring;
    float gain = 1.0f;
    std::uint8_t muted = 0;
    std::uint8_t sustain = 0;
    std::unique_ptr<fx_core::EffectGraphRuntime> insert_chain;
};

struct Timeline {
    bool loop = false;
    std::uint64_t loop_start = 0;
    std::uint64_t loop_end = 0;
    std::uint64_t position = 0;
    float rate = 48000.0f;
    bool playing = false;
};

enum class FaultSource : std::uint8_t { None, TrackInstrument, RetiringInstrument };

struct BlockReport {
    FaultSource source = FaultSource::None;
    std::size_t track = 0;
    std::size_t slot = 0;
    std::optional<InstrumentRenderFault> fault;
    std::uint64_t frames = 0;
    StagedBlockStatistics statistics{};
};

struct SynthEngine {
    std::vector<EngineTrack> tracks;
    float sample_rate = 48000.0f;
    float master_gain = 1.0f;
    fx_core::SmoothedParameter master_smoother;
    std::uint64_t voice_limit = 128;
    std::uint64_t content_end = 0;
    std::uint64_t blocks = 0;
    MusicalClock clock;
    MusicalClock initial_clock;
    Timeline timeline;
    Timeline initial_timeline;
    std::vector<float> scratch_left;
    std::vector<float> scratch_right;
    std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget;
    std::optional<CapacityLimits> capacity_limits;  // absent: every start is admitted
    std::shared_ptr<EngineStatus> status;
    std::optional<bool> skip_effect_replacement_poll;
    std::optional<bool> skip_replacement_poll;
    std::uint32_t refused_starts = 0;
    std::uint32_t refused_by_capacity = 0;
    bool cold_construction_over = false;
    std::optional<BlockReport> last_report;
    std::uint32_t effect_latency = 0;  // frames, once effects are installed
    std::unique_ptr<EngineEffects> effects;
    std::optional<dsp_core::SynthesisReservation> effects_reservation;
    std::optional<EffectChannel> effect_channel;
    std::optional<sync_core::Mailbox<EffectReplacement>> effect_mailbox;
    struct ReplacementState {
        std::uint64_t identity = 0;
        sync_core::Mailbox<ReplacementGroup> mailbox;
    };
    std::optional<ReplacementState> replacement;
    std::shared_ptr<SourceProgramRuntime> source_programs;
    std::vector<std::shared_ptr<MpeReceiver>> mpe_receivers;

    // Every instrument idle and every compensation line empty.
    bool is_silent() const;
    // The same, the master chain left out.
    bool sources_silent() const;
};

// What builds a track's instrument; make_instrument unless a test says
// otherwise.
using InstrumentMaker = std::function<std::expected<std::unique_ptr<SynthInstrument>, PreparationError>(
    const InstrumentSpec&, const dsp_core::SynthesisMemoryBudget*, float sample_rate)>;

// Without a budget construction cannot fail.
[[nodiscard]] std::expected<SynthEngine, PreparationError> build_engine(
    EngineSpec engine_spec, std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float sample_rate);
[[nodiscard]] std::expected<SynthEngine, PreparationError> build_engine(
    EngineSpec engine_spec, std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float sample_rate,
    const InstrumentMaker& make);

// The effects preflight: what installation will build, counted.
struct EffectsPlan {
    struct Bus {
        fx_core::CompiledEffectBus compiled;
        bool is_track = false;
        std::uint8_t track = 0;
    };
    std::vector<Bus> buses;
    std::vector<LineDescription> lines;  // one per track
    std::uint64_t scratch_frames = 0;
    std::uint64_t scratch_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_allocations = 0;
    std::uint64_t history_bytes = 0;
    std::uint64_t track_count = 0;
    std::uint64_t effect_latency = 0;
};

[[nodiscard]] std::expected<EffectsPlan, fx_core::EffectGraphError> preflight_effects(
    const std::vector<fx_core::EffectBus>& buses, std::uint64_t track_count, float sample_rate);
std::vector<InsertSlot> build_insert_slots(std::uint64_t track_count, const std::vector<LineDescription>& lines);
// Once, during cold construction (before the first block): Invalid
// "effects must be installed once during cold construction" otherwise. An
// empty list installs nothing.
[[nodiscard]] std::expected<void, fx_core::EffectGraphError> install_effects(
    SynthEngine& engine, const std::vector<fx_core::EffectBus>& buses);
// One block of n frames of one track into the output through its chain and
// slot (n at most the 256-frame scratch).
void render_track_with_inserts(SynthEngine& engine, std::size_t track, float* out_left, float* out_right,
                               std::size_t n);

// The engine with the options applied (a replacement channel gives the
// effect channel at generation 0, the effect replacement mailbox and the
// instrument replacement mailbox; the runtime and receivers are kept).
[[nodiscard]] std::expected<SynthEngine, PreparationError> build_engine(
    EngineSpec engine_spec, std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float sample_rate,
    EngineOptions options);
[[nodiscard]] std::expected<SynthEngine, PreparationError> build_engine(
    EngineSpec engine_spec, std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float sample_rate,
    EngineOptions options, const InstrumentMaker& make);

// One parameter change of an authoritative effect control.
struct EffectParameterChange {
    std::uint32_t node = 0;
    std::uint8_t key = 0;
    double value = 0.0;
    bool is_track = false;
    std::uint8_t track = 0;
};

// Parameter changes prepared for one channel generation against the
// engine's chains (one bus per existing chain).
struct EffectControl {
    std::uint64_t channel = 0;
    std::uint64_t generation = 0;
    std::vector<fx_core::EffectBus> buses;
    std::vector<EffectParameterChange> changes;
    bool applied = false;
};

[[nodiscard]] std::expected<void, EngineControlError> check_effect_control(const SynthEngine& engine,
                                                                           const EffectControl& control);
// The check, then every change set (clamped, rounded when discrete); the
// control is marked applied. A refused control sets nothing.
[[nodiscard]] std::expected<void, EngineControlError> apply_effect_control(SynthEngine& engine, EffectControl& control);

// At the start of a block: a pending replacement taken, checked and, when
// accepted, committed (running lines and compatible state kept); it goes
// back through its lease with its verdict and the chains it replaced. The
// completion value of an accepted one.
std::optional<std::uint64_t> take_effect_replacement(SynthEngine& engine);

// The longest compensation line of the tracks and their retiring
// instruments plus the effects' latency, in frames.
std::uint64_t effect_flush_length(const SynthEngine& engine);

// One block into left and right (the shorter length); every element is
// written, frames past the rendered count with 0.
void render_block(SynthEngine& engine, std::span<float> left, std::span<float> right);

// render_block in parts that may run on different threads, the parts of
// one block in this order and each part's blocks in block order: every
// sample is the one render_block gives. render_block_sources is all of it
// up to the sum of the tracks (the master chain, gain and clip left out),
// with the length of each sub-block it cut in `pieces` (cleared first; room
// for one per frame must be reserved). The master chain then runs on those
// sub-blocks in stages, render_master_stage giving the nodes at order
// positions [first, last) (see EffectGraphRuntime::process_stage), and
// render_master_gain applies the master gain and the soft clip. The master
// chain's tempo is the caller's to set: render_block sets it to the clock's
// when that is valid, and rendering never changes the clock's tempo. Only
// render_master_gain touches the master smoother, only the stages the
// master chain.
void render_block_sources(SynthEngine& engine, std::span<float> left, std::span<float> right,
                          std::vector<std::uint32_t>& pieces);
void render_master_stage(fx_core::EffectGraphRuntime& master, float* left, float* right,
                         std::span<const std::uint32_t> pieces, std::size_t first, std::size_t last);
void render_master_gain(SynthEngine& engine, float* left, float* right, std::span<const std::uint32_t> pieces);

struct MpeInput {
    std::uint8_t receiver = 0;
    std::uint32_t message = 0;
};
struct MpeReset {
    std::uint8_t receiver = 0;
};
struct SendTrackMessage {
    std::uint8_t row = 0;
    TrackMessage message;
};
struct TrackEvent {
    std::uint8_t track = 0;
    InstrumentEvent event;
};
struct SetTrackGain {
    std::uint8_t track = 0;
    float gain = 1.0f;
};
struct SetMasterGain {
    float gain = 1.0f;
};
struct SetTrackMuted {
    std::uint8_t track = 0;
    std::uint8_t muted = 0;
};
// The master chain (no track) or a track's insert chain.
struct EffectTarget {
    std::optional<std::uint8_t> track;
};
struct SetEffectParameter {
    EffectTarget target;
    std::uint32_t node = 0;
    std::uint8_t parameter = 0;
    double value = 0.0;
};
struct ResetEffects {
    EffectTarget target;
};
struct Nop {};
using EngineCommand = std::variant<Nop, MpeInput, MpeReset, SendTrackMessage, TrackEvent, SetTrackGain, SetMasterGain,
                                   SetTrackMuted, TransportCommand, MusicalClockSetting, SetEffectParameter,
                                   ResetEffects>;

void apply_command(SynthEngine& engine, const EngineCommand& command);
// The MPE receiver's status into its entry of the engine's status.
void publish_receiver(SynthEngine& engine, std::size_t index);

// What a replacement commit did: the committed members and the commands
// the source-program change sent (unfilled places hold Nop).
struct ReplacementReport {
    struct Committed {
        std::uint64_t track = 0;
        std::uint64_t generation = 0;
    };
    std::array<Committed, 64> committed{};
    std::size_t committed_count = 0;
    std::array<EngineCommand, 64> commands{};
    std::size_t command_count = 0;
};

// A waiting replacement group taken and committed, or refused with its
// statuses; the render loop calls it at the start of every block with the
// engine's source-program runtime and the block length.
std::optional<ReplacementReport> commit_replacement(SynthEngine& engine, SourceProgramRuntime* runtime,
                                                    std::uint64_t program_argument);
// The member's admission, or the status that refuses it.
std::expected<ReplacementMember::Admission, std::uint32_t> admit_replacement_member(SynthEngine& engine,
                                                                                 ReplacementMember& member);
// The capacity the track's retiring instruments hold; absent when one is unmodelled.
std::optional<CapacityDemand> retiring_demand(const EngineTrack& track);
// The capacity of every track and retiring instrument; absent when any is unmodelled.
std::optional<CapacityDemand> engine_capacity_usage(const SynthEngine& engine);
// The track's retiring instruments rendered into dest for n frames, each
// with its own gain and compensation; idle ones are released.
void render_retiring(SynthEngine& engine, EngineTrack& track, float* dest_left, float* dest_right, std::size_t n);
// The producer's side: a member that replaces the track's instrument with
// `instrument`, its state (capacity demand, compensation to the engine's
// latency target) prepared here, off the render thread.
[[nodiscard]] std::expected<ReplacementMember, PreparationError> make_replacement_member(
    std::uint64_t engine_identity, std::uint64_t track, std::unique_ptr<SynthInstrument> instrument,
    float latency_target, std::optional<std::uint64_t> expected_generation = std::nullopt);
// The track's instrument, compensation line or a retiring instrument still sounds.
bool track_sounds(const EngineTrack& track);

// The voices sounding in every track instrument and every retiring one.
std::uint64_t engine_active_voices(const SynthEngine& engine);

// The note router for one track (row); true when the row took the message.
bool send_track_message(SynthEngine& engine, std::size_t row, const TrackMessage& message);

// The admission budget of row r (no limits unless the engine has capacity limits).
AdmissionBudget build_admission_budget(const SynthEngine& engine, std::size_t row);

struct PhaseCache {
    std::uint32_t valid = 0;
    double beats = 0.0;
    double phase = 0.0;
    float cycles = 0.0f;
};
// Phase in [0, 1) of a clock running `cycles` per quarter note, offset by
// `offset` of a cycle.
double phase_at(PhaseCache& cache, const MusicalClock& clock, float cycles, float offset);

}  // namespace synth_core
