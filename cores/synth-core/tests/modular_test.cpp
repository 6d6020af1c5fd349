// The modular synthesizer's vocabulary, laws and event kernels: the
// descriptor catalogue and its lookups, the double-double steps and the exact
// trigger delay against GMP's rationals, the node laws in both precisions,
// and the sample-and-hold, trigger delay, control sequence and step index
// kernels.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fx_core/oversample/fir_designs.hpp"
#include "synth/modular/nodes/precise.hpp"
#include "synth_core/control_kernels.hpp"
#include "synth_core/generator_return.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth_core/modular_parameters.hpp"
#include "synth_core/subtractive.hpp"
#include "synth_core/trigger_delay.hpp"

namespace synth_core::modular {
namespace {

namespace k = kind;

// ----- Catalogue ----------------------------------------------------------

struct LengthCase {
    const char* name;
    NodeKind node_kind;
    // The expected column count. Zero covers two situations: a kind that has no parameters, such
    // as SampleHold, and a count outside the kind's range, such as Unison 0 or 17, for which the
    // catalogue returns an empty list rather than failing.
    std::size_t length;
};

// Counted kinds follow head + count x block, so the numbers can be checked by hand against
// block_shape below: Unison 16 is 11 + 16 x 6 = 107, TriggerDelay 3 is 2 + 3 x 6 = 20, and
// SpectralMorph 64 is 11 + 64 x 14 = 907. A parameter added to a head or a block changes the
// totals here and the shape there together.
TEST(ModularCatalogue, ListLengthsOfEveryKind) {
    const std::vector<LengthCase> cases{
        {"Performance", k::Performance{}, 0},
        {"Oscillator", k::Oscillator{OscillatorShape::Saw}, 7},
        {"SyncOscillator", k::SyncOscillator{}, 15},
        {"MultiWaveOscillator", k::MultiWaveOscillator{}, 15},
        {"Wavefolder", k::Wavefolder{}, 7},
        {"CombResonator feedback", k::CombResonator{20, CombMode::Feedback}, 9},
        {"CombResonator decay", k::CombResonator{20, CombMode::DecayNegative}, 9},
        {"Unison 1", k::Unison{UnisonWaveform::Saw, 1}, 17},
        {"Unison 16", k::Unison{UnisonWaveform::Saw, 16}, 107},
        {"Unison 0", k::Unison{UnisonWaveform::Saw, 0}, 0},
        {"Unison 17", k::Unison{UnisonWaveform::Saw, 17}, 0},
        {"FmOperator", k::FmOperator{}, 7},
        {"Additive 4", k::Additive{4}, 63},
        {"Additive 65", k::Additive{65}, 0},
        {"Wavetable", k::Wavetable{WavetableId{3}}, 8},
        {"Lfo", k::Lfo{}, 4},
        {"Envelope", k::Envelope{}, 5},
        {"Filter", k::Filter{FilterMode::Highpass}, 3},
        {"StateVariableFilter", k::StateVariableFilter{}, 8},
        {"LadderFilter", k::LadderFilter{}, 8},
        {"FilterBank", k::FilterBank{}, 34},
        {"Mixer", k::Mixer{}, 4},
        {"Vca", k::Vca{}, 3},
        {"Math", k::Math{MathOperation::Clamp}, 2},
        {"Noise", k::Noise{}, 1},
        {"ColoredNoise", k::ColoredNoise{0}, 8},
        {"PhysicalNoise", k::PhysicalNoise{200}, 8},
        {"SampleHold", k::SampleHold{}, 0},
        {"SampleHoldBank 32", k::SampleHoldBank{32}, 193},
        {"SampleHoldBank 33", k::SampleHoldBank{33}, 0},
        {"TriggerDelay 3", k::TriggerDelay{3}, 20},
        {"Slew linear", k::Slew{SlewMode::Linear}, 6},
        {"Slew exponential", k::Slew{SlewMode::Exponential}, 6},
        {"StepSequencer", k::StepSequencer{}, 35},
        {"MusicalClock", k::MusicalClock{}, 3},
        {"SequentialSwitch 16", k::SequentialSwitch{16}, 24},
        {"SequentialSwitch 17", k::SequentialSwitch{17}, 0},
        {"ControlSequencer 32", k::ControlSequencer{32}, 206},
        {"ControlSequencer 0", k::ControlSequencer{0}, 0},
        {"UnitDelay", k::UnitDelay{}, 0},
        {"Constant", k::Constant{}, 1},
        {"Output", k::Output{}, 2},
        {"ContourEnvelope", k::ContourEnvelope{}, 11},
        {"FunctionGenerator 5", k::FunctionGenerator{5, FunctionGeneratorMode::Gated}, 25},
        {"FunctionGenerator 64", k::FunctionGenerator{64, FunctionGeneratorMode::OneShot}, 202},
        {"SpectralMorph 64", k::SpectralMorph{64, SpectrumId{1}, SpectralInterpolation::Cartesian}, 907},
        {"SpectralMorph 1", k::SpectralMorph{1, SpectrumId{1}, SpectralInterpolation::Polar}, 25},
        {"SamplePlayer", k::SamplePlayer{SampleId{2}}, 15},
        {"Granular", k::Granular{SampleId{2}, 9}, 27},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node_parameter_names(c.node_kind).size(), c.length);
    }
}

// Every kind at its smallest, a middle and its largest count (or once).
std::vector<NodeKind> every_list() {
    std::vector<NodeKind> kinds;
    for (std::size_t index = 0; index < node_kind_count; ++index) {
        // The lookup result is dereferenced unchecked, so this relies on each name in the
        // catalogue parsing back to a kind. KindsPrintAndCompareByVariantAndPayload tests that
        // round trip.
        NodeKind node_kind = *node_kind_from_name(node_kind_name(index));
        if (const auto range = kind_count(node_kind)) {
            // The bounds are widened to int before they are added, and the middle rounds down: a
            // range of 1 to 16 gives 1, 8 and 16. The two ends are where an off-by-one in head or
            // block arithmetic shows first.
            for (const int count : {int{range->smallest}, (range->smallest + range->largest) / 2, int{range->largest}}) {
                kinds.push_back(with_count(node_kind, static_cast<std::uint8_t>(count)));
            }
        } else {
            kinds.push_back(node_kind);
        }
    }
    // The comb and the slew choose part of their parameter ids by mode (17 against 19, 143 against
    // 141), so one instance per kind does not reach both lists. These two entries add the modes by
    // hand.
    kinds.push_back(k::CombResonator{0, CombMode::DecayPositive});
    kinds.push_back(k::Slew{SlewMode::Exponential});
    return kinds;
}

// Head and block lengths of the counted kinds, by variant index.
std::pair<std::size_t, std::size_t> block_shape(const NodeKind& node_kind) {
    // The cases are positions in the NodeKind variant, not names, so inserting or reordering an
    // alternative shifts them. A counted kind without a case falls to {0, 0}, and the size
    // assertion in the caller then fails unless its list is empty too.
    switch (node_kind.index()) {
        case 6: return {11, 6};   // Unison
        case 8: return {7, 14};   // Additive
        case 23: return {1, 6};   // SampleHoldBank
        case 24: return {2, 6};   // TriggerDelay
        case 28: return {8, 1};   // SequentialSwitch
        case 29: return {14, 6};  // ControlSequencer
        case 34: return {10, 3};  // FunctionGenerator
        case 35: return {11, 14}; // SpectralMorph
        default: return {0, 0};
    }
}

// The plain reference for parameter_index: it walks the list and returns the first column whose
// address matches. It is slow but has no arithmetic to get wrong, and first match means sole match
// because the test below also proves that no two columns of a list share a target.
std::optional<std::size_t> linear_scan(const NodeKind& node_kind, std::uint8_t id, std::uint8_t instance) {
    const auto list = node_parameter_names(node_kind);
    for (std::size_t column = 0; column < list.size(); ++column) {
        // same_target decides whether the instance counts. For an id outside the repeated block it
        // does not, which is why Additive's id 6 is found with instance 200.
        if (ParameterAddress::same_target(list[column].address(), {id, instance})) {
            return column;
        }
    }
    return std::nullopt;
}

// Two checks run over each list: first the rules each descriptor must keep by itself and against
// its neighbours, then a comparison of the computed index with the scan over the whole id space.
// The second leans on the first, since a duplicate address would make the scan's answer depend on
// column order.
TEST(ModularCatalogue, EveryListKeepsTheDescriptorInvariantsAndIndexesLikeAScan) {
    for (const NodeKind& node_kind : every_list()) {
        const std::string name = describe(node_kind);
        SCOPED_TRACE(name);
        const auto list = node_parameter_names(node_kind);
        const auto count = kind_count(node_kind);
        // For a kind without a count the head is the whole list, so no column lies in a block and
        // the division by block, which stays 0, is not evaluated.
        std::size_t head = list.size();
        std::size_t block = 0;
        if (count) {
            std::tie(head, block) = block_shape(node_kind);
            // Stops the test before the loop if the shape is wrong. Past this point a column in
            // the block satisfies column - head < count x block, so the derived instance stays
            // below the count.
            ASSERT_EQ(list.size(), head + count->value * block);
        }
        for (std::size_t column = 0; column < list.size(); ++column) {
            const ParameterDescriptor& d = list[column];
            SCOPED_TRACE("column " + std::to_string(column) + " " + std::string(d.label));
            EXPECT_LE(d.minimum, d.default_value);
            EXPECT_LE(d.default_value, d.maximum);
            // The three smoothing times in use: none, 5 ms and 10 ms. A descriptor with another
            // time fails here.
            EXPECT_TRUE(d.smoothing_ms == 0.0f || d.smoothing_ms == 5.0f || d.smoothing_ms == 10.0f);
            // Comparing the two conditions makes the rule hold in both directions: a discrete unit
            // needs a stepped scale, and a stepped scale needs a discrete unit.
            EXPECT_EQ(d.unit == ParameterUnit::Discrete, d.scale == ParameterScale::Stepped);
            if (d.scale == ParameterScale::Stepped) {
                // Resolving a stepped value rounds it, so fractional bounds or a fractional
                // default would name values the parameter cannot take.
                EXPECT_EQ(d.minimum, std::round(d.minimum));
                EXPECT_EQ(d.maximum, std::round(d.maximum));
                EXPECT_EQ(d.default_value, std::round(d.default_value));
            }
            EXPECT_FALSE(d.label.empty());
            const bool in_block = column >= head;
            EXPECT_EQ(is_indexed_id(d.id), in_block);
            // Columns run through one whole block before the next instance begins. For Additive,
            // with head 7 and block 14, column 49 gives (49 - 7) / 14 = 3, the first column of
            // partial 3.
            EXPECT_EQ(d.instance, in_block ? (column - head) / block : 0u);
            // Comparing with the earlier columns is enough to cover each pair once. The cost is
            // quadratic, but the longest list here has 907 columns.
            for (std::size_t other = 0; other < column; ++other) {
                EXPECT_FALSE(ParameterAddress::same_target(list[other].address(), d.address())) << "column " << other;
            }
        }
        const std::uint8_t n = count ? count->value : 1;
        // The counter is an int because a std::uint8_t would wrap at 255 and the loop would not
        // end. All 256 ids are tried, so ids that belong to other kinds must be refused as well.
        for (int id = 0; id < 256; ++id) {
            // First, second, last and one past the last instance. For n = 1 this becomes 0, 1, 0,
            // 1, where the repeats do no harm; instance n is the one that must be absent for an
            // indexed id.
            for (const int instance : {0, 1, n - 1, int{n}}) {
                const auto i = static_cast<std::uint8_t>(instance);
                ASSERT_EQ(parameter_index(node_kind, static_cast<std::uint8_t>(id), i),
                          linear_scan(node_kind, static_cast<std::uint8_t>(id), i))
                    << "id " << id << " instance " << instance;
            }
        }
    }
}

struct IndexCase {
    const char* name;
    NodeKind node_kind;
    std::uint8_t id;
    std::uint8_t instance;
    // An empty optional means the address does not exist for that kind, either because the id is
    // foreign to it or because the instance is past its count.
    std::optional<std::size_t> column;
};

// The expected columns are written as head + instance x block + offset where that helps. Unison
// oscillator 15 is 11 + 15 x 6 + 5 = 106, the last of 107 columns, and generator segment 4 is 10 +
// 4 x 3 + 2 = 24, the last of 25. Kinds with an illegal count have an empty list, so even their
// head ids are refused.
TEST(ModularCatalogue, AddressingEdgeCases) {
    const std::vector<IndexCase> cases{
        {"additive partial 3 ratio", k::Additive{4}, 171, 3, 49},
        {"additive partial 4 absent", k::Additive{4}, 171, 4, std::nullopt},
        {"additive head ignores the instance", k::Additive{4}, 6, 200, 4},
        {"hold bank channel 1 capture", k::SampleHoldBank{2}, 207, 1, 7},
        {"hold bank id 213 absent", k::SampleHoldBank{2}, 213, 0, std::nullopt},
        {"hold bank foreign family", k::SampleHoldBank{2}, 201, 0, std::nullopt},
        {"spectral morph position", k::SpectralMorph{2, {}, {}}, 110, 0, 7},
        {"spectral scan end", k::SpectralMorph{2, {}, {}}, 113, 9, 10},
        {"spectral partial 0", k::SpectralMorph{2, {}, {}}, 171, 0, 11},
        {"comb feedback has 17", k::CombResonator{0, CombMode::Feedback}, 17, 0, 3},
        {"comb feedback lacks 19", k::CombResonator{0, CombMode::Feedback}, 19, 0, std::nullopt},
        {"comb decay has 19", k::CombResonator{0, CombMode::DecayNegative}, 19, 0, 3},
        {"comb decay lacks 17", k::CombResonator{0, CombMode::DecayNegative}, 17, 0, std::nullopt},
        {"slew exponential has 141", k::Slew{SlewMode::Exponential}, 141, 0, 0},
        {"slew exponential lacks 143", k::Slew{SlewMode::Exponential}, 143, 0, std::nullopt},
        {"unison 0 oscillators", k::Unison{UnisonWaveform::Sine, 0}, 0, 0, std::nullopt},
        {"unison 17 oscillators", k::Unison{UnisonWaveform::Sine, 17}, 185, 0, std::nullopt},
        {"unison oscillator 15", k::Unison{UnisonWaveform::Sine, 16}, 190, 15, 11 + 15 * 6 + 5},
        {"switch channel 3", k::SequentialSwitch{4}, 194, 3, 11},
        {"sequencer step 1 mode", k::ControlSequencer{2}, 200, 1, 14 + 6 + 5},
        {"generator segment 4 curve", k::FunctionGenerator{5, {}}, 193, 4, 10 + 12 + 2},
        {"step sequencer step 32", k::StepSequencer{}, 104, 7, 34},
        {"fixed kind lacks indexed ids", k::Mixer{}, 171, 0, std::nullopt},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parameter_index(c.node_kind, c.id, c.instance), c.column);
    }
}

