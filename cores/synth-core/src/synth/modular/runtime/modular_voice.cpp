// The modular voice: construction, note start, release, fade, reset and the
// binary32 render loop.
#include "modular_voice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/control/control_storage.hpp"
#include "synth/modular/nodes/precise.hpp"
#include "synth/modular/runtime/checked_frame.hpp"
#include "synth/modular/nodes/sources/source_rows.hpp"
#include "synth/modular/nodes/state/family_reset.hpp"
#include "synth/modular/nodes/state/family_rows.hpp"
#include "synth/modular/nodes/state/sound_note_start.hpp"

namespace synth_core::modular {
namespace {

constexpr float voice_signal_limit = 1000000.0f;
constexpr double performance_smoothing_ms = 5.0;

// NaN and both infinities become 0, and finite values are held within plus or minus
// voice_signal_limit. gather_inputs passes each connection sum through here and render_lane each
// value a unit delay stores, so one bad sample can't circulate in a feedback path.
float safe_signal(float value) {
    return std::isfinite(value) ? std::clamp(value, -voice_signal_limit, voice_signal_limit) : 0.0f;
}

// One-pole coefficient with a 5 ms time constant. At 48000 steps per second that is 240 steps, so
// the result is 1 - exp(-1/240), about 0.00416. The rate passed in has to be the rate at which the
// smoother is stepped: the graph rate for the performance lanes, the output rate for gain and
// velocity amount.
float lane_coefficient(float rate) {
    const float samples = std::max(rate, 1.0f) * 0.005f;
    return samples <= 0x1p-23f ? 1.0f : 1.0f - std::exp(-1.0f / samples);
}

// Moves current by a fixed fraction of the remaining distance. From 0 towards 1 with coefficient
// 0.1 it yields 0.1, then 0.19. Each call advances time by one step, so a second call within the
// same step would make the smoother run fast.
float frame_smoother_step(fx_core::SmoothedParameterF32& smoother) {
    smoother.current += (smoother.target - smoother.current) * smoother.coefficient;
    return smoother.current;
}

// Sets current and target together, so the next step has no distance to cover. A value that is not
// finite leaves the smoother as it was, since a NaN in current would persist through all later
// steps.
void snap_when_finite(fx_core::SmoothedParameterF32& smoother, float value) {
    if (std::isfinite(value)) {
        smoother.current = smoother.target = value;
    }
}

void snap_when_finite(fx_core::SmoothedParameter& smoother, double value) {
    if (std::isfinite(value)) {
        smoother.current = smoother.target = value;
    }
}

// The law's precision comes from the graph's host block while the four stage values come from the
// live controls. That lets reset() rebuild the envelope without losing what set_host_controls
// changed.
EnvelopeLaw make_host_envelope(const HostBlocks& host, const HostEnvelope& controls, float sample_rate) {
    AdsrSettings settings{controls.attack, controls.decay, controls.sustain, controls.release};
    return EnvelopeLaw::create(settings, host.envelope_wide ? EnvelopeForm::Binary64 : EnvelopeForm::Binary32,
                               sample_rate);
}

HostEnvelope host_controls_of(const HostBlocks& host) {
    return {host.envelope[0], host.envelope[1], host.envelope[2],
            host.envelope[3], host.velocity_amount, host.voice_gain};
}

// 3 ms from 1 to 0.001 at the output rate.
float fade_factor_at(float sample_rate) {
    return static_cast<float>(std::exp(std::log(0.001) / (0.003 * static_cast<double>(sample_rate))));
}

// The settings go through checked_glide_law first, and the steps are derived from its result, so
// that a rejected law gets steps for the substituted values. The steps depend on the graph rate
// because lane_frequency moves the glide once per lane.
GlideState make_glide(const MonoSettings& mode, float graph_rate) {
    GlideState glide;
    glide.settings = checked_glide_law(mode);
    glide.rise_step = glide_step(glide.settings, glide.settings.rise, graph_rate);
    glide.fall_step = glide_step(glide.settings, glide.settings.fall, graph_rate);
    return glide;
}

// The target of smoother row `row`, rounded to binary32.
float row_target(const NodeControlStorage& controls, std::size_t row) {
    switch (controls.precision) {
        case SmootherPrecision::Binary32:
            return controls.rows32.at(row).target;
        case SmootherPrecision::Binary64:
            return static_cast<float>(controls.rows64.at(row).target);
        case SmootherPrecision::DoubleDouble:
            return static_cast<float>(controls.rows_dd.at(row).target);
    }
    return 0.0f;
}

// Controls refreshed through the binary64 modulation passes.
bool wide_controls(const NodeControlStorage& controls) {
    return controls.overlay && (controls.has_wide_values || controls.overlay->offset_law != OffsetLaw::Binary64);
}

// Folds a phase into the range from 0 up to but not including 1: -0.25 gives 0.75 and 2.25 gives
// 0.25. The last test is needed because a tiny negative remainder such as -1e-9 plus 1 rounds to
// exactly 1.0 in binary32, which has to read as 0.
float wrapped(float x) {
    if (!std::isfinite(x)) {
        return 0.0f;
    }
    float r = std::fmod(x, 1.0f);
    if (r < 0.0f) {
        r += 1.0f;
    }
    return r >= 1.0f ? 0.0f : r;
}

}  // namespace

// ---- PerformanceSignals ----

PerformanceSignals PerformanceSignals::configure(float graph_rate) {
    PerformanceSignals signals;
    const float lane = lane_coefficient(graph_rate);
    for (std::size_t i = 0; i < 4; ++i) {
        signals.lanes[i] = {0.0f, 0.0f, lane};
        signals.base[i] = fx_core::SmoothedParameter::create(0.0, performance_smoothing_ms, graph_rate);
        signals.note_layer[i] = signals.base[i];
        signals.update_layer[i] = signals.base[i];
    }
    return signals;
}

// Retrigger means the voice is already sounding, so running values must continue without a jump.
// Without an expression, the note falls back to the plain lanes through reset_layers. With one,
// the output becomes the sum of base, note layer and update layer, and base has to take over from
// the lanes at the right value.
void PerformanceSignals::note_on(bool retrigger, const std::optional<NoteExpression>& expression) {
    update_layer_active = false;
    for (auto& smoother : update_layer) {
        smoother.current = smoother.target = 0.0;
    }
    if (!expression) {
        reset_layers(retrigger);
        return;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (retrigger) {
            // While no expression is active, advance() steps the lanes and leaves base standing
            // still, so base.current is stale. It is set to the value last heard from the lane and
            // then aimed at the channel value. On the wide path smoothed() steps base all the
            // time, so base is already current and must not be overwritten.
            if (!expression_active && !wide) {
                snap_when_finite(base[i], lanes[i].current);
                if (std::isfinite(channel_values[i])) {
                    base[i].target = channel_values[i];
                }
            }
        } else {
            snap_when_finite(lanes[i], channel_values[i]);
            snap_when_finite(base[i], channel_values[i]);
        }
    }
    // Set after the loop above, which needs the old value to tell whether base was being stepped
    // before this note.
    expression_active = true;
    for (std::size_t i = 0; i < 4; ++i) {
        snap_when_finite(note_layer[i], (*expression)[i]);
    }
}

// Drops the per-note layers. With retrigger the lanes and base keep moving from where they are;
// without it they jump to the channel values, so a fresh note doesn't start with a ramp left from
// earlier.
void PerformanceSignals::reset_layers(bool retrigger) {
    update_layer_active = false;
    expression_active = false;
    for (std::size_t i = 0; i < 4; ++i) {
        note_layer[i].current = note_layer[i].target = 0.0;
        update_layer[i].current = update_layer[i].target = 0.0;
        if (!retrigger) {
            snap_when_finite(lanes[i], channel_values[i]);
            snap_when_finite(base[i], channel_values[i]);
        }
    }
}

// Both the lanes and base are aimed at the new values, whichever of them is being heard, so a
// later switch between the two heads for the same place.
void PerformanceSignals::set_channel_values(const std::array<float, 4>& values) {
    channel_values = values;
    for (std::size_t i = 0; i < 4; ++i) {
        lanes[i].target = values[i];
        base[i].target = values[i];
    }
}

// Only the targets move; the layer's current values were zeroed by note_on or reset_layers, so the
// first update of a note ramps in from 0. The flag makes advance() and smoothed() start stepping
// this layer.
void PerformanceSignals::set_update_targets(const NoteExpression& values) {
    for (std::size_t i = 0; i < 4; ++i) {
        update_layer[i].target = values[i];
    }
    update_layer_active = true;
}

// Steps the four signals by one lane, so it has to be called exactly once per lane. The lanes are
// stepped even while an expression hides them; otherwise they would be stale when a later note
// drops the expression.
std::array<float, 4> PerformanceSignals::advance() {
    std::array<float, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = frame_smoother_step(lanes[i]);
    }
    if (expression_active) {
        for (std::size_t i = 0; i < 4; ++i) {
            const double a = base[i].step();
            const double b = note_layer[i].step();
            const double c = update_layer_active ? update_layer[i].step() : 0.0;
            out[i] = static_cast<float>((a + b) + c);
        }
    }
    // Signal 0 is left out because lane_frequency takes it as a bend in semitones, which may be
    // negative or larger than 1. The other three are limited to 0 to 1 after summing, so a base of
    // 0.8 and a note layer of 0.5 give 1 instead of 1.3.
    for (std::size_t i = 1; i < 4; ++i) {
        out[i] = std::clamp(out[i], 0.0f, 1.0f);
    }
    return out;
}

