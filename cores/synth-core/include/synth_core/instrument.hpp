// The instrument contract: SynthInstrument, the one interface of every sound
// source (30 operations in a fixed order, the optional ones with defaults),
// the tagged description InstrumentSpec that the factory builds from, the
// parameter event InstrumentEvent, and the note-level TrackMessage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "synth_core/errors.hpp"
#include "synth_core/fm.hpp"
#include "synth_core/host_update.hpp"
#include "synth_core/model_controls.hpp"
#include "synth_core/voice_pool.hpp"

namespace dsp_core {
class SynthesisMemoryBudget;
}
namespace synth_core::modular {
struct MappingProgram;
}

namespace synth_core {

class VoiceWorkers;


// A note-level message to one track; `kind` selects the fields that count
// (0 identified start, 1 release, 2 expression, 3 start with controls,
// 4 controls, 5 release with hold, 6 hold group release, 7 key note on,
// 8 key note off, 9 sustain, 10 all notes off, 11 all sound off).
struct TrackMessage {
    std::uint8_t kind = 10;
    IdentifiedNote note{};     // 0, 3
    NoteExpression values{};   // 2 expression, 3 and 4 controls
    std::uint64_t note_id = 0; // 1, 2, 4, 5
    std::uint8_t hold = 0;     // 5
    std::uint8_t hold_group = 0;  // 5, 6
    float cents = 0.0f;        // 7
    float velocity = 0.0f;     // 7
    std::uint8_t key = 0;      // 7, 8
    std::uint8_t flag = 0;     // 9

    static TrackMessage key_on(std::uint8_t key, float cents, float velocity) {
        TrackMessage m;
        m.kind = 7;
        m.key = key;
        m.cents = cents;
        m.velocity = velocity;
        return m;
    }
    static TrackMessage key_off(std::uint8_t key) {
        TrackMessage m;
        m.kind = 8;
        m.key = key;
        return m;
    }
    static TrackMessage sustain(bool down) {
        TrackMessage m;
        m.kind = 9;
        m.flag = down ? 1 : 0;
        return m;
    }
    static TrackMessage identified_start(const IdentifiedNote& note) {
        TrackMessage m;
        m.kind = 0;
        m.note = note;
        m.note_id = note.note_id;
        return m;
    }
    static TrackMessage identified_release(std::uint64_t note_id) {
        TrackMessage m;
        m.kind = 1;
        m.note_id = note_id;
        return m;
    }
};

// A start of kinds 0 and 3 carries its id in the note record; every other
// identified kind in note_id.
std::uint64_t message_note_id(const TrackMessage& message);


// The engine's musical clock.
struct MusicalClock {
    unsigned __int128 frames = 0;  // since the anchor
    double beats = 0.0;            // at the anchor
    double tempo = 120.0;          // beats per minute
    double sample_rate = 48000.0;
    std::uint8_t running = 1;

    // beats + frames x tempo / (60 x sample rate).
    double position() const;
};

// The modular instrument's records, carried through the interface.
using PerformanceSnapshot = modular::PerformanceSnapshot;
struct ControlRequest {
    std::uint32_t address = 0;
    std::array<float, 4> values{};
};
struct PreparedControl {
    std::uint32_t address = 0;
    std::array<float, 4> values{};
};
// A mapping for slots 7 and 8: the modular instrument installs its program
// (which then holds what the install retired; the last holder drops it).
struct ControlMapping {
    std::uint32_t address = 0;
    std::shared_ptr<modular::MappingProgram> program;
};
// 19 counts of storage one voice of a modular instrument needs.
struct CapacityDemand {
    std::array<std::uint64_t, 19> counts{};
    friend bool operator==(const CapacityDemand&, const CapacityDemand&) = default;
    // Each count times the factor, saturating.
    CapacityDemand scaled(std::uint64_t factor) const;
    // Count by count, saturating.
    CapacityDemand plus(const CapacityDemand& other) const;
};
struct CapacityLimits {
    std::array<std::optional<std::uint64_t>, 19> limits{};
    struct Exceeded {
        std::size_t index;
        std::uint64_t limit;
        std::uint64_t demand;
    };
    // The first index whose limit is present and below the demand.
    std::optional<Exceeded> first_exceeded(const CapacityDemand& demand) const;
};

// What a staged source reports of one block.
struct StagedBlockStatistics {
    std::uint64_t frames = 0;
    bool failed = false;
};
struct StagedBlock {
    std::span<const float> left;
    std::span<const float> right;
    bool idle = false;
};
// Frame-by-frame rendering with commit and abandon: the modular instrument's
// render path. The engine prepares every staged source for a sub-block,
// steps them frame by frame and commits each frame, or abandons the
// sub-block at a fault.
class StagedRenderer {
public:
    virtual ~StagedRenderer() = default;
    virtual void prepare(std::size_t frames, const MusicalClock& clock) = 0;
    virtual std::expected<void, InstrumentRenderFault> step_frame(StagedBlockStatistics& statistics) = 0;
    virtual void commit_frame() = 0;
    virtual void abandon() = 0;
    // The frames stepped since prepare.
    virtual StagedBlock block() const = 0;
};

// A host update for a modular instrument; `form` is its kind and, for kind
// 7, `controls` its performance controls (what the engine latches).
struct ModularEvent {
    std::uint8_t form = 0;
    std::array<float, 4> controls{};  // form 7: performance controls
    std::optional<modular::HostUpdate> update;

