// The storage rows of the source nodes.
#include "synth/modular/nodes/sources/source_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"

namespace synth_core::modular {
namespace {

// Column of `Note start phase` and `Restart phase on note` in both lists.
constexpr std::size_t source_start_phase_column = 5;
// Column 6 is the highest one named here, so build_source_runtime measures the control list
// against it: fewer than 7 entries fail its check.
constexpr std::size_t source_restart_column = 6;

// Reads the value a control is heading for, not its smoothed current value, from the one row list
// that matches the precision. A missing row counts as 0.0, which the callers take as start phase 0
// and restart off.
double source_row_target(const NodeControlStorage& controls, std::size_t i) {
    switch (controls.precision) {
        case SmootherPrecision::Binary32:
            return i < controls.rows32.size() ? controls.rows32[i].target : 0.0;
        case SmootherPrecision::Binary64:
            return i < controls.rows64.size() ? controls.rows64[i].target : 0.0;
        case SmootherPrecision::DoubleDouble:
            return i < controls.rows_dd.size() ? controls.rows_dd[i].target : 0.0;
    }
    // Reached only when the precision holds none of the three enumerators; the result is the same
    // as for a missing row.
    return 0.0;
}

// Puts the phase of whichever source runtime the node holds back to the target of the start phase
// column. A state of another type is left alone without an error, so callers check the storage
// kind first.
void reset_source(NodeStorage& storage) {
    const double start = source_row_target(storage.controls, source_start_phase_column);
    if (auto* sine = std::get_if<SineSourceRuntime>(&storage.state)) {
        reset_sine_source_phase(*sine, static_cast<float>(start));
    } else if (auto* table = std::get_if<WavetableSourceRuntime>(&storage.state)) {
        reset_wavetable_source_phase(*table, static_cast<float>(start));
    } else if (auto* fm = std::get_if<Fm64SourceRuntime>(&storage.state)) {
        // The FM source takes the start phase as a double, while the two branches above round it
        // to binary32. A binary64 target of 0.1 therefore arrives here unrounded.
        reset_native_fm_phase(*fm, start);
    }
}

}  // namespace

std::optional<NodePorts> source_node_ports(const NodeKind& node_kind) {
    if (std::holds_alternative<kind::FmOperator>(node_kind)) return NodePorts{4, 1};
    if (std::holds_alternative<kind::Wavetable>(node_kind)) return NodePorts{5, 1};
    return std::nullopt;
}

// Checks run from the general to the particular: the range of the law first, then the rules of
// each kind. The first failure gives the message, so a node with two problems reports only one.
std::optional<std::string> source_law_refusal(const GraphNode& node) {
    const SourceLaw law = node.laws.source;
    const std::string_view name = node_kind_name(node.kind.index());
    // A lambda, so the law's name is looked up only for the last message, after the range check
    // has passed.
    const auto law_text = [&] { return source_law_name(law); };
    // The enum is compared as a number because it can carry a value without an enumerator: 3 is
    // refused here, and the branches below need only tell 0 to 2 apart.
    if (static_cast<std::uint8_t>(law) > 2) {
        return fmt::format("source law {} of {} is not 0 to 2", static_cast<unsigned>(law), name);
    }
    if (std::holds_alternative<kind::FmOperator>(node.kind)) {
        if (static_cast<std::uint8_t>(node.laws.fm) > 1) {
            return fmt::format("FM arithmetic law {} of FmOperator is not 0 or 1",
                               static_cast<unsigned>(node.laws.fm));
        }
        if (law == SourceLaw::Moment20) {
            return std::string("source law Moment20 of FmOperator is granted only to wavetable sources");
        }
        // The requirement runs one way: binary64 parameters together with the other FM arithmetic
        // law are accepted.
        if (node.laws.fm == FmArithmeticLaw::Binary64) {
            // The native FM node computes in binary64 from binary64 controls.
            if (node.laws.parameter != ParameterLaw::Binary64) {
                return std::string("the native FM node (FM arithmetic law Binary64) needs binary64 parameters");
            }
        }
        return std::nullopt;
    }
    if (const auto* table = std::get_if<kind::Wavetable>(&node.kind)) {
        if (law == SourceLaw::Reconstructed20) {
            return std::string("source law Reconstructed20 of Wavetable is granted only to sine and FM sources");
        }
        // The null test has to come first, since the next two read through the pointer. No
        // binding, a binding with another id and a binding without a bank all give the same
        // message.
        if (node.wavetable == nullptr || node.wavetable->id != table->bank || node.wavetable->bank == nullptr) {
            return fmt::format("WavetableId({}) is not bound to a bank", table->bank.value);
        }
        return std::nullopt;
    }
    if (law != SourceLaw::LegacyPoint) {
        return fmt::format("source law {} of {} has no storage row yet", law_text(), name);
    }
    return std::nullopt;
}

bool source_storage_kind(NodeStorageKind storage_kind) {
    return storage_kind == NodeStorageKind::PhaseSource || storage_kind == NodeStorageKind::WavetableSource ||
           storage_kind == NodeStorageKind::NativeFm;
}

StorageSize source_runtime_size(const GraphNode& node, NodeStorageKind storage_kind) {
    // Three allocations: the moment state, the decimator and its bounds. A wavetable source under
    // another law falls through to the empty size below.
    if (storage_kind == NodeStorageKind::WavetableSource && node.laws.source == SourceLaw::Moment20) {
        return StorageSize{sizeof(phase_reconstruction::MomentSourceState) + phase_reconstruction::decimator_state_bytes +
                               sizeof(phase_reconstruction::DecimatorBoundsState),
                           3};
    }
    // Only Reconstructed20 gives these two kinds state outside the node record: one allocation for
    // the source state and one for the decimator.
    const bool kernel = (storage_kind == NodeStorageKind::PhaseSource || storage_kind == NodeStorageKind::NativeFm) &&
                        node.laws.source == SourceLaw::Reconstructed20;
    if (!kernel) {
        return {};
    }
    return StorageSize{phase_reconstruction::shared_source_state_bytes + phase_reconstruction::decimator_state_bytes,
                       2};
}

// The storage kind picks the binder, and the law travels on as a plain number. The plan pointer is
// passed through without a check here.
NodeRuntimeState build_source_runtime(const GraphNode& node, NodeStorageKind storage_kind,
                                      std::span<const float> controls, const dsp_core::SharedBacking* plan,
                                      float sample_rate, const MomentBinding& moment) {
    pcm_core::require(controls.size() > source_restart_column, "source controls");
    const auto law = static_cast<std::uint8_t>(node.laws.source);
    const float start = controls[source_start_phase_column];
    switch (storage_kind) {
        case NodeStorageKind::PhaseSource:
            return bind_reconstructed_law(law, plan, start, sample_rate);
        case NodeStorageKind::NativeFm: {
            // A node with binary64 values takes its start phase straight from them, because the
            // float list has already lost digits. The at() call throws if that list has fewer than
            // 6 entries.
            const double wide = node.values.precision == ValuePrecision::Binary64
                                    ? node.values.values.at(source_start_phase_column)
                                    : static_cast<double>(start);
            return bind_native_fm_law(law, plan, sample_rate, wide);
        }
        case NodeStorageKind::WavetableSource:
            // The bank is read through this pointer on the next line, so an unbound node must stop
            // here.
            pcm_core::require(node.wavetable != nullptr, "a wavetable source names its bank");
            return bind_moment_law(node.wavetable->bank, law,
                                   MomentSourceResources{plan, moment.prefilter, moment.moment_bank}, start,
                                   sample_rate);
        default:
            pcm_core::precondition_failed("internal error: entered unreachable code: node storage row");
    }
}

// Renders one binary32 sample into output 0 from the current control values; other outputs are not
// written. A native FM state stops with a failed precondition, as it has to go through
// native_fm_wide_tick.
void source_tick(NodeStorage& storage, std::span<const float> inputs, std::span<float> outputs) {
    const std::span<const float> controls = storage.controls.values;
    std::visit(Overloaded{
                   [&](SineSourceRuntime& s) { outputs[0] = render_sine_source(s, inputs, controls, s.rate); },
                   [&](WavetableSourceRuntime& s) { outputs[0] = render_wavetable_source(s, inputs, controls, s.rate); },
                   [](Fm64SourceRuntime&) {
                       pcm_core::precondition_failed(
                           "internal error: entered unreachable code: native FM requires the validated wide entry");
                   },
                   [](auto&) { pcm_core::precondition_failed("internal error: entered unreachable code: node storage row"); },
               },
               storage.state);
}

// The state must already be the FM runtime; std::get throws for any other.
void native_fm_wide_tick(NodeStorage& storage, std::span<const double> inputs, std::span<double> outputs) {
    const NodeControlStorage& c = storage.controls;
    Fm64SourceRuntime& source = std::get<Fm64SourceRuntime>(storage.state);
    if (c.has_wide_values) {
        outputs[0] = render_native_fm(source, inputs, c.wide_values);
        return;
    }
    // Without wide values the binary32 controls are widened, at most 7 of them. A shorter list is
    // passed at its own length, not padded with zeros.
    std::array<double, 7> controls{};
    const std::size_t count = std::min(controls.size(), c.values.size());
    for (std::size_t i = 0; i < count; ++i) controls[i] = c.values[i];
    outputs[0] = render_native_fm(source, inputs, std::span<const double>(controls.data(), count));
}

void native_fm_binary32_loop_tick(NodeStorage& storage, std::span<const float> inputs, std::span<float> outputs) {
    // Room for the four inputs of FmOperator; further inputs are ignored.
    std::array<double, 4> wide{};
    const std::size_t count = std::min(wide.size(), inputs.size());
    for (std::size_t i = 0; i < count; ++i) wide[i] = inputs[i];
    std::array<double, 1> out{};
    native_fm_wide_tick(storage, std::span<const double>(wide.data(), count), out);
    // The finite test precedes the clamp, so an infinity becomes 0 and not 1000000, and a NaN does
    // not get through. A finite 2500000 becomes 1000000.
    const double y = std::isfinite(out[0]) ? std::clamp(out[0], -1000000.0, 1000000.0) : 0.0;
    // Clears the whole span first, so outputs after the first read as silence. The span must hold
    // at least one element.
    std::fill(outputs.begin(), outputs.end(), 0.0f);
    outputs[0] = static_cast<float>(y);
}

// True means the node is a source, not that its phase moved: with the switch off it still returns
// true.
bool source_node_note_start(NodeStorage& storage) {
    if (!source_storage_kind(storage.kind)) {
        return false;
    }
    // Testing the target makes a switch count at once: one smoothed from 0 to 1 that has only
    // reached 0.2 already restarts the phase.
    if (source_row_target(storage.controls, source_restart_column) >= 0.5) {
        reset_source(storage);
    }
    return true;
}

bool source_node_reset(NodeStorage& storage) {
    if (!source_storage_kind(storage.kind)) {
        return false;
    }
    reset_source(storage);
    return true;
}

}  // namespace synth_core::modular