// Binary64 counterpart of advance() for one signal. It steps the smoothers of index i, so reading
// the same signal twice in a lane would advance it twice.
double PerformanceSignals::smoothed(std::size_t i) {
    const double a = base.at(i).step();
    double value = a;
    if (expression_active) {
        const double b = note_layer[i].step();
        const double c = update_layer_active ? update_layer[i].step() : 0.0;
        // All-zero layers are added plainly, which keeps the sign of zero that ordinary addition
        // gives. Otherwise the rounding remainders of both additions are collected by two_sum and
        // added back at the end, so a small layer isn't lost beside a large one.
        if (a == 0.0 && b == 0.0 && c == 0.0) {
            value = (a + b) + c;
        } else {
            const DoubleDouble ab = two_sum(a, b);
            const DoubleDouble abc = two_sum(ab.hi, c);
            value = abc.hi + (ab.lo + abc.lo);
        }
    }
    return i == 0 ? value : std::clamp(value, 0.0, 1.0);
}

// ---- glide law ----

double glide_step(const MonoSettings& settings, float value, float graph_rate) {
    if (settings.law == 2) {
        return fx_core::SmoothedParameter::smoothing_coefficient(value, graph_rate);
    }
    return static_cast<double>(value) / static_cast<double>(graph_rate);
}

// Accepts law 1 with rates from 0 to 1e9 and law 2 with times from 0.01 to 60000; NaN fails the
// range test. Whatever doesn't pass becomes law 0, which lane_frequency treats as no glide. An
// explicit law 0 keeps its flags, while a rejected or unknown law also has them replaced.
MonoSettings checked_glide_law(const MonoSettings& settings) {
    const auto within = [](float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; };
    MonoSettings out = settings;
    if (settings.law == 1 && within(settings.rise, 0.0f, 1e9f) && within(settings.fall, 0.0f, 1e9f)) {
        return out;
    }
    if (settings.law == 2 && within(settings.rise, 0.01f, 60000.0f) && within(settings.fall, 0.01f, 60000.0f)) {
        return out;
    }
    if (settings.law != 0) {
        out.flags = {1, 0, 1, 0};
    }
    out.law = 0;
    out.rise = 24.0f;
    out.fall = 36.0f;
    return out;
}

// ---- ModularVoice ----

