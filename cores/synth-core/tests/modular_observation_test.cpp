// The observation probe: its refusals, the newest-voice fold and readings
// of node outputs and parameters.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_staging.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// Builds small graphs, plays a note on an instrument made from them and checks what a probe of
// that instrument returns. A request holds target slots, each empty or naming a node output or a
// parameter; the reply has a value per slot and tells which voice was read. Order matters in these
// tests: a probe is refused while no voice sounds, and refused again, with another code, after the
// note but before the first render. The last test needs no instrument and checks the choice of the
// voice on plain candidate lists.
SharedModularGraph probe_graph() {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .value("Level", 0.5)
        .fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{4}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{1});
    builder.return_node(NodeId{4});
    auto graph = builder.build();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    return std::move(*graph);
}

// Finds the parameter's id through its label, so the tests hold no id number of their own. When no
// name matches, a failure is recorded and a default key returned, which lets the calling test run
// on but not pass.
ParameterKey probe_level_key() {
    const auto names = node_parameter_names(NodeKind{kind::Oscillator{OscillatorShape::Saw}});
    for (const auto& name : names) {
        if (name.label == "Level") {
            return ParameterKey::make(NodeId{1}, name.id, 0);
        }
    }
    ADD_FAILURE() << "no Level";
    return {};
}

// In an expected ProbeError the first number tells the refusals apart and the second is the slot
// at fault: node 9 sits in targets[2] and gives {2, 2}. Refusals that concern no single slot carry
// 0.
TEST(ObservationProbe, RefusalsInOrder) {
    const SharedModularGraph graph = probe_graph();
    auto built = ModularInstrument::build(graph, 2, 48000.0f, nullptr);
    ASSERT_TRUE(built.has_value());
    ModularInstrument& instrument = **built;
    ProbeRequest none;
    ProbeRequest third_absent;
    // Slots 0 and 1 are valid, so an answer naming slot 2 shows that the check goes on past good
    // targets to the first bad one.
    third_absent.targets[0] = ProbeTarget::node_output(NodeId{1}, 0);
    third_absent.targets[1] = ProbeTarget::of_parameter(probe_level_key());
    third_absent.targets[2] = ProbeTarget::node_output(NodeId{9}, 0);
    ProbeRequest bad_parameter;
    bad_parameter.targets[0] = ProbeTarget::of_parameter(ParameterKey::make(NodeId{1}, 250, 0));
    ProbeRequest bad_output;
    // Slots 0 to 4 stay empty. The refusal must still say 5, the slot's own index and not its rank
    // among the filled ones.
    bad_output.targets[5] = ProbeTarget::node_output(NodeId{1}, 40);
    ProbeRequest good;
    good.targets[0] = ProbeTarget::node_output(NodeId{1}, 0);
    good.targets[3] = ProbeTarget::of_parameter(probe_level_key());
    struct Row {
        const char* name;
        const ProbeRequest* request;
        ProbeError expected;
    };
    const Row silent_rows[] = {
        {"every target none", &none, {1, 0}},
        {"third target absent", &third_absent, {2, 2}},
        {"parameter not of the kind", &bad_parameter, {2, 0}},
        {"output beyond the node", &bad_output, {2, 5}},
        {"every voice silent", &good, {3, 0}},
    };
    // No note has been played yet, so every row meets silent voices. The malformed requests still
    // get 1 or 2 and only the good one gets 3, which fixes the order: the request is checked
    // before the voices.
    for (const Row& row : silent_rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(instrument.probe(*row.request).error(), row.expected);
    }
    instrument.note_on(60, 0.0f, 0.8f);
    EXPECT_EQ(instrument.probe(none).error(), (ProbeError{1, 0}));
    // The note gets the same request past refusal 3, but there is no rendered output to read yet.
    EXPECT_EQ(instrument.probe(good).error(), (ProbeError{4, 0})) << "before any render";
    std::vector<float> left(64, 0.0f);
    std::vector<float> right(64, 0.0f);
    instrument.render(left, right);
    // Opened after the buffers and the render, so that it counts the probe's own allocations
    // alone.
    const test_support::AllocationScope scope;
    const auto reading = instrument.probe(good);
    EXPECT_EQ(scope.counts().allocations, 0u);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->values[0].present, 0u);
    // The direct read takes 0 for the node that the probe names by id 1. It must use the voice the
    // probe reports, as two voices exist and only one got the note.
    EXPECT_EQ(reading->values[0].voice_value, instrument.voice(reading->selection.voice).read_node_output(0, 0).value);
    // Slot 1 was left empty in the request; 2 marks that, while the answered slot 0 reports 0.
    EXPECT_EQ(reading->values[1].present, 2u);
    ASSERT_TRUE(reading->values[3].patch.has_value());
    EXPECT_FLOAT_EQ(std::get<0>(*reading->values[3].patch), 0.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(reading->values[3].voice_value), 0.5f);
    EXPECT_EQ(reading->selection.key, 60);
    EXPECT_FALSE(reading->selection.released);
    const ProbeReading32 narrow = reading->to_binary32();
    EXPECT_EQ(narrow.values[0].voice_value, static_cast<float>(reading->values[0].voice_value));
    EXPECT_EQ(narrow.values[1].present, 2u);
}