    static ModularEvent of(const modular::HostUpdate& update);
};

// Parameter change for one instrument kind (the InstrumentSpec kind numbers).
struct InstrumentEvent {
    std::variant<ModularEvent, FmControls, AdditiveControls, PluckControls, GuitarControls, SamplerControls,
                 GuitarStringControls, SubtractiveControls, PianoControls>
        payload;
    std::uint32_t kind() const;
};

namespace modular {
class SharedModularGraph;
}

// A validated patch, shared; without one the factory answers
// UnsupportedInstrument.
struct ModularSpec {
    std::uint64_t requested_polyphony = 0;
    std::shared_ptr<const modular::SharedModularGraph> graph;
};
struct FmSpec {
    FmControls controls{};
    std::uint64_t voices = 0;
};
struct AdditiveSpec {
    AdditiveControls controls{};
    std::uint64_t voices = 0;
};
struct PluckSpec {
    PluckControls controls{};
    std::uint64_t voices = 0;
};
struct GuitarSpec {
    GuitarControls controls{};
    std::uint64_t voices = 0;
};
// The recording is shared, never copied; one with an empty channel gives a
// sampler that starts no voice.
struct SamplerSpec {
    std::shared_ptr<const SampleFrames> sample;
    SamplerControls controls{};
    std::uint64_t voices = 0;
};
struct GuitarStringSpec {
    GuitarStringControls controls{};
};
struct SubtractiveSpec {
    SubtractiveControls controls{};
    std::uint64_t voices = 0;
};
struct PianoBank;
// Without a bank every voice is modal.
struct PianoSpec {
    PianoControls controls{};
    std::uint64_t voices = 0;
    std::shared_ptr<const PianoBank> bank;
};

// Kinds: 0 modular, 1 subtractive, 2 additive, 3 FM, 4 pluck, 5 guitar,
// 6 sampler, 7 piano, 8 guitar string.
struct InstrumentSpec {
    std::variant<ModularSpec, FmSpec, AdditiveSpec, PluckSpec, GuitarSpec, SamplerSpec, GuitarStringSpec,
                 SubtractiveSpec, PianoSpec>
        value;
    std::uint32_t kind() const;
};

// The voice count a model kind builds for a requested count: 0 gives the
// kind's default (additive 8, piano 32, the others 16), otherwise at most 64.
// The guitar string has one string and no pool (result 1).
std::size_t model_voice_count(std::uint32_t kind, std::uint64_t requested);

class SynthInstrument {
public:
    virtual ~SynthInstrument() = default;