ModularVoice::ModularVoice(const SharedModularGraph& graph, const VoiceStoragePlan& plan,
                           const PreparedNodeResources& resources, std::uint32_t voice_index)
    : storage_(build_voice_storage(graph, plan, resources, voice_index)),
      graph_return_(GraphReturn::prepare(*graph, resources.return_kernels)),
      host_controls_(host_controls_of(graph->host)),
      host_envelope_(make_host_envelope(graph->host, host_controls_, plan.sample_rate)),
      performance_(PerformanceSignals::configure(plan.graph_rate)) {
    // The initialiser list builds host_envelope_ from host_controls_. Members are initialised in
    // the order the class declares them, so host_controls_ has to stay declared before
    // host_envelope_.
    const ValidatedModularGraph& rows = *graph;
    pcm_core::require(storage_.nodes.size() == rows.nodes.size(), "voice node count matches its graph");
    // (The wide path refreshes controls from its own binary64 values.)
    if (!plan.layout.wide && std::any_of(storage_.nodes.begin(), storage_.nodes.end(),
                                         [](const NodeStorage& node) { return wide_controls(node.controls); })) {
        wide_signals_.assign(storage_.signal_values.size(), 0.0);
    }
    // Exactly one pitch path is set up: the carrier holds pitch for a wide voice, glide_ serves a
    // narrow mono voice, and a narrow polyphonic voice has neither. lane_frequency relies on this
    // and stops if a mono voice arrives there without a glide.
    if (plan.layout.wide) {
        carrier_ = Binary64Carrier::create(rows, *plan.layout.wide, plan.graph_rate);
        performance_.wide = true;
    } else if (!rows.voice_mode.polyphonic()) {
        glide_ = make_glide(rows.voice_mode, plan.graph_rate);
    }
    transpose_target_ = tuning_offset_semitones(rows.host.reference_override, rows.host.transpose,
                                                rows.host.fine_tune, rows.graph_reference);
    // The smoother is created at its target, so the first note sounds at the host's tuning at once
    // instead of sliding into it.
    transpose_ = fx_core::SmoothedParameter::create(transpose_target_, 5.0, plan.graph_rate);
    const float frame_coefficient = lane_coefficient(plan.sample_rate);
    gain_ = {host_controls_.voice_gain, host_controls_.voice_gain, frame_coefficient};
    velocity_amount_ = {host_controls_.velocity_amount, host_controls_.velocity_amount, frame_coefficient};
    fade_factor_ = fade_factor_at(plan.sample_rate);
    // The clock counts lanes, not output frames, so its rate includes the oversampling: 48000 Hz
    // with oversampling 2 gives four lanes per frame and 192000.
    clock_.sample_rate = static_cast<double>(plan.sample_rate) * static_cast<double>(1u << rows.oversampling);
    if (plan.layout.timing_period != 0) {
        if (!rows.transport) {
            pcm_core::precondition_failed("compiled transport metadata");
        }
        pcm_core::require(plan.layout.timing_history == rows.transport->history_length,
                          "timing history length of the plan and the graph");
        pcm_core::require(plan.layout.timing_period == rows.transport->period,
                          "timing history period of the plan and the graph");
        TimingHistory history;
        history.ring.assign(static_cast<std::size_t>(plan.layout.timing_history), 0.0f);
        // Masking with period - 1 wraps positions correctly only if the period is a power of two:
        // a period of 8 gives mask 7, and position 0 minus a delay of 1 lands on 7. The ring holds
        // several such stretches, each beginning at the base of its tap.
        history.mask = plan.layout.timing_period - 1;
        timing_ = std::move(history);
    }
    uses_musical_clock_ = std::any_of(rows.nodes.begin(), rows.nodes.end(), [](const GraphNode& node) {
        return std::holds_alternative<kind::MusicalClock>(node.kind);
    });
    // When this is false, lane_frequency skips the transpose smoother and takes the plain note
    // formula. It must be true for a graph without equal temperament, whose frequencies come from
    // the key table.
    tuning_active_ = transpose_target_ != 0.0 || !rows.equal_temperament;
}

// The graph's return can still hold output after the envelope has gone idle, so both have to
// finish before the voice counts as silent.
bool ModularVoice::sounding() const {
    return host_envelope_.stage() != EnvelopeStage::Idle || graph_return_.hold_off() != 0;
}

// Keeps the pitch in several forms for the different frequency paths: key 60 with 50 cents gives
// pitch_ 60.5, offset_semitones_ 0.5 and key_hz_ from the graph's table for key 60 alone. Cents
// that aren't finite count as 0, and others are limited to 96 semitones either way.
void ModularVoice::set_pitch(std::uint8_t key, float cents) {
    const float c = std::isfinite(cents) ? std::clamp(cents, -9600.0f, 9600.0f) : 0.0f;
    const std::uint8_t k = std::min<std::uint8_t>(key, 127);
    key_ = k;
    pitch_ = static_cast<float>(k) + c / 100.0f;
    offset_semitones_ = static_cast<double>(c) / 100.0;
    const ValidatedModularGraph& graph = *storage_.graph;
    key_hz_ = graph.key_table[k];
    // Written as a negated comparison so that a NaN table entry is refused along with zero and
    // negative ones.
    if (!(key_hz_ > 0.0)) {
        pcm_core::precondition_failed("host accepts only mapped keys");
    }
}

void ModularVoice::start_note(std::uint8_t key, float cents, float velocity,
                              const std::optional<NoteExpression>& expression) {
    rendered_ = false;
    // The serial counts notes until it would wrap to 0, then becomes empty and stays empty, so a
    // number is not handed out twice by wrapping.
    if (note_serial_) {
        note_serial_ = *note_serial_ + 1 == 0 ? std::nullopt : std::optional<std::uint64_t>(*note_serial_ + 1);
    }
    const ValidatedModularGraph& graph = *storage_.graph;
    // This has to be read before gate_on() below, which starts the envelope and would make each
    // note look like a retrigger. A silent voice gets its smoothers snapped to their targets; a
    // sounding one lets them go on moving, to avoid a click.
    const bool still_sounding = sounding();
    performance_.note_on(still_sounding, expression);
    if (!still_sounding) {
        snap_when_finite(transpose_, transpose_target_);
        tuning_active_ = transpose_target_ != 0.0 || transpose_.current != 0.0 || !graph.equal_temperament;
        for (NodeStorage& node : storage_.nodes) {
            reset_node_controls(node.controls);
        }
        snap_when_finite(gain_, host_controls_.voice_gain);
        snap_when_finite(velocity_amount_, host_controls_.velocity_amount);
    }
    set_pitch(key, cents);
    velocity_ = std::isfinite(velocity) ? std::clamp(velocity, 0.0f, 1.0f) : 0.0f;
    gate_ = true;
    // Starting a note on a fading voice cancels the fade and restores full level. Without this,
    // render_block would go on lowering the level and reset the voice in the middle of the new
    // note.
    fading_ = false;
    fade_level_ = 1.0f;
    host_envelope_.gate_on();
    node_start_actions();
}

