// One lane of a wide voice: the binary64 render epoch in its four forms
// (timed or untimed, checked or unchecked).
#include <algorithm>
#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/control/control_storage.hpp"
#include "synth/modular/runtime/checked_frame.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth_core::modular {
namespace {

// A unit delay of the wide path: its held binary64 value.
WideUnitDelay* wide_unit_delay(NodeStorage& node) {
    // Looks through two nested variants and yields null for any other kind of node, so callers can
    // use the result as the test.
    auto* adapter = std::get_if<WideValueAdapter>(&node.state);
    return adapter != nullptr ? std::get_if<WideUnitDelay>(&adapter->family) : nullptr;
}

}  // namespace

// The order is fixed: performance values, held delay values, nodes in evaluation order, delay
// inputs, then cursor and clock. A failing node returns early, so in that lane the delays take no
// input and neither cursor nor clock moves, though pitch and transpose have already stepped.
template <bool Timed, bool Checked>
std::expected<std::pair<float, float>, WideNodeFault> ModularVoice::render_wide_epoch() {
    const ValidatedModularGraph& graph = *storage_.graph;
    std::array<double, 4> signals{};
    for (std::size_t i = 0; i < signals.size(); ++i) {
        signals[i] = performance_.smoothed(i);
    }
    const double t = tuning_active_ ? transpose_.step() : 0.0;
    // Once the transpose has come to rest at 0 in an equal-tempered graph it is no longer stepped.
    // In other graphs it stays active even at 0.
    if (t == 0.0 && transpose_target_ == 0.0 && graph.equal_temperament) {
        tuning_active_ = false;
    }
    if (!carrier_) {
        pcm_core::precondition_failed("construction bound wide graph");
    }
    Binary64Carrier& carrier = *carrier_;
    WidePerformanceFrame frame;
    // The positions are a contract with the gatherings: their fallbacks read 0 as the frequency
    // and 2 as the gate. signals[0] is used twice, as the bend inside the pitch and unchanged at
    // position 6.
    frame.values = {carrier.pitch.advance(signals[0], t), carrier.pitch.key_value, gate_ ? 1.0 : 0.0,
                    static_cast<double>(velocity_), signals[1], signals[2], signals[0], signals[3]};
    frame.clock = &clock_;
    [[maybe_unused]] WideTransport* transport = nullptr;
    [[maybe_unused]] const TransportMetadata* metadata = nullptr;
    if constexpr (Timed) {
        if (!carrier.wide_transport) {
            pcm_core::precondition_failed("wide transport");
        }
        if (!graph.transport) {
            pcm_core::precondition_failed("compiled wide timing");
        }
        transport = &*carrier.wide_transport;
        metadata = &*graph.transport;
        // The gate must be in its ring before the first gathering, so that a delay of d counts
        // back from this lane.
        if (metadata->gate_base) {
            transport->history.at(*metadata->gate_base + transport->cursor) = frame.values[2];
        }
    }
    std::vector<double>& values = carrier.wide_values;
    const auto record_taps = [&]([[maybe_unused]] std::size_t n) {
        if constexpr (Timed) {
            // Copies a node's new outputs into the rings at the cursor, so it must run after the
            // node has written them. Delayed reads look behind the cursor.
            for (const HistoryTap& tap : metadata->nodes.at(n).taps) {
                transport->history.at(tap.base + transport->cursor) = values.at(tap.signal);
            }
        }
    };
    // All nodes share wide_inputs, so gathered inputs last only until the next call.
    const auto gather = [&](const GraphNode& row, std::size_t n) {
        if constexpr (Timed) {
            gather_wide_inputs(row.inputs, values, frame, carrier.wide_inputs, graph.precise_arithmetic, transport,
                               metadata->nodes.at(n), *metadata);
        } else {
            gather_wide_inputs_untimed(row.inputs, values, frame, carrier.wide_inputs, graph.precise_arithmetic);
        }
    };

    // Unit delays publish what they held.
    for (const std::uint64_t d : graph.delay_nodes) {
        NodeStorage& node = storage_.nodes.at(d);
        double held = 0.0;
        if (const auto* narrow = std::get_if<UnitDelayRuntime>(&node.state)) {
            // The narrow form keeps the bits of a binary32 value, and widening that to binary64 is
            // exact.
            held = static_cast<double>(std::bit_cast<float>(narrow->word));
        } else if (const WideUnitDelay* wide = wide_unit_delay(node)) {
            held = wide->value;
        }
        // Publishing before the pass lets every reader see the previous lane's value wherever it
        // stands in the evaluation order, which is what makes feedback loops computable.
        values.at(graph.nodes.at(d).outputs.start) = held;
        // The pass below skips delay nodes, so their taps have to be recorded here.
        record_taps(d);
    }

    [[maybe_unused]] WideDispatchCheck check;
    if constexpr (Checked) {
        check = {checked_, storage_.voice_index, checked_lane_};
    }
    for (const std::uint64_t n : graph.evaluation_order) {
        const GraphNode& row = graph.nodes.at(n);
        if (std::holds_alternative<kind::UnitDelay>(row.kind)) {
            // Published before the pass; running it would overwrite it.
            continue;
        }
        NodeStorage& node = storage_.nodes.at(n);
        pcm_core::require(row.inputs.size() <= carrier.wide_inputs.size(), "node inputs within the wide inputs");
        gather(row, n);
        (void)refresh_node_controls(node.controls, row.modulation, values);
        // The count is compared with the space left after start, so no sum can wrap. This guards
        // the subspan below, which does no checking of its own.
        pcm_core::require(row.outputs.start <= values.size() && row.outputs.count <= values.size() - row.outputs.start,
                          "node output span within the wide values");
        const auto inputs = std::span<const double>(carrier.wide_inputs).first(row.inputs.size());
        const auto outputs = std::span<double>(values).subspan(row.outputs.start, row.outputs.count);
        if (auto failure = precise_wide_dispatch(node, inputs, frame, outputs, carrier.scratch_inputs,
                                                 carrier.scratch_outputs, Checked ? &check : nullptr)) {
            // The nodes already run keep their new state; the caller gets the failing node's id
            // and the cause.
            return std::unexpected(WideNodeFault{row.id, *failure});
        }
        record_taps(n);
    }

    // Unit delays take this lane's input for the next.
    for (const std::uint64_t d : graph.delay_nodes) {
        const GraphNode& row = graph.nodes.at(d);
        NodeStorage& node = storage_.nodes.at(d);
        pcm_core::require(!row.inputs.empty(), "a delay node has an input slot");
        // Gathered after the pass, so the input includes this lane's outputs of all nodes. Delay
        // slots in values still hold what was published, so two delays in a row give two lanes of
        // delay and not one.
        gather(row, d);
        const double v = carrier.wide_inputs[0];
        if (auto* narrow = std::get_if<UnitDelayRuntime>(&node.state)) {
            // The value is rounded first and then limited, so the stored word is always a finite
            // binary32 number within the wide path's signal range.
            const float rounded = static_cast<float>(v);
            narrow->word = std::bit_cast<std::uint32_t>(
                std::isfinite(rounded) ? std::clamp(rounded, -1000000.0f, 1000000.0f) : 0.0f);
        } else if (WideUnitDelay* wide = wide_unit_delay(node)) {
            wide->value = safe_wide_signal(v);
        }
    }
    if constexpr (Timed) {
        // The cursor moves only after the last gathering, since all reads and writes of a lane
        // count from the same slot. With mask 7 it goes from 7 to 0.
        transport->cursor = (transport->cursor + 1) & transport->mask;
    }
    // The nodes saw the clock through frame.clock during the pass, so it may advance only now.
    advance_voice_clock();
    return wide_return_sample(values, graph.nodes.at(graph.return_node).outputs.start);
}