    virtual std::optional<PerformanceSnapshot> performance_snapshot() const { return std::nullopt; }  // 0
    virtual bool ensure_staged_storage() { return false; }                                             // 1
    virtual std::expected<bool, PreparationError> try_ensure_staged_storage() { return false; }        // 2
    virtual StagedRenderer* staged_renderer() { return nullptr; }                                      // 3
    virtual std::expected<PreparedControl, std::uint16_t> prepare_control_update(const ControlRequest&) {
        return std::unexpected(std::uint16_t{0});
    }  // 4
    virtual std::expected<PreparedControl, std::uint16_t> resolve_control(const ControlRequest&) {
        return std::unexpected(std::uint16_t{0});
    }  // 5
    virtual std::optional<CapacityDemand> voice_capacity_demand() const { return std::nullopt; }  // 6
    virtual std::expected<void, MappingInstallError> preflight_mapping(const ControlMapping&) {
        return std::unexpected(MappingInstallError{MappingInstallError::UnsupportedInstrument{}});
    }  // 7
    virtual std::expected<void, MappingInstallError> install_mapping(const ControlMapping&) {
        return std::unexpected(MappingInstallError{MappingInstallError::UnsupportedInstrument{}});
    }  // 8
    virtual bool accepts_latched_control() const { return false; }                                        // 9
    virtual bool set_performance_controls(const std::array<float, 4>&) { return false; }                  // 10
    virtual bool accepts_identified_notes() const { return false; }                                       // 11
    virtual bool identified_note_event(const TrackMessage&) { return false; }                             // 12
    virtual bool identified_note_active(std::uint64_t) const { return false; }                            // 13
    virtual float latency_samples() const { return 0.0f; }                                                // 14
    virtual void note_on(std::uint8_t key, float cents, float velocity) = 0;                              // 15
    virtual void note_off(std::uint8_t key) = 0;                                                          // 16
    virtual void set_sustain(bool) {}                                                                     // 17
    virtual bool sustains_itself() const { return false; }                                                // 18
    virtual bool note_on_reuses_voice() const { return false; }                                           // 19
    virtual void all_notes_off() = 0;                                                                     // 20
    virtual void all_sound_off() = 0;                                                                     // 21
    virtual void handle_event(const InstrumentEvent& event) = 0;                                          // 22
    // Adds into the first min(left, right) frames of both; never clears them.
    virtual void render(std::span<float> left, std::span<float> right) = 0;                             // 23
    virtual void set_musical_clock(const MusicalClock&) {}                                                // 24
    virtual bool is_idle() const = 0;                                                                     // 25
    virtual std::uint64_t active_voice_count() const = 0;                                                 // 26
    virtual bool key_is_active(std::uint8_t key) const = 0;                                               // 27
    virtual bool same_key_reuses_voice() const { return true; }                                           // 28
    virtual void reset() = 0;                                                                             // 29
    // Lets render share the instrument's voices over these workers (none:
    // one thread), every sample as rendering them one after another gives;
    // the workers outlive every later render. Models that do not share
    // ignore it. Call before rendering, on the owner thread.
    virtual void share_voice_work(VoiceWorkers*) {}
    // A copy of the whole sounding state (voices, their bookkeeping, held
    // keys, smoothers) that renders, from here on, every sample this one
    // would: for a render that resumes from a checkpoint. It shares no voice
    // work until share_voice_work. None (the default) for a kind that cannot
    // be copied. Allocates; off the render path's blocks.
    virtual std::unique_ptr<SynthInstrument> checkpoint_copy() const { return nullptr; }
    // The memory such a copy holds (0 for a kind that cannot be copied).
    virtual std::size_t state_bytes() const { return 0; }
};

// Builds the instrument an instrument description names. With a budget only the modular kind may be
// built (every model kind answers UnsupportedInstrument); the modular kind
// admits the plan's total against it (LimitExceeded leaves it unchanged).
// The rate: 48000 when not finite, else clamped to 8000..384000 and rounded.
// Every instrument but the piano, which keeps its own pedal, comes inside a
// NoteHoldInstrument.
[[nodiscard]] std::expected<std::unique_ptr<SynthInstrument>, PreparationError> make_instrument(
    const InstrumentSpec& instrument_spec, const dsp_core::SynthesisMemoryBudget* budget, bool reserve, float sample_rate);

// The engine's rate rule, shared with the factory.
float sanitize_engine_rate(float sample_rate);
// The 15 ms coefficient of the models' output smoothers.
float model_smoother_coefficient(float sample_rate);
// Finite, at least 8000 (48000 when not finite).
float sanitize_model_rate(float sample_rate);


// Holds key releases back while the pedal is down, for instruments that do
// not apply the pedal themselves.
class NoteHoldInstrument final : public SynthInstrument {
public:
    static std::unique_ptr<SynthInstrument> wrap(std::unique_ptr<SynthInstrument> inner);
    explicit NoteHoldInstrument(std::unique_ptr<SynthInstrument> inner);