// Runs after pitch, velocity and gate are set. For each node the control values are first brought
// back to their unmodulated bases, so that the start actions below don't see modulation left from
// the last rendered lane.
void ModularVoice::node_start_actions() {
    const ValidatedModularGraph& graph = *storage_.graph;
    const std::size_t count = std::min(storage_.nodes.size(), graph.nodes.size());
    for (std::size_t i = 0; i < count; ++i) {
        NodeStorage& node = storage_.nodes[i];
        NodeControlStorage& controls = node.controls;
        if (controls.overlay && controls.has_wide_values) {
            // The binary64 values are the ones restored here, then rounded into the binary32
            // array, so that code reading controls.values sees the same bases.
            restore_wide_modulation_bases(*controls.overlay, controls.wide_values, graph.nodes[i].modulation);
            const std::size_t n = std::min(controls.wide_values.size(), controls.values.size());
            for (std::size_t k = 0; k < n; ++k) {
                controls.values[k] = static_cast<float>(controls.wide_values[k]);
            }
        } else if (controls.overlay) {
            restore_modulation_bases(*controls.overlay, controls.values, graph.nodes[i].modulation);
        }
        // A true result means the node's start has been dealt with in full, and the general
        // actions below are skipped for it.
        if (sound_node_note_start(node, graph.nodes[i])) {
            continue;
        }
        source_node_note_start(node);
        // An envelope whose gate input is connected is left alone and follows that signal; only
        // one with nothing on input 0 takes the note itself as its trigger.
        if (node.kind == NodeStorageKind::Envelope && graph.nodes[i].inputs.at(0).connections.empty()) {
            std::get<EnvelopeAdapter>(node.state).start_on_note();
        } else if (auto* flip = std::get_if<SwitchRuntime>(&node.state)) {
            // Control 5 decides whether the switch restarts with the note, with 0.5 as the
            // threshold. The size test comes first because row_target throws for a row that
            // doesn't exist. The comb below follows the same pattern with control 8.
            if (controls.values.size() > 5 && row_target(controls, 5) >= 0.5f) {
                std::array<float, 5> targets{};
                for (std::size_t k = 0; k < targets.size(); ++k) {
                    targets[k] = row_target(controls, k);
                }
                restart_switch_node(*flip, targets);
            }
        } else if (auto* comb = std::get_if<CombRuntime>(&node.state)) {
            if (controls.values.size() > 8 && row_target(controls, 8) >= 0.5f) {
                clear_comb_node(*comb);
            }
        } else if (auto* player = std::get_if<SamplePlayerRuntime>(&node.state)) {
            // Without a gate of its own the note is its gate: the next frame
            // counts as a note start ("Restart on note" decides the cursor).
            if (graph.nodes[i].inputs.at(5).connections.empty()) player->player.resync = true;
        } else if (auto* grains = std::get_if<BoxedState<GranularRuntime>>(&node.state)) {
            if (graph.nodes[i].inputs.at(7).connections.empty()) (*grains)->cloud.note_pending = true;
        } else {
            family_note_start(node, graph.nodes[i]);
        }
    }
}

// Handles both kinds of note change. With the legato flag only expression, pitch and, unless it is
// to be kept, velocity change, while the envelope, gate and nodes carry on undisturbed. Without it
// a full start_note runs. Both branches call set_pitch, so key_hz_ and offset_semitones_ are
// current for the carrier and glide steps that follow.
void ModularVoice::lifecycle_event(const HeldNote& entry, std::uint32_t flags) {
    if ((flags & lifecycle_legato) != 0) {
        rendered_ = false;
        if (note_serial_) {
            note_serial_ = *note_serial_ + 1 == 0 ? std::nullopt : std::optional<std::uint64_t>(*note_serial_ + 1);
        }
        performance_.note_on(true, entry.expression_tag == 1 ? std::optional(entry.expression) : std::nullopt);
        set_pitch(entry.key, entry.cents);
        if ((flags & lifecycle_keep_velocity) == 0) {
            velocity_ = std::isfinite(entry.velocity) ? std::clamp(entry.velocity, 0.0f, 1.0f) : 0.0f;
        }
    } else {
        start_note(entry.key, entry.cents, entry.velocity,
                   entry.expression_tag == 1 ? std::optional(entry.expression) : std::nullopt);
    }
    if (carrier_) {
        carrier_->pitch.start_note(std::min<std::uint8_t>(entry.key, 127), (flags & lifecycle_overlapping) != 0,
                                   key_hz_, offset_semitones_);
    }
    // A pitch outside these bounds leaves the glide record untouched, so the logarithm below gets
    // a finite, positive frequency.
    if (!glide_ || !std::isfinite(key_hz_) || key_hz_ < 1e-6 || key_hz_ > 1e6 ||
        std::abs(offset_semitones_) > 96.0) {
        return;
    }
    GlideState& glide = *glide_;
    // Glide positions are semitones relative to 440 Hz: a key at 880 Hz with 50 cents gives 12.5.
    // lane_frequency turns them back into hertz with the same 440 as its base.
    glide.target = offset_semitones_ + 12.0 * std::log2(key_hz_ / 440.0);
    glide.glide_requested = (flags & lifecycle_overlapping) != 0;
    // Gliding needs an earlier note to start from and a law other than 0. With flags[2] at 0 any
    // following note glides; otherwise only one that overlaps the last. If no glide applies,
    // current jumps to the target; if one does, current stays where the last note left it.
    const bool glides = glide.has_previous && glide.settings.law != 0 &&
                        (glide.glide_requested || glide.settings.flags[2] == 0);
    if (!glides) {
        glide.current = std::isfinite(glide.target) ? std::clamp(glide.target, -1e6, 1e6) : 0.0;
        glide.error = 0.0;
    }
    glide.has_previous = true;
}

// Changes the law of a live voice. Unlike checked_glide_law, which substitutes defaults, an
// invalid setting here leaves the narrow glide record as it was. Current and target are kept, so a
// glide in progress continues from its position with the new steps.
void ModularVoice::set_glide_law(const synth_core::MonoSettings& settings) {
    if (carrier_) {
        carrier_->pitch.set_glide_law(voice_mode_of(settings), storage_.graph_rate);
    }
    if (!glide_) {
        return;
    }
    MonoSettings mode = voice_mode_of(settings);
    const auto within = [](float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; };
    if (mode.law == 0) {
        mode.rise = 24.0f;
        mode.fall = 36.0f;
    } else if (mode.law == 1 ? !(within(mode.rise, 0.0f, 1e9f) && within(mode.fall, 0.0f, 1e9f))
                             : mode.law == 2 ? !(within(mode.rise, 0.01f, 60000.0f) && within(mode.fall, 0.01f, 60000.0f))
                                             : true) {
        return;
    }
    GlideState& glide = *glide_;
    glide.settings = mode;
    glide.rise_step = glide_step(mode, mode.rise, storage_.graph_rate);
    glide.fall_step = glide_step(mode, mode.fall, storage_.graph_rate);
    glide.error = 0.0;
}

// Does nothing for a voice that is silent, already released or fading, so a repeated release can't
// restart the envelope's release stage. If only the return is still ringing, the gate closes but
// the idle envelope isn't touched.
void ModularVoice::release() {
    if (!sounding() || !gate_ || fading_) {
        return;
    }
    gate_ = false;
    if (host_envelope_.stage() != EnvelopeStage::Idle) {
        host_envelope_.gate_off();
    }
}

