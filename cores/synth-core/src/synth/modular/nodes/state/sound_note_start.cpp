// Note-start actions and resets of the sound-making node kinds.
#include "sound_note_start.hpp"

#include <cmath>
#include <vector>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// The target of row i in the row's precision.
double row_target(const NodeControlStorage& controls, std::size_t i) {
    if (controls.precision == SmootherPrecision::Binary32) {
        return i < controls.rows32.size() ? controls.rows32[i].target : 0.0;
    }
    return i < controls.rows64.size() ? controls.rows64[i].target : 0.0;
}

float row_target32(const NodeControlStorage& controls, std::size_t i) {
    return static_cast<float>(row_target(controls, i));
}

bool switch_on(const NodeControlStorage& controls, std::size_t i) { return row_target32(controls, i) >= 0.5f; }

float wrapped_phase(float v) {
    float p = std::fmod(std::isfinite(v) ? v : 0.0f, 1.0f);
    if (p < 0.0f) p += 1.0f;
    if (p >= 1.0f) p = 0.0f;
    return p;
}

void restart_oscillator(NodeStorage& storage) {
    if (auto* shape = std::get_if<ShapeOscillatorRuntime>(&storage.state)) {
        if (shape->oscillator_law == 3) {
            shape->law.set_phase(row_target(storage.controls, 5));
        } else {
            shape->law.set_phase_f32(row_target32(storage.controls, 5));
        }
        return;
    }
    BlepOscillator& o = std::get<OscillatorRuntime>(storage.state).oscillator;
    o.phase = wrapped_phase(row_target32(storage.controls, 5));
    o.triangle_state = 1.0f - 4.0f * std::abs(o.phase - 0.5f);
}

// The phase controls as the targets give them (the rest as they are).
template <class Apply>
void with_target_phases(NodeStorage& storage, std::initializer_list<std::size_t> columns, Apply apply) {
    std::array<float, 64> values{};
    const std::size_t n = std::min(storage.controls.values.size(), values.size());
    std::copy_n(storage.controls.values.begin(), n, values.begin());
    for (const std::size_t c : columns) {
        if (c < n) values[c] = row_target32(storage.controls, c);
    }
    apply(std::span<const float>(values.data(), n));
}

bool run_action(NodeStorage& storage, const GraphNode& node, bool conditional) {
    NodeControlStorage& controls = storage.controls;
    switch (storage.kind) {
        case NodeStorageKind::Oscillator:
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
            if (!conditional) {
                // Unison phases come back with its reset (its note start is
                // the wide value adapters' rule).
                with_target_phases(storage, {5}, [&](std::span<const float> values) {
                    unison_reset(std::get<UnisonRuntime>(storage.state), values);
                });
            }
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
                const filter_core::LadderParameters kept = ladder.section.parameters();
                ladder.section = filter_core::LadderSection(static_cast<float>(ladder.section.sample_rate_hz()));
                ladder.section.set_parameters(kept);
            }
            return true;
        case NodeStorageKind::FilterBank:
            if (!conditional) std::get<FilterBankRuntime>(storage.state).bank.clear();
            return true;
        case NodeStorageKind::Function:
            if (!conditional) function_node_reset(std::get<FunctionNodeRuntime>(storage.state), controls.values);
            return true;
        case NodeStorageKind::NativeFunction:
            if (!controls.has_wide_values) {
                pcm_core::precondition_failed("compiled native function values");
            }
            if (!conditional) {
                wide_function_node_reset(std::get<WideFunctionNodeRuntime>(storage.state), controls.wide_values);
            }
            return true;
        default:
            return false;
    }
}

}  // namespace

bool sound_node_note_start(NodeStorage& storage, const GraphNode& node) { return run_action(storage, node, true); }

bool sound_node_reset(NodeStorage& storage, const GraphNode& node) { return run_action(storage, node, false); }

}  // namespace synth_core::modular
