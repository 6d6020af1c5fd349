// The sync and multi-wave oscillator node kernels.
#include "sync_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// One latch step: true on an edge.
bool sync_latch_edge(bool& latch, float value) {
    // A NaN or infinite value releases the latch, so the next finite value of 0.5 or more counts
    // as a new edge.
    if (!std::isfinite(value)) {
        latch = false;
        return false;
    }
    // The latch makes a held high input fire once: 0.0, 0.7, 0.9, 0.2, 0.5 gives edges at 0.7 and
    // at the final 0.5.
    if (!latch && value >= 0.5f) {
        latch = true;
        return true;
    }
    if (latch && value < 0.5f) {
        latch = false;
    }
    return false;
}

SyncMode sync_mode_of(float control) {
    // NaN has to leave here because std::clamp and std::min would both pass it on to the cast.
    // Other values truncate and saturate: 2.9 selects mode 2, -1 selects 0 and 7 selects 3.
    if (std::isnan(control)) return SyncMode::Free;
    const float m = std::trunc(std::clamp(control, 0.0f, 255.0f));
    return static_cast<SyncMode>(std::min(m, 3.0f));
}

SyncFilterLaw sync_filter_for(std::uint8_t variant) {
    return variant == 3 ? SyncFilterLaw::cubic() : SyncFilterLaw::tent();
}

}  // namespace

SyncNodeRuntime make_sync_node(bool multi_wave, OscillatorShape waveform, std::uint8_t variant, float sample_rate,
                               bool trigger_connected, std::span<const float> controls) {
    pcm_core::require(variant == 2 || variant == 3, "sync law variant");
    SyncNodeRuntime state;
    state.multi_wave = multi_wave;
    state.variant = variant;
    state.sample_rate = std::isfinite(sample_rate) ? std::clamp(sample_rate, 8000.0f, 1536000.0f) : 48000.0f;
    state.trigger_connected = trigger_connected;
    state.sync_law.filter = sync_filter_for(variant);
    state.multi_law.filter = sync_filter_for(variant);
    // The numeric value is carried over, so OscillatorShape and SyncWave must number their
    // waveforms alike.
    state.sync_law.wave = static_cast<SyncWave>(waveform);
    // Must come after the fields above: the restart reads sample_rate and multi_wave, and resets
    // the filters just assigned.
    sync_node_restart(state, controls);
    return state;
}

void sync_node_restart(SyncNodeRuntime& state, std::span<const float> controls) {
    pcm_core::require(controls.size() >= 15, "sync oscillator controls");
    // The sync oscillator leads with its main pitch, the multi-wave one with
    // its sync clock.
    const double main_phase = controls[5];
    const double second_phase = controls[10];
    const double leader = state.multi_wave ? second_phase : main_phase;
    const double follower = state.multi_wave ? main_phase : second_phase;
    // A non-finite start phase falls back to 0 for that oscillator alone.
    const SyncPhaseState phase = SyncPhaseState::create(state.sample_rate, std::isfinite(leader) ? leader : 0.0,
                                                        std::isfinite(follower) ? follower : 0.0);
    // Both laws get the same phase, whichever one the tick renders. The latches, free_next and the
    // tuning caches keep their values.
    state.sync_law.phase = phase;
    state.multi_law.phase = phase;
    state.sync_law.filter.reset();
    state.multi_law.filter.reset();
}

void sync_node_tick(SyncNodeRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                    std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 12, "sync oscillator inputs");
    pcm_core::require(controls.size() >= 15, "sync oscillator controls");
    // Seven report values follow the audio outputs: 4 + 7 for the multi-wave node, 2 + 7 for the
    // sync one.
    pcm_core::require(outputs.size() >= (state.multi_wave ? 11u : 9u), "sync oscillator outputs");
    SyncDrive drive;
    // A connected trigger replaces the leader as the sync source: the source is Trigger on the
    // sample of an edge and None on the samples between.
    if (!state.trigger_connected) {
        drive.source = SyncDrive::Leader;
    } else if (sync_latch_edge(state.trigger_latch, inputs[8])) {
        drive.source = SyncDrive::Trigger;
        drive.trigger_time = inputs[9];
    } else {
        drive.source = SyncDrive::None;
    }
    SyncMode mode = sync_mode_of(controls[11]);
    // The restart precedes the rendering, so this sample already starts from the start phases. An
    // edge at sample n forces Free at n and, through free_next, at n + 1; control 11 decides again
    // from n + 2.
    if (sync_latch_edge(state.restart_latch, inputs[11])) {
        sync_node_restart(state, controls);
        mode = SyncMode::Free;
        state.free_next = true;
    } else if (state.free_next) {
        mode = SyncMode::Free;
        state.free_next = false;
    }
    SyncShape shape;
    shape.pulse_width = static_cast<double>(controls[4]) + inputs[3];
    // The modulation is in radians and the offset in cycles: a product of pi gives 0.5.
    shape.phase_offset = static_cast<double>(controls[14]) * inputs[10] / (2.0 * std::numbers::pi);
    shape.settings.sync_phase = static_cast<double>(controls[12]) + inputs[6];
    shape.settings.soft_amount = static_cast<double>(controls[13]) + inputs[7];
    shape.settings.mode = mode;
    const float main_hz = tuning_law_frequency(state.main_tuning, inputs, controls);
    // The second pitch shares input 0 with the main one and moves its other values into slots 0 to
    // 2, where the tuning law reads them.
    const float second_inputs[3] = {inputs[0], inputs[4], inputs[5]};
    const float second_controls[3] = {controls[7], controls[8], controls[9]};
    const float second_hz = tuning_law_frequency(state.second_tuning, second_inputs, second_controls);
    // The roles must be swapped just as in sync_node_restart, or the frequencies would drive the
    // wrong phases.
    drive.leader_hz = state.multi_wave ? second_hz : main_hz;
    drive.follower_hz = state.multi_wave ? main_hz : second_hz;
    const float level = controls[3];
    SyncPhaseStep step;
    std::size_t report = 0;
    if (state.multi_wave) {
        const MultiWaveLaw::Sample sample = state.multi_law.render_sample(shape, drive);
        for (std::size_t i = 0; i < 4; ++i) outputs[i] = static_cast<float>(level * sample.y[i]);
        step = sample.step;
        report = 4;
    } else {
        const SyncOscillatorLaw::Sample sample = state.sync_law.render_sample(shape, drive);
        outputs[0] = static_cast<float>(level * sample.y);
        // The naive waveform leaves without the level that scales output 0.
        outputs[1] = static_cast<float>(sample.naive);
        step = sample.step;
        report = 2;
    }
    const bool synced = step.split != 0;
    outputs[report + 0] = static_cast<float>(step.leader_start);
    // A sync at time 0 has already moved the follower as the sample begins, so the phase after the
    // sync is reported in place of the starting one.
    outputs[report + 1] =
        static_cast<float>(synced && step.sync_time == 0.0 ? step.phase_after_sync : step.follower_start);
    outputs[report + 2] = step.leader_wrapped != 0 ? 1.0f : 0.0f;
    // The time is 0 when nothing happened, but 0 is also a possible event time; the flag before it
    // tells the two apart.
    outputs[report + 3] = step.leader_wrapped != 0 ? static_cast<float>(step.leader_wrap_time) : 0.0f;
    outputs[report + 4] = synced ? 1.0f : 0.0f;
    outputs[report + 5] = synced ? static_cast<float>(step.sync_time) : 0.0f;
    outputs[report + 6] = static_cast<float>(step.direction_after);
}

}  // namespace synth_core::modular