// Drops the gate without releasing the host envelope; the fade is a separate level that
// render_block lowers each frame until it resets the voice.
void ModularVoice::begin_fade_out() {
    if (!sounding()) {
        return;
    }
    gate_ = false;
    fading_ = true;
}

// Returns the voice to silence but keeps its live settings: envelope, gain, velocity amount,
// channel values and transpose are restored from the current host values, not from the graph's
// defaults.
void ModularVoice::reset() {
    rendered_ = false;
    const ValidatedModularGraph& graph = *storage_.graph;
    for (std::size_t i = 0; i < storage_.nodes.size(); ++i) {
        NodeStorage& node = storage_.nodes[i];
        // Controls are reset before the node state because several states below are derived from
        // them, such as the oscillator's phase and the switch's timing.
        reset_node_controls(node.controls);
        source_node_reset(node);
        if (sound_node_reset(node, graph.nodes[i]) || family_node_reset(node, graph.nodes[i], storage_.graph_rate)) {
            continue;
        }
        std::visit(
            [&](auto& state) {
                using T = std::decay_t<decltype(state)>;
                if constexpr (std::is_same_v<T, OscillatorRuntime>) {
                    const float phase = node.controls.values.size() > 5 ? wrapped(row_target(node.controls, 5)) : 0.0f;
                    state.oscillator.phase = phase;
                    // Puts the triangle's running state where the wave stands at this phase: phase
                    // 0 gives -1, 0.25 gives 0 and 0.5 gives 1. Starting it elsewhere would give
                    // the triangle an offset to recover from.
                    state.oscillator.triangle_state = 1.0f - 4.0f * std::abs(phase - 0.5f);
                } else if constexpr (std::is_same_v<T, WhiteNoiseRuntime>) {
                    // Going back to the seed makes the noise repeat the same sequence after each
                    // reset.
                    state.state = state.seed;
                } else if constexpr (std::is_same_v<T, SampleHoldRuntime>) {
                    state = SampleHoldRuntime{};
                } else if constexpr (std::is_same_v<T, UnitDelayRuntime>) {
                    state = UnitDelayRuntime{};
                } else if constexpr (std::is_same_v<T, EnvelopeAdapter>) {
                    state.reset();
                } else if constexpr (std::is_same_v<T, SwitchRuntime>) {
                    restart_switch_node(state, node.controls.values);
                } else if constexpr (std::is_same_v<T, MusicalClockRuntime>) {
                    state.last_phase = 0.0;
                } else if constexpr (std::is_same_v<T, CombRuntime>) {
                    clear_comb_node(state);
                    state.trigger = false;
                }
            },
            node.state);
    }
    std::fill(storage_.signal_values.begin(), storage_.signal_values.end(), 0.0f);
    if (carrier_) {
        carrier_->reset();
    }
    if (timing_) {
        std::fill(timing_->ring.begin(), timing_->ring.end(), 0.0f);
        timing_->write_position = 0;
    }
    graph_return_.clear();
    host_envelope_ = make_host_envelope(graph.host, host_controls_, storage_.sample_rate);
    if (glide_) {
        glide_->current = 0.0;
        glide_->error = 0.0;
        glide_->target = 0.0;
        // Without a previous note the next one starts at its own pitch rather than gliding up from
        // the 0 stored here, which stands for 440 Hz.
        glide_->has_previous = false;
        glide_->glide_requested = false;
    }
    gate_ = false;
    fading_ = false;
    fade_level_ = 1.0f;
    snap_when_finite(gain_, host_controls_.voice_gain);
    snap_when_finite(velocity_amount_, host_controls_.velocity_amount);
    performance_.reset_layers(false);
    snap_when_finite(transpose_, transpose_target_);
    tuning_active_ = transpose_target_ != 0.0 || transpose_.current != 0.0 || !graph.equal_temperament;
}

// Inverse of voice_mode_of: flags 0 to 3 are legato, legato velocity, glide application and note
// priority. The two functions must keep this order alike, since the glide code reads flags[2] by
// position.
synth_core::MonoSettings mono_record_of(const MonoSettings& mode) {
    synth_core::MonoSettings settings;
    settings.glide_law = mode.law;
    settings.glide_rise = mode.rise;
    settings.glide_fall = mode.fall;
    settings.legato = mode.flags[0];
    settings.legato_velocity = mode.flags[1];
    settings.glide_application = mode.flags[2];
    settings.note_priority = mode.flags[3];
    return settings;
}

MonoSettings voice_mode_of(const synth_core::MonoSettings& settings) {
    MonoSettings mode;
    mode.law = settings.glide_law;
    mode.rise = settings.glide_rise;
    mode.fall = settings.glide_fall;
    mode.flags = {settings.legato, settings.legato_velocity, settings.glide_application, settings.note_priority};
    return mode;
}

// Sums transpose, fine tune in cents and the shift of the reference pitch. Transpose 2 with fine
// tune 50 gives 2.5, and a reference of 442 against 440 adds about 0.0785. With no override the
// ratio is exactly 1 and its logarithm 0, so an untuned voice gets exactly 0 and tuning_active_
// can stay false.
double tuning_offset_semitones(const std::optional<double>& reference_override, float transpose, float fine_tune,
                               double graph_reference) {
    const double reference = reference_override ? *reference_override : graph_reference;
    return static_cast<double>(transpose) + static_cast<double>(fine_tune) / 100.0 +
           12.0 * std::log2(reference / graph_reference);
}

// Gain and velocity amount only get new targets and move there over the following frames, so a
// change during a note doesn't click.
void ModularVoice::set_host_controls(const HostEnvelope& controls) {
    host_controls_ = controls;
    AdsrSettings settings{controls.attack, controls.decay, controls.sustain, controls.release};
    host_envelope_.set_controls(settings);
    gain_.target = controls.voice_gain;
    velocity_amount_.target = controls.velocity_amount;
}

void ModularVoice::set_tuning_offset(double semitones) {
    transpose_target_ = semitones;
    if (std::isfinite(semitones)) {
        transpose_.target = semitones;
    }
    // The current value is tested as well as the target. Going from 2 semitones back to 0 has to
    // keep tuning active while the smoother travels; lane_frequency switches it off once the
    // smoother reaches 0.
    tuning_active_ = transpose_target_ != 0.0 || transpose_.current != 0.0 || !storage_.graph->equal_temperament;
}