    std::optional<PerformanceSnapshot> performance_snapshot() const override;
    bool ensure_staged_storage() override;
    std::expected<bool, PreparationError> try_ensure_staged_storage() override;
    StagedRenderer* staged_renderer() override;
    std::expected<PreparedControl, std::uint16_t> prepare_control_update(const ControlRequest& r) override;
    std::expected<PreparedControl, std::uint16_t> resolve_control(const ControlRequest& r) override;
    std::optional<CapacityDemand> voice_capacity_demand() const override;
    std::expected<void, MappingInstallError> preflight_mapping(const ControlMapping& m) override;
    std::expected<void, MappingInstallError> install_mapping(const ControlMapping& m) override;
    bool accepts_latched_control() const override;
    bool set_performance_controls(const std::array<float, 4>& values) override;
    bool accepts_identified_notes() const override;
    bool identified_note_event(const TrackMessage& message) override;
    bool identified_note_active(std::uint64_t id) const override;
    float latency_samples() const override;
    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void set_sustain(bool down) override;
    bool sustains_itself() const override { return sustains_itself_; }
    bool note_on_reuses_voice() const override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    void set_musical_clock(const MusicalClock& clock) override;
    bool is_idle() const override;
    std::uint64_t active_voice_count() const override;
    bool key_is_active(std::uint8_t key) const override;
    bool same_key_reuses_voice() const override;
    void reset() override;
    void share_voice_work(VoiceWorkers* workers) override;
    std::unique_ptr<SynthInstrument> checkpoint_copy() const override;
    std::size_t state_bytes() const override { return sizeof(*this) + inner_->state_bytes(); }

    SynthInstrument& inner() { return *inner_; }
    const SynthInstrument& inner() const { return *inner_; }

private:
    struct Deferred {
        bool occupied = false;
        std::uint64_t note_id = 0;
    };
    void clear_holds();

    std::array<Deferred, 64> deferred_{};
    std::array<bool, 128> held_{};
    std::unique_ptr<SynthInstrument> inner_;
    bool sustains_itself_ = false;
    bool sustain_down_ = false;
};

// Admission budget of one track: no limits, or the limits with the capacity
// in use elsewhere and the track's per-voice demand.
struct AdmissionBudget {
    std::optional<CapacityLimits> limits;
    CapacityDemand in_use{};
    CapacityDemand per_voice{};
};

// The render-time view of one track's instrument that enforces the
// engine-wide voice limit and the capacity limits on note starts, counting
// what it refuses.
class AdmissionInstrument final : public SynthInstrument {
public:
    AdmissionInstrument(AdmissionBudget budget, SynthInstrument& instrument, std::uint64_t voices_elsewhere,
                        std::uint64_t voice_limit)
        : budget_(std::move(budget)), instrument_(instrument), voices_elsewhere_(voices_elsewhere),
          voice_limit_(voice_limit) {}

    std::uint32_t refused() const { return refused_; }
    std::uint32_t refused_by_capacity() const { return refused_by_capacity_; }
    bool capacity_admits();

    std::optional<PerformanceSnapshot> performance_snapshot() const override;
    std::optional<CapacityDemand> voice_capacity_demand() const override;
    bool accepts_latched_control() const override;
    bool set_performance_controls(const std::array<float, 4>& values) override;
    bool accepts_identified_notes() const override;
    bool identified_note_event(const TrackMessage& message) override;
    bool identified_note_active(std::uint64_t id) const override;
    float latency_samples() const override;
    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void set_sustain(bool down) override;
    bool sustains_itself() const override;
    bool note_on_reuses_voice() const override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    bool is_idle() const override;
    std::uint64_t active_voice_count() const override;
    bool key_is_active(std::uint8_t key) const override;
    bool same_key_reuses_voice() const override;
    void reset() override;

private:
    // The voice limit, then the capacity check, for a start that needs a voice.
    bool admit_voice();

    AdmissionBudget budget_;
    SynthInstrument& instrument_;
    std::uint64_t voices_elsewhere_;
    std::uint64_t voice_limit_;
    std::uint32_t refused_ = 0;
    std::uint32_t refused_by_capacity_ = 0;
};

}  // namespace synth_core