// Finds a descriptor by address and fails loudly: value() throws when the address is absent, so a
// wrong id in a test ends that test instead of indexing past the list. The result is a reference,
// and the list returned by the call is gone by then, so the descriptors need storage that outlives
// that temporary.
const ParameterDescriptor& column_of(const NodeKind& node_kind, std::uint8_t id, std::uint8_t instance = 0) {
    return node_parameter_names(node_kind)[parameter_index(node_kind, id, instance).value()];
}

struct RangeCase {
    const char* name;
    NodeKind node_kind;
    std::uint8_t id;
    // Ignored for ids outside a repeated block; the table writes 0 for them.
    std::uint8_t instance;
    float minimum;
    float maximum;
    float default_value;
};

// Some bounds and defaults are not constants of the id but follow from the count or the instance.
// With five segments the loop index ends at 4 while the release index may be 5; with a single
// switch stage the range of active stages shrinks to 1..1 and that of the reset stage to 0..0.
// Partial 63 defaults to ratio 64, its instance plus one, and of the partials checked only partial
// 0 has a level of 1.
TEST(ModularCatalogue, CountDependentHeadsAndInstanceDefaults) {
    const std::vector<RangeCase> cases{
        {"generator 5 last loop", k::FunctionGenerator{5, {}}, 149, 0, 0, 4, 4},
        {"generator 5 release", k::FunctionGenerator{5, {}}, 151, 0, 0, 5, 4},
        {"generator 5 hold", k::FunctionGenerator{5, {}}, 150, 0, 0, 5, 0},
        {"switch 1 active stages", k::SequentialSwitch{1}, 71, 0, 1, 1, 1},
        {"switch 1 reset stage", k::SequentialSwitch{1}, 152, 0, 0, 0, 0},
        {"sequencer 7 active steps", k::ControlSequencer{7}, 71, 0, 1, 7, 7},
        {"additive 64 partial 63 ratio", k::Additive{64}, 171, 63, 0, 64, 64},
        {"additive 64 partial 63 level", k::Additive{64}, 172, 63, -4, 4, 0},
        {"additive 64 partial 0 level", k::Additive{64}, 172, 0, -4, 4, 1},
        {"envelope attack", k::Envelope{}, 11, 0, 0.5f, 20000, 5},
        {"envelope decay", k::Envelope{}, 12, 0, 1, 20000, 150},
        {"envelope release", k::Envelope{}, 14, 0, 2, 30000, 250},
        {"contour attack", k::ContourEnvelope{}, 11, 0, 0, 20000, 5},
        {"partial attack", k::Additive{3}, 176, 2, 0, 20000, 5},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ParameterDescriptor& d = column_of(c.node_kind, c.id, c.instance);
        EXPECT_EQ(d.minimum, c.minimum);
        EXPECT_EQ(d.maximum, c.maximum);
        EXPECT_EQ(d.default_value, c.default_value);
    }
    // The same id 11 has different scales in different kinds. The plain envelope's attack starts
    // at 0.5 ms, so a logarithmic scale is possible; the contour and partial attacks start at 0,
    // where a logarithm has no value, and are linear.
    EXPECT_EQ(column_of(k::Envelope{}, 11).scale, ParameterScale::Logarithmic);
    EXPECT_EQ(column_of(k::ContourEnvelope{}, 11).scale, ParameterScale::Linear);
    EXPECT_EQ(column_of(k::Additive{3}, 176, 2).scale, ParameterScale::Linear);
    const auto steps = node_parameter_names(k::StepSequencer{});
    // The 32 steps have ids of their own, 73 to 104, instead of one id with an instance. Column 34
    // is therefore id 104, and the instance given with it does not matter.
    for (std::size_t column = 3; column < 35; ++column) {
        EXPECT_EQ(steps[column].id, 70 + column);
        EXPECT_EQ(steps[column].label, "Step pitch offset");
        EXPECT_EQ(steps[column].smoothing_ms, 0.0f);
    }
}

// Bit patterns are compared instead of decimal values, so a constant that was rounded twice or
// typed with too few digits shows up even when it is one unit in the last place away.
TEST(ModularCatalogue, NumbersAreTheNearestBinary32Values) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(column_of(k::Oscillator{}, 4).minimum), 0x3d4ccccdu);  // 0.05
    EXPECT_EQ(std::bit_cast<std::uint32_t>(column_of(k::StateVariableFilter{}, 30).default_value), 0x3f3504f3u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(column_of(k::ColoredNoise{}, 24).default_value), 0xc040a8c1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(column_of(k::PhysicalNoise{}, 24).default_value), 0xc040a8c1u);
    const ParameterDescriptor& feedback = column_of(k::CombResonator{}, 17);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(feedback.maximum), 0x3f7fffefu);  // 0.999999
    // The same pattern as the maximum with the sign bit set, so the feedback range is exactly
    // symmetric.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(feedback.minimum), 0xbf7fffefu);
    EXPECT_EQ(column_of(k::Slew{}, 143).maximum, 1e9f);
    // 2^24 - 1, a whole number that binary32 still holds exactly.
    EXPECT_EQ(column_of(k::Granular{}, 135).maximum, 16777215.0f);
    EXPECT_EQ(column_of(k::FilterBank{}, 38).label, "Band 3 level");
    EXPECT_EQ(parameter_index(k::FilterBank{}, 38, 0), 11u);
    EXPECT_EQ(column_of(k::FilterBank{}, 60).default_value, 5600.0f);
}