// Sets a target in the row set that matches the node's precision; the smoother then moves during
// rendering. A value that isn't finite leaves the old target in place. Binary32 rows demand a
// binary32 value, while the wider ones accept either kind through widen().
void ModularVoice::set_control_value(std::size_t node_index, std::size_t parameter, ParameterValue value) {
    NodeStorage& node = storage_.nodes.at(node_index);
    NodeControlStorage& controls = node.controls;
    pcm_core::require(parameter < controls.values.size(), "parameter index within the node's controls");
    switch (controls.precision) {
        case SmootherPrecision::Binary32: {
            pcm_core::require(value.index() == 0, "the value must be the Binary32 variant");
            const float v = std::get<0>(value);
            if (std::isfinite(v)) {
                controls.rows32.at(parameter).target = v;
            }
            break;
        }
        case SmootherPrecision::Binary64: {
            const double v = widen(value);
            if (std::isfinite(v)) {
                controls.rows64.at(parameter).target = v;
            }
            break;
        }
        case SmootherPrecision::DoubleDouble: {
            const double v = widen(value);
            // The bound is the largest finite binary32 value, so row_target can round this target
            // to binary32 without getting infinity.
            if (std::isfinite(v) && std::abs(v) <= 3.4028234663852886e38) {
                controls.rows_dd.at(parameter).target = v;
            }
            break;
        }
    }
    // Rows 0 to 3 shape an envelope node's law, so it is refreshed from the targets straight away,
    // after the new one has been stored above.
    if (node.kind == NodeStorageKind::Envelope && parameter <= 3) {
        const std::array<float, 4> targets{row_target(controls, 0), row_target(controls, 1), row_target(controls, 2),
                                           row_target(controls, 3)};
        std::get<EnvelopeAdapter>(node.state).refresh_law(targets);
    }
    // Marks the row as moving, so render_lane advances this node's smoothers. The first 64 rows
    // use active_low; later ones use a word and a summary bit for that word. Row 130 sets bit 2 of
    // word 1 and bit 1 of the summary, without which render_lane would take the node for idle.
    if (parameter < 64) {
        controls.active_low |= std::uint64_t{1} << parameter;
    } else {
        const std::size_t word = parameter / 64 - 1;
        controls.active_words.at(word) |= std::uint64_t{1} << (parameter % 64);
        controls.active_summary |= std::uint64_t{1} << word;
    }
}

ModularVoice::OutputReading ModularVoice::read_node_output(std::size_t node_index, std::size_t output) const {
    const OutputSpan& span = storage_.graph->nodes.at(node_index).outputs;
    pcm_core::require(output < span.count, "node output index");
    // A clock with quadrature off has outputs 2 and 3 worked out here from its state on request,
    // instead of being read from the signal buffer. The second field tells whether the voice runs
    // on the binary64 carrier.
    if (const auto* clock = std::get_if<MusicalClockRuntime>(&storage_.nodes.at(node_index).state);
        clock != nullptr && !clock->quadrature && (output == 2 || output == 3)) {
        return {musical_clock_quadrature(*clock, output), carrier_.has_value()};
    }
    if (carrier_) {
        return {carrier_->wide_values.at(span.start + output), true};
    }
    return {storage_.signal_values.at(span.start + output), false};
}

void ModularVoice::render(std::span<float> left, std::span<float> right) {
    if (left.empty() || !sounding()) {
        return;
    }
    render_block(left, right);
    // Checked again after the block because the voice can end inside it; rendered_ is then left as
    // it was.
    if (!right.empty() && sounding()) {
        rendered_ = true;
    }
}

// Adds the voice into the buffers, so several voices can share them. Nodes, pitch and performance
// signals run once per lane; velocity amount, envelope, gain and fade run once per output frame on
// the finished lanes.
void ModularVoice::render_block(std::span<float> left, std::span<float> right) {
    const std::size_t frames = std::min(left.size(), right.size());
    const ValidatedModularGraph& graph = *storage_.graph;
    // The lane arrays hold four values, so oversampling may be at most 2.
    const std::size_t lanes = std::size_t{1} << graph.oversampling;
    for (std::size_t i = 0; i < frames; ++i) {
        if (!sounding()) {
            return;
        }
        std::array<float, 4> left_lanes{};
        std::array<float, 4> right_lanes{};
        for (std::size_t k = 0; k < lanes; ++k) {
            checked_lane_ = static_cast<std::uint8_t>(k);
            const auto [l, r] = carrier_  ? render_wide_lane()
                                : timing_ ? render_lane<true>(performance_.advance())
                                          : render_lane<false>(performance_.advance());
            // A failed lane ends the block before anything of this frame is mixed and before the
            // envelope or gain moves. Frames already finished stay in the buffers.
            if (checked_fault_) {
                return;
            }
            left_lanes[k] = l;
            right_lanes[k] = r;
        }
        const float amount = frame_smoother_step(velocity_amount_);
        const float v = std::isfinite(velocity_) ? std::clamp(velocity_, 0.0f, 1.0f) : 0.0f;
        // Blends between no velocity response and a squared one. For velocity 0.5, an amount of 1
        // gives 0.25, 0.5 gives 0.625 and 0 gives 1.
        const float velocity_gain = 1.0f + amount * (v * v - 1.0f);
        const float envelope = host_envelope_.step();
        const float gain = frame_smoother_step(gain_);
        const float amplitude = (envelope * gain) * velocity_gain;
        const auto [l, r] = graph_return_.render_frame(left_lanes, right_lanes, amplitude, fade_level_);
        // The level falls only after this frame has used it, and l and r are already computed, so
        // the last faded frame is still mixed when reset() clears the voice. The sounding() test
        // at the top of the loop then ends the block.
        if (fading_) {
            fade_level_ *= fade_factor_;
            if (fade_level_ <= 0.001f) {
                reset();
            }
        }
        left[i] += l;
        right[i] += r;
    }
}

// render_lane calls this at the end of each completed lane, which matches the oversampled
// clock_.sample_rate. A graph without a musical clock node, or a stopped transport, leaves the
// count unchanged.
void ModularVoice::advance_voice_clock() {
    if (uses_musical_clock_ && clock_.running != 0) {
        if (clock_.frames == ~static_cast<unsigned __int128>(0)) {
            clock_.beats += 0x1p128 * clock_.tempo / (clock_.sample_rate * 60.0);
            clock_.frames = 1;
        } else {
            ++clock_.frames;
        }
    }
}

