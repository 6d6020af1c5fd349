// The modular instrument's host level: the common parameters through the
// performance snapshot, patch parameters, selection macros and the host
// updates an instrument event carries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "synth_core/host_update.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth/modular/host/modular_instrument.hpp"

namespace synth_core::modular {
namespace {

// Serves two ends in these tests: as a value a setter has to refuse, and as the expected read-back
// for an id that does not exist. NaN never equals itself, so the comparing loop has to go through
// isnan.
constexpr double host_nan = std::numeric_limits<double>::quiet_NaN();

// Looks the column up by label so that the tests do not hard-code a position. The index found is
// used for the patch and effective rows, for rows32 and as the bit number in active_low.
std::size_t host_column_of(const NodeKind& node_kind, std::string_view label) {
    const auto names = node_parameter_names(node_kind);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].label == label) {
            return i;
        }
    }
    // ADD_FAILURE does not end the test, and the fatal gtest macros cannot be used in a function
    // that returns a value. A missing label therefore fails the test while the caller carries on
    // with column 0.
    ADD_FAILURE() << "no column " << label;
    return 0;
}

// Node 1, the saw, is added first and so sits at index 0, which the tests rely on when they read
// nodes[0] or node(0). The builder is returned unbuilt so that a test can add a macro or check
// that build() refuses the graph.
ModularGraphBuilder make_host_saw(MonoSettings mode = {}, HostBlocks host = {}) {
    ModularGraphBuilder builder;
    builder.add_node(NodeId{1}, kind::Oscillator{OscillatorShape::Saw})
        .value("Level", 0.5)
        .fallback(0, InputFallback::Frequency);
    builder.add_node(NodeId{2}, kind::Output{}).connect(0, NodeId{1}).connect(1, NodeId{1});
    builder.return_node(NodeId{2}).voice_mode(mode).host(host);
    return builder;
}

// Returns null after recording a failure, so a caller must assert on the result before using it.
// The default of two voices lets a test look at voice 1 and see that a change went beyond the
// first voice.
std::unique_ptr<ModularInstrument> build_host_instrument(const SharedModularGraph& graph,
                                                         std::uint64_t polyphony = 2) {
    auto built = ModularInstrument::build(graph, polyphony, 48000.0f, nullptr);
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : nullptr;
}

// For graphs that have to build, since the result is moved out right after the check. Tests that
// expect a refusal call build() on the builder themselves.
SharedModularGraph share_built(const ModularGraphBuilder& builder) {
    auto graph = builder.build();
    EXPECT_TRUE(graph.has_value()) << (graph ? "" : to_string(graph.error()));
    return std::move(*graph);
}

TEST(PerformanceSnapshot, DefaultsFollowTheTable) {
    const PerformanceSnapshot snapshot;
    ASSERT_TRUE(snapshot.is_valid());
    for (const CommonParameter& row : common_parameters()) {
        SCOPED_TRACE(std::string(row.label));
        EXPECT_EQ(snapshot.get(row.id), row.default_value);
    }
    // 0.7f widened to double. The comparison is exact, so a table entry written as the double 0.7
    // would fail here; the 0.01f minimum below works the same way.
    EXPECT_EQ(common_parameters()[2].default_value, 0.699999988079071);
    EXPECT_EQ(common_parameters()[14].minimum, 0.009999999776482582);
    EXPECT_TRUE(common_parameters()[6].structural);
    EXPECT_TRUE(common_parameters()[19].binary64);

    // Written straight to the field, past the checks in set(), so is_valid() has to find the zero
    // reference by itself.
    PerformanceSnapshot broken;
    broken.graph_reference = 0.0;
    EXPECT_FALSE(broken.is_valid());
}