// resolve_value puts a raw value through these rules: a non-finite value is replaced, a Hertz
// value is limited by both the descriptor's maximum and a cap derived from the sample rate, and a
// stepped value is rounded. Binary32 and binary64 arguments must follow the same rules, so the
// cases mix the two.
TEST(ModularCatalogue, ResolvingValues) {
    const ParameterDescriptor& cutoff = column_of(k::Filter{}, 15);  // Hertz, 20 .. 20000
    const ParameterDescriptor& density = column_of(k::Granular{}, 9);  // Hertz, 0 .. 1000
    const ParameterDescriptor& mode = column_of(k::SyncOscillator{}, 168);  // stepped, default 1
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The cap alone.
    EXPECT_EQ(frequency_limit(8000.0f), 3600.0f);
    // The cap is 0.45 of the sample rate, and the rate is limited first. A NaN rate counts as
    // 48000, giving 21600; 1e6 is held to 384000, giving 172800; 100 is raised to 8000, giving
    // 3600.
    EXPECT_EQ(frequency_limit(nan), 21600.0f);
    EXPECT_EQ(frequency_limit(1e6f), 172800.0f);
    EXPECT_EQ(frequency_limit(100.0f), 3600.0f);
    // The smaller of the maximum and the cap: at a NaN rate a 20000 Hz
    // maximum stays 20000.
    EXPECT_EQ(cutoff.resolve_value(30000.0f, 8000.0f), 3600.0f);
    EXPECT_EQ(cutoff.resolve_value(30000.0f, nan), 20000.0f);
    EXPECT_EQ(cutoff.resolve_value(30000.0f, 1e6f), 20000.0f);
    EXPECT_EQ(cutoff.resolve_value(5.0, 48000.0f), 20.0);
    // Here the descriptor's own maximum of 1000 is the smaller bound, below the cap of 3600 at
    // this rate.
    EXPECT_EQ(density.resolve_value(2000.0f, 8000.0f), 1000.0f);
    // Infinity is not treated as a very large number: it does not end at the maximum of 20000 but
    // at 1200, just as the NaN below ends at its parameter's default.
    EXPECT_EQ(cutoff.resolve_value(std::numeric_limits<float>::infinity(), 48000.0f), 1200.0f);
    const double wide = mode.resolve_value(std::numeric_limits<double>::quiet_NaN(), 48000.0f);
    EXPECT_EQ(wide, 1.0);
    // Halves round away from zero. Rounding to even would turn 2.5 into 2, so this case and the
    // 1.5 below tell the two rules apart only together.
    EXPECT_EQ(mode.resolve_value(2.5f, 48000.0f), 3.0f);
    EXPECT_EQ(mode.resolve_value(1.5f, 48000.0f), 2.0f);
    // The largest binary32 value below one half. Adding 0.5 and taking the floor would fail here,
    // because the sum itself rounds up to 1.
    EXPECT_EQ(mode.resolve_value(0.49999997f, 48000.0f), 0.0f);
    // A copy with a lowered minimum, since the catalogue's own range would clamp -2.5 before its
    // rounding could be seen. The result of -3 shows that halves move away from zero on the
    // negative side too.
    ParameterDescriptor signed_steps = mode;
    signed_steps.minimum = -4.0f;
    EXPECT_EQ(signed_steps.resolve_value(-2.5, 48000.0f), -3.0);
    // A binary64 value is clamped against the widened bounds.
    const ParameterDescriptor& pulse = column_of(k::Oscillator{}, 4);
    // The nearest binary32 value to 0.05 is slightly above it, so the clamped result differs from
    // the binary64 literal 0.05. Comparing with the widened float keeps this exact.
    EXPECT_EQ(pulse.resolve_value(0.01, 48000.0f), static_cast<double>(0.05f));
}

TEST(ModularCatalogue, KeysResolveAgainstANodeTable) {
    // The rows stand in ascending order of unsigned node id. Read as signed, 0x80000000 would be
    // negative and belong at the front, which is the mistake the third row exposes.
    const std::vector<NodeTableRow> rows{
        {NodeId{2}, k::Oscillator{}},
        {NodeId{7}, k::Additive{4}},
        {NodeId{0x80000000u}, k::Slew{SlewMode::Exponential}},
    };
    const NodeTableView table{rows};
    EXPECT_EQ(resolve_parameter_key(table, ParameterKey::make(NodeId{7}, 171, 3)), (ParameterLocation{1, 49}));
    // Id 4 is not an indexed id, so instance 77 is ignored and the key still finds column 4.
    EXPECT_EQ(resolve_parameter_key(table, ParameterKey::make(NodeId{2}, 4, 77)), (ParameterLocation{0, 4}));
    // Bits 48 to 63 are ignored; node ids compare as unsigned.
    const ParameterKey high{ParameterKey::make(NodeId{0x80000000u}, 141, 0).bits | (0xbeefull << 48)};
    EXPECT_EQ(resolve_parameter_key(table, high), (ParameterLocation{2, 0}));
    // Four ways for a key to miss, all with an empty result: an instance past the count, a node
    // that is not in the table, an id the slew has only in its other mode, and a table without
    // rows.
    EXPECT_FALSE(resolve_parameter_key(table, ParameterKey::make(NodeId{7}, 171, 4)));
    EXPECT_FALSE(resolve_parameter_key(table, ParameterKey::make(NodeId{3}, 0, 0)));
    EXPECT_FALSE(resolve_parameter_key(table, ParameterKey::make(NodeId{0x80000000u}, 143, 0)));
    EXPECT_FALSE(resolve_parameter_key(NodeTableView{}, ParameterKey::make(NodeId{2}, 0, 0)));
    // A node id near the top of its range beside a large parameter id and instance: if one field
    // spilled into a neighbour when packed, at least one of the three reads below would be wrong.
    const ParameterKey key = ParameterKey::make(NodeId{0xfffffffeu}, 200, 31);
    EXPECT_EQ(key.node(), NodeId{0xfffffffeu});
    EXPECT_EQ(key.id(), 200);
    EXPECT_EQ(key.instance(), 31);
}

TEST(ModularCatalogue, KindsPrintAndCompareByVariantAndPayload) {
    EXPECT_EQ(describe(NodeKind{k::Unison{UnisonWaveform::Pulse, 4}}), "Unison { waveform: Pulse, oscillators: 4 }");
    EXPECT_EQ(describe(NodeKind{k::Mixer{}}), "Mixer");
    EXPECT_EQ(describe(NodeKind{k::SpectralMorph{3, SpectrumId{9}, SpectralInterpolation::Cartesian}}),
              "SpectralMorph { partials: 3, bank: SpectrumId(9), interpolation: Cartesian }");
    EXPECT_EQ(describe(NodeId{12}), "NodeId(12)");
    EXPECT_EQ(NodeKind{k::Mixer{}}, NodeKind{k::Mixer{}});
    // Kinds are equal only when both the alternative and its payload agree, so two filters with
    // different modes differ.
    EXPECT_NE(NodeKind{k::Filter{FilterMode::Lowpass}}, NodeKind{k::Filter{FilterMode::Highpass}});
    EXPECT_NE(NodeKind{k::Oscillator{}}, NodeKind{k::SyncOscillator{}});
    // The round trip also fixes the order: the name at a position must parse to the alternative at
    // that same position, which block_shape and every_list depend on.
    for (std::size_t index = 0; index < node_kind_count; ++index) {
        EXPECT_EQ(node_kind_from_name(node_kind_name(index))->index(), index);
    }
    EXPECT_FALSE(node_kind_from_name("Oscilator"));
}


// ----- Double-double ------------------------------------------------------

// Finite doubles across the whole range: signed zeros, subnormals, the
// normal extremes and seeded values of every exponent.
std::vector<double> double_corpus() {
    std::vector<double> values{0.0, -0.0, 1.0, -1.0, 3.0, 0.1, std::numbers::pi, 1.0 + 0x1p-52, 1e300, -1e300,
                               1e-300, std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(), 0x1p-1022, 0x1.fffffffffffffp-1023,
                               std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 0x1p1023,
                               12345.678, -0.75};
    // The seed is fixed, so a run can be repeated. The engine's output is set by the C++ standard
    // but that of the distributions is not, so another standard library may produce other values
    // from the same seed.
    std::mt19937_64 random(60);
    std::uniform_int_distribution<int> exponent(-1074, 1023);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    for (int i = 0; i < 140; ++i) {
        const double sign = (random() & 1) ? -1.0 : 1.0;
        // One value in three gets an exponent between -59 and 59. Exponents drawn from the full
        // range mostly lie so far apart that a sum returns the larger operand and a product leaves
        // the range; the narrow third supplies pairs that really overlap.
        values.push_back(sign * std::ldexp(mantissa(random), i % 3 == 0 ? exponent(random) % 60 : exponent(random)));
    }
    return values;
}

// True when the rational survives a round trip through double. If the value is not representable,
// get_d returns a neighbour and the comparison fails, so the answer does not depend on how get_d
// rounds.
bool exactly_double(const mpq_class& value) { return mpq_class(value.get_d()) == value; }

// GMP rationals hold a double without error, so hi + lo can be compared with the true sum or
// product by plain equality, without a tolerance. Both orders of each pair are visited, which also
// gives fast_two_sum its larger operand first in at least one of them.
TEST(ModularPrecise, TwoSumAndTwoProductAreExactAgainstRationals) {
    const std::vector<double> corpus = double_corpus();
    // The corpus has 160 values and so 25600 ordered pairs. The thresholds at the end therefore
    // ask for more than 23040 sums and more than 6400 products; products get the lower demand
    // because many overflow or have an error too small for a double.
    std::size_t sums = 0;
    std::size_t products = 0;
    for (const double a : corpus) {
        for (const double b : corpus) {
            // Overflowed sums are left out: an infinity has no rational value and no meaningful
            // error term.
            if (std::isfinite(a + b)) {
                const DoubleDouble s = two_sum(a, b);
                // The high part must be the ordinary rounded sum itself, not just some number
                // close enough for the low part to correct.
                ASSERT_EQ(s.hi, a + b) << a << " + " << b;
                ASSERT_EQ(mpq_class(s.hi) + mpq_class(s.lo), mpq_class(a) + mpq_class(b)) << a << " + " << b;
                // fast_two_sum saves operations by assuming that the first operand is at least as
                // large in magnitude. Outside that condition its error term need not be exact, so
                // it is not tested there.
                if (std::abs(a) >= std::abs(b)) {
                    const DoubleDouble f = fast_two_sum(a, b);
                    ASSERT_EQ(mpq_class(f.hi) + mpq_class(f.lo), mpq_class(a) + mpq_class(b)) << a << " + " << b;
                }
                ++sums;
            }
            const double p = a * b;
            if (!std::isfinite(p)) {
                continue;
            }
            const mpq_class exact = mpq_class(a) * mpq_class(b);
            // The error is exact only where it is a double itself (no
            // underflow).
            if (exactly_double(exact - mpq_class(p))) {
                const DoubleDouble t = two_product(a, b);
                ASSERT_EQ(t.hi, p);
                ASSERT_EQ(mpq_class(t.hi) + mpq_class(t.lo), exact) << a << " x " << b;
                ++products;
            }
        }
    }
    // The corpus reaches both rules broadly, not by a handful of pairs.
    EXPECT_GT(sums, corpus.size() * corpus.size() * 9 / 10);
    EXPECT_GT(products, corpus.size() * corpus.size() / 4);
}

// ----- Envelope, tuning and slew laws ---------------------------------------

// Samples until the law is idle after a gate-off at its current level.
int release_samples(EnvelopeLaw& law) {
    // The gate-off comes first, so the count covers the release alone and includes the step that
    // reaches idle.
    law.gate_off();
    int samples = 0;
    // The bound keeps a release that does not end from hanging the test. The longest release
    // expected here is 12000 samples, so a result of 100000 means that idle was not reached.
    while (law.stage() != EnvelopeStage::Idle && samples < 100000) {
        law.step();
        ++samples;
    }
    return samples;
}

EnvelopeLaw held_at_sustain(float sustain, EnvelopeForm form) {
    // A named local variable rather than a temporary, because create writes the sanitised settings
    // back into it.
    AdsrSettings controls{5.0f, 150.0f, sustain, 250.0f};
    EnvelopeLaw law = EnvelopeLaw::create(controls, form, 48000.0);
    law.gate_on();
    // One second at 48000 Hz. The attack takes 5 ms = 240 samples and the decay 150 ms = 7200, so
    // the envelope has long been in its sustain when it is returned.
    for (int i = 0; i < 48000; ++i) {
        law.step();
    }
    return law;
}

