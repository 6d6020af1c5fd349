// Note-start actions and resets of the sound-making node kinds.
#include "sound_note_start.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// The target of row i in the row's precision.
double note_row_target(const NodeControlStorage& controls, std::size_t i) {
    // Reads where the control is heading, not its smoothed value, so a restart does not pick up a
    // half-finished glide. An index past the rows gives 0.
    if (controls.precision == SmootherPrecision::Binary32) {
        return i < controls.rows32.size() ? controls.rows32[i].target : 0.0;
    }
    return i < controls.rows64.size() ? controls.rows64[i].target : 0.0;
}

float row_target32(const NodeControlStorage& controls, std::size_t i) {
    return static_cast<float>(note_row_target(controls, i));
}

// Switches are stored as numbers, and 0.5 already counts as on. A missing row reads 0 and is off,
// and so is NaN, which fails the comparison.
bool switch_on(const NodeControlStorage& controls, std::size_t i) { return row_target32(controls, i) >= 0.5f; }

// Brings a phase into [0, 1): 1.25 becomes 0.25, and -0.25 becomes 0.75 because fmod keeps the
// sign and 1 is then added. Non-finite input gives 0.
float wrapped_phase(float v) {
    float p = std::fmod(std::isfinite(v) ? v : 0.0f, 1.0f);
    if (p < 0.0f) p += 1.0f;
    // Adding 1 to a tiny negative value such as -1e-9 rounds to exactly 1.0f, which would fall
    // outside the range.
    if (p >= 1.0f) p = 0.0f;
    return p;
}

void restart_oscillator(NodeStorage& storage) {
    if (auto* shape = std::get_if<ShapeOscillatorRuntime>(&storage.state)) {
        // Law 3 receives the target phase in double precision; the other laws get it rounded to
        // binary32.
        if (shape->oscillator_law == 3) {
            shape->law.set_phase(note_row_target(storage.controls, 5));
        } else {
            shape->law.set_phase_f32(row_target32(storage.controls, 5));
        }
        return;
    }
    BlepOscillator& o = std::get<OscillatorRuntime>(storage.state).oscillator;
    o.phase = wrapped_phase(row_target32(storage.controls, 5));
    // The triangle state has to match the new phase, or it would carry on from the old one. Phase
    // 0 gives -1, 0.25 gives 0, 0.5 gives 1 and 0.75 gives 0 again.
    o.triangle_state = 1.0f - 4.0f * std::abs(o.phase - 0.5f);
}

// The unison phase restart: start phase, phase span and each oscillator's
// restart phase offset from the targets (parameters 5, 9 and 15 + 6k),
// sanitised as the unison settings sanitise them; oscillator k's phase is
// position_k x span x 0.5 + offset_k + start, summed in binary64 and
// rounded to binary32, then wrapped (non-finite 0). Oscillators past the
// sixteenth keep their phase.
void unison_restart(UnisonRuntime& state, const NodeControlStorage& controls) {
    // The cap keeps every index below inside the fixed array of 11 + 6 x 16 = 107 values.
    const std::size_t n = std::min<std::size_t>(state.voices.size(), 16);
    // Rebuilds a control row in the order the unison settings expect, 11 shared values and then 6
    // per oscillator. Only the phase entries come from the targets; the others are fixed fillers,
    // as the restart uses nothing but the phases.
    std::array<float, 11 + 6 * 16> values{};
    values[3] = 1.0f;     // level
    values[4] = 0.5f;     // pulse width
    values[5] = row_target32(controls, 5);
    values[7] = 15.0f;    // detune
    values[8] = 0.6f;     // stereo spread
    values[9] = row_target32(controls, 9);
    values[10] = 1.0f;    // count gain normalisation
    for (std::size_t k = 0; k < n; ++k) {
        // For k = 2 the group starts at 23 and its phase offset is parameter 27.
        const std::size_t base = 11 + 6 * k;
        values[base] = 1.0f;      // ratio
        values[base + 2] = 1.0f;  // level
        values[base + 4] = row_target32(controls, base + 4);
    }
    const std::span<const float> view(values.data(), 11 + 6 * n);
    const UnisonSettings settings = UnisonSettings::from_controls(view);
    for (std::size_t k = 0; k < n; ++k) {
        UnisonVoice& voice = state.voices[k];
        const UnisonOscillatorSettings o = UnisonOscillatorSettings::from_controls(view, k);
        // With position -1, span 0.5, offset 0.1 and start 0 the sum is -0.25 + 0.1 = -0.15, which
        // wraps to 0.85 below.
        const float x = static_cast<float>(voice.position * static_cast<double>(settings.phase_span) * 0.5 +
                                           static_cast<double>(o.phase_offset) +
                                           static_cast<double>(settings.start_phase));
        float phase = std::fmod(std::isfinite(x) ? x : 0.0f, 1.0f);
        if (phase < 0.0f) phase += 1.0f;
        // Catches a tiny negative phase that rounded up to 1 in the line before.
        if (!(phase < 1.0f)) phase = 0.0f;
        voice.oscillator.phase = phase;
        voice.oscillator.triangle_state = 1.0f - 4.0f * std::abs(phase - 0.5f);
    }
}

// True only if none of the listed inputs has a connection; an input the node does not have counts
// as unconnected.
bool inputs_unconnected(const GraphNode& node, std::initializer_list<std::size_t> inputs) {
    for (const std::size_t i : inputs) {
        if (i < node.inputs.size() && !node.inputs[i].connections.empty()) {
            return false;
        }
    }
    return true;
}