// Starts the carrier's pitch from the key, frequency and offset that set_pitch stored, so
// set_pitch has to run first. The false marks the note as not overlapping.
void ModularVoice::start_carrier_pitch() {
    if (carrier_) {
        carrier_->pitch.start_note(key_, false, key_hz_, offset_semitones_);
    }
}

// Equal temperament around note 69 at 440 Hz: note 81 gives 880. The last result is kept because
// the pitch often stays the same from lane to lane. Comparing bit patterns lets a NaN match
// itself, which a float comparison would not.
float ModularVoice::note_frequency(float note) {
    if (std::bit_cast<std::uint32_t>(note) == note_cache_bits_) {
        return note_cache_hz_;
    }
    note_cache_bits_ = std::bit_cast<std::uint32_t>(note);
    const float n = std::isfinite(note) ? std::clamp(note, -150.0f, 150.0f) : 69.0f;
    note_cache_hz_ = 440.0f * std::exp2((n - 69.0f) / 12.0f);
    return note_cache_hz_;
}

// Shifts a base frequency by semitones: 440 with an offset of 12 gives 880. An offset that isn't
// finite counts as no shift, and the result is kept between 0.000001 and 1000000 Hz. One cached
// result serves all callers, so both base and offset have to match.
float ModularVoice::tuned_frequency(double base, double offset) {
    if (base == tuning_cache_base_ && std::bit_cast<std::uint64_t>(offset) == tuning_cache_offset_bits_) {
        return tuning_cache_hz_;
    }
    const double factor = std::isfinite(offset) ? std::exp2(offset / 12.0) : 1.0;
    tuning_cache_base_ = base;
    tuning_cache_offset_bits_ = std::bit_cast<std::uint64_t>(offset);
    tuning_cache_hz_ = static_cast<float>(std::clamp(base * factor, 0.000001, 1000000.0));
    return tuning_cache_hz_;
}

// Gives the lane's frequency and moves the transpose smoother and the glide by one step, so it
// must run once per lane. A mono voice goes through its glide; a polyphonic one uses the note
// formula in equal temperament, or else the key table.
float ModularVoice::lane_frequency(float bend) {
    const ValidatedModularGraph& graph = *storage_.graph;
    const double t = tuning_active_ ? transpose_.step() : 0.0;
    if (glide_) {
        GlideState& glide = *glide_;
        const double target = std::isfinite(glide.target) ? std::clamp(glide.target, -1e6, 1e6) : 0.0;
        // When this note isn't meant to glide, current follows the target directly and the error
        // carried between steps is cleared.
        const bool settled = glide.settings.law == 0 || (glide.settings.flags[2] == 1 && !glide.glide_requested);
        if (settled) {
            glide.error = 0.0;
            glide.current = target;
        } else {
            const double step = target >= glide.current ? glide.rise_step : glide.fall_step;
            glide.current = step_toward_target(step, glide.settings.law == 2 ? StepLawMode::OnePole
                                                                            : StepLawMode::RateLimited,
                                               glide.error, glide.current, target);
        }
        const double p = glide.current + static_cast<double>(bend) + t;
        return std::isfinite(p) ? tuned_frequency(440.0, p) : 440.0f;
    }
    // A mono voice pitches through its glide record, which its construction
    // makes and a checkpoint copy keeps.
    if (!graph.voice_mode.polyphonic()) [[unlikely]] {
        pcm_core::precondition_failed("mono topology constructs one glide");
    }
    if (!tuning_active_) {
        return note_frequency(bend + pitch_);
    }
    if (graph.equal_temperament) {
        const float f = note_frequency(bend + pitch_);
        // An exact 0 takes the untouched note frequency and, if the target is 0 too, turns tuning
        // off, so later lanes skip the smoother until set_tuning_offset turns it on again.
        if (t == 0.0) {
            tuning_active_ = transpose_target_ != 0.0;
            return f;
        }
        return tuned_frequency(f, t);
    }
    return tuned_frequency(key_hz_, t + (static_cast<double>(bend) + offset_semitones_));
}

// Fills the input scratch for one node, a slot at a time. The timed form can read connections and
// the gate from the history ring; the untimed form compiles without those tests.
template <bool Timed>
void ModularVoice::gather_inputs(const GraphNode& node, [[maybe_unused]] const NodeTransport* reads,
                                 const PerformanceFrame& frame) {
    pcm_core::require(node.inputs.size() <= storage_.input_scratch.size(), "node inputs within the input scratch");
    const std::vector<float>& signals = storage_.signal_values;
    for (std::size_t s = 0; s < node.inputs.size(); ++s) {
        const InputSlot& slot = node.inputs[s];
        [[maybe_unused]] const TimedInputRow* read = nullptr;
        if constexpr (Timed) {
            read = s < reads->reads.size() ? &reads->reads[s] : nullptr;
        }
        float value = 0.0f;
        if (!slot.connections.empty()) {
            // Negative zero is the neutral start for a float sum: adding it leaves each value
            // unchanged, including a negative zero, which a start of +0.0 would turn positive.
            float sum = -0.0f;
            for (std::size_t k = 0; k < slot.connections.size(); ++k) {
                const Connection& c = slot.connections[k];
                float source = 0.0f;
                if constexpr (Timed) {
                    const DelayedRead* delayed = read != nullptr ? &read->connections.at(k) : nullptr;
                    if (delayed != nullptr && delayed->delay != 0) {
                        const TimingHistory& history = *timing_;
                        // Reads the value written delay lanes ago. With mask 7, write position 2
                        // and delay 3, the index is (2 - 3) & 7 = 7 past the base. A delay of 0
                        // uses the live signal instead, as the ring may not have this lane's value
                        // yet.
                        source = history.ring.at(delayed->base + ((history.write_position - delayed->delay) & history.mask));
                    } else {
                        source = signals.at(c.source);
                    }
                } else {
                    source = signals.at(c.source);
                }
                sum += static_cast<float>(c.gain) * source + static_cast<float>(c.offset);
            }
            value = safe_signal(sum);
        } else {
            switch (slot.fallback) {
                case InputFallback::Zero:
                    value = 0.0f;
                    break;
                case InputFallback::Frequency:
                    value = frame.values[0];
                    break;
                case InputFallback::Gate:
                    value = frame.values[2];
                    if constexpr (Timed) {
                        if (read != nullptr && read->gate_delay != 0) {
                            const auto& gate_base = storage_.graph->transport->gate_base;
                            if (!gate_base) {
                                pcm_core::precondition_failed("compiler bound gate history");
                            }
                            const TimingHistory& history = *timing_;
                            value = history.ring.at(*gate_base +
                                                    ((history.write_position - read->gate_delay) & history.mask));
                        }
                    }
                    break;
                case InputFallback::One:
                    value = 1.0f;
                    break;
                case InputFallback::CopySlot:
                    // Slots are filled in ascending order, so copy_slot has to name an earlier
                    // one; a later slot would still hold the input of the node gathered before.
                    value = storage_.input_scratch.at(slot.copy_slot);
                    break;
            }
        }
        storage_.input_scratch[s] = value;
    }
}