// The release lengths are computed from the closed formula and compared with a sample count from
// the running envelope, in both number formats.
TEST(ModularLaws, EnvelopeReleaseAndSustainInBothForms) {
    // A release from v toward -0.0001 with n = 12000 reaches 0 after
    // n ln((v + 0.0001) / 0.0001) / ln(10001) samples (binary64 form); the
    // binary32 form stops at 0.0001, after n ln((v + 0.0001) / 0.0002) /
    // ln(10001).
    const auto expected = [](double from, double end) {
        // The 12000 is 250 ms at 48000 Hz. From 1 to 0 the logarithm is ln(10001), so the quotient
        // cancels and leaves 12000; from 1 to the binary32 stopping level it is ln(5000.5), which
        // gives about 11097 samples.
        return 12000.0 * std::log((from + 0.0001) / (end + 0.0001)) / std::log(10001.0);
    };
    struct Case {
        const char* name;
        float sustain;
        EnvelopeForm form;
        double samples;
    };
    const std::vector<Case> cases{
        {"binary64 from 1", 1.0f, EnvelopeForm::Binary64, expected(1.0, 0.0)},  // 12000
        {"binary64 from 0.7", 0.7f, EnvelopeForm::Binary64, expected(0.7f, 0.0)},  // 11536
        {"binary32 from 1", 1.0f, EnvelopeForm::Binary32, expected(1.0, 0.0001)},
        {"binary32 from 0.7", 0.7f, EnvelopeForm::Binary32, expected(0.7f, 0.0001)},
    };
    // These two check the formula itself against known numbers before it is used to judge the
    // envelope.
    EXPECT_NEAR(cases[0].samples, 12000.0, 0.5);
    EXPECT_NEAR(cases[1].samples, 11536.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvelopeLaw law = held_at_sustain(c.sustain, c.form);
        ASSERT_EQ(law.stage(), EnvelopeStage::Sustain);
        EXPECT_NEAR(law.value(), c.sustain, 1e-6);
        // Two samples of slack, because the formula is continuous while the envelope changes stage
        // on a whole sample and carries rounding from its recursion.
        EXPECT_NEAR(release_samples(law), c.samples, 2.0);
        // Exactly zero in both forms. The binary32 form leaves its release at 0.0001, so it has to
        // drop the remainder when it goes idle.
        EXPECT_EQ(law.value(), 0.0);
    }
    // Sustain 1: the decay aims at 0.999 and ends in its first sample; the
    // binary64 form then holds exactly 1.
    for (const EnvelopeForm form : {EnvelopeForm::Binary64, EnvelopeForm::Binary32}) {
        AdsrSettings controls{5.0f, 150.0f, 1.0f, 250.0f};
        EnvelopeLaw law = EnvelopeLaw::create(controls, form, 48000.0);
        law.gate_on();
        // Steps until the attack ends and stops right there, so the next step is the first of the
        // decay.
        while (law.stage() == EnvelopeStage::Attack) {
            law.step();
        }
        EXPECT_EQ(law.value(), 1.0);
        law.step();
        EXPECT_EQ(law.stage(), EnvelopeStage::Sustain);
        for (int i = 0; i < 500; ++i) {
            law.step();
        }
        // The two forms differ in what they hold after a decay toward 0.999. The binary32 value
        // may lie anywhere within 0.001 of 1, so a single exact check cannot serve both.
        if (form == EnvelopeForm::Binary64) {
            EXPECT_EQ(law.value(), 1.0);
        } else {
            EXPECT_NEAR(law.value(), 1.0, 1e-3);
        }
    }
}

TEST(ModularLaws, EnvelopeAttackOfOneSample) {
    // n = 1 (below the rates the law accepts, so set directly): 1 -
    // exp(-ln(1.3 / 0.3)) = 1 / 1.3, and the first step from 0 lands on 1.
    WideEnvelope envelope;
    // 2000 Hz x 0.5 ms is exactly one sample. The fields are written directly, which bypasses the
    // limits that EnvelopeLaw::create applies.
    envelope.sample_rate = 2000.0;
    envelope.attack_ms = 0.5f;
    // The coefficients derive from the rate and times set above, so this has to follow those
    // assignments and come before the step.
    envelope.prepare_coefficients();
    envelope.stage = EnvelopeStage::Attack;
    envelope.step();
    EXPECT_EQ(envelope.value, 1.0);
    EXPECT_EQ(envelope.stage, EnvelopeStage::Decay);
}

// Runs the law's binary32 form beside AdsrEnvelope and asks for identical bits in each sample. The
// settings are deliberately bad (a NaN attack, a release beyond its limit, a rate below the
// minimum), so both have to sanitise in the same way before they can agree.
TEST(ModularLaws, BinaryThirtyTwoEnvelopeIsTheModelVoicesEnvelope) {
    AdsrSettings law_controls{std::numeric_limits<float>::quiet_NaN(), 40.0f, 0.3f, 90000.0f};
    // Each create writes back into its settings, so each gets its own copy; with one shared object
    // the second would receive values already corrected by the first.
    AdsrSettings adsr_controls = law_controls;
    EnvelopeLaw law = EnvelopeLaw::create(law_controls, EnvelopeForm::Binary32, 1000.0);
    AdsrEnvelope adsr = AdsrEnvelope::create(adsr_controls, 1000.0f);
    EXPECT_EQ(law_controls.attack_ms, 5.0f);       // written back
    EXPECT_EQ(law_controls.release_ms, 30000.0f);  // clamped
    EXPECT_EQ(std::get<AdsrEnvelope>(law.state).sample_rate, 8000.0f);
    law.gate_on();
    adsr.start();
    // At the raised rate of 8000 Hz the attack takes 40 samples and the decay 320, so sample 6000
    // lies well inside the sustain. The release of 30000 ms would need 240000 samples, so the
    // remaining 14000 compare its course but not its end.
    for (int i = 0; i < 20000; ++i) {
        if (i == 6000) {
            law.gate_off();
            adsr.release();
        }
        adsr.step();
        // Comparing bits also tells 0 from -0 and would catch a difference in the last place that
        // a float tolerance hides.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(law.step()), std::bit_cast<std::uint32_t>(adsr.output())) << i;
    }
}

// The inputs are a base frequency, an offset in semitones and a linear offset in Hz; the controls
// are a ratio, a transposition in semitones and a fine tune in cents. The semitones are summed,
// limited and turned into a power of two that the cache keeps for the next call.
TEST(ModularLaws, TuningLaw) {
    TuningCache cache;
    const std::array<float, 3> silent{0.0f, 0.0f, 0.0f};
    const std::array<float, 3> unit_ratio{1.0f, 0.0f, 0.0f};
    EXPECT_EQ(tuning_law_frequency(cache, silent, unit_ratio), 0.0f);
    const std::array<float, 3> base{440.0f, 0.0f, 5.0f};
    const std::array<float, 3> beyond{1.0f, 300.0f, 0.0f};
    // The 300 semitones are held to 192, which is 16 octaves or a factor of 65536. The 5 Hz are
    // added after the multiplication, so they are not transposed.
    EXPECT_EQ(tuning_law_frequency(cache, base, beyond), 5.0f + 440.0f * 65536.0f);
    // An octave from transpose 11 plus 100 cents; the cached power is reused
    // while the semitone value stays the same bit pattern.
    const std::array<float, 3> octave{2.0f, 11.0f, 100.0f};
    const std::array<float, 3> at_100{100.0f, 0.0f, 0.0f};
    EXPECT_EQ(tuning_law_frequency(cache, at_100, octave), 400.0f);
    // Plants a wrong power in the cache. Because 600 = 100 x 2 x 3 comes back, the stored value
    // was reused and not computed again.
    cache.power = 3.0f;
    EXPECT_EQ(tuning_law_frequency(cache, at_100, octave), 600.0f);
    const std::array<float, 3> offset_input{100.0f, -12.0f, 0.0f};
    // Now the sum is -12 + 11 + 1 = 0 semitones, a new key, so the planted 3 is dropped and the
    // power becomes 1: 100 x 2 = 200.
    EXPECT_EQ(tuning_law_frequency(cache, offset_input, octave), 200.0f);
}

// The three controls are the rise, the fall and the reset value; the flags given to a step are
// reset, jump and hold, in that order. One state runs through most of the checks, so each starts
// from the value the previous one left and their order matters.
TEST(ModularLaws, SlewLawSteps) {
    SlewState rates = prepare_slew_law(SlewMode::Linear, {24.0f, 36.0f, 0.0f}, 48000.0);
    // At most 24 / 48000 per sample upward, landing exactly on 1 after 2000
    // samples; the fall at 36 / 48000.
    for (int i = 1; i <= 2000; ++i) {
        const SlewStep step = rates.step(1.0f, {});
        // The small relative margin allows for rounding in the reported change, which is a
        // difference of two nearby values.
        ASSERT_LE(step.change, 24.0 / 48000.0 * (1.0 + 1e-12));
        if (i < 2000) {
            ASSERT_LT(step.value, 1.0);
        }
    }
    EXPECT_EQ(rates.value, 1.0);
    EXPECT_NEAR(rates.step(0.0f, {}).change, -36.0 / 48000.0, 1e-15);
    // Jump overrides hold; hold keeps the value.
    EXPECT_EQ(rates.step(-5.0f, {false, false, true}).change, 0.0);
    EXPECT_EQ(rates.step(-5.0f, {false, true, true}).value, -5.0);
    // A reset held high jumps once and then lets the value move again.
    rates.prepare({24.0f, 36.0f, 2.0f});
    EXPECT_EQ(rates.step(-5.0f, {true, false, false}).value, 2.0);
    // The reset is still high, but its edge has been used, so the value leaves 2 and falls toward
    // -5 by 36 / 48000 in this step.
    EXPECT_LT(rates.step(-5.0f, {true, false, false}).value, 2.0);
    // One step with the reset low arms the edge again; without it the next high level would not
    // count as a new reset.
    rates.step(-5.0f, {});
    EXPECT_EQ(rates.step(-5.0f, {true, false, false}).value, 2.0);
    // Time constants: a one-pole step, coefficient -expm1(-1000 / (ms x rate)).
    SlewState times = prepare_slew_law(SlewMode::Exponential, {120.0f, 250.0f, 0.0f}, 48000.0);
    // expm1 keeps full precision where 1 - exp(-x) would lose digits. Here x is 1000 / 5760000,
    // about 0.00017, and the first step from 0 toward 1 equals the coefficient.
    EXPECT_DOUBLE_EQ(times.step(1.0f, {}).value, -std::expm1(-1000.0 / (120.0 * 48000.0)));
    // Non-finite and out-of-range controls, and the rate's low bound of 1.
    SlewState odd = prepare_slew_law(SlewMode::Exponential,
                                     {std::numeric_limits<float>::quiet_NaN(), 0.0f, 5e6f}, 0.5);
    // The rate of 0.5 is raised to 1, a NaN rise becomes 120, the zero fall is raised to 0.01 and
    // the reset value of 5e6 is held to 1e6. A new state starts at its reset value, so that last
    // limit shows in value.
    EXPECT_EQ(odd.sample_rate, 1.0);
    EXPECT_EQ(odd.rise, 120.0f);
    EXPECT_EQ(odd.fall, 0.01f);
    EXPECT_EQ(odd.value, 1e6);
    // A mode change recomputes both coefficients and clears the remainder.
    rates.remainder = 0.25;
    rates.set_mode(SlewMode::Exponential, {100.0f, 100.0f, 0.0f});
    EXPECT_EQ(rates.remainder, 0.0);
    EXPECT_DOUBLE_EQ(rates.rise_coefficient, -std::expm1(-1000.0 / (100.0 * 48000.0)));
}

