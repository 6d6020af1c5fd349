// Compiling a node row into its storage recipe, and the comb history layout.
#include <cmath>
#include <limits>

#include "family_rows.hpp"
#include "runtime_states.hpp"
#include "synth/modular/nodes/sources/source_rows.hpp"

namespace synth_core::modular {
namespace {

using StorageResult = std::expected<StorageSize, SynthesisStorageError>;

// Common refusal of compile_node_storage: a count out of range, a comb layout that cannot be made,
// a kind without a storage row, or binary64 values under laws or smoothers that cannot carry them.
std::unexpected<SynthesisStorageError> invalid_shape() {
    return std::unexpected(SynthesisStorageError::InvalidShape);
}

// Inclusive at both ends: with limits 1 and 64, counts 1 and 64 pass while 0 and 65 are refused.
bool count_in(std::uint8_t count, std::uint8_t smallest, std::uint8_t largest) {
    return count >= smallest && count <= largest;
}

}  // namespace

// Adds bytes and allocations separately, each with its own overflow test. The running sum is a
// local copy, so a wrapped value is dropped with the error and never reaches the caller. For
// example {16, 1} + {40, 1} + {0, 0} gives {56, 2}.
std::expected<StorageSize, SynthesisStorageError> checked_sum(StorageSize a, StorageSize b, StorageSize c) {
    StorageSize sum = a;
    for (const StorageSize& next : {b, c}) {
        if (__builtin_add_overflow(sum.bytes, next.bytes, &sum.bytes) ||
            __builtin_add_overflow(sum.allocations, next.allocations, &sum.allocations)) {
            return std::unexpected(SynthesisStorageError::CapacityOverflow);
        }
    }
    return sum;
}

// One array counts as one allocation, and an empty one as none, so callers can pass zero counts
// without a test: 10 elements of 8 bytes give {80, 1}, 0 elements give {0, 0}.
std::expected<StorageSize, SynthesisStorageError> array_size(std::uint64_t count, std::uint64_t element_bytes) {
    std::uint64_t bytes = 0;
    // Two limits apply: 2^61 elements of 8 bytes overflow the multiplication itself, while 2^60 of
    // them fit in 64 unsigned bits but make 2^63 bytes, one past the signed maximum.
    if (__builtin_mul_overflow(count, element_bytes, &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(SynthesisStorageError::CapacityOverflow);
    }
    return StorageSize{bytes, count > 0 ? 1u : 0u};
}

std::string_view storage_kind_name(NodeStorageKind kind) {
    // Indexed by the numeric value of the kind, so the order here must follow NodeStorageKind
    // exactly. A kind inserted in the enum but not at the same place here shifts every later name;
    // a code past the end reads "unknown".
    static constexpr std::string_view names[] = {
        "Oscillator", "SyncOscillator", "MultiWave", "Wavefolder", "Comb", "PhaseSource", "NativeFm",
        "Partials", "WavetableSource", "Lfo", "Envelope", "Svf", "StateVariable", "Ladder",
        "NativeWideLadder", "NativeWideStateVariable", "FilterBank", "WhiteNoise", "ShapedNoise", "SampleHold",
        "SampleHoldBank", "Slew", "StepClock", "MusicalClock", "SequentialSwitch", "ControlSequence",
        "TriggerDelay", "UnitDelay", "WideValue", "Utility", "Contour", "Function", "NativeFunction", "Spectral",
        "SamplePlayer", "Granular", "Unison"};
    const auto code = static_cast<std::size_t>(kind);
    return code < std::size(names) ? names[code] : std::string_view("unknown");
}

// The node's type picks the storage kind at compile time; for a few types a law of the row then
// picks between two kinds at run time. No validation happens here, so compile_node_storage can
// call it before its shape checks.
NodeStorageKind storage_kind_of(const GraphNode& node) {
    using K = NodeStorageKind;
    // Consulted only by the sample holds, the sequential switch and the unit delay, which all
    // share the WideValue storage under this signal law.
    const bool wide = node.laws.signal == SignalLaw::WideValue;
    return std::visit(
        [&](const auto& k) -> K {
            using T = std::decay_t<decltype(k)>;
            // The chain ends in a plain else, so a new node type without its own branch still
            // compiles and silently becomes Utility.
            if constexpr (std::is_same_v<T, kind::Oscillator>) return K::Oscillator;
            else if constexpr (std::is_same_v<T, kind::SyncOscillator>) return K::SyncOscillator;
            else if constexpr (std::is_same_v<T, kind::MultiWaveOscillator>) return K::MultiWave;
            else if constexpr (std::is_same_v<T, kind::Wavefolder>) return K::Wavefolder;
            else if constexpr (std::is_same_v<T, kind::CombResonator>) return K::Comb;
            else if constexpr (std::is_same_v<T, kind::Unison>) return K::Unison;
            else if constexpr (std::is_same_v<T, kind::FmOperator>)
                return node.laws.fm == FmArithmeticLaw::Binary64 ? K::NativeFm : K::PhaseSource;
            else if constexpr (std::is_same_v<T, kind::Additive>) return K::Partials;
            else if constexpr (std::is_same_v<T, kind::Wavetable>) return K::WavetableSource;
            else if constexpr (std::is_same_v<T, kind::Lfo>) return K::Lfo;
            else if constexpr (std::is_same_v<T, kind::Envelope>) return K::Envelope;
            else if constexpr (std::is_same_v<T, kind::Filter>) return K::Svf;
            else if constexpr (std::is_same_v<T, kind::StateVariableFilter>)
                return node.laws.native_filter == 1 ? K::NativeWideStateVariable : K::StateVariable;
            else if constexpr (std::is_same_v<T, kind::LadderFilter>)
                return node.laws.native_filter == 1 ? K::NativeWideLadder : K::Ladder;
            else if constexpr (std::is_same_v<T, kind::FilterBank>) return K::FilterBank;
            else if constexpr (std::is_same_v<T, kind::Noise>) return K::WhiteNoise;
            else if constexpr (std::is_same_v<T, kind::ColoredNoise> || std::is_same_v<T, kind::PhysicalNoise>)
                return K::ShapedNoise;
            else if constexpr (std::is_same_v<T, kind::SampleHold>) return wide ? K::WideValue : K::SampleHold;
            else if constexpr (std::is_same_v<T, kind::SampleHoldBank>) return wide ? K::WideValue : K::SampleHoldBank;
            else if constexpr (std::is_same_v<T, kind::TriggerDelay>) return K::TriggerDelay;
            else if constexpr (std::is_same_v<T, kind::Slew>) return K::Slew;
            else if constexpr (std::is_same_v<T, kind::StepSequencer>) return K::StepClock;
            else if constexpr (std::is_same_v<T, kind::MusicalClock>) return K::MusicalClock;
            else if constexpr (std::is_same_v<T, kind::SequentialSwitch>) return wide ? K::WideValue : K::SequentialSwitch;
            else if constexpr (std::is_same_v<T, kind::ControlSequencer>) return K::ControlSequence;
            else if constexpr (std::is_same_v<T, kind::UnitDelay>) return wide ? K::WideValue : K::UnitDelay;
            else if constexpr (std::is_same_v<T, kind::ContourEnvelope>) return K::Contour;
            else if constexpr (std::is_same_v<T, kind::FunctionGenerator>)
                return node.laws.native_function == 1 ? K::NativeFunction : K::Function;
            else if constexpr (std::is_same_v<T, kind::SpectralMorph>) return K::Spectral;
            else if constexpr (std::is_same_v<T, kind::SamplePlayer>) return K::SamplePlayer;
            else if constexpr (std::is_same_v<T, kind::Granular>) return K::Granular;
            else return K::Utility;  // Performance, Mixer, Vca, Math, Constant, Output
        },
        node.kind);
}

// Sizes the delay history so that one whole period of the lowest allowed frequency fits, plus 4
// extra elements. At 48000 Hz and 20 Hz that is 2400 + 4 = 2404 elements, or 19232 bytes.
std::expected<CombMemoryLayout, CombMemoryError> comb_memory_layout(double sample_rate,
                                                                   std::uint16_t minimum_frequency_hz) {
    // The finite test is needed for NaN, which would pass both range comparisons. Both limits are
    // themselves accepted.
    if (!std::isfinite(sample_rate) || sample_rate < 8000.0 || sample_rate > 1536000.0) {
        return std::unexpected(CombMemoryError::InvalidSampleRate);
    }
    // The lower limit also keeps the division below away from zero.
    if (minimum_frequency_hz < 20 || minimum_frequency_hz > 1000) {
        return std::unexpected(CombMemoryError::InvalidMinimumFrequency);
    }
    // Rounded up before the margin is added, since a fraction of a sample still needs a whole
    // element: 44100 / 1000 = 44.1 becomes 45, and the capacity 49.
    const std::uint64_t capacity = static_cast<std::uint64_t>(std::ceil(sample_rate / minimum_frequency_hz)) + 4;
    // Keeps the byte count below 2^63. With the ranges accepted above the capacity peaks at
    // 1536000 / 20 + 4 = 76804, so this matters only if those ranges are widened.
    if (capacity >= (std::uint64_t{1} << 60)) {
        return std::unexpected(CombMemoryError::HistoryCapacityOverflow);
    }
    // The 8 bytes per element are one double, the same element size that compile_node_storage
    // counts for the comb history.
    return CombMemoryLayout{sample_rate, capacity, capacity * 8, minimum_frequency_hz};
}

// Works in a fixed order: storage kind, shape checks, control layout, modulation layout, then the
// sizes, which are computed from the layouts already filled in. The first failure returns its
// error and no partial recipe. The sample rate matters only to the comb history.
std::expected<NodeStorageRecipe, SynthesisStorageError> compile_node_storage(const GraphNode& node,
                                                                            bool precise_controls,
                                                                            float sample_rate) {
    NodeStorageRecipe recipe;
    recipe.storage_kind = storage_kind_of(node);
    recipe.laws = node.laws;
    recipe.kind = node.kind;
    // Shape checks of every kind.
    bool shape_ok = true;
    // Types without a branch here have no count to check and leave shape_ok true.
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, kind::Unison>) shape_ok = count_in(k.oscillators, 1, 16);
            else if constexpr (std::is_same_v<T, kind::Additive>) shape_ok = count_in(k.partials, 1, 64);
            else if constexpr (std::is_same_v<T, kind::SpectralMorph>) shape_ok = count_in(k.partials, 1, 64);
            else if constexpr (std::is_same_v<T, kind::Granular>) shape_ok = count_in(k.grains, 1, 64);
            else if constexpr (std::is_same_v<T, kind::FunctionGenerator>) shape_ok = count_in(k.segments, 1, 64);
            else if constexpr (std::is_same_v<T, kind::CombResonator>) {
                // The detailed comb error is not passed on; the caller sees InvalidShape. A good
                // layout is kept in the recipe because its capacity is counted again in the sizes
                // below.
                const auto layout = comb_memory_layout(sample_rate, k.minimum_frequency_hz);
                shape_ok = layout.has_value();
                if (layout) recipe.comb_layout = *layout;
            }
        },
        node.kind);
    if (!shape_ok || !node_has_storage_row(node)) {
        return invalid_shape();
    }
    // Shape and variant take their meaning from the kind: a waveform and oscillator law, an LFO
    // shape and LFO law, or for unison the oscillator count in place of a shape. Other kinds keep
    // the defaults.
    if (const auto* oscillator = std::get_if<kind::Oscillator>(&node.kind)) {
        recipe.shape = static_cast<std::uint8_t>(oscillator->waveform);
        recipe.variant = node.laws.oscillator;
    } else if (const auto* lfo = std::get_if<kind::Lfo>(&node.kind)) {
        recipe.shape = static_cast<std::uint8_t>(lfo->shape);
        recipe.variant = node.laws.lfo;
    } else if (const auto* unison = std::get_if<kind::Unison>(&node.kind)) {
        recipe.shape = unison->oscillators;
    }

    // Control layout.
    ControlLayout& controls = recipe.controls;
    // This is the position of the type in the node variant, so reordering its alternatives changes
    // the code.
    controls.kind_code = static_cast<std::uint8_t>(node.kind.index());
    // The list of names fixes how many parameters a row has; every control array below is sized
    // from this count.
    controls.parameters = node_parameter_names(node.kind).size();
    // The smoothers depend on both the stored values and the caller's choice: binary64 values need
    // precise controls and get double-double rows, other values get binary64 rows with precise
    // controls and binary32 rows without.
    if (node.values.precision == ValuePrecision::Binary64) {
        // Binary64 values are refused rather than rounded when the parameter law is binary32 or
        // the caller did not ask for precise controls.
        if (node.laws.parameter == ParameterLaw::Binary32 || !precise_controls) {
            return invalid_shape();
        }
        controls.precision = SmootherPrecision::DoubleDouble;
    } else {
        controls.precision = precise_controls ? SmootherPrecision::Binary64 : SmootherPrecision::Binary32;
    }
    // Follows the parameter law alone, not the smoother precision, so a row may have binary64
    // smoothers and no wide values.
    controls.wide_values = node.laws.parameter == ParameterLaw::Binary64;
    // None of the kinds with a row computes natively in binary64 yet (their
    // signal law is ordinary), so every row keeps its binary32 values.
    controls.binary32_values = controls.parameters;
    // The first 64 parameters need no extra word; the rest take one word per 64, rounded up. So 64
    // parameters give 0, 65 give (1 + 63) / 64 = 1, and 129 give (65 + 63) / 64 = 2. The
    // comparison also prevents the unsigned subtraction from wrapping for small rows.
    controls.active_words = controls.parameters > 64 ? (controls.parameters - 64 + 63) / 64 : 0;

    // Modulation layout.
    const ModulationPlan& plan = node.modulation;
    // An empty plan leaves recipe.modulation unset, and the size pass then adds nothing for it.
    if (!plan.empty()) {
        ModulationLayout layout;
        const std::uint64_t targets = plan.target_count();
        layout.wide = node.laws.parameter == ParameterLaw::Binary64;
        // The targets go entirely to one of the two precisions and the other count is 0, so the
        // size pass pays for one target array only.
        layout.wide_targets = layout.wide ? targets : 0;
        layout.binary32_targets = layout.wide ? 0 : targets;
        layout.domains = targets;
        // Slots are kept per source only when there are fewer sources than targets: 2 sources and
        // 5 targets give 2 slots, while 5 sources and 3 targets, or equal counts, give none.
        layout.offset_slots = plan.sources.size() < targets ? plan.sources.size() : 0;
        layout.offset_law = plan.precise ? OffsetLaw::DoubleDouble : OffsetLaw::Binary64;
        recipe.modulation = layout;
    }

    // Sizes: the runtime states of these kinds live inside the node record
    // (counted by the voice); the control and modulation vectors are one
    // allocation each when not empty.
    const std::uint64_t row_bytes = controls.precision == SmootherPrecision::Binary32   ? sizeof(Binary32SmootherRow)
                                    : controls.precision == SmootherPrecision::Binary64 ? sizeof(Binary64SmootherRow)
                                                                                         : sizeof(DoubleDoubleSmootherRow);
    StorageSize size{};
    // The control vectors as count and element size. With 10 parameters and no wide values, the
    // smoother rows and the 40 bytes of floats make two allocations; wide values add 80 bytes and
    // a third.
    const std::pair<std::uint64_t, std::uint64_t> arrays[] = {
        {controls.parameters, row_bytes},
        {controls.binary32_values, sizeof(float)},
        {controls.active_words, sizeof(std::uint64_t)},
        {controls.wide_values ? controls.parameters : 0, sizeof(double)},
    };
    // States that own an array: the unison voices, the function rows.
    const std::uint64_t state_elements = [&]() -> std::uint64_t {
        // At most one of these applies, since a node has one kind. The comb is recognised by its
        // layout, which the shape checks set for that kind alone.
        if (const auto* unison = std::get_if<kind::Unison>(&node.kind)) return unison->oscillators;
        if (const auto* function = std::get_if<kind::FunctionGenerator>(&node.kind)) return function->segments;
        if (recipe.comb_layout) return recipe.comb_layout->capacity;
        return 0;
    }();
    // Must name the same kinds as the element count above: a kind counted there but missing here
    // would add an allocation of 0 bytes. The function law changes the size of a segment, so it
    // has to be the law the node will run with.
    const std::uint64_t state_element_bytes = std::holds_alternative<kind::Unison>(node.kind) ? sizeof(UnisonVoice)
                                              : std::holds_alternative<kind::FunctionGenerator>(node.kind)
                                                  ? (node.laws.native_function == 1 ? sizeof(WideMsegSegment)
                                                                                    : sizeof(MsegSegment))
                                              : std::holds_alternative<kind::CombResonator>(node.kind) ? sizeof(double)
                                                                                                      : 0;
    if (state_elements > 0) {
        const auto part = array_size(state_elements, state_element_bytes);
        if (!part) return std::unexpected(part.error());
        const auto sum = checked_sum(size, *part);
        if (!sum) return std::unexpected(sum.error());
        size = *sum;
    }
    for (const auto& [count, bytes] : arrays) {
        const auto part = array_size(count, bytes);
        if (!part) return std::unexpected(part.error());
        const auto sum = checked_sum(size, *part);
        if (!sum) return std::unexpected(sum.error());
        size = *sum;
    }
    if (recipe.modulation) {
        const ModulationLayout& layout = *recipe.modulation;
        // A double-double offset takes two doubles, so 3 slots count as 6 values, or 48 bytes.
        const std::uint64_t slot_words = layout.offset_law == OffsetLaw::DoubleDouble ? 2 : 1;
        std::uint64_t offset_values = 0;
        // Checked before array_size sees the count, because a product that had already wrapped
        // would look like a small, valid array.
        if (__builtin_mul_overflow(layout.offset_slots, slot_words, &offset_values)) {
            return std::unexpected(SynthesisStorageError::CapacityOverflow);
        }
        // One of the two target counts is 0, so the overlay adds at most three allocations.
        const std::pair<std::uint64_t, std::uint64_t> overlay[] = {
            {offset_values, sizeof(double)},
            {layout.binary32_targets, sizeof(float)},
            {layout.domains, sizeof(ParameterDomain)},
            {layout.wide_targets, sizeof(double)},
        };
        for (const auto& [count, bytes] : overlay) {
            const auto part = array_size(count, bytes);
            if (!part) return std::unexpected(part.error());
            const auto sum = checked_sum(size, *part);
            if (!sum) return std::unexpected(sum.error());
            size = *sum;
        }
    }
    // Both helpers are asked for every node and their answers added to the total. State already
    // counted above, such as the unison voices, function segments and comb history, must not be
    // reported by them too, or it would count twice.
    if (const auto sum = checked_sum(size, family_runtime_size(node, recipe.storage_kind),
                                     source_runtime_size(node, recipe.storage_kind));
        sum) {
        size = *sum;
    } else {
        return std::unexpected(sum.error());
    }
    recipe.size = size;
    return recipe;
}

}  // namespace synth_core::modular