// The phase controls as the targets give them (the rest as they are).
template <class Apply>
void with_target_phases(NodeStorage& storage, std::initializer_list<std::size_t> columns, Apply apply) {
    // Works on a local copy, so the live control values and their smoothing stay untouched. The
    // span given to `apply` is valid only during that call.
    std::array<float, 64> values{};
    const std::size_t n = std::min(storage.controls.values.size(), values.size());
    std::copy_n(storage.controls.values.begin(), n, values.begin());
    for (const std::size_t c : columns) {
        if (c < n) values[c] = row_target32(storage.controls, c);
    }
    apply(std::span<const float>(values.data(), n));
}

// Serves both entry points: `conditional` is true at note start, where switches and patched inputs
// decide, and false for a reset, which always acts. The result says whether the kind is handled
// here, not whether anything changed, so a restart that is switched off still answers true.
bool run_action(NodeStorage& storage, const GraphNode& node, bool conditional) {
    NodeControlStorage& controls = storage.controls;
    switch (storage.kind) {
        case NodeStorageKind::Oscillator:
            // Parameter 6 is the restart switch here and for the sync, wavefolder and unison
            // kinds; the LFO has its switch at parameter 3.
            if (!conditional || switch_on(controls, 6)) restart_oscillator(storage);
            return true;
        case NodeStorageKind::SyncOscillator:
        case NodeStorageKind::MultiWave:
            if (!conditional || switch_on(controls, 6)) {
                with_target_phases(storage, {5, 10}, [&](std::span<const float> values) {
                    sync_node_restart(std::get<SyncNodeRuntime>(storage.state), values);
                });
            }
            return true;
        case NodeStorageKind::Wavefolder:
            if (!conditional || switch_on(controls, 6)) {
                wavefolder_clear_history(std::get<WavefolderRuntime>(storage.state));
            }
            return true;
        case NodeStorageKind::Lfo:
            if (!conditional || switch_on(controls, 3)) lfo_restart(std::get<LfoRuntime>(storage.state));
            return true;
        case NodeStorageKind::Unison:
            if (!conditional || switch_on(controls, 6)) unison_restart(std::get<UnisonRuntime>(storage.state), controls);
            return true;
        case NodeStorageKind::Contour: {
            auto& contour = std::get<ContourRuntime>(storage.state);
            ContourCurveCache* cache = contour.cache ? &*contour.cache : nullptr;
            if (!conditional) {
                contour.law.clear();
            } else if (node.inputs.empty() || node.inputs[0].connections.empty()) {
                contour.law.restart_on_note(cache, contour_settings_from(controls.values), controls.values[9]);
            }
            return true;
        }
        case NodeStorageKind::Svf:
            // Filter memory is cleared by a reset only. At note start the filters keep it, so what
            // is still ringing continues into the new note.
            if (!conditional) std::get<SvfNodeRuntime>(storage.state).section.clear();
            return true;
        case NodeStorageKind::StateVariable:
        case NodeStorageKind::NativeWideStateVariable:
            if (!conditional) std::get<StateVariableRuntime>(storage.state).section.clear();
            return true;
        case NodeStorageKind::Ladder:
        case NodeStorageKind::NativeWideLadder:
            if (!conditional) {
                auto& ladder = std::get<LadderRuntime>(storage.state);
                // The section is replaced by a new one at the same sample rate, which loses its
                // parameters; they are saved first and put back afterwards.
                const filter_core::LadderParameters kept = ladder.section.parameters();
                ladder.section = filter_core::LadderSection(static_cast<float>(ladder.section.sample_rate_hz()));
                ladder.section.set_parameters(kept);
            }
            return true;
        case NodeStorageKind::FilterBank:
            if (!conditional) std::get<FilterBankRuntime>(storage.state).bank.clear();
            return true;
        // A function generator played by the note itself (no gate and no
        // trigger patched) starts with every note, retriggers included,
        // which a gate fallback that stays high would not give it.
        case NodeStorageKind::Function: {
            auto& function = std::get<FunctionNodeRuntime>(storage.state);
            if (!conditional) {
                function_node_reset(function, controls.values);
            } else if (inputs_unconnected(node, {0, 1})) {
                function_node_note_start(function, controls.values);
            }
            return true;
        }
        case NodeStorageKind::NativeFunction: {
            // Both branches below read wide_values, so this is tested before either, on reset as
            // well as at note start.
            if (!controls.has_wide_values) {
                pcm_core::precondition_failed("compiled native function values");
            }
            auto& function = std::get<WideFunctionNodeRuntime>(storage.state);
            if (!conditional) {
                wide_function_node_reset(function, controls.wide_values);
            } else if (inputs_unconnected(node, {0, 1})) {
                wide_function_node_note_start(function, controls.wide_values);
            }
            return true;
        }
        // False tells the caller that this kind has no action here, unlike a handled kind that had
        // nothing to do.
        default:
            return false;
    }
}

}  // namespace

bool sound_node_note_start(NodeStorage& storage, const GraphNode& node) { return run_action(storage, node, true); }

bool sound_node_reset(NodeStorage& storage, const GraphNode& node) { return run_action(storage, node, false); }

}  // namespace synth_core::modular