// Whatever the rate, a step must end between the current value and the target, both included, so a
// value that has arrived cannot oscillate around its target.
TEST(ModularLaws, StepTowardTargetNeverOvershoots) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-10.0, 10.0);
    std::uniform_real_distribution<double> rate(0.0, 3.0);
    for (int i = 0; i < 2000; ++i) {
        const double current = value(random);
        const double target = value(random);
        for (const StepLawMode mode : {StepLawMode::OnePole, StepLawMode::RateLimited}) {
            // The carried rounding error belongs to one continuous run. These pairs are unrelated,
            // so each starts with a fresh one.
            double error = 0.0;
            // A one-pole coefficient is a fraction of the distance and must stay between 0 and 1,
            // as a larger one would overshoot by definition. The rate-limited mode takes an
            // absolute step, up to 3 here, which is often more than the distance and has to be cut
            // short.
            const double r = mode == StepLawMode::OnePole ? rate(random) / 3.0 : rate(random);
            const double next = step_toward_target(r, mode, error, current, target);
            ASSERT_GE(next, std::min(current, target));
            ASSERT_LE(next, std::max(current, target));
        }
    }
    double error = 0.0;
    // A NaN current value cannot be moved gradually, so the step jumps straight to the target and
    // the state recovers.
    EXPECT_EQ(step_toward_target(0.5, StepLawMode::OnePole, error, std::nan(""), 3.0), 3.0);
    // A rate of zero is a valid setting that freezes the value.
    EXPECT_EQ(step_toward_target(0.0, StepLawMode::RateLimited, error, 1.0, 3.0), 1.0);
    // A rate-limited run of 0.1 per step keeps its rounding error: 30 steps
    // land on 3 exactly.
    double at = 0.0;
    for (int i = 0; i < 30; ++i) {
        // The target of 10 lies far beyond the 30 steps, so it does not cut the run short and the
        // result shows the accumulated error alone.
        at = step_toward_target(0.1, StepLawMode::RateLimited, error, at, 10.0);
    }
    // The tolerance is little more than two units in the last place of 3.
    EXPECT_NEAR(at, 3.0, 1e-15);
}

// ----- Oscillator, comb and contour laws -------------------------------------

TEST(ModularLaws, OscillatorFrequencyPhaseAndShape) {
    ShapeLaw law = ShapeLaw::create(48000.0, OscillatorShape::Saw);
    law.set_frequency(30000.0f);
    // The frequency is limited to 0.45 of the rate: 30000 becomes 21600 at 48000 Hz. Negative
    // values become 0, and non-finite ones become 440.
    EXPECT_EQ(law.frequency_hz, 21600.0);
    // Of the two leak formulas this one grows with the frequency, and here it gives 0.1125. At 0
    // Hz it would be zero, and the leak then rests on a floor with a time constant of 150 ms, 1 /
    // 7200 per sample, so the triangle's integrator still forgets its offset.
    EXPECT_DOUBLE_EQ(law.leak_rate, 0.25 * 21600.0 / 48000.0);
    law.set_frequency(-3.0f);
    EXPECT_EQ(law.frequency_hz, 0.0);
    EXPECT_DOUBLE_EQ(law.leak_rate, 1.0 / (0.15 * 48000.0));
    law.set_frequency_f64(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(law.frequency_hz, 440.0);
    // Kept as frequency over rate so that later steps do not divide again; it has to change
    // together with the frequency.
    EXPECT_EQ(law.normalised_frequency, 440.0 / 48000.0);
    EXPECT_EQ(oscillator_frequency(std::numeric_limits<float>::infinity(), 8000.0f), 440.0f);
    EXPECT_EQ(oscillator_frequency(5000.0f, 8000.0f), 3600.0f);
    // The binary32 oscillator is the twin of the same frequency law.
    BlepOscillator blep;
    blep.sample_rate = 48000.0f;
    blep.set_frequency(oscillator_frequency(1000.0f, 48000.0f));
    EXPECT_FLOAT_EQ(blep.increment, 1000.0f / 48000.0f);
    // This oscillator stores the factor that is kept, 1 - x, while the law above stores the part
    // that is lost, x. Moving code between the two requires this conversion.
    EXPECT_FLOAT_EQ(blep.leak, 1.0f - 0.25f * 1000.0f / 48000.0f);

    struct PhaseCase {
        double cycles;
        // The phase is counted in Hz, from 0 up to the sample rate, not in cycles: 0.5 cycles at
        // 48000 Hz is 24000.
        double phase;
        double triangle;
    };
    // Cycles wrap to their fraction, so -0.25 becomes 0.75, or 36000, and 3.125 becomes 0.125, or
    // 6000. The triangle follows as 1 - 4|p - 0.5|: p = 0.75 gives 0 and p = 0.125 gives -0.5. An
    // infinite phase counts as 0.
    for (const PhaseCase c : {PhaseCase{-0.25, 36000.0, 0.0}, PhaseCase{0.5, 24000.0, 1.0},
                              PhaseCase{0.0, 0.0, -1.0}, PhaseCase{3.125, 6000.0, -0.5},
                              PhaseCase{std::numeric_limits<double>::infinity(), 0.0, -1.0}}) {
        SCOPED_TRACE(c.cycles);
        law.set_phase(c.cycles);
        EXPECT_EQ(law.phase_hi + law.phase_lo, c.phase);
        EXPECT_EQ(law.triangle, c.triangle);
    }
    // 0.1 cycles: the double-double holds the exact product 0.1 x 48000.
    law.set_phase(0.1);
    EXPECT_EQ(mpq_class(law.phase_hi) + mpq_class(law.phase_lo), mpq_class(0.1) * 48000);
    // Switching to the triangle seeds it from the phase; other switches keep it.
    law.set_phase_f32(0.75f);
    // A value the phase of 0.75 would not produce, planted so that a reseed is visible. It
    // survives the change to the pulse, is replaced by 0 on entering the triangle, and survives
    // when the triangle is selected a second time.
    law.triangle = 0.3;
    law.set_shape(OscillatorShape::Pulse);
    EXPECT_EQ(law.triangle, 0.3);
    law.set_shape(OscillatorShape::Triangle);
    EXPECT_EQ(law.triangle, 0.0);
    law.triangle = 0.3;
    law.set_shape(OscillatorShape::Triangle);
    EXPECT_EQ(law.triangle, 0.3);
}

// The loop's transfer B z^-n ((1 - A) + A z^-1) (1 - g) / (1 - g z^-1) at
// the decaying fundamental z = exp(-e) e^(i w0).
std::complex<double> comb_loop_gain(const CombLoop& loop, double w0, double e) {
    // The delay operator evaluated at a decaying sinusoid. Its magnitude is exp(e), above 1,
    // because a sample from the past was larger than the present one; the angle is one sample of
    // the fundamental.
    const std::complex<double> z_inverse = std::exp(e) * std::polar(1.0, -w0);
    const double a = loop.interpolation;
    const double g = loop.damping;
    // The factors are the feedback, the whole-sample delay, the linear interpolation that supplies
    // the fractional delay, and the damping lowpass with a gain of 1 at 0 Hz. A product of exactly
    // 1 means that the sinusoid returns from one trip round the loop unchanged, which is the
    // condition for ringing at that pitch and decay.
    return loop.feedback * std::pow(z_inverse, static_cast<double>(loop.delay)) * ((1.0 - a) + a * z_inverse) *
           (1.0 - g) / (1.0 - g * z_inverse);
}

// Checks the solver in two ways: simple periods against whole delays, and damped loops through
// comb_loop_gain, where an error in the delay appears as a phase and an error in the feedback as a
// magnitude.
TEST(ModularLaws, CombLoopResonatesAtTheFrequency) {
    const double rate = 48000.0;
    // Without damping the loop is a whole number of half or whole periods.
    const CombLoop half = solve_comb_loop(rate, {1000.0, 0.8f, 0.0f, 1000.0f}, CombMode::DecayNegative, 1000.0);
    // A period of 1000 Hz at 48000 Hz is 48 samples, and the negative mode needs half of it, 24,
    // since its sign change supplies the other half turn. The feedback is therefore negative,
    // although 0.8 was passed in.
    EXPECT_EQ(half.delay, 24u);
    EXPECT_EQ(half.interpolation, 0.0);
    EXPECT_LT(half.feedback, 0.0);
    const CombLoop whole = solve_comb_loop(rate, {1000.0, 0.8f, 0.0f, 1000.0f}, CombMode::DecayPositive, 1000.0);
    EXPECT_EQ(whole.delay, 48u);
    // With damping the delay shrinks by the damping's lag, and the whole loop
    // is exactly 1 at the decaying fundamental: in tune, falling 60 dB over
    // the decay time.
    for (const CombMode mode : {CombMode::DecayPositive, CombMode::DecayNegative}) {
        const double f = 440.3;
        const CombLoop loop = solve_comb_loop(rate, {f, 0.8f, 0.3f, 2000.0f}, mode, f);
        SCOPED_TRACE(static_cast<int>(mode));
        const double w0 = 2.0 * std::numbers::pi * f / rate;
        // The decay per sample in natural-log units. 60 dB is a factor of 1000 in amplitude and
        // 2000 ms is 96000 samples, so e = ln(1000) / 96000, about 0.000072.
        const double e = std::log(1000.0) / (2000.0 * rate * 0.001);
        // Checked first because a clipped feedback could not make the loop gain 1, and the checks
        // below would then fail for a different reason.
        EXPECT_FALSE(loop.clipped);
        // One period is 48000 / 440.3 = 109.02 samples, so an undamped whole-period loop would use
        // a delay of 109. The damping filter's lag takes part of that time, and the delay must
        // come out shorter.
        EXPECT_LT(loop.delay, mode == CombMode::DecayPositive ? 109u : 55u);
        const std::complex<double> gain = comb_loop_gain(loop, w0, e);
        EXPECT_NEAR(gain.real(), 1.0, 1e-9);
        EXPECT_NEAR(gain.imag(), 0.0, 1e-9);
        EXPECT_DOUBLE_EQ(loop.decay_factor, std::exp(-e));
    }
    // Signed feedback: the loop's phase is right for either sign, its gain
    // the feedback's.
    for (const float b : {0.5f, -0.5f}) {
        const double f = 1234.5;
        const CombLoop loop = solve_comb_loop(rate, {f, b, 0.2f, 1000.0f}, CombMode::Feedback, f);
        // In the plain feedback mode no decay is requested, so the gain is evaluated on a steady
        // sinusoid with e = 0.
        const std::complex<double> gain = comb_loop_gain(loop, 2.0 * std::numbers::pi * f / rate, 0.0);
        // The angle must be 0 for both signs. With -0.5 the feedback already turns the phase by
        // half a cycle, so the delay has to supply the other half. The magnitude is free here,
        // since the caller chose the feedback.
        EXPECT_NEAR(std::arg(gain), 0.0, 1e-9);
        EXPECT_EQ(loop.decay_factor, 1.0);
        EXPECT_EQ(loop.feedback, b);
    }
    // A decay longer than the loop can hold clips its feedback.
    const CombLoop loud = solve_comb_loop(rate, {5000.0, 0.8f, 0.95f, 60000.0f}, CombMode::DecayPositive, 5000.0);
    EXPECT_TRUE(loud.clipped);
    EXPECT_EQ(loud.feedback, 0.999999);
    // A NaN frequency is replaced by 440 before the loop is solved, so the solver does not produce
    // a delay from it.
    EXPECT_EQ(solve_comb_loop(rate, {440.0, 0.0f, 0.0f, 50.0f}, CombMode::Feedback, std::nan("")).requested_hz,
              440.0);
}

TEST(ModularLaws, ContourControlsAndGeneratorReturnPlan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The nine values are delay, attack, hold, decay, sustain, release and the three curvatures of
    // attack, decay and release. With each one NaN, the result shows the defaults.
    const ContourSettings defaults = ContourSettings::sanitise({nan, nan, nan, nan, nan, nan, nan, nan, nan});
    EXPECT_EQ(defaults.attack_ms, 5.0f);
    EXPECT_EQ(defaults.decay_ms, 150.0f);
    EXPECT_EQ(defaults.sustain, 0.7f);
    EXPECT_EQ(defaults.release_ms, 250.0f);
    EXPECT_EQ(defaults.delay_ms, 0.0f);
    EXPECT_EQ(defaults.release_curvature, 0.0f);
    // Finite values are limited instead of replaced. Times range from 0 to 20000 ms, the release
    // up to 30000, the sustain ends at 1 and the curvatures at 8 on either side; the release
    // curvature of 3 lies inside and passes unchanged.
    const ContourSettings wide =
        ContourSettings::sanitise({-1.0f, 1e9f, 30000.0f, -5.0f, 2.0f, 40000.0f, -9.0f, 9.0f, 3.0f});
    EXPECT_EQ(wide.delay_ms, 0.0f);
    EXPECT_EQ(wide.attack_ms, 20000.0f);
    EXPECT_EQ(wide.hold_ms, 20000.0f);
    EXPECT_EQ(wide.decay_ms, 0.0f);
    EXPECT_EQ(wide.sustain, 1.0f);
    EXPECT_EQ(wide.release_ms, 30000.0f);
    EXPECT_EQ(wide.attack_curvature, -8.0f);
    EXPECT_EQ(wide.decay_curvature, 8.0f);
    EXPECT_EQ(wide.release_curvature, 3.0f);

    // The plan holds binary64 coefficients, but they must be the binary32 designs widened, not a
    // second design in higher precision. Widening is exact, so equality can be demanded for each
    // tap.
    const GeneratorReturnPlan plan = GeneratorReturnPlan::create();
    const auto halfband = fx_core::HalfbandFir::design_24_tap();
    const auto lowpass = fx_core::AntiAliasFir::design_79_tap();
    ASSERT_EQ(lowpass.size(), 79u);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(plan.halfband[i], static_cast<double>(halfband[i]));
    }
    for (std::size_t i = 0; i < 79; ++i) {
        EXPECT_EQ(plan.lowpass[i], static_cast<double>(lowpass[i]));
    }
}

