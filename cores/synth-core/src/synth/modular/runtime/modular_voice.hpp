// One voice of the modular instrument: the node storages of one graph, the
// pitch, the host envelope, velocity and gain, the four performance
// signals, the optional glide of a mono voice and the graph return that
// decimates the oversampled lanes to one stereo frame. Everything is built
// by the constructor; note start, release, reset and rendering only
// rewrite prepared state. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/errors.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth_core/mono_voice.hpp"
#include "synth/modular/nodes/modulation/stereo_history.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"
#include "synth/modular/runtime/output/graph_return.hpp"
#include "synth/modular/runtime/wide.hpp"
#include "synth/modular/storage/voice_storage.hpp"

namespace synth_core::modular {

// The four performance signals: 0 a bend in semitones, 1 to 3 expression
// values in [0, 1]; the channel values smoothed over 5 ms at the graph rate,
// with an optional per-note expression on top.
struct PerformanceSignals {
    std::array<float, 4> channel_values{};
    std::array<fx_core::SmoothedParameterF32, 4> lanes{};
    std::array<fx_core::SmoothedParameter, 4> base{};
    std::array<fx_core::SmoothedParameter, 4> note_layer{};
    std::array<fx_core::SmoothedParameter, 4> update_layer{};
    bool update_layer_active = false;
    bool expression_active = false;

    static PerformanceSignals configure(float graph_rate);
    void note_on(bool retrigger, const std::optional<NoteExpression>& expression);
    void reset_layers(bool retrigger);
    // The broadcast of the channel controls (already sanitised).
    void set_channel_values(const std::array<float, 4>& values);
    void set_update_targets(const NoteExpression& values);
    // One lane: every smoother steps once; the four signal values.
    std::array<float, 4> advance();
    // One lane of the wide path for signal i (called for 0 to 3 in order):
    // its binary64 smoothers step once; the layers summed exactly.
    double smoothed(std::size_t i);
    // Set for a voice on the wide path: a retriggered expression keeps the
    // binary64 smoothers where they are.
    bool wide = false;
};

// The glide of a mono voice without a binary64 carrier.
struct GlideState {
    MonoSettings settings;  // the checked voice mode
    double current = 0.0;   // semitones relative to 440 Hz
    double target = 0.0;
    double error = 0.0;
    double rise_step = 0.0;  // per lane: semitones (law 1) or a coefficient (law 2)
    double fall_step = 0.0;
    bool has_previous = false;
    bool glide_requested = false;
};

// The history of the delayed connections: one ring of mask + 1 values per
// recorded signal, laid end to end.
struct TimingHistory {
    std::vector<float> ring;
    std::uint64_t write_position = 0;
    std::uint64_t mask = 0;
};

// A checked glide law: law 1 needs finite values within [0, 1e9], law 2
// within [0.01, 60000] ms; a law that fails becomes law 0 with rise 24,
// fall 36 and the flag bytes 1, 0, 1, 0; law 0 takes rise 24 and fall 36.
MonoSettings checked_glide_law(const MonoSettings& settings);
// The per-lane step of a checked law: semitones (law 1, `value` per
// second) or a one-pole coefficient (law 2, `value` a time constant in ms).
double glide_step(const MonoSettings& settings, float value, float graph_rate);

// The voice mode as the mono voice keeps it, and back.
synth_core::MonoSettings mono_record_of(const MonoSettings& mode);
MonoSettings voice_mode_of(const synth_core::MonoSettings& settings);

// master transpose + fine tune / 100 + 12 x log2(reference / graph
// reference), the reference being the override when there is one.
double tuning_offset_semitones(const std::optional<double>& reference_override, float transpose, float fine_tune,
                               double graph_reference);

struct CheckedRenderContext;
struct VoiceDelta;

// The answer of a checked frame: whether the voice sounded on entry.
struct CheckedFrame {
    bool sounded = false;
};

class ModularVoice {
public:
    ModularVoice(const SharedModularGraph& graph, const VoiceStoragePlan& plan,
                 const PreparedNodeResources& resources, std::uint32_t voice_index);

    // What the voice pool and the mono voice ask.
    bool sounding() const;
    bool releasing() const { return sounding() && !gate_; }
    bool releasable() const { return sounding() && gate_ && !fading_; }
    bool gate_on() const { return gate_; }
    bool cut_off() const { return fading_; }
    // The pool's note start: the note, then the wide pitch without glide.
    void start(std::uint8_t key, float cents, float velocity) {
        start_note(key, cents, velocity, std::nullopt);
        start_carrier_pitch();
    }
    // The wide pitch takes the note just started, without glide (nothing
    // without a carrier).
    void start_carrier_pitch();
    void start_note(std::uint8_t key, float cents, float velocity, const std::optional<NoteExpression>& expression);
    void release();
    void begin_fade_out();
    void reset();
    // The mono voice's note change (flags: legato bit 0, glide bit 8, keep
    // velocity bit 16).
    void lifecycle_event(const HeldNote& entry, std::uint32_t flags);
    void set_glide_law(const synth_core::MonoSettings& settings);
    void set_note_control_values(const NoteExpression&) {}
    void set_note_control_targets(const NoteExpression&) {}
    void set_note_expression_targets(const NoteExpression& values) { performance_.set_update_targets(values); }
    void set_channel_values(const std::array<float, 4>& values) { performance_.set_channel_values(values); }

    // Adds min(len(left), len(right)) frames into both; sets rendered when
    // frames were asked on both and the voice still sounds.
    void render(std::span<float> left, std::span<float> right);

