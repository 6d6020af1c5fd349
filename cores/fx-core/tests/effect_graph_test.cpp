// The effect graph before it runs: documents and their schema versions,
// parameter rows and their domains at a rate, validation, the sizing of
// histories and state, latency plans and effect buses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "fx_core/graph/effect_compile.hpp"
#include "fx_core/graph/effect_graph_document.hpp"
#include "fx_core/graph/effect_latency.hpp"
#include "fx_core/graph/effect_parameters.hpp"
#include "fx_core/graph/modulation_processors.hpp"
#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/studio_processor_config.hpp"
#include "fx_core/graph/studio_records.hpp"
#include "fx_core/spatial/room.hpp"
#include "graph_test_nodes.hpp"
#include "test_support/non_finite.hpp"

namespace fx_core {
namespace {

using Tag = EffectKindTag;
using Kind = EffectGraphError::Kind;

using test_support::kNaN;
using test_support::kNaNf;

// Input 0, then `kinds` as nodes 1, 2, ... each fed by the previous at gain
// 1, the last the output.
EffectGraphDocument chain(std::initializer_list<EffectNodeKind> kinds, std::uint32_t schema = 18) {
    // An identity always equals the node's index here, because input() is node 0 and each id is
    // the list size at the time. Tests can therefore write nodes[2] for identity 2. With no kinds
    // the loop does nothing and the output stays 0, the input itself.
    EffectGraphDocument document{{input()}, schema, 0};
    for (const EffectNodeKind& kind : kinds) {
        const auto id = static_cast<std::uint32_t>(document.nodes.size());
        document.nodes.push_back(node(id, kind).with_connection(id - 1, 1.0));
        // Moved forward on every pass, so it ends on the last kind given.
        document.output = id;
    }
    return document;
}

// The document is copied into its own shared_ptr, so a test may go on editing or reusing its local
// one after the bus is compiled. Failures come back as the error side of the expected, not as
// exceptions.
std::expected<CompiledEffectBus, EffectGraphError> compile(const EffectGraphDocument& document, float rate) {
    return compile_effect_bus(std::make_shared<const EffectGraphDocument>(document), rate);
}

// ---- documents ----

TEST(EffectGraphDocument, MinimumSchemaVersionsFollowTheKindsAndTheirLaterKeys) {
    // The presence of a key is what raises the version, not its value: the imager's output trim is
    // set to 0.0, which is its default, and still asks for schema 18. A node needs the highest
    // version among its kind and its keys, so a compressor goes from 3 to 5 with key 46, while an
    // echo with key 6 stays at 1.
    struct Case {
        const char* name;
        EffectNode node;
        std::uint32_t version;
    };
    const Case cases[] = {
        {"compressor", node(1, plain(Tag::Compressor)), 3},
        {"compressor with RMS average", node(1, plain(Tag::Compressor)).with_parameter(46, 5.0), 5},
        {"imager with width", node(1, plain(Tag::StereoBusImager)).with_parameter(14, 1.0), 2},
        {"imager with output trim", node(1, plain(Tag::StereoBusImager)).with_parameter(3, 0.0), 18},
        {"imager with mid trim", node(1, plain(Tag::StereoBusImager)).with_parameter(212, 0.0), 18},
        {"echo with L/R offset", node(1, EffectNodeKind::echo(350.0f)).with_parameter(61, 0.0), 5},
        {"echo with feedback", node(1, EffectNodeKind::echo(350.0f)).with_parameter(6, 0.5), 1},
        {"plate with tank diffusion", node(1, plain(Tag::PlateReverb)).with_parameter(62, 1.0), 5},
        {"expander", node(1, EffectNodeKind::expander(0)).with_parameter(7, 1.0), 7},
        {"envelope filter", node(1, plain(Tag::EnvelopeFilter)), 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(minimum_schema_version(c.node), c.version);
    }
}

TEST(EffectGraphDocument, BuildersReplaceKeysAndKeepEveryConnection) {
    // Key 0 is written twice and source 2 is connected twice. Parameters are keyed, so the second
    // write wins and one entry is left. Connections are a list, so the repeated source stays as a
    // separate input, in the order it was added: 2, 1, 2.
    const EffectNode n = node(4, plain(Tag::Level))
                             .with_parameter(0, 0.5)
                             .with_parameter(0, 2.0)
                             .with_connection(2, 1.0)
                             .with_connection(1, 0.5)
                             .with_connection(2, -1.0);
    ASSERT_EQ(n.parameters.size(), 1u);
    EXPECT_EQ(n.parameters.at(0), 2.0);
    ASSERT_EQ(n.connections.size(), 3u);
    EXPECT_EQ(n.connections[0].source, 2u);
    EXPECT_EQ(n.connections[1].source, 1u);
    EXPECT_EQ(n.connections[2].gain, -1.0);
}

TEST(EffectGraphDocument, NodeEqualityComparesFloatsAsFloats) {
    // The two nodes differ only in the sign of a zero gain. As floats 0.0 and -0.0 are equal, so a
    // comparison of raw bytes would give the wrong answer here.
    const EffectNode base = node(3, EffectNodeKind::echo(350.0f)).with_parameter(6, 0.5).with_connection(1, 0.0);
    const EffectNode negative_zero = node(3, EffectNodeKind::echo(350.0f)).with_parameter(6, 0.5).with_connection(1, -0.0);
    EXPECT_TRUE(effect_nodes_equal(std::span(&base, 1), std::span(&negative_zero, 1), 1));

    // A NaN differs even from its own copy, wherever it sits: in a gain, a parameter value or the
    // echo's capacity. A node that holds one can therefore never compare equal.
    const EffectNode nan_gain = node(3, plain(Tag::Level)).with_connection(1, kNaN);
    const EffectNode nan_value = node(3, plain(Tag::Level)).with_parameter(0, kNaN);
    const EffectNode nan_capacity = node(3, EffectNodeKind::echo(kNaNf));
    for (const EffectNode* n : {&nan_gain, &nan_value, &nan_capacity}) {
        const EffectNode copy = *n;
        EXPECT_FALSE(effect_nodes_equal(std::span(n, 1), std::span(&copy, 1), 1));
        // The last argument is how many nodes to compare. With 0 nothing is looked at, so even
        // nodes holding a NaN count as equal.
        EXPECT_TRUE(effect_nodes_equal(std::span(n, 1), std::span(&copy, 1), 0));
    }
    // Same tag, identity and connection; only the band variant differs, and that must be enough to
    // make the nodes unequal.
    const EffectNode other_band = node(3, EffectNodeKind::filter_band(1)).with_connection(1, 0.0);
    const EffectNode band = node(3, EffectNodeKind::filter_band(2)).with_connection(1, 0.0);
    EXPECT_FALSE(effect_nodes_equal(std::span(&band, 1), std::span(&other_band, 1), 1));
    // A count of 2 over lists of one node would read past their ends. The function ends the
    // process instead of returning false, so callers have to keep the count within both lists.
    EXPECT_DEATH((void)effect_nodes_equal(std::span(&band, 1), std::span(&other_band, 1), 2),
                 "effect node comparison must stay within both lists");
}

TEST(EffectGraphDocument, ErrorsDisplayAndDebugAsTheirVariants) {
    struct Case {
        EffectGraphError error;
        const char* display;
        const char* debug;
    };
    // The display text of a nested error is that of its innermost cause: the resource case reads
    // like a plain storage error. The debug form keeps the nesting, as in
    // Resource(Layout(InvalidShape)), so only that form tells the two routes apart.
    const Case cases[] = {
        {EffectGraphError::invalid("duplicate node identity"), "invalid effect graph: duplicate node identity",
         "Invalid(\"duplicate node identity\")"},
        {EffectGraphError::too_large(), "effect graph exceeds its document/node/connection/history limit", "TooLarge"},
        {EffectGraphError::unsupported_version(), "unsupported effect graph schema", "UnsupportedVersion"},
        {EffectGraphError::invalid_sample_rate(), "effect graph sample rate must be finite, 8..=384kHz",
         "InvalidSampleRate"},
        {EffectGraphError::unequal_channels(), "effect block has unequal stereo lengths", "UnequalChannels"},
        {EffectGraphError::storage(StorageError::CapacityOverflow),
         "synthesis storage exceeds an addressable allocation layout", "Storage(CapacityOverflow)"},
        {EffectGraphError::resource(dsp_core::SynthesisMemoryError::layout(StorageError::InvalidShape)),
         "synthesis storage does not match a valid construction shape", "Resource(Layout(InvalidShape))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(to_string(c.error), c.display);
        EXPECT_EQ(debug_string(c.error), c.debug);
    }
}

// ---- parameter descriptors ----

TEST(EffectParameterDescriptors, EveryTableHasItsRowsWithUniqueKeysAndDefaultsInRange) {
    // Indexed by the kind's tag value. A new kind or a new row has to be entered here, and the
    // total further down changes with it.
    constexpr std::array<std::size_t, kEffectKindCount> kRows{0,  2,  1,  3,  10, 9,  8,  9,  16, 2,  7,  4,
                                                              15, 13, 13, 8,  7,  7,  8,  8,  15, 8,  13, 32,
                                                              16, 18, 16, 18, 38, 21, 11, 15, 17, 17, 18};
    std::size_t total = 0;
    for (std::uint8_t k = 0; k < kEffectKindCount; ++k) {
        // Cast to int because a uint8_t streamed into a trace prints as a character, not as a
        // number.
        SCOPED_TRACE(static_cast<int>(k));
        const std::span<const EffectParameterDescriptor> rows = static_descriptor_rows(k);
        ASSERT_EQ(rows.size(), kRows[k]);
        // Kind 2 has its row count checked above but is left out of the sum, so its single row is
        // not part of the 422.
        total += k == 2 ? 0 : rows.size();
        std::set<std::uint8_t> keys;
        for (const EffectParameterDescriptor& d : rows) {
            SCOPED_TRACE(std::string(d.name));
            // insert reports false in its second member when the key is already in the set, which
            // catches two rows of one table sharing a key.
            EXPECT_TRUE(keys.insert(d.key).second);
            // Together with the next check this also shows that the range is not empty. A NaN in
            // any of the three numbers fails too, since comparisons with NaN are false.
            EXPECT_LE(d.minimum, d.default_value);
            EXPECT_LE(d.default_value, d.maximum);
            EXPECT_GE(d.smoothing_ms, 0.0);
            EXPECT_FALSE(d.name.empty());
            if (d.discrete) {
                // A discrete parameter takes whole numbers only, so a default with a fraction
                // could not be a valid setting of its own row.
                EXPECT_EQ(d.default_value, std::trunc(d.default_value));
            }
        }
    }
    EXPECT_EQ(total, 422u);
    // One past the last kind gives an empty span, so a caller may ask about an unknown tag without
    // reading outside the tables.
    EXPECT_TRUE(static_descriptor_rows(kEffectKindCount).empty());
}

// Each index is the table's row count less one, for example index 9 for the 10 rows of kind 4. A
// row inserted or removed anywhere in a table shifts its end and shows up here. Kinds 0 and 2 have
// no entry.
TEST(EffectParameterDescriptors, TheLastRowOfEveryTable) {
    struct Case {
        int kind;
        std::size_t index;
        int key;
        const char* name;
        const char* unit;
        double minimum, maximum, default_value, smoothing_ms;
        bool discrete;
    };
    const Case cases[] = {
        {1, 1, 1, "Stereo balance", "linear", -1, 1, 0, 10, false},
        {3, 2, 4, "Q", "Q", 0.1, 24, 0.707, 5, false},
        {4, 9, 14, "Wet stereo width", "linear", 0, 2, 1, 0, false},
        {5, 8, 14, "Wet stereo width", "linear", 0, 2, 1, 0, false},
        {6, 7, 3, "Output trim", "dB", -24, 12, 0, 12, false},
        {7, 8, 23, "Peak-guard release", "ms", 1, 5000, 60, 0, false},
        {8, 15, 48, "Listen to sidechain", "boolean", 0, 1, 0, 0, true},
        {9, 1, 0, "Output gain", "linear", 0, 4, 1, 0, false},
        {10, 6, 30, "Maximum excursion", "ms", 0, 12, 6, 0, false},
        {11, 3, 7, "Dry/wet", "linear", 0, 1, 0.6, 0, false},
        {12, 14, 59, "Right time in beats (0 = ms)", "beats", 0, 4, 0, 0, false},
        {13, 12, 36, "Modulation depth", "ms", 0, 2, 0.15, 30, false},
        {14, 12, 48, "Listen to sidechain", "boolean", 0, 1, 0, 5, true},
        {15, 7, 7, "Dry/wet", "linear", 0, 1, 1, 15, false},
        {16, 6, 60, "Cycle in beats (0 = Hz)", "beats", 0, 8, 0, 0, false},
        {17, 6, 60, "Cycle in beats (0 = Hz)", "beats", 0, 8, 0, 0, false},
        {18, 7, 7, "Dry/wet", "linear", 0, 1, 0.5, 15, false},
        {19, 7, 7, "Dry/wet", "linear", 0, 1, 1, 15, false},
        {20, 14, 60, "Cycle in beats (0 = Hz)", "beats", 0, 16, 0, 0, false},
        {21, 7, 70, "Release link", "linear", 0, 1, 1, 15, false},
        {22, 12, 48, "Listen to sidechain", "boolean", 0, 1, 0, 5, true},
        {23, 31, 101, "High RMS time", "ms", 0.5, 100, 6, 12, false},
        {24, 15, 7, "Dry/wet", "linear", 0, 1, 1, 12, false},
        {25, 17, 3, "Wet trim", "dB", -18, 12, 0, 16, false},
        {26, 15, 19, "Envelope release", "ms", 25, 900, 165, 24, false},
        {27, 17, 39, "Ducking recovery", "ms", 30, 1800, 230, 24, false},
        {28, 37, 149, "H pan", "linear", -1, 1, 0.35, 18, false},
        {29, 20, 165, "High transient protection", "linear", 0, 1, 0.2, 16, false},
        {30, 10, 170, "Difference listen", "boolean", 0, 1, 0, 0, true},
        {31, 14, 183, "Pitch glide", "ms", 0, 140, 14, 12, false},
        {32, 16, 196, "Voice input", "index", 0, 1, 0, 0, true},
        {33, 16, 19, "Pick recovery", "ms", 12, 320, 95, 18, false},
        {34, 17, 48, "Listen to sidechain", "boolean", 0, 1, 0, 0, true},    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const EffectParameterDescriptor& d = static_descriptor_rows(static_cast<std::uint8_t>(c.kind))[c.index];
        // Compares the whole row at once, text and numbers alike. The doubles must match exactly,
        // so a default of 0.707 cannot quietly become 0.7071.
        EXPECT_EQ(d, (EffectParameterDescriptor{static_cast<std::uint8_t>(c.key), c.name, c.unit, c.minimum,
                                                c.maximum, c.default_value, c.smoothing_ms, c.discrete}));
    }
    // The two imager rows without a unit.
    EXPECT_EQ(static_descriptor_rows(6)[2].unit, "");
    EXPECT_EQ(static_descriptor_rows(6)[6].unit, "");
}

TEST(EffectParameterDescriptors, PayloadsShapeTheLists) {
    // The first row of an echo is its delay time, and the node's capacity sets that row's maximum.
    // The default is 350 ms or the capacity, whichever is less: a capacity of 200 gives a default
    // of 200, one of 5000 leaves 350. A NaN capacity does not reach the default, which stays at
    // 350.
    const auto delay_row = [](float capacity) { return EffectNodeKind::echo(capacity).descriptors().front(); };
    EXPECT_EQ(delay_row(200.0f).maximum, 200.0);
    EXPECT_EQ(delay_row(200.0f).default_value, 200.0);
    EXPECT_EQ(delay_row(5000.0f).maximum, 5000.0);
    EXPECT_EQ(delay_row(5000.0f).default_value, 350.0);
    EXPECT_EQ(delay_row(kNaNf).default_value, 350.0);

    // Variant 4 leaves out the middle row, key 3, and keeps keys 2 and 4. Variant 0 offers all
    // three rows. Code that finds a filter's rows by position must take the variant into account;
    // looking them up by key does not have this problem.
    const auto high_pass = EffectNodeKind::filter_band(4).descriptors();
    ASSERT_EQ(high_pass.size(), 2u);
    EXPECT_EQ(high_pass[0].key, 2);
    EXPECT_EQ(high_pass[1].key, 4);
    EXPECT_EQ(EffectNodeKind::filter_band(0).descriptors().size(), 3u);
    EXPECT_EQ(plain(Tag::Level).descriptors().size(), 1u);
    EXPECT_TRUE(plain(Tag::GraphInput).descriptors().empty());
}

TEST(EffectParameterDescriptors, DomainsAtARate) {
    // The upper limit of the frequency row follows the sample rate at 0.45 of it: 0.45 x 48000 =
    // 21600 and 0.45 x 384000 = 172800. The limit is worked out per call, so a value that fits at
    // one rate may lie outside at another.
    const EffectParameterDescriptor frequency = static_descriptor_rows(3)[0];
    EXPECT_EQ(parameter_domain_at_rate(frequency, 48000.0f)->maximum, 21600.0);
    EXPECT_EQ(parameter_domain_at_rate(frequency, 384000.0f)->maximum, 172800.0);
    // This row has a lower ceiling than the filter's frequency, 0.42 of the rate: 0.42 x 8000 =
    // 3360. Its default would lie above that at 8000 Hz, so the default is pulled down with the
    // maximum and stays inside the domain.
    const EffectParameterDescriptor detection_high = static_descriptor_rows(30)[1];
    ASSERT_EQ(detection_high.key, 167);
    const auto at_8000 = parameter_domain_at_rate(detection_high, 8000.0f);
    EXPECT_EQ(at_8000->maximum, 3360.0);
    EXPECT_EQ(at_8000->default_value, 3360.0);
    // With a NaN as the row's own maximum the ceiling from the rate is what remains, and the NaN
    // does not spread into the domain.
    EffectParameterDescriptor unbounded = frequency;
    unbounded.maximum = kNaN;
    EXPECT_EQ(parameter_domain_at_rate(unbounded, 48000.0f)->maximum, 21600.0);
    // Raising the minimum to 5 puts it above the row's maximum, so no value is left. That is
    // reported as an error; the two ends are neither swapped nor clamped together.
    EffectParameterDescriptor empty = static_descriptor_rows(1)[0];
    empty.minimum = 5.0;
    EXPECT_EQ(parameter_domain_at_rate(empty, 48000.0f),
              std::unexpected(EffectGraphError::invalid("invalid physical parameter range")));

    // One rate just below 8000, one just above 384000 and a NaN. Both ends themselves are
    // accepted, as the calls at 8000 and 384000 Hz above show.
    for (const float rate : {7999.9f, 384001.0f, kNaNf}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(parameter_domain_at_rate(frequency, rate), std::unexpected(EffectGraphError::invalid_sample_rate()));
        // Turning a value into its physical form checks the rate as well, so a caller need not ask
        // for the domain first to learn that the rate is refused.
        EXPECT_EQ(physical_parameter_value(frequency, 1, 2, 1000.0, rate).error(),
                  EffectGraphError::invalid_sample_rate());
    }

    const EffectParameterDescriptor ping_pong = static_descriptor_rows(4)[5];
    ASSERT_TRUE(ping_pong.discrete);
    // Discrete values are rounded to the nearest whole number, and a half goes up to 1 here.
    EXPECT_EQ(physical_parameter_value(ping_pong, 1, 10, 0.5, 48000.0f)->value, 1.0);
    // A made-up row wide enough to hold halves on both sides of zero. 2.5 gives 3 and -2.5 gives
    // -3, so halves go away from zero; rounding halves to even would give 2 and -2.
    const EffectParameterDescriptor wide{99, "wide", "", -10.0, 10.0, 0.0, 0.0, true};
    EXPECT_EQ(physical_parameter_value(wide, 1, 99, 2.5, 48000.0f)->value, 3.0);
    EXPECT_EQ(physical_parameter_value(wide, 1, 99, -2.5, 48000.0f)->value, -3.0);
    // A NaN cannot be clamped into a range, so it is refused, unlike a finite value outside the
    // domain, which is moved to the nearest end.
    EXPECT_EQ(physical_parameter_value(wide, 1, 99, kNaN, 48000.0f),
              std::unexpected(EffectGraphError::invalid("non-finite physical effect parameter")));
    // 20000 Hz does not fit at a rate of 8000, where the ceiling is 0.45 x 8000 = 3600. The result
    // carries the clamped 3600 as the value and keeps the 20000 that was asked for as the input,
    // together with the node's identity.
    const auto frequency_value = physical_parameter_value(frequency, 7, 2, 20000.0, 8000.0f);
    EXPECT_EQ(frequency_value->value, 3600.0);
    EXPECT_EQ(frequency_value->input, 20000.0);
    EXPECT_EQ(frequency_value->node, 7u);
}

TEST(EffectParameterDescriptors, ResolutionTakesDefaultsAndTheEchoTakesItsMixAtOnce) {
    // Key 5, the delay time, is set to 0 on purpose: a delay of nothing has to be lifted to the
    // smallest one the rate allows.
    const EffectNode echo = node(1, EffectNodeKind::echo(350.0f)).with_parameter(5, 0.0);
    const auto resolved = resolve_node_parameters(echo, echo.kind.descriptors(), 48000.0f);
    ASSERT_TRUE(resolved.has_value());
    ASSERT_EQ(resolved->size(), 10u);
    // One sample lasts 1000 / 48000 ms, about 0.0208 ms. That is the row's minimum at this rate,
    // and the requested 0 is clamped up to it.
    EXPECT_EQ((*resolved)[0].value, 1000.0 / 48000.0);
    EXPECT_EQ((*resolved)[0].descriptor.minimum, 1000.0 / 48000.0);
    // Feedback was not set on the node, so its value comes from the row's default. Each row yields
    // one resolved entry in row order, which is why the test can address them by index.
    EXPECT_EQ((*resolved)[1].value, 0.35);
    EXPECT_EQ((*resolved)[1].smoothing_ms, 0.0);  // Feedback
    EXPECT_EQ((*resolved)[2].smoothing_ms, 0.0);  // Dry/wet
    EXPECT_EQ((*resolved)[3].value, 4500.0);
    EXPECT_EQ((*resolved)[3].smoothing_ms, 5.0);

    const EffectNode plate = node(2, plain(Tag::PlateReverb));
    const auto plate_resolved = resolve_node_parameters(plate, plate.kind.descriptors(), 48000.0f);
    // A counterpart to the echo: this row of the plate resolves with a smoothing time of 10 ms, so
    // the zeros above are not what every kind gets.
    EXPECT_EQ((*plate_resolved)[2].smoothing_ms, 10.0);
}

// ---- validation ----

// A document of `count` nodes: the input and level nodes fed by it.
EffectGraphDocument fan(std::size_t count, std::uint32_t schema) {
    // The output stays at 0, the input, so none of the level nodes lies on the path to it. They
    // count toward the node limit all the same. The count includes the input: fan(64, ...) has 63
    // level nodes.
    EffectGraphDocument document{{input()}, schema, 0};
    for (std::uint32_t id = 1; id < count; ++id) {
        document.nodes.push_back(node(id, plain(Tag::Level)).with_connection(0, 1.0));
    }
    return document;
}

// Input and 63 level nodes with `connections` inputs in all.
EffectGraphDocument connected(std::size_t connections) {
    // The fan already holds 63 connections, one per level node, so the loop starts at 63 and adds
    // only the rest. For 256 it adds 193, dealt out in turn from node 1 to node 63 by the
    // remainder. They all repeat source 0, which is allowed.
    EffectGraphDocument document = fan(64, 1);
    for (std::size_t i = 63; i < connections; ++i) {
        document.nodes[1 + i % 63].connections.push_back({0, 1.0});
    }
    return document;
}

EffectGraphDocument echo_document(float capacity) { return chain({EffectNodeKind::echo(capacity)}); }

// A document is refused for the first check it fails, so several of these hold two mistakes and
// the expected error shows which check comes first. Moving a check changes what callers see for
// such documents.
TEST(EffectGraphValidation, ChecksInTheirOrder) {
    struct Case {
        const char* name;
        EffectGraphDocument document;
        std::optional<EffectGraphError> error;  // none: valid
    };
    const auto invalid = [](const char* m) { return EffectGraphError::invalid(m); };
    // Two mistakes: a capacity below 1 ms and an identity shared with the input. The identity is
    // reported.
    EffectGraphDocument duplicate = chain({EffectNodeKind::echo(0.5f)});
    duplicate.nodes[1].identity = 0;
    EffectGraphDocument two_inputs = chain({plain(Tag::Level)});
    two_inputs.nodes.push_back(input(7));
    // Node 0 keeps its identity and only stops being an input, so the connection to it still has a
    // source and the missing input is the thing found.
    EffectGraphDocument no_input = chain({plain(Tag::Level)});
    no_input.nodes[0].kind = plain(Tag::Level);
    // Node 1 is already fed by node 0, so this connection also closes a loop. The error names the
    // fed input and not the cycle, which is looked for later.
    EffectGraphDocument fed_input = chain({plain(Tag::Level)});
    fed_input.nodes[0].connections.push_back({1, 1.0});
    EffectGraphDocument unknown_output = chain({plain(Tag::Level)});
    unknown_output.output = 9;
    const auto gain_document = [](double gain) {
        EffectGraphDocument d = chain({plain(Tag::Level)});
        d.nodes[1].connections[0].gain = gain;
        return d;
    };
    // The bad gain sits on node 1 and the unknown source on node 2. The gain is reported, the
    // mistake on the earlier node.
    EffectGraphDocument gain_before_source = chain({plain(Tag::Level), plain(Tag::Level)});
    gain_before_source.nodes[1].connections[0].gain = 5.0;
    gain_before_source.nodes[2].connections[0].source = 40;
    EffectGraphDocument unknown_source = chain({plain(Tag::Level)});
    unknown_source.nodes[1].connections[0].source = 40;
    EffectGraphDocument self_loop = chain({plain(Tag::Level)});
    self_loop.nodes[1].connections[0].source = 1;
    // 1.5 lies within the row's range of 0 to 2 but is not whole. Validation refuses it, although
    // physical_parameter_value would round such a number: a document has to hold the exact choice.
    EffectGraphDocument discrete_half = chain({plain(Tag::StereoBusImager)});
    discrete_half.nodes[1].parameters[215] = 1.5;
    EffectGraphDocument discrete_whole = discrete_half;
    discrete_whole.nodes[1].parameters[215] = 2.0;
    // Key 3 is refused even at 0.0. What counts is that this variant has no such row, not whether
    // the value would change the sound.
    EffectGraphDocument low_pass_gain = chain({EffectNodeKind::filter_band(3)});
    low_pass_gain.nodes[1].parameters[3] = 0.0;
    EffectGraphDocument foreign_key = chain({plain(Tag::Level)});
    foreign_key.nodes[1].parameters[1] = 0.0;
    EffectGraphDocument nan_value = chain({plain(Tag::Level)});
    nan_value.nodes[1].parameters[0] = kNaN;
    // The expander is not known to schema 6. The document's version is itself a valid one, so the
    // refusal comes from the node's needs and not from the check of the version number.
    EffectGraphDocument too_new = chain({plain(Tag::Expander)}, 6);
    EffectGraphDocument empty{{}, 1, 0};

    // The accepted ends of each limit stand beside the first value past them: 64 and 65 nodes, 256
    // and 257 connections, capacities 5000 and 5000.5, gains 4 and 4.000001. A document without
    // nodes shares the error of one with too many.
    const Case cases[] = {
        {"version 4 before 65 nodes", fan(65, 4), EffectGraphError::unsupported_version()},
        {"version 0", fan(2, 0), EffectGraphError::unsupported_version()},
        {"version 19", fan(2, 19), EffectGraphError::unsupported_version()},
        {"65 nodes", fan(65, 5), EffectGraphError::too_large()},
        {"no nodes", empty, EffectGraphError::too_large()},
        {"64 nodes", fan(64, 5), std::nullopt},
        {"a node newer than the document", too_new, EffectGraphError::unsupported_version()},
        {"256 connections", connected(256), std::nullopt},
        {"257 connections", connected(257), EffectGraphError::too_large()},
        {"duplicate before capacity", duplicate, invalid("duplicate node identity")},
        {"capacity 0.5", echo_document(0.5f), invalid("echo capacity must be 1..=5000ms")},
        {"capacity 1", echo_document(1.0f), std::nullopt},
        {"capacity 5000", echo_document(5000.0f), std::nullopt},
        {"capacity 5000.5", echo_document(5000.5f), invalid("echo capacity must be 1..=5000ms")},
        {"capacity NaN", echo_document(kNaNf), invalid("echo capacity must be 1..=5000ms")},
        {"13 phaser stages", chain({EffectNodeKind::phaser(13)}), invalid("phaser stages must be 2..=12")},
        {"2 phaser stages", chain({EffectNodeKind::phaser(2)}), std::nullopt},
        {"gain on a low-pass", low_pass_gain, invalid("parameter does not belong to node")},
        {"balance on a level", foreign_key, invalid("parameter does not belong to node")},
        {"discrete 1.5", discrete_half, invalid("physical parameter outside domain")},
        {"discrete 2.0", discrete_whole, std::nullopt},
        {"NaN value", nan_value, invalid("physical parameter outside domain")},
        {"fed input", fed_input, invalid("input node cannot receive connections")},
        {"two inputs", two_inputs, invalid("graph requires exactly one stereo input")},
        {"no input", no_input, invalid("graph requires exactly one stereo input")},
        {"unknown output", unknown_output, invalid("unknown output identity")},
        {"gain 4", gain_document(4.0), std::nullopt},
        {"gain -4", gain_document(-4.0), std::nullopt},
        {"gain 4.000001", gain_document(4.000001), invalid("connection gain outside -4..=4")},
        {"gain NaN", gain_document(kNaN), invalid("connection gain outside -4..=4")},
        {"gain before a later source", gain_before_source, invalid("connection gain outside -4..=4")},
        {"unknown source", unknown_source, invalid("unknown connection source")},
        {"self-loop", self_loop, invalid("graph contains a cycle")},
        {"the output is the input", EffectGraphDocument{{input(3)}, 1, 3}, std::nullopt},
        {"lookahead choice 4", chain({EffectNodeKind::expander(4)}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = compile_effect_graph(c.document);
        if (c.error) {
            // An assert, not an expect, because reading error() from a result that holds a value
            // is undefined behaviour.
            ASSERT_FALSE(result.has_value());
            // Compared through the debug text, which leaves out the place where the error was
            // found. The expected errors can so be written without naming node, key or value.
            EXPECT_EQ(debug_string(result.error()), debug_string(*c.error));
        } else {
            // The streamed text is only evaluated when the check fails, so error() is not read
            // from a valid result.
            EXPECT_TRUE(result.has_value()) << debug_string(result.error());
        }
    }
}

// A refusal says where it lies and what it found there, after the text
// the error has always had.
TEST(EffectGraphValidation, RefusalsNameTheNodeTheKeyAndTheValue) {
    // The compressor itself is fine in schema 3; only its key 46 needs schema 5. The text must
    // therefore blame the key and name both versions. The envelope filter below is the other case,
    // where the kind as a whole is too new.
    EffectGraphDocument later_key = chain({plain(Tag::Compressor)}, 3);
    later_key.nodes[1].parameters[46] = 5.0;
    EffectGraphDocument later_kind = chain({plain(Tag::EnvelopeFilter)}, 16);
    EffectGraphDocument nan_feedback = chain({EffectNodeKind::echo(400.0f)});
    nan_feedback.nodes[1].parameters[6] = kNaN;
    // The infinity is put on the second level node so that the message has to say node 2; a text
    // that always named the first node would pass the other cases.
    EffectGraphDocument infinite_level = chain({plain(Tag::Level), plain(Tag::Level)});
    infinite_level.nodes[2].parameters[0] = std::numeric_limits<double>::infinity();
    EffectGraphDocument half_choice = chain({plain(Tag::StereoBusImager)});
    half_choice.nodes[1].parameters[215] = 1.5;
    EffectGraphDocument foreign_key = chain({plain(Tag::Level)});
    foreign_key.nodes[1].parameters[7] = 0.5;
    EffectGraphDocument loud = chain({plain(Tag::Level)});
    loud.nodes[1].connections[0].gain = 5.0;
    EffectGraphDocument cycle = chain({plain(Tag::Level)});
    cycle.nodes[1].connections[0].source = 1;
    struct Case {
        const char* name;
        EffectGraphDocument document;
        const char* text;
    };
    // The texts give a node's index and its identity. In a chain the two are the same number.
    // Ranges are written per kind of parameter: a discrete one reads "valid whole numbers 0..=2",
    // a continuous one "valid 0..=4".
    const Case cases[] = {
        {"a key only a later schema knows", later_key,
         "unsupported effect graph schema (node 1 (compressor, identity 1): key 46 needs schema 5; the document "
         "has schema 3)"},
        {"a kind only a later schema knows", later_kind,
         "unsupported effect graph schema (node 1 (envelope filter, identity 1): the kind needs schema 17; the "
         "document has schema 16)"},
        {"schema 4", chain({plain(Tag::Level)}, 4),
         "unsupported effect graph schema (the document has schema 4; 1 to 3 and 5 to 18 are read)"},
        {"a NaN", nan_feedback,
         "invalid effect graph: physical parameter outside domain (node 1 (echo, identity 1): key 6 \"Feedback\" = "
         "nan, valid 0..=0.98)"},
        {"an infinity", infinite_level,
         "invalid effect graph: physical parameter outside domain (node 2 (level, identity 2): key 0 \"Level\" = "
         "inf, valid 0..=4)"},
        {"half a choice", half_choice,
         "invalid effect graph: physical parameter outside domain (node 1 (stereo bus imager, identity 1): key 215 "
         "\"Image monitor\" = 1.5, valid whole numbers 0..=2)"},
        {"a key of another kind", foreign_key,
         "invalid effect graph: parameter does not belong to node (node 1 (level, identity 1): key 7)"},
        {"an echo capacity", chain({EffectNodeKind::echo(0.5f)}),
         "invalid effect graph: echo capacity must be 1..=5000ms (node 1 (echo, identity 1): 0.5 ms)"},
        {"a gain", loud,
         "invalid effect graph: connection gain outside -4..=4 (node 1 (level, identity 1): connection 0 has the "
         "gain 5)"},
        {"a cycle", cycle, "invalid effect graph: graph contains a cycle (node 1 (level, identity 1) is not reached)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = compile_effect_graph(c.document);
        ASSERT_FALSE(result.has_value());
        // The full text is compared, including how numbers are printed, so any change of wording
        // has to be made here too.
        EXPECT_EQ(to_string(result.error()), c.text);
    }
}

// Random edits of a valid chain (kinds, payloads, keys, values, gains,
// sources, identities, schema, rates), a fixed seed: every document
// compiles or is refused with a text, and a compiled one runs a few blocks
// with finite output; the sanitizers watch.
TEST(EffectGraphValidation, MutatedDocumentsCompileOrAreRefused) {
    // Eight nodes with the input. Schema 5 is the lowest that will do, since key 46 on the
    // compressor asks for it, and every kind used here is known to it.
    EffectGraphDocument seed = chain({EffectNodeKind::filter_band(1), EffectNodeKind::echo(400.0f),
                                      plain(Tag::Compressor), EffectNodeKind::phaser(4), plain(Tag::Limiter),
                                      plain(Tag::Chorus), plain(Tag::GainPan)},
                                     5);
    seed.nodes[1].parameters[2] = 190.0;
    seed.nodes[2].parameters[5] = 120.0;
    seed.nodes[2].parameters[6] = 0.4;
    seed.nodes[3].parameters[46] = 5.0;
    // Gives the last node a second source, the echo at node 2, beside the chain through the
    // limiter. The limiter's latency makes the two arrive apart, so the compiled graph needs a
    // compensation ring and the runs below pass through it.
    seed.nodes[7] = std::move(seed.nodes[7]).with_connection(2, 0.5);
    // If the unedited document were refused, nearly every edited one would be as well and the loop
    // would test little.
    ASSERT_TRUE(compile(seed, 48000.0f).has_value());

    // Shared by parameters, gains and capacities. The list mixes values no row accepts with ones
    // that sit on a limit, such as 5000 and 5000.5 for an echo's capacity.
    const double values[] = {kNaN, std::numeric_limits<double>::infinity(), -1e300, 1e300, -1.0, 0.0, 0.5, 1.0,
                             2.5, 20.0, 1000.0, 20000.0, 172800.0, 5000.0, 5000.5};
    // The first five rates are valid, the last three are not. Each case draws one, so about three
    // in eight are refused whatever the edits did to the document.
    const float rates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f, 384000.0f, 7999.0f, 1e9f, kNaNf};
    // The engine's sequence is fixed by the standard, and pick takes a plain remainder instead of
    // a library distribution, whose results may differ between implementations. The same cases
    // come up everywhere. An added or removed draw changes all cases after it.
    std::mt19937_64 random(0xeffec7);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::size_t compiled = 0;
    std::size_t refused = 0;
    constexpr int kCases = 3000;
    for (int i = 0; i < kCases; ++i) {
        // Every case starts again from the valid seed, so edits do not pile up and a document is
        // at most three edits away from one that compiles.
        EffectGraphDocument document = seed;
        const int edits = 1 + static_cast<int>(pick(3));
        for (int e = 0; e < edits; ++e) {
            // The reference stays good through the switch because no edit adds or removes nodes;
            // they only change a node's own fields or the document's.
            EffectNode& node = document.nodes[pick(document.nodes.size())];
            switch (pick(10)) {
                case 0:
                    // Only the tag changes. Parameters of the former kind stay behind, so this
                    // often leaves keys that the new kind does not have.
                    node.kind.tag = static_cast<Tag>(pick(kEffectKindCount));
                    break;
                case 1:
                    // All three payload fields are set at once, whichever one the node's kind
                    // reads. Stages run from 0 to 15 around the valid 2 to 12.
                    node.kind.variant = static_cast<std::uint8_t>(pick(8));
                    node.kind.capacity_ms = static_cast<float>(values[pick(std::size(values))]);
                    node.kind.stages = static_cast<std::uint32_t>(pick(16));
                    break;
                // Two labels for one edit, so parameter writes come up twice as often as each of
                // the other edits. The key is drawn from the whole range of a byte, and most draws
                // hit a key the node does not have.
                case 2:
                case 3:
                    node.parameters[static_cast<std::uint8_t>(pick(256))] = values[pick(std::size(values))];
                    break;
                case 4:
                    if (!node.parameters.empty()) node.parameters.erase(node.parameters.begin());
                    break;
                case 5:
                    // The seed's identities are 0 to 7, so a source of 8 or 9 is unknown, and one
                    // at or after this node closes a loop. The identity and output edits below
                    // draw from the same ten numbers.
                    node.connections.push_back({static_cast<std::uint32_t>(pick(10)), values[pick(std::size(values))]});
                    break;
                case 6:
                    if (!node.connections.empty()) node.connections.pop_back();
                    break;
                case 7:
                    node.identity = static_cast<std::uint32_t>(pick(10));
                    break;
                case 8:
                    // Draws 0 to 19, which takes in the refused versions 0, 4 and 19 as well as
                    // valid ones too old for the kinds in the seed.
                    document.schema_version = static_cast<std::uint32_t>(pick(20));
                    break;
                default:
                    document.output = static_cast<std::uint32_t>(pick(10));
            }
        }
        const float rate = rates[pick(std::size(rates))];
        auto bus = compile(document, rate);
        if (!bus) {
            ++refused;
            ASSERT_FALSE(to_string(bus.error()).empty());
            continue;
        }
        ++compiled;
        // Only every third case is run, and none whose state is above 8 MiB, which bounds the time
        // and memory of 3000 cases. The case has been counted as compiled already, so skipping it
        // does not affect the totals below.
        if (bus->state_bytes > (std::uint64_t{8} << 20) || i % 3 != 0) continue;
        // The bus is moved into the runtime and must not be read after this; its size was looked
        // at above for that reason.
        EffectGraphRuntime runtime = EffectGraphRuntime::instantiate(std::move(*bus));
        std::vector<float> left(256);
        std::vector<float> right(256);
        for (int block = 0; block < 4; ++block) {
            for (std::size_t n = 0; n < left.size(); ++n) {
                // The offset of 256 x block continues the sine across block edges. The buffers are
                // processed in place, so they have to be filled again before each block.
                left[n] = static_cast<float>(std::sin(0.05 * static_cast<double>(n + 256 * block)));
                // The right channel is the left one inverted, so their sum is zero and all of the
                // signal lies in the difference between the channels.
                right[n] = -left[n];
            }
            ASSERT_TRUE(runtime.process_block(left, right).has_value());
            for (std::size_t n = 0; n < left.size(); ++n) {
                ASSERT_TRUE(std::isfinite(left[n]) && std::isfinite(right[n]));
            }
        }
    }
    // With 3000 cases the floors are 300 compiled and 1000 refused. They guard the test itself: if
    // edits stopped reaching valid or invalid documents, the loop would still pass without showing
    // much. The unsigned divisors keep the comparison with size_t free of mixed signs.
    EXPECT_GT(compiled, kCases / 10u);
    EXPECT_GT(refused, kCases / 3u);
}

TEST(EffectGraphValidation, OrderGoesByIdentityAmongReadyNodes) {
    // The nodes are listed out of order on purpose, so that list index and identity differ:
    // identity 9 is index 0, the input 5 is index 1, 3 is index 2, 1 is index 3 and 7 is index 4.
    EffectGraphDocument document{{node(9, plain(Tag::Level)).with_connection(5, 1.0), input(5),
                                  node(3, plain(Tag::Level)).with_connection(5, 0.5),
                                  node(1, plain(Tag::GainPan)).with_connection(9, 1.0).with_connection(3, 1.0),
                                  node(7, plain(Tag::Level))},
                                 1, 1};
    const auto graph = compile_effect_graph(document);
    ASSERT_TRUE(graph.has_value());
    // 5 and the unconnected 7 are ready first; then 3 and 9 by identity.
    EXPECT_EQ(graph->order, (std::vector<std::size_t>{1, 2, 4, 0, 3}));
    // The compiled graph speaks in list indices, not identities. The output, identity 1, becomes
    // 3. The sources 9 and 3 become 0 and 2 and keep the order of their connections. The order
    // above is in indices too: 1, 2, 4, 0, 3 stands for the identities 5, 3, 7, 9, 1.
    EXPECT_EQ(graph->output, 3u);
    EXPECT_EQ(graph->inputs[3], (std::vector<std::pair<std::size_t, double>>{{0, 1.0}, {2, 1.0}}));

    // A lookahead choice past 3 passes validation but has no line to size.
    EXPECT_EQ(compile(chain({EffectNodeKind::expander(4)}), 48000.0f),
              std::unexpected(EffectGraphError::storage(StorageError::InvalidShape)));
    // The latency of such a choice is given as 0 and not as an error, so the refusal has to come
    // from the sizing above.
    EXPECT_EQ(effect_kind_latency(EffectNodeKind::expander(4)), 0u);

    for (const float rate : {400000.0f, kNaNf}) {
        EXPECT_EQ(compile(document, rate), std::unexpected(EffectGraphError::invalid_sample_rate()));
    }
    // Document and rate are both wrong here. The document is checked first, so its error is the
    // one returned, complete with the place it was found.
    EffectGraphDocument bad = document;
    bad.output = 99;
    EXPECT_EQ(compile(bad, 400000.0f),
              std::unexpected(EffectGraphError::invalid("unknown output identity").at("output identity 99")));
}

// ---- sizing ----

TEST(EffectGraphSizing, BasicKindsAtARate) {
    const auto chorus = compile(chain({plain(Tag::Chorus)}), 48000.0f);
    ASSERT_TRUE(chorus.has_value());
    const auto& shape = std::get<ChorusShape>(chorus->nodes[1].processor);
    // 60 ms at 48000 Hz are 2880 frames, and the line holds 8 more. At eight bytes a frame that is
    // 8 x 2888 = 23104, the same number as 8 x 2880 + 64 below.
    EXPECT_EQ(shape.frames, 2888u);
    EXPECT_EQ(chorus->nodes[1].processor_footprint, (StorageFootprint{sizeof(ChorusProcessor) + 23104, 3}));
    EXPECT_EQ(chorus->history_bytes, 8u * 2880 + 64);

    const auto echo = compile(echo_document(350.0f), 48000.0f);
    ASSERT_TRUE(echo.has_value());
    const auto& history = std::get<EchoShape>(echo->nodes[1].processor);
    // 350 ms x 48 = 16800 frames, plus 4 spare ones. The footprint tests further down count the
    // same line as 8 x 16800 + 32 bytes.
    EXPECT_EQ(history.frames, 16804u);
    EXPECT_EQ(history.bytes, 8u * 16804);
    EXPECT_EQ(echo->nodes[1].processor_footprint.lines, 3u);

    const auto phaser = compile(chain({EffectNodeKind::phaser(6)}), 48000.0f);
    // Six stages at 32 bytes each. The phaser's history depends on its stages and not on a delay
    // time.
    EXPECT_EQ(phaser->history_bytes, 192u);
    EXPECT_EQ(phaser->nodes[1].processor_footprint.lines, 9u);

    // One echo of 0.5 ms at 8000 Hz: max(ceil(8), 12) x 8 + 32.
    const EffectNode small_echo = node(1, EffectNodeKind::echo(0.5f));
    // Sizing does not validate: a capacity of 0.5 ms would be refused in a document but is given a
    // size here. The floor of 12 frames decides, 12 x 8 + 32 = 128.
    EXPECT_EQ(effect_history_footprint(std::span(&small_echo, 1), 0, 8000.0f), 128u);
    // Too many stages do stop the sizing on its own, with a storage error in place of the
    // validation text.
    const EffectNode many_stages = node(1, EffectNodeKind::phaser(13));
    EXPECT_EQ(effect_history_footprint(std::span(&many_stages, 1), 0, 48000.0f),
              std::unexpected(EffectGraphError::storage(StorageError::InvalidShape)));

    // The history limit: exactly 64 MiB passes.
    const EffectNode level = node(1, plain(Tag::Level));
    // The second argument is the number of bytes counted so far, and the result is the new sum. A
    // level node has no history, so it passes the sum through, and only the limit is tested.
    EXPECT_EQ(effect_history_footprint(std::span(&level, 1), 67108864, 48000.0f), 67108864u);
    EXPECT_EQ(effect_history_footprint(std::span(&level, 1), 67108865, 48000.0f),
              std::unexpected(EffectGraphError::too_large()));
    const EffectNode echo_node = node(1, EffectNodeKind::echo(350.0f));
    // The echo needs 8 x 16800 + 32 = 134432 bytes. Starting exactly that far below the limit
    // lands on it and passes. The next call starts one byte higher and is refused, so the limit
    // applies to the sum and not to the start value.
    EXPECT_EQ(effect_history_footprint(std::span(&echo_node, 1), 67108864 - (8 * 16800 + 32), 48000.0f),
              67108864u);
    EXPECT_EQ(effect_history_footprint(std::span(&echo_node, 1), 67108864 - (8 * 16800 + 31), 48000.0f),
              std::unexpected(EffectGraphError::too_large()));
}

TEST(EffectGraphSizing, StudioHistories) {
    struct Case {
        Tag tag;
        float rate;
        std::uint64_t length;
    };
    // The lengths fit a fixed time in frames plus 3. The flanger's 20 ms give 960 + 3 at 48000 Hz
    // and 882 + 3 at 44100. The stereo delay's 2006 ms come to 88464.6 frames at 44100, which
    // becomes 88465 + 3.
    const Case cases[] = {
        {Tag::StereoDelay, 48000.0f, 96291},  {Tag::PatternDelay, 48000.0f, 288003}, {Tag::Flanger, 48000.0f, 963},
        {Tag::StereoChorus, 48000.0f, 3747},  {Tag::StereoDetune, 48000.0f, 7059},   {Tag::StereoDelay, 44100.0f, 88468},
        {Tag::PatternDelay, 44100.0f, 264603}, {Tag::Flanger, 44100.0f, 885},
        {Tag::StereoChorus, 1e9f, 29955},  // the chorus's rate held to 384000 Hz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.tag) << " at " << c.rate);
        const StudioProcessorConfig config = studio_processor_config(static_cast<std::uint8_t>(c.tag), 0, c.rate);
        // A config holds the shape for its own kind, and the accessors return a pointer to look at
        // before use. The assert stops the test before a null one is read.
        ASSERT_NE(config.history(), nullptr);
        EXPECT_EQ(config.history()->length, c.length);
        EXPECT_EQ(studio_history_footprint(config), (StorageFootprint{8 * c.length, 2}));
    }
    const StudioProcessorConfig rotary = studio_processor_config(25, 0, 48000.0f);
    ASSERT_NE(rotary.rotary(), nullptr);
    // Four lengths, each used for two lines, make the 8 lines below: 8 x 363 samples of 4 bytes
    // are 11616 bytes.
    EXPECT_EQ(rotary.rotary()->lengths, (std::array<std::uint64_t, 4>{363, 363, 363, 363}));
    EXPECT_EQ(studio_history_footprint(rotary), (StorageFootprint{2 * 4 * 4 * 363, 8}));

    const StudioProcessorConfig delay = studio_processor_config(12, 0, 48000.0f);
    // The record is counted on top of the history: 8 x 96291 = 770328 bytes, and one line more
    // than the history's two.
    EXPECT_EQ(studio_processor_footprint(delay), (StorageFootprint{sizeof(StudioRecord<StereoDelayKernel>) + 770328, 3}));
    // The second argument picks the variant, here lookahead choice 3, whose latency is 480 frames.
    // The 7680 history bytes are 16 for each of them.
    const StudioProcessorConfig expander = studio_processor_config(24, 3, 48000.0f);
    EXPECT_EQ(expander.variant(), 3);
    EXPECT_EQ(studio_history_footprint(expander), (StorageFootprint{7680, 1}));
    EXPECT_EQ(studio_processor_footprint(expander)->lines, 2u);
    // This kind reports a single line, the record alone.
    EXPECT_EQ(studio_processor_footprint(studio_processor_config(15, 0, 48000.0f))->lines, 1u);
    // The harmonic tremolo keeps its band and envelope state in its record.
    EXPECT_EQ(studio_processor_footprint(studio_processor_config(33, 0, 48000.0f)),
              (StorageFootprint{sizeof(StudioRecord<HarmonicTremoloKernel>), 1}));
    // The limiter counts a fixed history at every rate, while its processor
    // (record and buffers) is one allocation of the record's size.
    for (const float rate : {8000.0f, 48000.0f, 384000.0f}) {
        const StudioProcessorConfig limiter = studio_processor_config(21, 0, rate);
        EXPECT_EQ(limiter.kind(), StudioEffectKind::Limiter);
        EXPECT_EQ(studio_history_footprint(limiter), (StorageFootprint{10272, 1})) << rate;
        EXPECT_EQ(studio_processor_footprint(limiter), (StorageFootprint{sizeof(StudioRecord<LimiterKernel>), 1}))
            << rate;
    }

    const StudioProcessorConfig tremolo = studio_processor_config(16, 0, 48000.0f);
    const StudioProcessorConfig auto_pan = studio_processor_config(17, 0, 48000.0f);
    // Tremolo and auto-pan share one kind of processor and are told apart by the variant. Both
    // calls pass 0 as the argument, so the variant 1 of the auto-pan comes from its kind byte.
    EXPECT_EQ(tremolo.kind(), StudioEffectKind::StereoMotion);
    EXPECT_EQ(auto_pan.kind(), StudioEffectKind::StereoMotion);
    EXPECT_EQ(tremolo.variant(), 0);
    EXPECT_EQ(auto_pan.variant(), 1);

    const StudioProcessorConfig room = studio_processor_config(13, 0, 48000.0f);
    ASSERT_NE(room.room(), nullptr);
    // Six diffuser and eight tank lengths make 14, fewer than the 18 lines of the history, so
    // lines cannot be counted from these two lists alone.
    EXPECT_EQ(room.room()->diffusers.lengths.size(), 6u);
    EXPECT_EQ(room.room()->tank.lengths.size(), 8u);
    EXPECT_EQ(studio_history_footprint(room)->lines, 18u);

    // 11 is a valid effect kind, but not a studio one; 35 is past the last kind. Both give a
    // config marked as an error rather than a failed call, and it surfaces as InvalidShape once
    // its footprint is asked for. Code that builds configs has to check is_error or the footprint.
    for (const std::uint8_t kind : {11, 35}) {
        const StudioProcessorConfig wrong = studio_processor_config(kind, 0, 48000.0f);
        EXPECT_TRUE(wrong.is_error());
        EXPECT_EQ(wrong.kind_byte(), kStudioConfigError);
        EXPECT_EQ(studio_processor_footprint(wrong), std::unexpected(StorageError::InvalidShape));
    }
}

TEST(EffectGraphSizing, ResonanceAnalysisSizes) {
    // The size does not simply grow with the rate: it is 2048 at 48000 Hz but 1024 at 192000 and
    // above. High rates are decimated before the analysis, by 10 at 384000, which leaves 38400 Hz
    // to analyse.
    const std::pair<float, std::uint64_t> cases[] = {{8000.0f, 256}, {48000.0f, 2048}, {192000.0f, 1024},
                                                      {384000.0f, 1024}};
    for (const auto& [rate, size] : cases) {
        SCOPED_TRACE(rate);
        const StudioProcessorConfig config = studio_processor_config(30, 0, rate);
        ASSERT_NE(config.resonance(), nullptr);
        EXPECT_EQ(config.resonance()->fft_size, size);
        EXPECT_EQ(studio_history_footprint(config), (StorageFootprint{16 * size, 1}));
    }
    EXPECT_EQ(studio_processor_config(30, 0, 384000.0f).resonance()->decimation, 10u);
    // The processor needs far more than its history count: 16 x 2048 = 32768 bytes are counted as
    // history, against 98064 bytes beside the record.
    EXPECT_EQ(studio_processor_footprint(studio_processor_config(30, 0, 48000.0f)),
              (StorageFootprint{sizeof(StudioRecord<ResonanceKernel>) + 98064, 10}));
}

TEST(EffectGraphSizing, StateAccountsEveryList) {
    // Saturation feeding a gain/pan node beside a level node: one
    // compensation ring of 42 frames on the level's input.
    EffectGraphDocument document{{input(), node(2, plain(Tag::Saturation)).with_connection(0, 1.0),
                                  node(3, plain(Tag::Level)).with_connection(0, 1.0),
                                  node(4, plain(Tag::GainPan)).with_connection(2, 1.0).with_connection(3, 1.0)},
                                 5, 4};
    const auto bus = compile(document, 48000.0f);
    ASSERT_TRUE(bus.has_value());
    // The saturation delays its path by 42 frames while the level adds nothing, so the level's
    // path is held back by 42 at the gain/pan. The ring takes 42 x 8 = 336 bytes and is all the
    // history there is in this graph.
    EXPECT_EQ(bus->output_latency, 42u);
    EXPECT_EQ(bus->history_bytes, 42u * 8);
    // Index 3 is identity 4, the gain/pan. It has one record per input once any of them needs a
    // delay, including the input that needs none. A node with a single input has nothing to align
    // and gets an empty list.
    ASSERT_EQ(bus->nodes[3].compensation.size(), 2u);
    EXPECT_EQ(bus->nodes[3].compensation[1].ring_bytes, 336u);
    EXPECT_TRUE(bus->nodes[1].compensation.empty());
    EXPECT_EQ(bus->input_counts[3].count, 2u);
    // Allocations: four tables, the input lists of three nodes, parameter
    // slots of the saturation, level and gain/pan, the gain/pan's line
    // records and its one ring, and the saturation's three.
    EXPECT_EQ(bus->state_allocations, 4u + 3 + 3 + 2 + 3);
    EXPECT_EQ(bus->document.get(), bus->document.get());

    // The document stays alive with the compiled bus.
    std::weak_ptr<const EffectGraphDocument> watched;
    // An optional, so that the test can destroy the bus at a chosen moment and look at the
    // document before and after.
    std::optional<CompiledEffectBus> kept;
    {
        auto shared = std::make_shared<const EffectGraphDocument>(document);
        watched = shared;
        // The pointer is moved in, so once the block ends the bus is the only owner. The weak
        // pointer does not keep the document alive, which makes its expiry after reset show that
        // the bus has let go of it.
        kept = *compile_effect_bus(std::move(shared), 48000.0f);
    }
    EXPECT_FALSE(watched.expired());
    kept.reset();
    EXPECT_TRUE(watched.expired());
}

// ---- latency ----

TEST(EffectLatencyPlan, LatenciesAndCompensation) {
    struct Case {
        const char* name;
        EffectGraphDocument document;
        std::uint64_t latency;
        bool planned;
    };
    // Latencies add up along a chain: two limiters give 2 x 384 = 768. They are counted in frames
    // and the plan takes no sample rate, so they are the same at every rate. Where no node has
    // latency the plan's list is left empty altogether, instead of holding one empty entry per
    // node.
    const Case cases[] = {
        {"limiter", chain({plain(Tag::Limiter)}), 384, true},
        {"two limiters", chain({plain(Tag::Limiter), plain(Tag::Limiter)}), 768, true},
        {"expander without lookahead", chain({EffectNodeKind::expander(0)}), 0, false},
        {"expander with lookahead 3", chain({EffectNodeKind::expander(3)}), 480, true},
        {"harmonic drive and level", chain({plain(Tag::HarmonicDrive), plain(Tag::Level)}), 42, true},
        {"no latency", chain({plain(Tag::Chorus), plain(Tag::Level)}), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto graph = compile_effect_graph(c.document);
        ASSERT_TRUE(graph.has_value());
        const EffectLatencyPlan plan = plan_effect_latency(c.document, *graph);
        EXPECT_EQ(plan.output_latency, c.latency);
        EXPECT_EQ(plan.compensation.empty(), !c.planned);
        for (const auto& delays : plan.compensation) {
            EXPECT_TRUE(delays.empty());  // one input per node
        }
        // The short form works from the document alone and has to agree with the plan.
        EXPECT_EQ(graph_output_latency(c.document), c.latency);
    }

    // Input feeding a saturation (2) and a level (3), both feeding a
    // gain/pan (4); the level listed twice in a second gain/pan (5).
    EffectGraphDocument joined{{input(), node(2, plain(Tag::Saturation)).with_connection(0, 1.0),
                                node(3, plain(Tag::Level)).with_connection(0, 1.0),
                                node(4, plain(Tag::GainPan)).with_connection(2, 1.0).with_connection(3, 1.0),
                                node(5, plain(Tag::GainPan)).with_connection(3, 1.0).with_connection(3, 0.5),
                                node(6, plain(Tag::GainPan))
                                    .with_connection(3, 1.0)
                                    .with_connection(2, 1.0)
                                    .with_connection(2, 1.0)},
                               5, 4};
    const auto graph = compile_effect_graph(joined);
    ASSERT_TRUE(graph.has_value());
    const EffectLatencyPlan plan = plan_effect_latency(joined, *graph);
    // Index 3 is identity 4. Its inputs arrive at 42 through the saturation and at 0 through the
    // level; each is delayed by what it lacks to the latest, so 0 and 42.
    EXPECT_EQ(plan.compensation[3], (std::vector<std::uint64_t>{0, 42}));
    // Both inputs come from the level and arrive together, so no delays are listed, although the
    // node has two inputs.
    EXPECT_TRUE(plan.compensation[4].empty());
    // The delays follow the order of the connections, not of the sources: the level comes first
    // and waits 42 frames, then the saturation twice with 0.
    EXPECT_EQ(plan.compensation[5], (std::vector<std::uint64_t>{42, 0, 0}));
    EXPECT_EQ(plan.output_latency, 42u);

    const CompensationLine line = CompensationLine::create(42, 3);
    EXPECT_EQ(line.ring.size(), 42u);
    EXPECT_EQ(line.source, 3u);
    // A delay of 0 gets no ring, so an input that is already the latest costs no buffer.
    EXPECT_TRUE(CompensationLine::create(0, 3).ring.empty());
}

TEST(EffectBuses, PassThroughAndChecks) {
    // Only the exact empty document gives no bus: schema 1, one input of identity 0, no
    // parameters, output 0. Each of the next three differs in one point and gets a bus. Nothing is
    // validated here; input(1) with output 0 names an unknown output and still becomes one.
    EXPECT_TRUE(effect_buses_from_document(EffectGraphDocument{{input()}, 1, 0}).empty());
    EXPECT_EQ(effect_buses_from_document(EffectGraphDocument{{input()}, 2, 0}).size(), 1u);
    EXPECT_EQ(effect_buses_from_document(EffectGraphDocument{{input(1)}, 1, 0}).size(), 1u);
    EXPECT_EQ(effect_buses_from_document(EffectGraphDocument{{input().with_parameter(0, 1.0)}, 1, 0}).size(), 1u);
    const std::vector<EffectBus> master = effect_buses_from_document(chain({plain(Tag::Limiter)}));
    ASSERT_EQ(master.size(), 1u);
    // A bus made from a lone document is the master, not a track.
    EXPECT_FALSE(master[0].is_track);

    // The default document is a bare input, which is valid and counts as one node.
    const auto track = [](std::uint8_t t, EffectGraphDocument d = EffectGraphDocument{{input()}, 1, 0}) {
        return EffectBus{std::move(d), true, t};
    };
    // Track numbers are bytes, so index 256 would come round to track 0 again. That place is given
    // to the master, which makes 257 distinct buses. With 258 the last one repeats track 1.
    const auto tracks = [&](std::size_t count) {
        std::vector<EffectBus> buses;
        for (std::size_t i = 0; i < count; ++i) {
            buses.push_back(track(static_cast<std::uint8_t>(i % 256)));
        }
        if (count > 256) {
            buses[256] = EffectBus{EffectGraphDocument{{input()}, 1, 0}, false, 0};
        }
        return buses;
    };
    std::vector<EffectBus> too_many = tracks(258);
    // This list holds three mistakes: too many buses, track 1 twice and a refused schema. The
    // count has to win.
    too_many[0].document.schema_version = 4;  // refused only after the count
    // The numbers 0 and 9 differ but mean nothing for a master, so the two are still duplicates.
    std::vector<EffectBus> two_masters{EffectBus{master[0].document, false, 0}, EffectBus{master[0].document, false, 9}};
    std::vector<EffectBus> nodes_1024;
    std::vector<EffectBus> nodes_1025;
    // 16 tracks of 64 nodes make 1024, the most that all buses may hold together. One more bus
    // with a bare input brings the second list to 1025 while each document stays within its own
    // limit.
    for (std::uint8_t t = 0; t < 16; ++t) {
        nodes_1024.push_back(track(t, fan(64, 1)));
        nodes_1025.push_back(track(t, fan(64, 1)));
    }
    nodes_1025.push_back(track(16));
    // Over the total and with an unknown output in the last document. The document's error is
    // expected, so every document is validated before the sum of nodes is judged.
    std::vector<EffectBus> invalid_last = nodes_1025;
    invalid_last.back().document.output = 5;

    struct Case {
        const char* name;
        std::vector<EffectBus> buses;
        std::uint64_t track_count;
        std::optional<EffectGraphError> error;
    };
    // Tracks count from 0, so track 3 is unknown when there are 3. The second number is the
    // project's track count and may be larger than the number of buses given.
    const Case cases[] = {
        {"257 buses", tracks(257), 256, std::nullopt},
        {"258 buses", too_many, 256, EffectGraphError::too_large()},
        {"two masters", two_masters, 0, EffectGraphError::invalid("duplicate effect bus")},
        {"two buses of track 2", {track(2), track(2)}, 4, EffectGraphError::invalid("duplicate effect bus")},
        {"track 3 of 3", {track(3)}, 3, EffectGraphError::invalid("unknown effect track")},
        {"an invalid document", {track(0, fan(2, 4))}, 1, EffectGraphError::unsupported_version()},
        {"1024 nodes", nodes_1024, 32, std::nullopt},
        {"1025 nodes", nodes_1025, 32, EffectGraphError::too_large()},
        {"1025 nodes, the last document invalid", invalid_last, 32,
         EffectGraphError::invalid("unknown output identity")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_effect_buses(c.buses, c.track_count);
        if (c.error) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(debug_string(checked.error()), debug_string(*c.error));
            // Planning refuses whatever the check refuses, so a caller that plans need not run the
            // check first.
            EXPECT_FALSE(plan_effect_buses(c.buses, c.track_count).has_value());
        } else {
            EXPECT_TRUE(checked.has_value()) << debug_string(checked.error());
        }
    }
}

TEST(EffectBuses, LatenciesPerTrackAndMaster) {
    const std::vector<EffectBus> buses{
        EffectBus{chain({plain(Tag::Limiter)}), true, 2},
        EffectBus{chain({plain(Tag::Saturation)}), true, 255},
        EffectBus{chain({plain(Tag::Saturation), plain(Tag::Limiter)}), false, 0},
    };
    // A bus can only name tracks 0 to 255, so the table stops at 256 entries although there are
    // 300 tracks. The full count is kept beside it, and code that walks all tracks must not index
    // the table with it.
    const auto wide = plan_effect_buses(buses, 300);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->track_latencies.size(), 256u);
    EXPECT_EQ(wide->track_count, 300u);
    EXPECT_EQ(wide->track_latencies[2], 384u);
    EXPECT_EQ(wide->track_latencies[255], 42u);
    // The longest track has 384 frames. The master's 42 + 384 = 426 are longer but are reported
    // apart and do not enter this maximum.
    EXPECT_EQ(wide->max_track_latency, 384u);
    EXPECT_EQ(wide->master_latency, 426u);

    // A master alone with no tracks is valid. The table is empty and the maximum over it is 0, so
    // the master's latency is the only one left.
    const auto none = plan_effect_buses({EffectBus{chain({plain(Tag::Limiter)}), false, 0}}, 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->track_latencies.empty());
    EXPECT_EQ(none->max_track_latency, 0u);
    EXPECT_EQ(none->master_latency, 384u);
}

}  // namespace
}  // namespace fx_core