// ----- Sample-and-hold bank -------------------------------------------------

TEST(ModularKernels, SampleHoldBankCapturesTracksAndResets) {
    // The state carries the held values and clock latches from one tick to the next. The ticks
    // below form one sequence, and moving or removing one changes what the later ones see.
    HoldBankState<float> state;
    const std::array<HoldBankChannel, 3> controls{{
        {0.5f, 0.0f, 2.0f, 1.0f, 7.0f, CaptureMode::Both},
        {0.5f, 0.0f, 1.0f, 0.0f, -1.0f, CaptureMode::TrackHigh},
        {0.5f, 0.0f, 1.0f, 0.0f, 3.0f, CaptureMode::Rising},
    }};
    std::array<HoldChannelInput<float>, 3> channels{};
    // The inputs refer to the channels array rather than holding a copy, so the signals written
    // inside the lambda below reach the kernel.
    HoldBankInputs<float> inputs{channels, {}, {}, true};
    HoldBankOutputs<float> out;
    const auto tick = [&](float clock, float signal, bool capture, float reset = 0.0f) {
        // The channels have no clock of their own and follow this shared one.
        inputs.shared_clock = {true, clock};
        inputs.bank_reset = {true, reset};
        inputs.capture_enabled = capture;
        for (auto& channel : channels) {
            channel.signal = signal;
        }
        sample_hold_bank_step(state, controls, inputs, out);
    };
    tick(0.0f, 9.0f, true);  // the first run places the reset values
    EXPECT_EQ(out.held[0], 7.0f);
    // The output is the held value scaled and shifted by the channel's controls: 7 x 2 + 1 = 15.
    // The held value itself stays unscaled.
    EXPECT_EQ(out.mapped[0], 15.0f);
    tick(1.0f, 3.0f, true);  // rising edge
    EXPECT_TRUE(out.captured[0]);
    EXPECT_EQ(out.held[0], 3.0f);
    EXPECT_TRUE(out.tracking[1]);
    EXPECT_EQ(out.held[1], 3.0f);
    tick(1.0f, 5.0f, true);  // high: only the tracking channel follows
    EXPECT_EQ(out.held[0], 3.0f);
    EXPECT_EQ(out.held[1], 5.0f);
    EXPECT_FALSE(out.captured[2]);
    tick(0.0f, 4.0f, true);  // falling edge: mode Both captures again
    EXPECT_EQ(out.held[0], 4.0f);
    // With the clock low, the tracking channel stops following and keeps what it last had.
    EXPECT_FALSE(out.tracking[1]);
    EXPECT_EQ(out.held[2], 3.0f);
    // A bank reset and a clock edge in one sample: the reset value, no capture.
    tick(1.0f, 6.0f, true, 1.0f);
    EXPECT_EQ(out.held[0], 7.0f);
    EXPECT_FALSE(out.any_captured);
    EXPECT_FALSE(out.any_tracking);
    // With capture disabled the held value stays.
    tick(0.0f, 8.0f, false);
    // The previous tick took the clock low, so this is a true rising edge, and the disabled
    // capture is what keeps the 7.
    tick(1.0f, 8.0f, false);
    EXPECT_EQ(out.held[0], 7.0f);
    EXPECT_FALSE(out.any_captured);
    // A non-finite clock is not live: no edge, the latch clears.
    tick(std::numeric_limits<float>::quiet_NaN(), 1.0f, true);
    tick(1.0f, 2.0f, true);
    // The clock was high before the NaN. Had the latch kept that, the return to 1 would not have
    // been an edge and the 7 would still be held.
    EXPECT_EQ(out.held[0], 2.0f);
    // The wide bank keeps binary64 values.
    HoldBankState<double> wide;
    std::array<HoldChannelInput<double>, 1> wide_channels{{{{true, 1.0f}, {}, 0.1}}};
    HoldBankOutputs<double> wide_out;
    sample_hold_bank_step_wide(wide, controls, {wide_channels, {}, {}, true}, wide_out);
    // Passing through binary32 anywhere would change 0.1 in its last digits, so equality proves
    // that the signal stayed wide. A clock that is high in the very first step counts as an edge.
    EXPECT_EQ(wide_out.held[0], 0.1);
}

// ----- Trigger delay --------------------------------------------------------

std::uint64_t reference_delay_samples(float time_ms, float offset_ms, float rate) {
    // The offset is limited to 60000 ms either way and a non-finite one counts as 0, before the
    // exact arithmetic begins. This must mirror the tested function, as the random offsets reach
    // 70000.
    const float offset = std::isfinite(offset_ms) ? std::clamp(offset_ms, -60000.0f, 60000.0f) : 0.0f;
    // Milliseconds times Hz, so the total is in thousandths of a sample. Floats convert to
    // rationals without error, and nothing is rounded until the final division.
    mpq_class total = (mpq_class(time_ms) + mpq_class(offset)) * mpq_class(rate);
    if (total < 0) {
        return 0;
    }
    // The longest delay is 15360000 ms. Multiplying that limit by the rate puts it in the same
    // unit as the total.
    const mpq_class limit = mpq_class(rate) * 15360000;
    if (total > limit) {
        total = limit;
    }
    const mpq_class thousandths = total / 1000;
    mpz_class samples;
    // Division rounded up: a trigger must not fire early, so 44.1 samples become 45. A tiny
    // positive delay becomes one whole sample, while an exact zero stays 0.
    mpz_cdiv_q(samples.get_mpz_t(), thousandths.get_num_mpz_t(), thousandths.get_den_mpz_t());
    return samples.get_ui();
}

// Compares the fixed-point calculation with exact rationals on chosen extremes and 3000 random
// triples. As the result is a ceiling, the slightest error near a whole number changes it by a
// full sample, and equality is the only useful test.
TEST(ModularKernels, TriggerDelaySamplesEqualExactRationals) {
    std::mt19937 random(60);
    std::uniform_real_distribution<float> time(0.0f, 60000.0f);
    std::uniform_real_distribution<float> offset(-70000.0f, 70000.0f);
    std::uniform_real_distribution<float> rate(8000.0f, 1536000.0f);
    struct Triple {
        float time;
        float offset;
        float rate;
    };
    std::vector<Triple> triples{
        {60000.0f, 0.0f, 1536000.0f},
        {60000.0f, 60000.0f, 1536000.0f},
        {std::numeric_limits<float>::denorm_min(), 0.0f, 44100.0f},
        {0x1p-140f, -0x1p-145f, 48000.0f},
        {2e7f, 0.0f, 96000.0f},  // beyond the limit
        {1.0f, 0.0f, 44100.0f},
        {0.5f, -0.5f, 48000.0f},
    };
    for (int i = 0; i < 3000; ++i) {
        Triple t{time(random), offset(random), rate(random)};
        // Three tenths of the random triples are steered to difficult places: subnormal times,
        // which must still round up to a sample; whole milliseconds and rates, whose products can
        // land exactly on a whole sample; and offsets that cancel the time exactly.
        if (i % 10 == 0) {
            // A whole number from 1 to 0x7fffff, which binary32 holds exactly, scaled by 2^-149,
            // the smallest subnormal. Zero is left out by the added 1.
            t.time = std::ldexp(static_cast<float>(random() % 0x7fffff + 1), -149);  // subnormal
        } else if (i % 10 == 1) {
            t.time = std::round(t.time);
            t.rate = std::round(t.rate);
        } else if (i % 10 == 2) {
            t.offset = -t.time;
        }
        triples.push_back(t);
    }
    for (const Triple& t : triples) {
        const TriggerDelayBank bank = TriggerDelayBank::create(1, t.rate);
        ASSERT_EQ(trigger_delay_samples(bank, t.time, t.offset), reference_delay_samples(t.time, t.offset, t.rate))
            << t.time << " ms + " << t.offset << " ms at " << t.rate << " Hz";
    }
    const TriggerDelayBank cd = TriggerDelayBank::create(1, 44100.0f);
    // 1 ms at 44100 Hz is 44.1 samples, rounded up. The two cases after it, a sum of 0 and a
    // negative sum, give 0, and a NaN offset is ignored.
    EXPECT_EQ(trigger_delay_samples(cd, 1.0f, 0.0f), 45u);
    EXPECT_EQ(trigger_delay_samples(cd, 0.5f, -0.5f), 0u);
    EXPECT_EQ(trigger_delay_samples(cd, 0.2f, -0.5f), 0u);
    EXPECT_EQ(trigger_delay_samples(cd, 0.0f, std::numeric_limits<float>::quiet_NaN()), 0u);
    // 60000 ms at the highest rate: 60000 x 1536 = 92160000 samples. The delay depends on the rate
    // alone, so a bank made with a count of 0 serves as well.
    EXPECT_EQ(trigger_delay_samples(TriggerDelayBank::create(0, 1536000.0f), 60000.0f, 0.0f), 92160000u);
}