    // Exactly one output frame, stored (not added) into the two cells; a
    // node failure is answered with its node and lane and leaves the cells
    // untouched (the voice as the failing step left it).
    std::expected<CheckedFrame, InstrumentRenderFault> render_checked_frame(float& left, float& right,
                                                                            CheckedRenderContext& context);
    // Checkpoint twins: the whole voice state without allocating (true, and
    // nothing copied, when the twins do not share graph, resources and
    // rates); a silent voice's clock; whether two voices can be twins.
    bool copy_checkpoint_state(const ModularVoice& source);
    void copy_idle_state(const ModularVoice& source) { clock_ = source.clock_; }
    bool bound_like(const ModularVoice& other) const;

    // The host's envelope, velocity amount and voice gain (sanitised): the
    // envelope takes new coefficients, the two smoothers new targets.
    void set_host_controls(const HostEnvelope& controls);
    const HostEnvelope& host_controls() const { return host_controls_; }
    // The tuning offset target in semitones; the transpose smoother moves
    // toward it when it is finite.
    void set_tuning_offset(double semitones);
    double tuning_offset() const { return transpose_target_; }

    // A mapping install: the overlays of the changed nodes (their
    // parameters back at base values) and the graph reference swapped with
    // the delta's; the next render modulates again.
    void apply_mapping_delta(VoiceDelta& delta, std::span<const std::uint64_t> changed_nodes);

    // The target of a node's control row; the smoother moves toward it.
    void set_control_value(std::size_t node, std::size_t parameter, ParameterValue value);
    // A node output as the voice holds it: the binary64 carrier's value on
    // the wide path (`wide` set), else the binary32 signal widened.
    struct OutputReading {
        double value = 0.0;
        bool wide = false;
    };
    OutputReading read_node_output(std::size_t node, std::size_t output) const;

    // The voice's musical clock: the instrument's transport at the graph rate,
    // advanced once per lane while the graph holds a musical clock node.
    const MusicalClock& clock() const { return clock_; }
    void set_clock(const MusicalClock& clock) { clock_ = clock; }
    bool uses_musical_clock() const { return uses_musical_clock_; }

    std::optional<std::uint64_t> note_serial() const { return note_serial_; }
    void set_note_serial(std::optional<std::uint64_t> serial) { note_serial_ = serial; }
    float pitch() const { return pitch_; }
    float velocity() const { return velocity_; }
    double key_hz() const { return key_hz_; }
    bool rendered() const { return rendered_; }
    float fade_level() const { return fade_level_; }
    const std::optional<GlideState>& glide() const { return glide_; }
    const std::optional<TimingHistory>& timing_history() const { return timing_; }
    // The wide path's state; present when the plan has a wide layout.
    const std::optional<Binary64Carrier>& carrier() const { return carrier_; }
    const ModularVoiceStorage& storage() const { return storage_; }
    // The binary64 copy of the signal values (0 when no node needs it).
    std::size_t wide_signal_count() const { return wide_signals_.size(); }
    const NodeStorage& node(std::size_t i) const { return storage_.nodes.at(i); }

private:
    void render_block(std::span<float> left, std::span<float> right);
    template <bool Timed>
    std::pair<float, float> render_lane(const std::array<float, 4>& signals);
    // One lane of the wide path in one of its four forms (timed: delayed
    // connections read the carrier's history; checked: a wavetable source
    // may fail, ending the lane with its node).
    template <bool Timed, bool Checked>
    std::expected<std::pair<float, float>, WideNodeFault> render_wide_epoch();
    // The wide lane of the render loop: a checked fault is kept in
    // `checked_fault_`, an unchecked one stops the program.
    std::pair<float, float> render_wide_lane();
    void advance_voice_clock();
    float lane_frequency(float bend);
    float note_frequency(float note);
    float tuned_frequency(double base, double offset);
    // Timed: delayed connections and a delayed gate read the history.
    template <bool Timed>
    void gather_inputs(const GraphNode& node, const NodeTransport* reads, const PerformanceFrame& frame);
    void node_start_actions();
    void set_pitch(std::uint8_t key, float cents);

    ModularVoiceStorage storage_;
    // Set only while a checked frame renders.
    CheckedRenderContext* checked_ = nullptr;
    std::optional<InstrumentRenderFault> checked_fault_;
    std::uint8_t checked_lane_ = 0;
    // The signal values widened for the nodes whose controls or modulation
    // are binary64 (empty when no node needs them).
    std::vector<double> wide_signals_;
    GraphReturn graph_return_;
    HostEnvelope host_controls_;
    EnvelopeLaw host_envelope_;
    PerformanceSignals performance_;
    std::optional<GlideState> glide_;
    std::optional<TimingHistory> timing_;
    std::optional<Binary64Carrier> carrier_;
    MusicalClock clock_;
    bool uses_musical_clock_ = false;
    fx_core::SmoothedParameter transpose_;
    fx_core::SmoothedParameterF32 gain_;
    fx_core::SmoothedParameterF32 velocity_amount_;
    std::optional<std::uint64_t> note_serial_ = 0;
    double transpose_target_ = 0.0;
    double key_hz_ = 440.0;
    double offset_semitones_ = 0.0;
    // One-entry pitch caches.
    std::uint32_t note_cache_bits_ = 0x7fc00000u;
    float note_cache_hz_ = 440.0f;
    double tuning_cache_base_ = -1.0;
    std::uint64_t tuning_cache_offset_bits_ = ~std::uint64_t{0};
    float tuning_cache_hz_ = 440.0f;
    float pitch_ = 69.0f;
    std::uint8_t key_ = 69;
    float velocity_ = 0.0f;
    float fade_level_ = 1.0f;
    float fade_factor_ = 1.0f;
    bool tuning_active_ = false;
    bool rendered_ = false;
    bool gate_ = false;
    bool fading_ = false;
};

}  // namespace synth_core::modular
