// The runtime states of the node kinds with a storage row, and the record a
// voice keeps per node. Their sizes are what the recipes count.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "synth_core/modular_laws.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth_core/subtractive.hpp"
#include "../modulation/modulation.hpp"
#include "synth/modular/nodes/adapters/wide_value.hpp"
#include "synth/modular/nodes/envelope/contour.hpp"
#include "synth/modular/nodes/filters/filter_nodes.hpp"
#include "synth/modular/nodes/function/function_nodes.hpp"
#include "synth/modular/nodes/oscillators/oscillator_nodes.hpp"
#include "synth/modular/nodes/oscillators/sync_nodes.hpp"
#include "synth/modular/nodes/control/control_nodes.hpp"
#include "synth/modular/nodes/noise/noise_nodes.hpp"
#include "synth/modular/nodes/partials/partial_nodes.hpp"
#include "synth/modular/nodes/sample/sample_nodes.hpp"
#include "synth/modular/nodes/state/boxed_state.hpp"
#include "synth/modular/nodes/sources/source_nodes.hpp"
#include "synth/modular/nodes/envelope/envelope_node.hpp"
#include "synth/modular/nodes/clock/musical_clock_node.hpp"
#include "synth/modular/nodes/utility/switch_comb_nodes.hpp"
#include "synth/modular/nodes/utility/utility_nodes.hpp"

namespace synth_core::modular {

// One of two states behind the Oscillator storage kind. A restart looks for ShapeOscillatorRuntime
// first and uses this one otherwise, so code handling that kind must expect either.
struct OscillatorRuntime {
    BlepOscillator oscillator;
    TuningCache tuning;
};
struct WhiteNoiseRuntime {
    std::uint32_t state = 1;
    std::uint32_t seed = 1;  // kept for restarts
};
struct SampleHoldRuntime {
    float held = 0.0f;
    bool trigger = false;
};
// Kept as an integer so the value's exact bit pattern survives; the initial word 0 reads as +0.0f.
struct UnitDelayRuntime {
    std::uint32_t word = 0;  // the held binary32 value's bits
};

using NodeRuntimeState =
    std::variant<OscillatorRuntime, WhiteNoiseRuntime, SampleHoldRuntime, UnitDelayRuntime, SvfNodeRuntime,
                 StateVariableRuntime, LadderRuntime, FilterBankRuntime, WavefolderRuntime, ContourRuntime,
                 ShapeOscillatorRuntime, LfoRuntime, UnisonRuntime, FunctionNodeRuntime, SyncNodeRuntime,
                 StepClockRuntime, SlewRuntime, BoxedState<SampleHoldBankRuntime>, BoxedState<TriggerDelayRuntime>,
                 BoxedState<ControlSequenceRuntime>, BoxedState<NoiseAdapter>, SamplePlayerRuntime,
                 BoxedState<GranularRuntime>, WideValueAdapter, UtilityRuntime, EnvelopeAdapter, SwitchRuntime,
                 CombRuntime, MusicalClockRuntime, SineSourceRuntime, WavetableSourceRuntime, Fm64SourceRuntime,
                 BoxedState<PartialAdapter>, BoxedState<SpectralAdapter>, WideFunctionNodeRuntime>;

// The smoother rows hold targets while the value vectors hold what the node currently uses.
// `precision` tells which of the three row vectors is in use. compile_node_storage counts one
// allocation for each non-empty vector, so a vector added here needs an entry there as well.
struct NodeControlStorage {
    SmootherPrecision precision = SmootherPrecision::Binary32;
    std::vector<Binary32SmootherRow> rows32;
    std::vector<Binary64SmootherRow> rows64;
    std::vector<DoubleDoubleSmootherRow> rows_dd;
    std::vector<float> values;
    // Needed only past 64 parameters: a row with 64 has none, a row with 65 has one.
    std::vector<std::uint64_t> active_words;
    std::vector<double> wide_values;
    // Tested before wide_values is read: the note start of a native function stops with a failed
    // precondition when this is false.
    bool has_wide_values = false;
    std::uint64_t active_low = 0;
    std::uint64_t active_summary = 0;
    std::optional<ModulationOverlay> overlay;
};

// `kind` and `state` must agree. The note-start code switches on `kind` and then takes the
// alternative with std::get, which throws on a mismatch. Several kinds share one alternative, for
// example both ladder kinds use LadderRuntime, so the state alone does not identify the kind.
struct NodeStorage {
    NodeStorageKind kind = NodeStorageKind::UnitDelay;
    NodeControlStorage controls;
    NodeRuntimeState state;
};

}  // namespace synth_core::modular