TEST(ModularKernelsDeathTest, TriggerDelayTimeOutsideTheFixedPointRange) {
    const TriggerDelayBank bank = TriggerDelayBank::create(1, 48000.0f);
    // A time of 2e7 ms is past the longest delay and gets limited; 1e30 cannot even be represented
    // in the fixed-point format, so the function stops instead of wrapping to some arbitrary
    // delay.
    EXPECT_DEATH(trigger_delay_samples(bank, 1e30f, 0.0f), "trigger delay time outside the fixed-point range");
}

// Runs a bank for `samples`, the trigger of channel 0 high in sample 0;
// per channel, the samples that showed a level and the sample its pulse
// started in.
struct PulseRecord {
    std::array<int, 32> level_samples{};
    // The value -1 marks a channel that did not start a pulse, because 0 is a real answer, the
    // trigger's own sample.
    std::array<int, 32> started_at{};
};

PulseRecord run_pulses(TriggerDelayBank& bank, std::span<const TriggerDelayControls> controls,
                       TriggerCoupling coupling, int samples, int retrigger_at = -1) {
    PulseRecord record;
    // Must replace the zeros left by initialisation, which would read as a start in sample 0 and
    // block the recording below.
    record.started_at.fill(-1);
    std::vector<TriggerDelayChannelInput> inputs(bank.count);
    for (auto& input : inputs) {
        input.trigger.connected = true;
    }
    TriggerDelayOutputs out;
    for (int i = 0; i < samples; ++i) {
        // High for a single sample, so a retrigger later on is a fresh rising edge. The default of
        // -1 matches no sample and gives a run with one trigger. The other channels are connected
        // but stay low, so they start only through the coupling.
        inputs[0].trigger.value = (i == 0 || i == retrigger_at) ? 1.0f : 0.0f;
        bank.tick(controls, inputs, coupling, true, {}, out);
        for (std::size_t c = 0; c < bank.count; ++c) {
            record.level_samples[c] += out.level[c] != 0.0f ? 1 : 0;
            // Keeps the first start and ignores later ones, while level_samples goes on counting
            // over the whole run, across retriggers.
            if (out.pulse_started[c] && record.started_at[c] < 0) {
                record.started_at[c] = i;
            }
        }
    }
    return record;
}

TEST(ModularKernels, TriggerDelayBankPulses) {
    {
        SCOPED_TRACE("0 ms delay, 10 ms pulse at 48 kHz");
        TriggerDelayBank bank = TriggerDelayBank::create(1, 48000.0f);
        const std::array<TriggerDelayControls, 1> controls{{{0.0f, 10.0f, 0.5f, 0.0f, 0.75f, 1}}};
        const PulseRecord record = run_pulses(bank, controls, TriggerCoupling::Independent, 1000);
        // With no delay the pulse starts in the same tick as its trigger, and 10 ms at 48000 Hz is
        // 480 samples, counting the first.
        EXPECT_EQ(record.started_at[0], 0);
        EXPECT_EQ(record.level_samples[0], 480);
    }
    {
        SCOPED_TRACE("delay 1 ms at 44.1 kHz");
        TriggerDelayBank bank = TriggerDelayBank::create(1, 44100.0f);
        const std::array<TriggerDelayControls, 1> controls{{{1.0f, 1.0f, 0.5f, 0.0f, 1.0f, 1}}};
        const PulseRecord record = run_pulses(bank, controls, TriggerCoupling::Independent, 200);
        EXPECT_EQ(record.started_at[0], 45);
        // The pulse length is rounded up like the delay: 1 ms at 44100 Hz gives 45 samples for
        // both.
        EXPECT_EQ(record.level_samples[0], 45);
    }
    {
        SCOPED_TRACE("busy extend keeps the longer pulse");
        // 10000 Hz: a 20 ms pulse is 200 samples; retriggered 100 samples in
        // with a 5 ms (50-sample) pulse, 100 remain.
        TriggerDelayBank bank = TriggerDelayBank::create(1, 10000.0f);
        std::array<TriggerDelayControls, 1> controls{{{0.0f, 20.0f, 0.5f, 0.0f, 1.0f, 2}}};
        TriggerDelayOutputs out;
        std::array<TriggerDelayChannelInput, 1> inputs{};
        inputs[0].trigger.connected = true;
        int shown = 0;
        for (int i = 0; i < 400; ++i) {
            // Shortened before the tick that sees the second trigger, so that this trigger already
            // uses the 5 ms.
            if (i == 100) {
                controls[0].pulse_ms = 5.0f;
            }
            inputs[0].trigger.value = (i == 0 || i == 100) ? 1.0f : 0.0f;
            bank.tick(controls, inputs, TriggerCoupling::Independent, true, {}, out);
            shown += out.pulse_active[0] ? 1 : 0;
        }
        // The first pulse still has 100 samples left when the second asks for 50, and the longer
        // one wins: 100 shown plus 100 remaining. A restart would have given 150.
        EXPECT_EQ(shown, 200);
    }
    {
        SCOPED_TRACE("busy restart and ignore");
        for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
            TriggerDelayBank bank = TriggerDelayBank::create(1, 10000.0f);
            const std::array<TriggerDelayControls, 1> controls{{{0.0f, 20.0f, 0.5f, 0.0f, 1.0f, mode}}};
            const PulseRecord record = run_pulses(bank, controls, TriggerCoupling::Independent, 500, 100);
            // The retrigger comes after 100 samples of a 200-sample pulse. Mode 0 ignores it,
            // leaving 200; mode 1 starts again from the full length, giving 100 + 200 = 300.
            EXPECT_EQ(record.level_samples[0], mode == 0 ? 200 : 300);
        }
    }
    {
        SCOPED_TRACE("series coupling with zero delays");
        TriggerDelayBank bank = TriggerDelayBank::create(4, 48000.0f);
        const std::array<TriggerDelayControls, 4> controls{};
        const PulseRecord record = run_pulses(bank, controls, TriggerCoupling::Series, 100);
        for (std::size_t c = 0; c < 4; ++c) {
            // The trigger passes through the whole chain within one tick. Handing it on in the
            // next tick instead would make channel 3 start three samples late.
            EXPECT_EQ(record.started_at[c], 0) << c;
        }
    }
    {
        SCOPED_TRACE("series coupling chains the delays; parallel starts them together");
        TriggerDelayBank series = TriggerDelayBank::create(3, 10000.0f);
        const std::array<TriggerDelayControls, 3> controls{{{1.0f, 1.0f}, {2.0f, 1.0f}, {0.0f, 1.0f}}};
        const PulseRecord chained = run_pulses(series, controls, TriggerCoupling::Series, 200);
        // At 10000 Hz the delays are 10, 20 and 0 samples. In series each is added to the one
        // before: 10, then 10 + 20 = 30, then 30 + 0 = 30. In parallel they all count from the
        // first trigger, giving 10, 20 and 0.
        EXPECT_EQ(chained.started_at[0], 10);
        EXPECT_EQ(chained.started_at[1], 30);
        EXPECT_EQ(chained.started_at[2], 30);
        TriggerDelayBank parallel = TriggerDelayBank::create(3, 10000.0f);
        const PulseRecord together = run_pulses(parallel, controls, TriggerCoupling::Parallel, 200);
        EXPECT_EQ(together.started_at[0], 10);
        EXPECT_EQ(together.started_at[1], 20);
        EXPECT_EQ(together.started_at[2], 0);
        TriggerDelayBank independent = TriggerDelayBank::create(3, 10000.0f);
        const PulseRecord alone = run_pulses(independent, controls, TriggerCoupling::Independent, 200);
        // Without coupling, channel 1 listens to its own trigger, which stays low for the whole
        // run.
        EXPECT_EQ(alone.started_at[1], -1);
    }
    {
        SCOPED_TRACE("a bank reset clears; a stopped run holds the counters");
        TriggerDelayBank bank = TriggerDelayBank::create(1, 10000.0f);
        const std::array<TriggerDelayControls, 1> controls{{{0.0f, 10.0f}}};
        std::array<TriggerDelayChannelInput, 1> inputs{};
        inputs[0].trigger = {true, 1.0f};
        TriggerDelayOutputs out;
        bank.tick(controls, inputs, TriggerCoupling::Independent, true, {}, out);
        EXPECT_TRUE(out.any_busy);
        // A tick with the run flag off silences the level but keeps the pulse pending: the counter
        // stays at 99, the 100 samples of 10 ms less the one already played, and the channel still
        // reports busy.
        bank.tick(controls, inputs, TriggerCoupling::Independent, false, {}, out);
        EXPECT_TRUE(out.busy[0]);
        EXPECT_EQ(out.level[0], 0.0f);
        EXPECT_EQ(bank.channels[0].pulse_counter, 99u);
        // The trigger has been high since the first tick, so it gives no new edge here and the
        // bank stays empty after the reset.
        bank.tick(controls, inputs, TriggerCoupling::Independent, true, {true, 1.0f}, out);
        EXPECT_FALSE(out.any_busy);
        EXPECT_EQ(bank.channels[0].pulse_counter, 0u);
    }
}

// ----- Control sequence and step index --------------------------------------

struct SequenceRig {
    ControlSequence sequence = ControlSequence::create(48000.0);
    std::vector<ControlStepRow> rows;
    ControlSequenceInputs inputs;
    ControlSequenceOutputs out;