// A voice on the wide path is read in binary64 with its carrier flag: the
// product of two inputs of 0.1 (connection gains on a constant 1) is the
// binary64 product, not its rounding to binary32; the narrowed reading
// rounds it. A binary32 voice reads with the flag clear.
TEST(ObservationProbe, WideOutputsKeepTheirPrecision) {
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide path" : "binary32 path");
        ModularGraphBuilder builder;
        builder.add_node(NodeId{1}, kind::Constant{}).value("Value", 1.0);
        // Both factors are 1.0 x 0.1, so the inexact 0.1 enters through the connection gains and
        // the multiplication has something to round.
        builder.add_node(NodeId{2}, kind::Math{MathOperation::Multiply}).connect(0, NodeId{1}, 0, 0.1).connect(1, NodeId{1}, 0, 0.1);
        builder.add_node(NodeId{3}, kind::Output{}).connect(0, NodeId{2}).connect(1, NodeId{2});
        builder.return_node(NodeId{3});
        if (wide) builder.wide_carrier();
        auto graph = builder.build();
        ASSERT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
        auto built = ModularInstrument::build(*graph, 1, 48000.0f, nullptr);
        ASSERT_TRUE(built.has_value());
        ModularInstrument& instrument = **built;
        instrument.note_on(60, 0.0f, 0.8f);
        std::vector<float> left(16, 0.0f);
        std::vector<float> right(16, 0.0f);
        instrument.render(left, right);
        ProbeRequest request;
        request.targets[0] = ProbeTarget::node_output(NodeId{2}, 0);
        const auto reading = instrument.probe(request);
        ASSERT_TRUE(reading.has_value());
        const double value = reading->values[0].voice_value;
        EXPECT_EQ(reading->values[0].wide, wide ? 1u : 0u);
        if (wide) {
            EXPECT_EQ(value, 0.1 * 0.1);
            // A round trip through float changes the value, so it cannot have passed through
            // binary32 on its way here.
            EXPECT_NE(value, static_cast<double>(static_cast<float>(value)));
        } else {
            // 0.1 rounded to binary32 and squared is about 0.0100000003, which lies within 1e-8 of
            // 0.01. The round trip below then changes nothing, as the value already was a binary32
            // number.
            EXPECT_NEAR(value, 0.01, 1e-8);
            EXPECT_EQ(value, static_cast<double>(static_cast<float>(value)));
        }
        EXPECT_EQ(reading->to_binary32().values[0].voice_value, static_cast<float>(reading->values[0].voice_value));
        const ObservedOutput observed[] = {{2, 0}};
        // The second way of reading the newest voice must agree with the probe in both value and
        // width.
        const auto values = observe_newest_voice(instrument, observed);
        ASSERT_TRUE(values.has_value());
        EXPECT_EQ((*values)[0].value, reading->values[0].voice_value);
        EXPECT_EQ((*values)[0].wide, wide);
    }
}

TEST(ObservationProbe, NewestVoiceFold) {
    struct Row {
        const char* name;
        // A candidate is a sounding flag and a serial. The highest serial among sounding voices
        // wins: in the third row 20 is skipped as silent, and index 2 takes the tie at 9 from
        // index 0.
        std::vector<ProbeCandidate> voices;
        std::optional<std::size_t> expected;
    };
    const Row rows[] = {
        {"serials 7 and 9", {{true, 7}, {true, 9}}, 1},
        {"serials 9 and 7", {{true, 9}, {true, 7}}, 0},
        {"a tie goes to the later voice", {{true, 9}, {false, 20}, {true, 9}}, 2},
        {"silent voices never", {{false, 9}, {false, 7}}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(select_voice(row.voices), row.expected);
    }
}

}  // namespace
}  // namespace synth_core::modular