// One graph step in a fixed order: frequency and gate, publishing of the unit delays, all other
// nodes in evaluation order, then storing the delays' new inputs. The history position and the
// clock move last, so the whole pass sees a single point in time.
template <bool Timed>
std::pair<float, float> ModularVoice::render_lane(const std::array<float, 4>& signals) {
    const ValidatedModularGraph& graph = *storage_.graph;
    [[maybe_unused]] const TransportMetadata* transport = nullptr;
    if constexpr (Timed) {
        if (!timing_) {
            pcm_core::precondition_failed("timed loop owns transport");
        }
        if (!graph.transport) {
            pcm_core::precondition_failed("compiled transport");
        }
        transport = &*graph.transport;
    }
    // The recorded signals of a node into the history.
    const auto record_taps = [&]([[maybe_unused]] std::size_t n) {
        if constexpr (Timed) {
            TimingHistory& history = *timing_;
            for (const HistoryTap& tap : transport->nodes[n].taps) {
                history.ring.at(tap.base + history.write_position) = storage_.signal_values.at(tap.signal);
            }
        }
    };
    const auto node_reads = [&]([[maybe_unused]] std::size_t n) -> const NodeTransport* {
        if constexpr (Timed) {
            return &transport->nodes[n];
        } else {
            return nullptr;
        }
    };
    PerformanceFrame frame;
    // The order is part of the contract with the nodes: gather_inputs takes the frequency from
    // index 0 and the gate from index 2.
    frame.values = {lane_frequency(signals[0]), pitch_, gate_ ? 1.0f : 0.0f, velocity_,
                    signals[1], signals[2], signals[0], signals[3]};
    frame.clock = &clock_;
    if constexpr (Timed) {
        if (transport->gate_base) {
            timing_->ring.at(*transport->gate_base + timing_->write_position) = frame.values[2];
        }
    }
    std::vector<float>& values = storage_.signal_values;
    // Each unit delay publishes the value stored in the last lane before any other node runs. That
    // is what lets a feedback loop through a delay be evaluated in one pass.
    for (const std::uint64_t d : graph.delay_nodes) {
        const NodeStorage& node = storage_.nodes.at(d);
        const OutputSpan& span = graph.nodes.at(d).outputs;
        const auto* held = std::get_if<UnitDelayRuntime>(&node.state);
        values.at(span.start) = held ? std::bit_cast<float>(held->word) : 0.0f;
        record_taps(d);
    }
    for (const std::uint64_t n : graph.evaluation_order) {
        const GraphNode& row = graph.nodes.at(n);
        NodeStorage& node = storage_.nodes.at(n);
        if (node.kind == NodeStorageKind::UnitDelay) {
            // The graph's order lists every node; a unit delay's value was
            // published before the pass and must not be zeroed by it.
            continue;
        }
        gather_inputs<Timed>(row, node_reads(n), frame);
        NodeControlStorage& controls = node.controls;
        const bool active = controls.active_low != 0 || controls.active_summary != 0;
        if (wide_controls(controls)) {
            // The copy is made anew for each such node, since the nodes before it have just
            // changed the signals its modulation may read.
            std::copy(values.begin(), values.end(), wide_signals_.begin());
            (void)refresh_node_controls(controls, row.modulation, wide_signals_);
        } else if (controls.overlay) {
            // Restoring comes first so that smoothing and modulation start from the bases and not
            // from the last lane's modulated values; otherwise modulation would build up lane
            // after lane.
            restore_modulation_bases(*controls.overlay, controls.values, row.modulation);
            if (active) {
                advance_smoothers(controls);
            }
            evaluate_voice_modulation(*controls.overlay, controls.values, row.modulation, values);
        } else if (active) {
            advance_smoothers(controls);
        }
        pcm_core::require(row.outputs.start + row.outputs.count <= values.size(), "node output span");
        const auto node_inputs = std::span<const float>(storage_.input_scratch).first(row.inputs.size());
        const auto node_outputs = std::span<float>(values).subspan(row.outputs.start, row.outputs.count);
        if (checked_ != nullptr && node.kind == NodeStorageKind::WavetableSource) {
            if (auto failure = checked_wavetable_dispatch(*checked_, node, storage_.voice_index, node_inputs, frame,
                                                          node_outputs, checked_lane_)) {
                // Records the node, lane and failure, then leaves before the delays are stored and
                // the history and clock advance. The zero pair is only a placeholder, as
                // render_block checks checked_fault_ before using it.
                checked_fault_ = InstrumentRenderFault{std::nullopt, row.id.value, checked_lane_, *failure};
                return {0.0f, 0.0f};
            }
        } else if (node.kind == NodeStorageKind::NativeFm) {
            native_fm_binary32_loop_tick(node, node_inputs, node_outputs);
        } else {
            binary32_node_dispatch(node, node_inputs, frame, node_outputs);
        }
        record_taps(n);
    }
    // Storing waits until all nodes have run, so each delay gets this lane's input. A delay fed by
    // another delay reads the published signal and not the word just stored, so the order within
    // this loop doesn't matter.
    for (const std::uint64_t d : graph.delay_nodes) {
        const GraphNode& row = graph.nodes.at(d);
        NodeStorage& node = storage_.nodes.at(d);
        pcm_core::require(!row.inputs.empty(), "a delay node has an input slot");
        gather_inputs<Timed>(row, node_reads(d), frame);
        if (auto* held = std::get_if<UnitDelayRuntime>(&node.state)) {
            held->word = std::bit_cast<std::uint32_t>(safe_signal(storage_.input_scratch[0]));
        }
    }
    if constexpr (Timed) {
        // Advanced once, after all taps are recorded, because taps and delayed reads in this lane
        // both count from the same position.
        timing_->write_position = (timing_->write_position + 1) & timing_->mask;
    }
    advance_voice_clock();
    // The return node's first two outputs lie side by side in the signal buffer and are taken as
    // left and right.
    const std::uint64_t r = graph.nodes.at(graph.return_node).outputs.start;
    return {values.at(r), values.at(r + 1)};
}

}  // namespace synth_core::modular