    SequenceRig(std::size_t steps, SequenceDirection direction, bool loop) : rows(steps) {
        for (std::size_t s = 0; s < steps; ++s) {
            // The first value of a row is its own index, so the output values reveal which row is
            // being played.
            rows[s].values = {static_cast<float>(s), 0.0f, 0.0f};
        }
        // A new sequence has no current step; the reset step is 0 and the first edge enters it.
        // The 4 is the internal clock's rate in Hz, which matters only while no external clock is
        // connected.
        sequence.configure({4.0f, 0.5f, 0.0f, static_cast<std::uint8_t>(steps), 0, direction, loop});
    }
    void tick(float clock) {
        // Marks the clock as connected, so the sequence follows these levels and not its internal
        // clock.
        inputs.clock = {true, clock};
        sequence.tick(rows, inputs, out);
    }
    // The low tick is needed because an edge is a rise from low to high; two high ticks in a row
    // would advance once at most.
    void clock_edge() {
        tick(0.0f);
        tick(1.0f);
    }
};

TEST(ModularKernels, ControlSequenceTraversals) {
    {
        SCOPED_TRACE("forward loop wraps");
        SequenceRig rig(3, SequenceDirection::Forward, true);
        rig.tick(1.0f);  // no step current: the clock edge enters the reset step
        EXPECT_EQ(rig.out.index, 0);
        EXPECT_TRUE(rig.out.step_entered);
        EXPECT_TRUE(rig.out.gate);
        std::vector<int> visited;
        bool wrapped = false;
        // Three edges from step 0 visit 1, 2 and then 0 again. The wrapped flag describes one
        // sample, so it is collected over the loop.
        for (int i = 0; i < 3; ++i) {
            rig.tick(0.0f);
            rig.tick(1.0f);
            visited.push_back(rig.out.index);
            wrapped = wrapped || rig.out.wrapped;
        }
        EXPECT_EQ(visited, (std::vector<int>{1, 2, 0}));
        EXPECT_TRUE(wrapped);
        EXPECT_EQ(rig.out.values[0], 0.0f);
    }
    {
        SCOPED_TRACE("no active steps count as one");
        SequenceRig rig(3, SequenceDirection::Forward, true);
        // Written straight into the settings after configure, so the tick itself has to cope with
        // a count of zero. It acts as one step, and the next edge goes from 0 back to 0 and
        // reports a wrap.
        rig.sequence.settings.active_steps = 0;
        rig.tick(1.0f);
        EXPECT_EQ(rig.out.index, 0);
        rig.clock_edge();
        EXPECT_EQ(rig.out.index, 0);
        EXPECT_TRUE(rig.out.wrapped);
    }
    {
        SCOPED_TRACE("reverse once ends at index 0");
        SequenceRig rig(3, SequenceDirection::Reverse, false);
        rig.tick(1.0f);
        ASSERT_EQ(rig.out.index, 0);
        rig.tick(0.0f);
        rig.tick(1.0f);
        // Reverse play without a loop starts at step 0, so the first advance already runs off the
        // beginning. The sequence finishes, lowers the gate and keeps index 0 instead of moving to
        // the last step.
        EXPECT_EQ(rig.sequence.state, SequenceState::Finished);
        EXPECT_TRUE(rig.out.end);
        EXPECT_TRUE(rig.out.stopped);
        EXPECT_FALSE(rig.out.gate);
        EXPECT_EQ(rig.out.index, 0);
    }
    {
        SCOPED_TRACE("skip steps are passed; all skip gives up");
        SequenceRig rig(4, SequenceDirection::Forward, true);
        rig.rows[1].mode = StepMode::Skip;
        rig.tick(1.0f);
        rig.clock_edge();
        EXPECT_EQ(rig.out.index, 2);
        for (auto& row : rig.rows) {
            row.mode = StepMode::Skip;
        }
        rig.clock_edge();
        // Once each row is to be skipped there is nowhere to go, and the search must end instead
        // of circling. The index stays on the last step that played.
        EXPECT_EQ(rig.sequence.state, SequenceState::AllSkip);
        EXPECT_FALSE(rig.sequence.running);
        EXPECT_EQ(rig.out.index, 2);
    }
    {
        SCOPED_TRACE("a stop step holds until a start edge");
        SequenceRig rig(3, SequenceDirection::Forward, true);
        rig.rows[1].mode = StepMode::Stop;
        rig.tick(1.0f);
        rig.clock_edge();
        EXPECT_EQ(rig.sequence.state, SequenceState::Holding);
        EXPECT_FALSE(rig.out.gate);
        // While holding, a clock edge is ignored and the index stays at 1. The start edge below
        // moves on although the clock is low in that tick.
        rig.clock_edge();
        EXPECT_EQ(rig.out.index, 1);
        rig.inputs.start = {true, 1.0f};
        rig.tick(0.0f);
        EXPECT_EQ(rig.out.index, 2);
        EXPECT_EQ(rig.sequence.state, SequenceState::Running);
    }
    {
        SCOPED_TRACE("step triggers and selection");
        SequenceRig rig(4, SequenceDirection::Forward, true);
        std::array<TriggerInput, 4> triggers{};
        for (auto& trigger : triggers) {
            trigger.connected = true;
        }
        // The inputs refer to the local array, so the values written after this line are seen by
        // the next tick. The reference is dropped again below, before selection is tested.
        rig.inputs.step_triggers = triggers;
        triggers[1].value = 1.0f;
        triggers[3].value = 1.0f;
        rig.tick(0.0f);
        EXPECT_EQ(rig.out.index, 3);  // the highest triggered step wins
        rig.inputs.step_triggers = {};
        rig.inputs.selection = {true, 1.5f};
        rig.tick(0.0f);
        // The selection rounds halves away from zero, so 1.5 picks step 2. A selection beyond the
        // end, like the 99 below, is held to the last step.
        EXPECT_EQ(rig.out.index, 2);
        rig.inputs.selection = {true, 99.0f};
        rig.tick(0.0f);
        EXPECT_EQ(rig.out.index, 3);
    }
}

TEST(ModularKernels, ControlSequenceInternalClock) {
    // 4 Hz at 48 kHz: a step of multiplier 1 lasts 12000 samples, one of 0.5
    // lasts 6000; the gate is high for the step's gate fraction. (The first
    // step, entered in the sample the clock first runs, is one sample
    // shorter.)
    SequenceRig rig(2, SequenceDirection::Forward, true);
    rig.rows[1].duration_multiplier = 0.5f;
    rig.rows[0].gate_fraction = 0.25f;
    // An unconnected clock hands timing to the internal one. For the same reason the loop calls
    // the sequence directly: the rig's own tick would connect the clock again.
    rig.inputs.clock = {};
    std::vector<int> entries;
    std::vector<bool> gates;
    // Just long enough for four entries. They fall in samples 0, 11999, 17999 and 29999, given the
    // shorter first step.
    for (int i = 0; i < 30000; ++i) {
        rig.sequence.tick(rig.rows, rig.inputs, rig.out);
        if (rig.out.step_entered) {
            entries.push_back(i);
        }
        gates.push_back(rig.out.gate);
    }
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2] - entries[1], 6000);
    EXPECT_EQ(entries[3] - entries[2], 12000);
    // The span between the last two entries is a complete pass of step 0: 0.25 x 12000 = 3000
    // samples with the gate high. The first pass is avoided because of its missing sample.
    EXPECT_EQ(std::count(gates.begin() + entries[2], gates.begin() + entries[3], true), 3000);
}

TEST(ModularKernels, StepIndexLaw) {
    struct Case {
        const char* name;
        SequenceDirection direction;
        std::vector<int> indices;
    };
    for (const Case& c : {Case{"ping-pong", SequenceDirection::PingPong, {1, 2, 1, 0, 1}},
                          Case{"forward", SequenceDirection::Forward, {1, 2, 0, 1, 2}},
                          Case{"reverse", SequenceDirection::Reverse, {2, 1, 0, 2, 1}}}) {
        SCOPED_TRACE(c.name);
        StepIndexState state;
        state.count = 3;
        state.direction = c.direction;
        std::vector<int> seen;
        std::uint32_t wraps = 0;
        for (int i = 0; i < 5; ++i) {
            // Brings the clock low so that the next call sees an edge; its result is not needed.
            step_index_update_wide(state, {{true, 0.0}, {}, 1.0, false, 0.0});
            // The wide law packs its results into one word: bits 0, 8 and 16 are flags, with the
            // wrap in bit 16, and the index starts at bit 24.
            const std::uint32_t flags = step_index_update_wide(state, {{true, 1.0f}, {}, 1.0, false, 0.0});
            EXPECT_EQ(flags & 1u, 1u);
            EXPECT_EQ(flags >> 24, static_cast<std::uint32_t>(state.index));
            EXPECT_EQ((flags >> 8) & 1u, 1u);
            wraps += (flags >> 16) & 1u;
            seen.push_back(state.index);
        }
        EXPECT_EQ(seen, c.indices);
        // Five steps over three indices. Forward passes from 2 to 0 once, reverse passes from 0 to
        // 2 twice (in its first and fourth step), and ping-pong turns around at the ends, which
        // does not count as a wrap.
        EXPECT_EQ(wraps, c.direction == SequenceDirection::PingPong ? 0u : c.direction == SequenceDirection::Forward ? 1u : 2u);
    }
    StepIndexState state;
    state.count = 4;
    state.reset_index = 9;
    // A reset edge goes to the (limited) reset index and uses up the sample.
    EXPECT_TRUE(step_index_update(state, {{true, 1.0f}, {true, 1.0f}, 1.0f, false, 0.0f}));
    // Index 9 is past the four steps and is held to 3. The clock rose in the same sample, but no
    // further step is taken after the reset.
    EXPECT_EQ(state.index, 3);
    // Disabled: a clock edge is used up without a step.
    EXPECT_FALSE(step_index_update(state, {{true, 0.0f}, {}, std::nanf(""), false, 0.0f}));
    EXPECT_FALSE(step_index_update(state, {{true, 1.0f}, {}, 0.0f, false, 0.0f}));
    EXPECT_EQ(state.index, 3);
    // Direct selection, rounded half away from zero and limited.
    EXPECT_TRUE(step_index_update(state, {{}, {}, 1.0f, true, 1.5f}));
    EXPECT_EQ(state.index, 2);
    EXPECT_TRUE(step_index_update(state, {{}, {}, 1.0f, true, -7.0f}));
    EXPECT_EQ(state.index, 0);
    // A count of zero is treated as one, so the index left over at 5 is brought back to 0 even
    // though no input is connected.
    state.count = 0;
    state.index = 5;
    step_index_update(state, {});
    EXPECT_EQ(state.index, 0);
    // The wide law compares its clock in binary64: just below the threshold
    // is no edge there, though it rounds to the threshold in binary32.
    StepIndexState wide;
    wide.count = 2;
    EXPECT_EQ(step_index_update_wide(wide, {{true, 0.49999999999}, {}, 1.0, false, 0.0}) >> 24, 0u);
    StepIndexState narrow;
    narrow.count = 2;
    step_index_update(narrow, {{true, static_cast<float>(0.49999999999)}, {}, 1.0f, false, 0.0f});
    // The conversion to binary32 gives exactly 0.5, and reaching the threshold is enough for an
    // edge, so the narrow state advances where the wide one stayed at 0.
    EXPECT_EQ(narrow.index, 1);
}

}  // namespace
}  // namespace synth_core::modular