std::pair<float, float> ModularVoice::render_wide_lane() {
    // Without a carrier this picks the untimed form, which then fails on its own carrier check.
    const bool timed = carrier_ && carrier_->wide_transport;
    std::expected<std::pair<float, float>, WideNodeFault> lane;
    if (checked_ != nullptr) {
        lane = timed ? render_wide_epoch<true, true>() : render_wide_epoch<false, true>();
        if (!lane) {
            // A checked fault is kept in checked_fault_ and the lane returns silence, so the
            // returned pair alone does not tell a fault from a quiet lane.
            checked_fault_ = InstrumentRenderFault{std::nullopt, lane.error().node.value, checked_lane_,
                                                   lane.error().cause};
            return {0.0f, 0.0f};
        }
        return *lane;
    }
    lane = timed ? render_wide_epoch<true, false>() : render_wide_epoch<false, false>();
    // The unchecked form hands the dispatch a null check, and a node failure there counts as a
    // broken precondition, not as a fault to report.
    if (!lane) {
        pcm_core::precondition_failed("ordinary graphs contain no checked source");
    }
    return *lane;
}

// The template's body is in this source file, so these instantiations provide definitions that
// other translation units can link against.
template std::expected<std::pair<float, float>, WideNodeFault> ModularVoice::render_wide_epoch<false, false>();
template std::expected<std::pair<float, float>, WideNodeFault> ModularVoice::render_wide_epoch<true, false>();
template std::expected<std::pair<float, float>, WideNodeFault> ModularVoice::render_wide_epoch<false, true>();
template std::expected<std::pair<float, float>, WideNodeFault> ModularVoice::render_wide_epoch<true, true>();

}  // namespace synth_core::modular