TEST(PerformanceSnapshot, SetRefusesAndStores) {
    struct Case {
        const char* name;
        std::uint8_t id;
        double value;
        bool taken;
        double read_back;
    };
    const Case cases[] = {
        {"priority above its maximum", 7, 5.0, false, 0.0},
        {"legato not integral", 8, 0.5, false, 1.0},
        {"attack below its minimum", 0, 0.1, false, 5.0},
        {"attack as binary32", 0, 12.3, true, static_cast<double>(12.3f)},
        {"release NaN", 3, host_nan, false, 250.0},
        {"transpose", 16, -7.0, true, -7.0},
        {"reference keeps binary64", 19, 432.1, true, 432.1},
        {"unknown id", 20, 0.0, false, host_nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PerformanceSnapshot snapshot;
        EXPECT_EQ(snapshot.set(c.id, c.value), c.taken);
        if (std::isnan(c.read_back)) {
            EXPECT_TRUE(std::isnan(snapshot.get(c.id)));
        } else {
            EXPECT_EQ(snapshot.get(c.id), c.read_back);
        }
    }
}

TEST(PerformanceSnapshot, LawsTimesAndReferences) {
    PerformanceSnapshot mono;
    ASSERT_TRUE(mono.set(6, 1.0));  // the play mode through the snapshot itself
    EXPECT_EQ(mono.voice_mode.law, 0u);
    // Changing the law also swaps the live glide times. Neither time was set here, so the 80 read
    // below is the default exponential rise.
    ASSERT_TRUE(mono.set(11, 2.0));
    EXPECT_EQ(mono.voice_mode.law, 2u);
    EXPECT_EQ(mono.get(14), 80.0);
    // A linear time while the exponential law is in force is stored aside.
    ASSERT_TRUE(mono.set(12, 100.0));
    EXPECT_EQ(mono.get(12), 100.0);
    EXPECT_EQ(mono.voice_mode.rise, 80.0f);
    // Going to the linear law brings in the 100 stored aside above. The fall was never set, so it
    // arrives as its default of 36.
    ASSERT_TRUE(mono.set(11, 1.0));
    EXPECT_EQ(mono.voice_mode.rise, 100.0f);
    EXPECT_EQ(mono.voice_mode.fall, 36.0f);
    // The exponential times of the old law were kept.
    EXPECT_EQ(mono.get(14), 80.0);
    EXPECT_NE(mono.presence & snapshot_exponential_times, 0);
    // Back to polyphonic keeps the mono settings as the stored ones.
    ASSERT_TRUE(mono.set(6, 0.0));
    // The live mode no longer holds a law or a rise, yet ids 11 and 12 still answer, now from the
    // stored mono settings.
    EXPECT_TRUE(mono.voice_mode.polyphonic());
    EXPECT_EQ(mono.get(11), 1.0);
    EXPECT_EQ(mono.get(12), 100.0);

    PerformanceSnapshot tuned;
    ASSERT_TRUE(tuned.set(18, 1.0));
    ASSERT_TRUE(tuned.set(19, 432.0));
    // Switching the override off empties reference_override but does not lose the number: id 19
    // goes on reading 432.
    ASSERT_TRUE(tuned.set(18, 0.0));
    EXPECT_FALSE(tuned.reference_override);
    EXPECT_EQ(tuned.get(19), 432.0);

    // The fields are reference, transpose and fine tune. A NaN transpose keeps the current 3, and
    // a fine tune of 2000 is clamped to 1200, so the update is taken instead of refused.
    HostUpdate tuning{SetTuning{std::nullopt, std::numeric_limits<float>::quiet_NaN(), 2000.0f}};
    tuned.transpose = 3.0f;
    ASSERT_TRUE(tuned.update(tuning));
    EXPECT_EQ(tuned.transpose, 3.0f);
    EXPECT_EQ(tuned.fine_tune, 1200.0f);

    // The play mode is structural for an update; a voice mode needs a mono
    // snapshot.
    PerformanceSnapshot poly;
    // SetCommonParameter takes the value first and the id second, the reverse of set(). The same
    // change of id 6 that set() accepted above is refused when it comes as an update.
    EXPECT_FALSE(poly.update(HostUpdate{SetCommonParameter{1.0, 6}}));
    EXPECT_FALSE(poly.update(HostUpdate{SetVoiceMode{MonoSettings{1, 10.0f, 10.0f, {1, 0, 1, 0}}}}));
    PerformanceSnapshot other = poly;
    other.graph_reference = 441.0;
    EXPECT_FALSE(poly.update(HostUpdate{other}));
    EXPECT_EQ(HostUpdate{other}.kind(), 0u);
    // The kind depends on the content as well as the type: the same snapshot moves from kind 0 to
    // kind 1 once it carries a reference override.
    other.reference_override = 430.0;
    EXPECT_EQ(HostUpdate{other}.kind(), 1u);
    EXPECT_EQ(HostUpdate{SetCommonParameter{}}.kind(), 10u);
}

TEST(PerformanceSnapshot, MappingSupport) {
    // Law 2 is in force here, so the mono rise and fall of 50 and 70 are exponential times, and
    // the linear pair 10 and 20 is kept beside them. No separate exponential pair is stored.
    const StoredGlideSettings stored{432.0, MonoSettings{2, 50.0f, 70.0f, {1, 0, 1, 2}},
                                     std::array<float, 2>{10.0f, 20.0f}, std::nullopt};
    struct Case {
        const char* name;
        std::uint8_t id;
        HostMappingValues expected;
    };
    // In these cases the second slot carries what is read from the mono settings and the first
    // what is kept outside them. The linear rise thus gives 10 in the first slot, the exponential
    // fall 70 in the second, and transpose, which is not stored, leaves both empty.
    const Case cases[] = {
        {"priority", 7, {std::nullopt, 2.0}},
        {"law", 11, {std::nullopt, 2.0}},
        {"linear rise, law 2 stored", 12, {10.0, std::nullopt}},
        {"exponential fall of the stored law", 15, {std::nullopt, 70.0}},
        {"reference", 19, {432.0, std::nullopt}},
        {"transpose", 16, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host_mapping_snapshot(c.id, stored), c.expected);
    }
    EXPECT_EQ(host_mapping_snapshot(11, std::nullopt), HostMappingValues{});

    // Only the fields the incoming record changed replace the live ones; a
    // law 0 record ignores its rise and fall.
    StoredGlideSettings base = stored;
    base.mono->law = 0;
    StoredGlideSettings incoming = base;
    incoming.mono->rise = 1.0f;
    incoming.linear_times = std::array<float, 2>{11.0f, 20.0f};
    StoredGlideSettings live = stored;
    live.patch_reference = 440.0;
    // A three-way merge, field by field against base. The incoming reference is still base's 432,
    // so the live 440 stays; the linear pair went from 10 to 11 in its first entry, so the
    // incoming pair wins.
    const StoredGlideSettings merged = merge_host_snapshots(base, incoming, live);
    EXPECT_EQ(merged.mono, live.mono);
    EXPECT_EQ(merged.linear_times, incoming.linear_times);
    EXPECT_EQ(merged.patch_reference, 440.0);
}

TEST(ModularHost, ParametersReachVoicesOnlyWhenTheyChange) {
    const SharedModularGraph graph = share_built(make_host_saw());
    auto instrument = build_host_instrument(graph, 1);
    ASSERT_TRUE(instrument);
    const NodeKind oscillator = graph->nodes[0].kind;
    const std::size_t level = host_column_of(oscillator, "Level");
    const ParameterDescriptor& descriptor = node_parameter_names(oscillator)[level];
    const ParameterKey key = ParameterKey::make(NodeId{1}, descriptor.id, 0);
    // One bit for each column whose smoother is still moving. It is read anew at each call, since
    // every update below may change it.
    const auto active = [&] { return instrument->voice(0).node(0).controls.active_low; };
    // A sounding voice whose smoothers have all settled.
    instrument->note_on(60, 0.0f, 0.8f);
    std::vector<float> left(256), right(256);
    instrument->render(left, right);
    // Fatal on purpose: the checks below tell a started smoother from an idle one by this mask,
    // which means nothing unless it begins at zero.
    ASSERT_EQ(active(), 0u);

    // 0.5 is the level the graph already has, so the call is accepted but no smoother starts.
    EXPECT_TRUE(instrument->set_parameter(key, 0.5f));
    EXPECT_EQ(active(), 0u);
    // A real change sets just the bit of its own column and moves the smoother's target, while the
    // effective row takes the new value at once.
    EXPECT_TRUE(instrument->apply_host_update(HostUpdate{SetParameter32{0.25f, key}}));
    EXPECT_EQ(active(), std::uint64_t{1} << level);
    EXPECT_EQ(instrument->voice(0).node(0).controls.rows32[level].target, 0.25f);
    EXPECT_EQ(std::get<float>(instrument->effective_rows()[0].get(level)), 0.25f);
    // Out of range: resolved by the descriptor.
    EXPECT_TRUE(instrument->set_parameter(key, 7.0f));
    EXPECT_EQ(std::get<float>(instrument->patch_rows()[0].get(level)), descriptor.maximum);

    EXPECT_FALSE(instrument->set_parameter(key, 0.5));  // binary64 on a binary32 graph
    // Unlike an out of range value, a key that resolves to nothing is refused: first an unknown
    // node, then an unknown parameter id on a known node.
    EXPECT_FALSE(instrument->set_parameter(ParameterKey::make(NodeId{9}, key.id(), 0), 0.5f));
    EXPECT_FALSE(instrument->set_parameter(ParameterKey::make(NodeId{1}, 250, 0), 0.5f));
}

TEST(ModularHost, MacrosShapeTheirTargets) {
    auto built = make_host_saw().macro(7, 0, 0.25f).build_graph();
    ASSERT_TRUE(built.has_value());
    const std::size_t level = host_column_of(built->nodes[0].kind, "Level");
    // The target is added after build_graph() because it needs the column index, which is looked
    // up in the built graph. It names the node by position 0, not by its NodeId of 1.
    built->macros[0].targets.push_back({0.5, 0, level});
    auto shared = SharedModularGraph::share(std::move(*built));
    ASSERT_TRUE(shared.has_value());
    auto instrument = build_host_instrument(*shared);
    ASSERT_TRUE(instrument);
    const auto effective = [&] { return std::get<float>(instrument->effective_rows()[0].get(level)); };
    const auto target = [&] { return instrument->voice(1).node(0).controls.rows32[level].target; };
    // 0.5 + 0.5 x 0.25, and the voices start from it.
    EXPECT_EQ(effective(), 0.625f);
    EXPECT_EQ(target(), 0.625f);
    // The current value matches the target from the start, so a new voice does not glide from the
    // patch level of 0.5 up to 0.625.
    EXPECT_EQ(instrument->voice(1).node(0).controls.rows32[level].current, 0.625f);

    EXPECT_TRUE(instrument->set_macro(7, std::numeric_limits<float>::quiet_NaN()));  // the default
    EXPECT_EQ(instrument->macro_values()[0], 0.25);
    // Clamped to 1 before it is applied, giving 0.5 + 0.5 x 1 = 1. set_macro() goes by the macro's
    // id, 7, while macro_values() goes by position.
    EXPECT_TRUE(instrument->set_macro(7, 2.5f));
    EXPECT_EQ(instrument->macro_values()[0], 1.0);
    EXPECT_EQ(effective(), 1.0f);
    EXPECT_EQ(target(), 1.0f);
    EXPECT_FALSE(instrument->set_macro(7, 0.5));  // binary64 on binary32 macros
    EXPECT_FALSE(instrument->set_macro(8, 0.5f));
    // At zero the macro adds nothing and the level is back at 0.5, which shows that the earlier
    // macro moves did not alter the patch value underneath.
    EXPECT_TRUE(instrument->apply_host_update(HostUpdate{SetMacro32{7, 0.0f}}));
    EXPECT_EQ(effective(), 0.5f);
}

TEST(ModularHost, EnvelopeTuningAndVoiceMode) {
    auto instrument = build_host_instrument(share_built(make_host_saw()));
    ASSERT_TRUE(instrument);
    // One value for each way of being corrected: NaN leaves the attack at 5, a sustain of 2 is cut
    // to 1, 1e9 to 30000 and -1 raised to 0. The 10 and the 3 are in range and pass through.
    HostEnvelope envelope{std::numeric_limits<float>::quiet_NaN(), 10.0f, 2.0f, 1e9f, -1.0f, 3.0f};
    // Takes the event path instead of calling apply_host_update(), so no answer is checked; the
    // result is read from the instrument, a voice and the snapshot, which must agree.
    instrument->handle_event(InstrumentEvent{ModularEvent::of(HostUpdate{SetEnvelope{envelope}})});
    const HostEnvelope expected{5.0f, 10.0f, 1.0f, 30000.0f, 0.0f, 3.0f};
    EXPECT_EQ(instrument->host_performance(), expected);
    EXPECT_EQ(instrument->voice(1).host_controls(), expected);
    EXPECT_EQ(instrument->performance_snapshot()->get(3), 30000.0);

    // Tuning: transpose 12 and a reference an octave up give 24 semitones.
    EXPECT_TRUE(instrument->apply_host_update(HostUpdate{SetTuning{880.0, 12.0f, 0.0f}}));
    EXPECT_DOUBLE_EQ(instrument->voice(0).tuning_offset(), 24.0);
    EXPECT_EQ(instrument->performance_snapshot()->get(19), 880.0);
    // Fine tune is in cents, so -100 takes one semitone off: 24 - 1 = 23. With the override off
    // further down, 12 - 1 = 11 remains.
    EXPECT_TRUE(instrument->apply_host_update(HostUpdate{SetCommonParameter{-100.0, 17}}));
    EXPECT_DOUBLE_EQ(instrument->voice(1).tuning_offset(), 23.0);
    // Turning the override off keeps 880 as the patch reference, which is
    // not the tuning reference: the offset falls back to the graph's.
    EXPECT_TRUE(instrument->apply_host_update(HostUpdate{SetCommonParameter{0.0, 18}}));
    EXPECT_DOUBLE_EQ(instrument->voice(1).tuning_offset(), 11.0);
    EXPECT_EQ(instrument->performance_snapshot()->get(19), 880.0);

    // A polyphonic instrument refuses voice modes and the play mode.
    EXPECT_FALSE(instrument->apply_host_update(HostUpdate{SetVoiceMode{MonoSettings{1, 5.0f, 5.0f, {}}}}));
    EXPECT_FALSE(instrument->apply_host_update(HostUpdate{SetCommonParameter{1.0, 6}}));
    EXPECT_FALSE(instrument->apply_host_update(HostUpdate{SetCommonParameter{5.0, 7}}));
    // Mono flags on a polyphonic instrument become the stored mono settings.
    EXPECT_TRUE(instrument->apply_host_update(HostUpdate{SetCommonParameter{2.0, 7}}));
    EXPECT_EQ(instrument->performance_snapshot()->get(7), 2.0);

    auto mono = build_host_instrument(share_built(make_host_saw(MonoSettings{0, 0.0f, 0.0f, {1, 0, 1, 0}})));
    ASSERT_TRUE(mono);
    // The graph was built with law 0 and zero times. Choosing law 2 does not carry those zeros
    // over: the voices receive the default exponential times, 80 and 120.
    EXPECT_TRUE(mono->apply_host_update(HostUpdate{SetCommonParameter{2.0, 11}}));
    ASSERT_TRUE(mono->voice(0).glide());
    EXPECT_EQ(mono->voice(0).glide()->settings.law, 2u);
    EXPECT_EQ(mono->voice(0).glide()->settings.rise, 80.0f);
    EXPECT_EQ(mono->voice(0).glide()->settings.fall, 120.0f);
    // A voice mode replaces law, times and flags together. Under law 1 its rise of 48 is the
    // linear time, so id 12 reads 48, and id 10 drops to 0 with the third flag.
    EXPECT_TRUE(mono->apply_host_update(HostUpdate{SetVoiceMode{MonoSettings{1, 48.0f, 12.0f, {1, 0, 0, 0}}}}));
    EXPECT_EQ(mono->voice(0).glide()->settings.law, 1u);
    EXPECT_EQ(mono->performance_snapshot()->get(12), 48.0);
    EXPECT_EQ(mono->performance_snapshot()->get(10), 0.0);
    EXPECT_FALSE(mono->apply_host_update(HostUpdate{SetVoiceMode{MonoSettings{2, 0.0f, 12.0f, {}}}}));
    // A whole snapshot of the other polyphony is refused.
    EXPECT_FALSE(mono->apply_snapshot(*instrument->performance_snapshot()));
}

// A graph whose host attack lies below the table's 0.5 ms (its validation
// asks only for finite values) leaves every snapshot invalid: a tuning
// update, which sanitises its own values, still answers true; a common
// parameter or a voice mode, refused by the snapshot, answers false; and
// the tuning itself is not applied.
TEST(ModularHost, TuningUpdatesAnswerTrueWhenTheSnapshotRefusesThem) {
    HostBlocks host;
    host.envelope = {0.1f, 150.0f, 0.7f, 250.0f};
    auto instrument = build_host_instrument(share_built(make_host_saw({}, host)));
    ASSERT_TRUE(instrument);
    // Fatal because the whole test rests on it: with a valid snapshot the refusals below would
    // have no cause.
    ASSERT_FALSE(instrument->performance_snapshot()->is_valid());
    EXPECT_TRUE(instrument->apply_host_update(HostUpdate{SetTuning{std::nullopt, 12.0f, 0.0f}}));
    EXPECT_EQ(instrument->voice(0).tuning_offset(), 0.0);
    EXPECT_FALSE(instrument->apply_host_update(HostUpdate{SetCommonParameter{12.0, 16}}));
    auto mono = build_host_instrument(share_built(make_host_saw(MonoSettings{0, 0.0f, 0.0f, {1, 0, 1, 0}}, host)));
    ASSERT_TRUE(mono);
    EXPECT_TRUE(mono->apply_host_update(HostUpdate{SetTuning{440.0, 0.0f, 50.0f}}));
    // The same voice mode is accepted by the mono instrument of the previous test, so it is the
    // graph's attack, not the mode, that brings the refusal.
    EXPECT_FALSE(mono->apply_host_update(HostUpdate{SetVoiceMode{MonoSettings{1, 48.0f, 12.0f, {1, 0, 0, 0}}}}));
}

TEST(ModularHost, GraphTuningAndStoredGlideReachTheSnapshot) {
    HostBlocks host;
    host.reference_override = 432.0;
    host.transpose = -2.0f;
    host.glide = StoredGlideSettings{std::nullopt, std::nullopt, std::array<float, 2>{10.0f, 20.0f}, std::nullopt};
    auto instrument = build_host_instrument(share_built(make_host_saw({}, host)));
    ASSERT_TRUE(instrument);
    // Copied, not referenced, so that the last check compares the instrument with its state from
    // before the snapshot was applied again.
    const PerformanceSnapshot snapshot = *instrument->performance_snapshot();
    EXPECT_EQ(snapshot.get(19), 432.0);
    EXPECT_EQ(snapshot.get(12), 10.0);
    // The graph stores linear times but no exponential ones, so this fall comes from the defaults.
    EXPECT_EQ(snapshot.get(15), 120.0);
    // The reference counts in semitones relative to 440: 12 x log2(432 / 440) is about -0.318,
    // which with the transpose of -2 gives about -2.318.
    EXPECT_DOUBLE_EQ(instrument->voice(0).tuning_offset(), -2.0 + 12.0 * std::log2(432.0 / 440.0));
    // Out of range tuning is refused with the graph.
    HostBlocks wrong = host;
    wrong.transpose = 200.0f;
    EXPECT_FALSE(make_host_saw({}, wrong).build().has_value());
    // Starts again from the good settings, so that the negative glide time is the one reason left
    // for the refusal.
    wrong = host;
    wrong.glide->linear_times = std::array<float, 2>{-1.0f, 20.0f};
    EXPECT_FALSE(make_host_saw({}, wrong).build().has_value());
    // The same snapshot applied again changes nothing and is taken.
    EXPECT_TRUE(instrument->apply_snapshot(snapshot));
    EXPECT_EQ(*instrument->performance_snapshot(), snapshot);
}

}  // namespace
}  // namespace synth_core::modular
