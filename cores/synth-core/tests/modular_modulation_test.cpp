// Modulation of node parameters: overlays, the three evaluation laws, the
// binary32 and binary64 passes, the dense kernels at every level, and the
// control smoothers in their three precisions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>

#include <mpfr.h>

#include "dsp_core/cpu_features.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth/modular/nodes/modulation/modulation.hpp"
#include "synth/modular/nodes/modulation/stereo_history.hpp"
#include "synth/modular/nodes/control/control_storage.hpp"
#include "synth/modular/nodes/resources/node_resources.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"
#include "synth/modular/storage/grain_windows.hpp"
#include "synth/modular/storage/voice_storage.hpp"
#include "test_support/allocation_counter.hpp"

namespace synth_core::modular {
namespace {

// Builds the layout that ModulationOverlay::build is expected to accept for this plan, so the
// death tests can start from a fitting layout and spoil one field at a time. The targets are
// counted once, either as wide or as binary32, and the other count stays zero.
ModulationLayout modulation_layout_for(const ModulationPlan& plan, bool wide) {
    ModulationLayout layout;
    const std::uint64_t targets = plan.target_count();
    layout.wide = wide;
    layout.wide_targets = wide ? targets : 0;
    layout.binary32_targets = wide ? 0 : targets;
    layout.domains = targets;
    // Slots are needed only when expressions are shared, that is when there are fewer sources than
    // targets. Three sources on five targets give 3 slots, five on five give 0, and a plan without
    // sources gives 0.
    layout.offset_slots = !plan.sources.empty() && plan.sources.size() < targets ? plan.sources.size() : 0;
    // The law follows the plan's precise flag alone. It does not depend on wide, so a plain plan
    // on binary64 parameters keeps OffsetLaw::Binary64.
    layout.offset_law = plan.precise ? OffsetLaw::DoubleDouble : OffsetLaw::Binary64;
    return layout;
}

// Only the bounds are set; the other descriptor fields, the unit among them, keep their defaults.
// The entry index is the parameter column that a target names.
std::vector<ParameterDescriptor> plain_descriptors(std::size_t count, float minimum, float maximum) {
    std::vector<ParameterDescriptor> list(count);
    for (ParameterDescriptor& d : list) {
        d.minimum = minimum;
        d.maximum = maximum;
    }
    return list;
}

// The wide flag decides which type the ParameterValue is built from. Without it both numbers are
// narrowed first, so a depth of 0.1 becomes 0.1f; tests that need full binary64 depths must pass
// true. The source is an index into the signal list.
ModulationTerm modulation_term(double depth, std::uint64_t source, double offset = 0.0, bool wide = false) {
    if (wide) {
        return {ParameterValue(depth), ParameterValue(offset), source};
    }
    return {ParameterValue(static_cast<float>(depth)), ParameterValue(static_cast<float>(offset)), source};
}

// Direct targets on columns 0.. from expressions 0.. (one each), or a run.
ModulationPlan modulation_plan_of(std::size_t sources, std::size_t targets, bool dense) {
    ModulationPlan plan;
    for (std::size_t i = 0; i < sources; ++i) {
        // Expression i is signal i at depth 1, so a caller must supply at least as many signals as
        // sources.
        plan.sources.emplace_back(modulation_term(1.0, i));
    }
    if (dense) {
        DenseRun& run = plan.dense_runs.emplace_back();
        for (std::size_t k = 0; k < targets; ++k) {
            // The remainder wraps the targets round the expressions, so nine targets on two
            // sources read 0, 1, 0, 1 and so on. Sources must be nonzero whenever there are
            // targets, or the remainder divides by zero.
            run.expressions.push_back(k % sources);
        }
    } else {
        for (std::size_t k = 0; k < targets; ++k) {
            // Direct targets pair a column with an expression: two sources and three targets give
            // (0, 0), (1, 1) and (2, 0).
            plan.targets.push_back({k, k % sources});
        }
    }
    return plan;
}

// Comparing bits tells -0 from +0, which == treats as equal, and lets a NaN match itself when its
// payload is the same.
std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(ModularModulation, OverlayShapesDomainsAndLevels) {
    const auto none = plain_descriptors(4, 0.0f, 1.0f);
    // A plan with nothing to modulate, given without a layout, yields no overlay instead of
    // stopping. The two mixed cases, a plan without a layout and a layout without a plan, are
    // fatal and belong to the death test below.
    EXPECT_FALSE(ModulationOverlay::build(ModulationPlan{}, none, std::nullopt, 48000.0f).has_value());
    EXPECT_TRUE(overlay_matches_plan(std::nullopt, ModulationPlan{}));

    struct Row {
        const char* name;
        std::size_t sources, targets;
        bool dense;
        std::size_t slots;
    };
    // The last column follows the sharing rule of modulation_layout_for: 3 < 5 gives 3 slots, 5 <
    // 5 fails and gives 0, 3 < 3 gives 0, and 2 < 9 gives 2. A dense run obeys the same rule as
    // direct targets.
    const Row rows[] = {{"three sources five targets", 3, 5, false, 3},
                        {"five and five", 5, 5, false, 0},
                        {"a run of three", 3, 3, true, 0},
                        {"a run of nine from two", 2, 9, true, 2}};
    const auto list = plain_descriptors(9, -1.0f, 1.0f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ModulationPlan plan = modulation_plan_of(row.sources, row.targets, row.dense);
        const auto overlay = ModulationOverlay::build(plan, list, modulation_layout_for(plan, false), 48000.0f);
        ASSERT_TRUE(overlay.has_value());
        EXPECT_EQ(overlay->has_offset_slots, row.slots != 0);
        EXPECT_EQ(overlay->slot_count(), row.slots);
        EXPECT_EQ(overlay->saved_bases.size(), row.targets);
        EXPECT_TRUE(overlay->matches_plan(plan));
        // One target more is enough for the overlay to stop matching, although the sources are
        // unchanged.
        EXPECT_FALSE(overlay->matches_plan(modulation_plan_of(row.sources, row.targets + 1, row.dense)));
        // Only the flag differs in this copy, so the mismatch comes from the offset law and not
        // from the shape.
        ModulationPlan precise = plan;
        precise.precise = true;
        EXPECT_FALSE(overlay->matches_plan(precise));
        // An absent overlay matches only a plan that needs none; the empty pair was accepted at
        // the top of the test.
        EXPECT_FALSE(overlay_matches_plan(std::nullopt, plan));
    }
    // A run of 3 stays scalar whatever the processor; 8 takes the widest.
    const auto& cpu = dsp_core::cpu_features();
    const ModulationPlan three = modulation_plan_of(3, 3, true);
    EXPECT_EQ(ModulationOverlay::build(three, list, modulation_layout_for(three, false), 48000.0f)->kernel_level,
              KernelSimdLevel::Portable);
    const ModulationPlan eight = modulation_plan_of(8, 8, true);
    // The 512-bit level needs both feature bits. A processor reporting avx512f without avx2 falls
    // through to Portable, so the order of these conditions matters.
    const KernelSimdLevel widest = cpu.avx2 && cpu.avx512f ? KernelSimdLevel::Wide512
                                   : cpu.avx2               ? KernelSimdLevel::Wide256
                                                            : KernelSimdLevel::Portable;
    EXPECT_EQ(ModulationOverlay::build(eight, list, modulation_layout_for(eight, false), 48000.0f)->kernel_level,
              widest);

    // Hertz maxima under the frequency cap.
    ParameterDescriptor hertz;
    hertz.minimum = 20.0f;
    hertz.maximum = 20000.0f;
    hertz.unit = ParameterUnit::Hertz;
    const ParameterDescriptor hertz_list[] = {hertz};
    const ModulationPlan one = modulation_plan_of(1, 1, false);
    // At 44100 Hz the expected cap is 19845, which is 0.45 times the rate and lies below the
    // descriptor's 20000. At 500000 Hz the same fraction would be 225000, so the descriptor's own
    // maximum stands. A NaN rate leaves the maximum alone as well.
    const struct {
        float rate, maximum;
    } caps[] = {{44100.0f, 19845.0f}, {std::numeric_limits<float>::quiet_NaN(), 20000.0f}, {500000.0f, 20000.0f}};
    for (const auto& cap : caps) {
        SCOPED_TRACE(cap.rate);
        const auto overlay = ModulationOverlay::build(one, hertz_list, modulation_layout_for(one, false), cap.rate);
        EXPECT_EQ(overlay->domains[0].maximum, cap.maximum);
        EXPECT_EQ(overlay->domains[0].minimum, 20.0f);
    }
}

TEST(ModularModulationDeathTest, LayoutsThatDoNotFitThePlanStop) {
    const auto list = plain_descriptors(4, 0.0f, 1.0f);
    // Two sources on three targets force two offset slots, so the layout has a nonzero value in
    // each count that is spoiled below.
    const ModulationPlan plan = modulation_plan_of(2, 3, false);
    EXPECT_DEATH(ModulationOverlay::build(plan, list, std::nullopt, 48000.0f), "modulation storage topology");
    EXPECT_DEATH(ModulationOverlay::build(ModulationPlan{}, list, modulation_layout_for(plan, false), 48000.0f),
                 "modulation storage topology");
    ModulationLayout wrong = modulation_layout_for(plan, false);
    // The plan has three targets, so a count of 2 is one short; the other fields still fit, which
    // ties the message to this field.
    wrong.binary32_targets = 2;
    EXPECT_DEATH(ModulationOverlay::build(plan, list, wrong, 48000.0f), "modulation target count");
    wrong = modulation_layout_for(plan, false);
    wrong.offset_slots = 0;
    EXPECT_DEATH(ModulationOverlay::build(plan, list, wrong, 48000.0f), "modulation expression count");
    wrong = modulation_layout_for(plan, false);
    // One domain more than the plan's three targets is refused too: the count must be equal, not
    // merely large enough.
    wrong.domains = 4;
    EXPECT_DEATH(ModulationOverlay::build(plan, list, wrong, 48000.0f), "planned modulation target");

    // EXPECT_DEATH runs its statement in a child process, so the overlay and values here are not
    // changed by the failing calls. Each field is spoiled and put back in turn, which makes the
    // next message come from the next check.
    auto overlay = *ModulationOverlay::build(plan, list, modulation_layout_for(plan, false), 48000.0f);
    std::vector<float> values(4, 0.5f);
    const std::vector<float> signals(2, 0.25f);
    // The plan has only direct targets and no dense run, so a vector level does not belong to this
    // overlay and evaluation stops.
    overlay.kernel_level = KernelSimdLevel::Wide256;
    EXPECT_DEATH(evaluate_voice_modulation(overlay, values, plan, signals), "cold-selected dense targets");
    // The level is put back so that the next call fails on the missing wide bases and not on the
    // kernel level.
    overlay.kernel_level = KernelSimdLevel::Portable;
    std::vector<double> wide(4, 0.5);
    EXPECT_DEATH(project_wide_modulation(overlay, wide, plan, std::vector<double>(2, 0.25)),
                 "compiled wide modulation bases");
    // The binary32 pass accepts only an overlay of the Binary64 offset law; a double-double
    // overlay has to go through the wide pass.
    overlay.offset_law = OffsetLaw::DoubleDouble;
    EXPECT_DEATH(evaluate_voice_modulation(overlay, values, plan, signals), "compiled legacy offset owner");

    // Twins of another shape.
    ModulationOverlay twin = *ModulationOverlay::build(plan, list, modulation_layout_for(plan, false), 48000.0f);
    EXPECT_DEATH(twin.copy_from(overlay), "checkpoint offset law");
    // With the law matching again, the flag for wide bases is the first difference that the copy
    // meets.
    overlay.offset_law = OffsetLaw::Binary64;
    overlay.has_wide_bases = true;
    EXPECT_DEATH(twin.copy_from(overlay), "checkpoint modulation parameter domain");
    // Three sources on three targets need no slots, while the twin has two. The number of targets
    // is the same, so the copy has to compare the slots as well.
    const ModulationPlan inline_plan = modulation_plan_of(3, 3, false);
    const auto no_slots = *ModulationOverlay::build(inline_plan, list, modulation_layout_for(inline_plan, false), 48000.0f);
    EXPECT_DEATH(twin.copy_from(no_slots), "checkpoint construction shape");
}

TEST(ModularModulation, PassesRestoreAndLaws) {
    // Column 0 lies outside its domain; its expression is an empty sum (-0),
    // so it is neither changed nor clamped. Column 1 is driven to infinity
    // and clamps; column 2 takes NaN; column 3 a plain sum.
    ModulationPlan plan;
    // Adding -0 leaves every number as it is, -0 included, whereas adding +0 would turn -0 into
    // +0. That makes -0 the neutral start of a sum and lets an empty expression mean no change.
    plan.sources.emplace_back(std::vector<ModulationTerm>{});
    // Column 1 gets 0.5 + 2 * infinity, which clamps to the upper bound of 1.
    plan.sources.emplace_back(modulation_term(2.0, 0));
    plan.sources.emplace_back(modulation_term(1.0, 1));
    // Column 3 sums 0.5 * 1 and 0.25 * 1 + 0.125 to 0.875, and -0.5 + 0.875 is the 0.375 expected
    // below.
    plan.sources.emplace_back(std::vector<ModulationTerm>{modulation_term(0.5, 2), modulation_term(0.25, 2, 0.125)});
    for (std::uint64_t k = 0; k < 4; ++k) {
        plan.targets.push_back({k, k});
    }
    const auto list = plain_descriptors(4, -1.0f, 1.0f);
    auto overlay = *ModulationOverlay::build(plan, list, modulation_layout_for(plan, false), 48000.0f);
    std::vector<float> values{5.0f, 0.5f, 0.25f, -0.5f};
    const std::vector<float> before = values;
    const std::vector<float> signals{std::numeric_limits<float>::infinity(), std::nanf(""), 1.0f};
    evaluate_voice_modulation(overlay, values, plan, signals);
    EXPECT_EQ(values[0], 5.0f);
    EXPECT_EQ(values[1], 1.0f);
    // A NaN is not replaced by a bound: the clamp lets it through, and the restore below must
    // still bring back the finite base.
    EXPECT_TRUE(std::isnan(values[2]));
    EXPECT_EQ(values[3], 0.375f);
    EXPECT_TRUE(overlay.applied);
    // The restore works from the saved bases and does not subtract the offset, since neither an
    // infinity nor a NaN could be undone by subtraction.
    restore_modulation_bases(overlay, values, plan);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(float_bits(values[i]), float_bits(before[i])) << i;
    }
    values[1] = 0.75f;  // a second restore writes nothing
    restore_modulation_bases(overlay, values, plan);
    EXPECT_EQ(values[1], 0.75f);

    // A binary64 depth of 0.1: the nearest binary32 value in the plain and
    // compensated laws, exact in the double-double law.
    const ModulationExpression tenth = modulation_term(0.1, 0, 0.0, true);
    const std::vector<double> one{1.0};
    EXPECT_EQ(evaluate_expression(tenth, one), static_cast<double>(0.1f));
    EXPECT_EQ(evaluate_expression_compensated(tenth, one), static_cast<double>(0.1f));
    // The product 0.1 * 1.0 is exact, so the high part is the binary64 depth itself and the low
    // part has nothing to carry.
    const DoubleDouble exact = evaluate_terms_double_double(tenth, one);
    EXPECT_EQ(exact.hi, 0.1);
    EXPECT_EQ(exact.lo, 0.0);
    // Empty sums: -0 plain, +0 compensated, (0, 0) double-double.
    const ModulationExpression empty = std::vector<ModulationTerm>{};
    // The sign bit has to be read, because -0 == 0 holds and an equality check would not tell the
    // two laws apart.
    EXPECT_TRUE(std::signbit(evaluate_expression(empty, one)));
    EXPECT_FALSE(std::signbit(evaluate_expression_compensated(empty, one)));
    // The compensated law keeps what plain addition loses.
    const ModulationExpression cancelling = std::vector<ModulationTerm>{
        modulation_term(1.0, 0, 0.0, true), modulation_term(0x1p-30, 0, 0.0, true), modulation_term(-1.0, 0, 0.0, true)};
    // With this signal the three terms are 2^30, 1 and -2^30, so the large ones cancel and exactly
    // 1 has to remain.
    const std::vector<double> big{0x1p30};
    EXPECT_EQ(evaluate_expression_compensated(cancelling, big), 1.0);
    // An infinite term keeps the sum infinite (it then clamps to a bound)
    // in every law.
    const ModulationExpression with_infinity =
        std::vector<ModulationTerm>{modulation_term(1.0, 0, 0.0, true), modulation_term(1.0, 1, 0.0, true)};
    // In an error-tracking addition the error of an infinite sum comes out as infinity minus
    // infinity, which is NaN. Adding that back would turn the result into NaN, so these laws have
    // to keep the infinity itself.
    const std::vector<double> infinite{std::numeric_limits<double>::infinity(), 1.0};
    EXPECT_EQ(evaluate_expression(with_infinity, infinite), std::numeric_limits<double>::infinity());
    EXPECT_EQ(evaluate_expression_compensated(with_infinity, infinite), std::numeric_limits<double>::infinity());
    EXPECT_EQ(evaluate_terms_double_double(with_infinity, infinite).hi, std::numeric_limits<double>::infinity());

    // The binary64 passes: a plain plan on wide parameters, then a precise one.
    ModulationPlan wide_plan = modulation_plan_of(2, 2, false);
    // The plan is not precise; the layout alone makes the targets wide. The first value becomes
    // 0.5 + 0.125 = 0.625, and the second 0.25 + 4 = 4.25, which clamps to 1.
    auto wide_overlay = *ModulationOverlay::build(wide_plan, list, modulation_layout_for(wide_plan, true), 48000.0f);
    std::vector<double> wide_values{0.5, 0.25};
    const std::vector<double> wide_signals{0.125, 4.0};
    project_wide_modulation(wide_overlay, wide_values, wide_plan, wide_signals);
    EXPECT_EQ(wide_values[0], 0.625);
    EXPECT_EQ(wide_values[1], 1.0);
    restore_wide_modulation_bases(wide_overlay, wide_values, wide_plan);
    EXPECT_EQ(wide_values[0], 0.5);
    EXPECT_EQ(wide_values[1], 0.25);

    // A precise plan applies a binary64 depth of 0.1 at full precision (the
    // plain law would add 0.1f).
    ModulationPlan precise;
    precise.precise = true;
    precise.sources.emplace_back(std::vector<ModulationTerm>{modulation_term(0.1, 0, 0.0, true),
                                                             modulation_term(0x1p-80, 0, 0.0, true)});
    precise.targets.push_back({0, 0});
    // The wider domain keeps the clamp out of the result: with the earlier bounds of -1 and 1 the
    // expected value near 1.1 would be cut to 1.
    const auto wide_list = plain_descriptors(2, -4.0f, 4.0f);
    auto precise_overlay =
        *ModulationOverlay::build(precise, wide_list, modulation_layout_for(precise, true), 48000.0f);
    std::vector<double> precise_values{1.0, 0.0};
    project_wide_modulation(precise_overlay, precise_values, precise, std::vector<double>{1.0});
    // In binary64, 0x1p-80 is far below half a unit in the last place of 0.1, so the right side
    // equals 1.0 + 0.1. A depth narrowed to 0.1f would be off by about 1.5e-9 and fail the exact
    // comparison.
    EXPECT_EQ(precise_values[0], 1.0 + (0.1 + 0x1p-80));
    restore_wide_modulation_bases(precise_overlay, precise_values, precise);
    EXPECT_EQ(precise_values[0], 1.0);
    // The span views a temporary vector, which lives until the end of the full expression, so the
    // read must finish within it. The result is compared with a value built from the same element
    // type, double here and float below.
    EXPECT_EQ(read_parameter_value(std::span<const double>(std::vector<double>(6, 7.0))), ParameterValue(7.0));
    EXPECT_EQ(read_parameter_value(std::span<const float>(std::vector<float>(6, 3.0f))), ParameterValue(3.0f));
}

// Random dense plans: runs of 1 to 40, random domains, signals with
// infinities, NaN and -0. Every level leaves the bits of the scalar kernel.
TEST(ModularModulation, DenseLevelsLeaveIdenticalBits) {
    const auto& cpu = dsp_core::cpu_features();
    // The index is the numeric value of KernelSimdLevel, since the level is cast from it further
    // down. Index 0, the scalar kernel, is available on any processor and serves as the reference.
    const bool available[] = {true, cpu.avx2, cpu.avx2 && cpu.avx512f};
    const char* names[] = {"Scalar", "Avx2", "Avx512"};
    for (int level = 1; level < 3; ++level) {
        if (!available[level]) {
            // A missing level is reported and then left out, so a run on a smaller processor
            // passes without having compared that kernel.
            std::cout << "[  SKIPPED ] the " << names[level] << " kernel: this processor lacks it\n";
        }
    }
    // The seed is fixed, so the generator produces the same sequence on each run and a reported
    // round can be found again.
    std::mt19937_64 random(0x5eed);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    // The result lies in 0 to n - 1, and n must not be zero.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // These are the values on which vector and scalar arithmetic tend to part: infinities, NaN,
    // both zeros and a subnormal, as 1e-40 lies below the smallest normal float of about 1.18e-38.
    const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::nanf(""), -0.0f, 0.0f, 1e-40f};
    std::size_t differences = 0;
    for (int round = 0; round < 500; ++round) {
        ModulationPlan plan;
        std::size_t columns = 0;
        const std::size_t runs = 1 + pick(3);
        std::size_t targets = 0;
        std::vector<std::size_t> lengths;
        for (std::size_t r = 0; r < runs; ++r) {
            // Lengths of 1 to 40 cover runs shorter than a vector of 8 or 16 floats, exact
            // multiples and runs with a remainder. A run of 21, for example, is one block of 16
            // and five values over.
            lengths.push_back(1 + pick(40));
            targets += lengths.back();
        }
        const bool shared = random() % 2 == 0;
        // Sharing draws 1 to targets - 1 sources, which makes the layout plan offset slots. With a
        // single target the inner maximum keeps pick from dividing by zero and gives one source,
        // hence no slots.
        const std::size_t sources = shared ? 1 + pick(std::max<std::size_t>(targets - 1, 1)) : targets;
        const std::size_t signal_count = 8;
        for (std::size_t i = 0; i < sources; ++i) {
            if (random() % 4 == 0) {
                plan.sources.emplace_back(std::vector<ModulationTerm>{
                    modulation_term(uniform(-2, 2), pick(signal_count), uniform(-1, 1)),
                    modulation_term(uniform(-2, 2), pick(signal_count))});
            } else if (random() % 8 == 0) {
                plan.sources.emplace_back(modulation_term(0.0, pick(signal_count)));  // zero: keep
            } else {
                plan.sources.emplace_back(modulation_term(uniform(-2, 2), pick(signal_count), uniform(-0.5, 0.5)));
            }
        }
        std::size_t expression = 0;
        for (const std::size_t length : lengths) {
            DenseRun& run = plan.dense_runs.emplace_back();
            run.base = columns;
            for (std::size_t k = 0; k < length; ++k) {
                // Without sharing the counter uses each expression once, in order, and ends at the
                // number of sources because that number was set to the target count.
                run.expressions.push_back(shared ? pick(sources) : expression++);
            }
            // Up to two columns without modulation follow each run. A run of 5 at base 0 with a
            // gap of 2 puts the next base at 7. The comparisons cover whole arrays, so a kernel
            // that writes past its run shows up in a gap.
            columns += length + pick(3);
        }
        std::vector<ParameterDescriptor> list(columns);
        for (ParameterDescriptor& d : list) {
            const float a = static_cast<float>(uniform(-3, 3));
            const float b = static_cast<float>(uniform(-3, 3));
            // Bounds of -0 and +0 matter because the two compare equal, so which one a minimum or
            // maximum yields can depend on the order of its operands.
            d.minimum = random() % 10 == 0 ? -0.0f : std::min(a, b);
            d.maximum = random() % 10 == 0 ? 0.0f : std::max(a, b);
            // Replacing one bound by zero may turn the pair round: a drawn range of 1 to 2 whose
            // maximum becomes 0 is swapped into 0 to 1. The clamp needs minimum <= maximum.
            if (d.maximum < d.minimum) std::swap(d.minimum, d.maximum);
        }
        std::vector<float> signals(signal_count);
        for (float& s : signals) {
            s = random() % 5 == 0 ? specials[pick(std::size(specials))] : static_cast<float>(uniform(-1, 1));
        }
        std::vector<float> bases(columns);
        for (float& v : bases) {
            // Bases reach from -4 to 4 while bounds stay within -3 to 3, so some bases start
            // outside their domain.
            v = random() % 10 == 0 ? -0.0f : static_cast<float>(uniform(-4, 4));
        }
        const auto built = ModulationOverlay::build(plan, list, modulation_layout_for(plan, false), 44100.0f);
        ASSERT_TRUE(built.has_value());
        std::vector<float> reference;
        // Level 0 must come first, because it fills the reference that the other levels are
        // compared with.
        for (int level = 0; level < 3; ++level) {
            if (!available[level]) continue;
            // Each level works on a fresh copy of the overlay and of the bases, so nothing saved
            // or applied by one level reaches the next.
            ModulationOverlay overlay = *built;
            overlay.kernel_level = static_cast<KernelSimdLevel>(level);
            std::vector<float> values = bases;
            evaluate_voice_modulation(overlay, values, plan, signals);
            if (level == 0) {
                reference = values;
            } else {
                // Comparing memory also catches a different NaN payload or the wrong sign of a
                // zero. Mismatches are counted instead of stopping the loop, so the total over the
                // rounds is reported at the end.
                differences += static_cast<std::size_t>(std::memcmp(values.data(), reference.data(),
                                                                    values.size() * sizeof(float)) != 0);
            }
            restore_modulation_bases(overlay, values, plan);
            // A failed restore ends the test at once, in contrast to the counted differences. The
            // check includes the gap columns and bases of -0.
            ASSERT_EQ(std::memcmp(values.data(), bases.data(), values.size() * sizeof(float)), 0)
                << "round " << round << " level " << names[level];
        }
    }
    EXPECT_EQ(differences, 0u);
}

// The double-double law against a 2000-bit MPFR sum of the same terms.
TEST(ModularModulation, DoubleDoubleDepthAgainstMpfr) {
    std::mt19937_64 random(61);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    mpfr_t exact, term, error;
    // The argument list is variadic and ends at a null pointer, so the cast is needed: a bare null
    // constant might be passed as an integer of another size. The same holds for mpfr_clears.
    mpfr_inits2(2000, exact, term, error, static_cast<mpfr_ptr>(nullptr));
    for (int round = 0; round < 200; ++round) {
        std::vector<ModulationTerm> terms;
        std::vector<double> signals;
        const int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            // Scales run from 2^-40 to 2^39, so terms of one sum can differ by many orders of
            // magnitude and the small ones fall below the precision of a single double.
            const double scale = std::ldexp(1.0, static_cast<int>(random() % 80) - 40);
            signals.push_back(uniform(-1, 1) * scale);
            // Each third round has offsets as large as the products, so the two can nearly cancel
            // within a term; the other rounds have small ones.
            terms.push_back(modulation_term(uniform(-1, 1), static_cast<std::uint64_t>(i),
                                            round % 3 == 0 ? -uniform(-1, 1) * scale : uniform(-1e-3, 1e-3), true));
        }
        if (round % 4 == 0 && count > 1) {  // cancellation: the second term undoes the first
            // Depth and offset are negated and the signal is copied, so the first two terms sum to
            // exactly zero. With a count of 2 the whole sum is zero, and the high part must then
            // be zero too.
            terms[1] = modulation_term(-widen(terms[0].depth), 1, -widen(terms[0].offset), true);
            signals[1] = signals[0];
        }
        // The accumulator is reused between rounds and has to be cleared before the terms are
        // added.
        mpfr_set_zero(exact, 1);
        for (const ModulationTerm& t : terms) {
            mpfr_set_d(term, widen(t.depth), MPFR_RNDN);
            mpfr_mul_d(term, term, signals[t.source], MPFR_RNDN);
            mpfr_add_d(term, term, widen(t.offset), MPFR_RNDN);
            mpfr_add(exact, exact, term, MPFR_RNDN);
        }
        const DoubleDouble got = evaluate_terms_double_double(ModulationExpression(terms), signals);
        // The two parts are added inside MPFR, because hi + lo in binary64 would round the low
        // part away before the error is measured.
        mpfr_set_d(error, got.hi, MPFR_RNDN);
        mpfr_add_d(error, error, got.lo, MPFR_RNDN);
        mpfr_sub(error, error, exact, MPFR_RNDN);
        mpfr_abs(error, error, MPFR_RNDN);
        // Within 2^-100 of the largest term's magnitude (the law carries
        // every rounding error of the products and sums).
        double largest = 0.0;
        for (const ModulationTerm& t : terms) {
            largest = std::max({largest, std::abs(widen(t.depth) * signals[t.source]), std::abs(widen(t.offset))});
        }
        // Rounding upward keeps the conversion from understating the error. For a largest term of
        // 1 the bound is 2^-100, about 7.9e-31.
        EXPECT_LE(mpfr_get_d(error, MPFR_RNDU), std::ldexp(largest, -100)) << "round " << round;
        // The high part alone must be the exact sum rounded to the nearest double, so a caller
        // that drops the low part still gets the correctly rounded result.
        EXPECT_EQ(got.hi, mpfr_get_d(exact, MPFR_RNDN)) << "round " << round;
    }
    mpfr_clears(exact, term, error, static_cast<mpfr_ptr>(nullptr));
}

}  // namespace
}  // namespace synth_core::modular

namespace synth_core::modular {
namespace {

// The scaled rounding against MPFR: random pairs near and inside the
// subnormal range, and exact ties under the three rules.
TEST(ModularSmoothers, ScaledRoundingAgainstMpfr) {
    std::mt19937_64 random(512);
    mpfr_t exact;
    // The high part has 53 bits and the low one is the same number shifted down by 53 to 92
    // places, so the sum spans at most 145 bits. At 300 bits it is held without rounding, and the
    // scaling by 2^-512 changes only the exponent.
    mpfr_init2(exact, 300);
    for (int round = 0; round < 400; ++round) {
        // The magnitude is at most 2^-510, so after the scaling by 2^-512 it is at most 2^-1022,
        // the smallest normal double. The smallest draws end below 2^-1074 and round to zero or to
        // one grid step.
        const double high = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(random),
                                       -510 - static_cast<int>(random() % 60));
        // Each fifth round has no low part, which checks the rounding of a plain double as well.
        const double low = round % 5 == 0 ? 0.0 : std::ldexp(high, -53 - static_cast<int>(random() % 40));
        mpfr_set_d(exact, high, MPFR_RNDN);
        mpfr_add_d(exact, exact, low, MPFR_RNDN);
        mpfr_mul_2si(exact, exact, -512, MPFR_RNDN);
        mpfr_subnormalize(exact, 0, MPFR_RNDN);
        // This conversion rounds the exact value once, straight to the subnormal grid. Rounding
        // high + low to 53 bits first and scaling afterwards would round twice and could differ in
        // the last bit.
        const double expected = mpfr_get_d(exact, MPFR_RNDN);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(dd_round_scaled(high, low)), std::bit_cast<std::uint64_t>(expected))
            << "round " << round << " " << high << " " << low;
    }
    mpfr_clear(exact);
    // 2.5 and 3.5 grid steps: ties to even, up and down; a hair above a tie
    // rounds up.
    const double step = 0x1p-562;
    EXPECT_EQ(dd_round_scaled(2.5 * step, 0.0), std::ldexp(2.0, -1074));
    EXPECT_EQ(dd_round_scaled(3.5 * step, 0.0), std::ldexp(4.0, -1074));
    EXPECT_EQ(dd_round_scaled(2.5 * step, 0.0, TieRule::Up), std::ldexp(3.0, -1074));
    EXPECT_EQ(dd_round_scaled(3.5 * step, 0.0, TieRule::Down), std::ldexp(3.0, -1074));
    // Down means toward minus infinity and not toward zero: -2.5 goes to -3.
    EXPECT_EQ(dd_round_scaled(-2.5 * step, 0.0, TieRule::Down), std::ldexp(-3.0, -1074));
    // The low part is too small to change the high part as a double, yet it decides the tie: just
    // above 2.5 rounds to 3, where the exact tie went to 2.
    EXPECT_EQ(dd_round_scaled(2.5 * step, 0x1p-700), std::ldexp(3.0, -1074));
    // A quarter step rounds to zero and must keep the sign of its input, which only the sign bit
    // shows.
    EXPECT_TRUE(std::signbit(dd_round_scaled(-0.25 * step, 0.0)));
    // Here the result is a normal number. The low part is 2^-60 of the high one, less than half a
    // unit in the last place, and disappears.
    EXPECT_EQ(dd_round_scaled(0x1p-500, 0x1p-560), 0x1p-1012);
}

// The state is stored multiplied by dd_smoother_scale, while target and coefficient are stored as
// they are. The low half starts at zero, so the row begins exactly at the given value.
DoubleDoubleSmootherRow dd_row(double value, double target, double coefficient) {
    return {value * dd_smoother_scale, 0.0, target, coefficient};
}

TEST(ModularSmoothers, DoubleDoubleStepsSnapAndSettle) {
    // 1 - exp(-1/4) is about 0.2212. Using expm1 avoids the digits lost when a number close to 1
    // is subtracted from 1.
    const double coefficient = -std::expm1(-1.0 / 4.0);  // a 4-sample smoother
    // The targets cover a tiny normal number, one near the top of the binary32 range, one without
    // an exact binary form and the smallest subnormal double.
    for (const double target : {1e-300, 3e38, -0.1, 5e-324}) {
        SCOPED_TRACE(target);
        // Starting at -3e38 makes the distance to the target 6e38, which is beyond the largest
        // binary32 value of about 3.4e38.
        DoubleDoubleSmootherRow row = dd_row(target == 3e38 ? -3e38 : 1.0, target, coefficient);
        double value = 0.0;
        int steps = 0;
        double high = 0.0;
        double low = 0.0;
        do {
            high = row.high;
            low = row.low;
            value = double_double_smoother_step(row);
            // The loop ends with the first step that changes neither half; the low half may still
            // move while the high one stands still, so both are compared. The limit turns a state
            // that keeps moving into a failure instead of a hang.
            ++steps;
        } while ((row.high != high || row.low != low) && steps < 100000);
        EXPECT_LT(steps, 100000);
        // Equality is exact: the smoother must land on the target and not stop a rounding error
        // short of it. The stored state must then be the scaled target with an empty low half.
        EXPECT_EQ(value, target);
        EXPECT_EQ(row.high, target * dd_smoother_scale);
        EXPECT_EQ(row.low, 0.0);
    }
    // Coefficient 1 jumps; a zero state toward zero stays (0, 0).
    DoubleDoubleSmootherRow jump = dd_row(2.0, 0.5, 1.0);
    EXPECT_EQ(double_double_smoother_step(jump), 0.5);
    EXPECT_EQ(jump.high, 0.5 * dd_smoother_scale);
    DoubleDoubleSmootherRow still = dd_row(0.0, 0.0, coefficient);
    EXPECT_EQ(double_double_smoother_step(still), 0.0);
    EXPECT_EQ(still.high, 0.0);
}

// A binary64 node: double-double rows, the setter's refusals, the refresh
// with and without modulation.
TEST(ModularSmoothers, SetterAndRefresh) {
    GraphNode node;
    node.kind = kind::Oscillator{};
    const auto list = node_parameter_names(node.kind);
    node.values.precision = ValuePrecision::Binary64;
    node.laws.parameter = ParameterLaw::Binary64;
    // The defaults are added in descriptor order, so an index into the node's values is also an
    // index into the list.
    for (const ParameterDescriptor& d : list) node.values.values.push_back(d.default_value);
    node.inputs.resize(4);
    node.outputs = {0, 1};
    const auto recipe = compile_node_storage(node, true, 48000.0f);
    ASSERT_TRUE(recipe.has_value());
    EXPECT_EQ(recipe->controls.precision, SmootherPrecision::DoubleDouble);
    NodeStorage storage = persist_node_storage(node, 1, *recipe, 48000.0f);
    NodeControlStorage& controls = storage.controls;
    ASSERT_TRUE(controls.has_wide_values);
    const std::vector<double> signals{0.5};
    EXPECT_TRUE(refresh_node_controls(controls, node.modulation, signals));  // built all active
    // A refresh returns true while something is still moving, so this loop runs the smoothers
    // until they have settled. It ends only because each of them reaches a fixed point, as the
    // previous test checks.
    while (refresh_node_controls(controls, node.modulation, signals)) {
    }
    // Nothing active, no overlay: false and nothing touched.
    const std::vector<float> before = controls.values;
    EXPECT_FALSE(refresh_node_controls(controls, node.modulation, signals));
    EXPECT_EQ(controls.values, before);

    // This index is used for the descriptor, the row, the value and the bit in the active mask
    // alike.
    const std::size_t level = 3;
    // 1e300 is finite in binary64 and is refused all the same, just like infinity. A refused
    // target must leave the active mask at zero and the stored target at its default.
    EXPECT_FALSE(set_control_target(controls, level, 1e300));
    EXPECT_FALSE(set_control_target(controls, level, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(controls.active_low, 0u);
    EXPECT_EQ(controls.rows_dd[level].target, list[level].default_value);
    ASSERT_TRUE(set_control_target(controls, level, 0.1));
    // Only the smoother that was given a target becomes active: bit 3, a mask of 8.
    EXPECT_EQ(controls.active_low, std::uint64_t{1} << level);
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(refresh_node_controls(controls, node.modulation, signals));
        // The binary32 values are the wide ones rounded once per frame, so readers of either array
        // see the same frame.
        EXPECT_EQ(controls.values[level], static_cast<float>(controls.wide_values[level]));
    }

    // A precise plan on the same node: modulation on top of the smoothed
    // value, restored the next frame before the smoother moves.
    node.modulation.precise = true;
    node.modulation.sources.emplace_back(modulation_term(0.25, 0, 0.0, true));
    node.modulation.targets.push_back({level, 0});
    const auto modulated = compile_node_storage(node, true, 48000.0f);
    ASSERT_TRUE(modulated.has_value());
    NodeStorage live = persist_node_storage(node, 1, *modulated, 48000.0f);
    ASSERT_TRUE(live.controls.overlay.has_value());
    EXPECT_EQ(live.controls.overlay->offset_law, OffsetLaw::DoubleDouble);
    ASSERT_TRUE(refresh_node_controls(live.controls, node.modulation, signals));
    // The bases are indexed by target and not by parameter, so the plan's only target is at 0.
    const double base = live.controls.overlay->wide_bases[0];
    // The signal of 0.5 at depth 0.25 adds 0.125. The minimum covers a default so close to the
    // upper bound that the sum would be clamped.
    EXPECT_EQ(live.controls.wide_values[level], std::min<double>(base + 0.125, list[level].maximum));
    EXPECT_EQ(live.controls.values[level], static_cast<float>(live.controls.wide_values[level]));
    ASSERT_TRUE(refresh_node_controls(live.controls, node.modulation, std::vector<double>{0.0}));
    // With a signal of zero the offset is zero, so the value must equal the base saved in this
    // same frame.
    EXPECT_EQ(live.controls.wide_values[level], live.controls.overlay->wide_bases[0]);

    // The checkpoint twin carries the double-double rows and the overlay.
    NodeStorage twin = persist_node_storage(node, 1, *modulated, 48000.0f);
    // Here true means the copy succeeded. The twin is built from the same node and recipe, because
    // the copy fills existing storage of the same shape.
    ASSERT_TRUE(copy_node_storage_checkpoint(twin, live));
    EXPECT_EQ(twin.controls.rows_dd[level].high, live.controls.rows_dd[level].high);
    EXPECT_EQ(twin.controls.overlay->wide_bases, live.controls.overlay->wide_bases);
    EXPECT_EQ(twin.controls.overlay->applied, live.controls.overlay->applied);
}

}  // namespace
}  // namespace synth_core::modular

namespace synth_core::modular {
namespace {

// Noise 1 modulates the level and width of oscillator 2 (a dense run) and
// is held by sample-and-hold 3 on the oscillator.
ModularGraphBuilder make_voice_fixture_builder() {
    // The tests find nodes by position: the noise is at 0, the oscillator at 1 and the
    // sample-and-hold at 2. Adding a node before these would break those lookups.
    ModularGraphBuilder builder;
    const auto list = node_parameter_names(kind::Oscillator{});
    builder.add_node(NodeId{1}, kind::Noise{});
    builder.add_node(NodeId{2}, kind::Oscillator{OscillatorShape::Pulse})
        .fallback(0, InputFallback::Frequency)
        .modulate(list[3].label, NodeId{1}, 0, 0.25)
        .modulate(list[4].label, NodeId{1}, 0, 0.125);
    builder.add_node(NodeId{3}, kind::SampleHold{}).connect(0, NodeId{1}).connect(1, NodeId{2});
    builder.return_node(NodeId{2});
    return builder;
}

// The limits are 2^30 bytes and 2^20 allocations, far above what these tests reserve, so a failing
// check points to the accounting and not to an exhausted budget.
dsp_core::SynthesisMemoryBudget roomy_budget() { return dsp_core::SynthesisMemoryBudget({1u << 30, 1u << 20}); }

// Three levels of one short frame (8, 4 and 2 harmonics).
std::shared_ptr<const wavetable::WavetableBank> resource_test_bank() {
    // The bank is built once, on the first call, and then shared. The rows that use it are set up
    // before any allocation scope opens, so its memory does not enter the counted bytes.
    static const auto bank = wavetable::testing::build_test_bank(
        {{{{0.25, 0.0}, {0.0, 0.125}, {0.0625, 0.0}, {0.0, 0.03125}, {0.015625, 0.0}, {0.0, 0.0078125},
           {0.00390625, 0.0}, {0.0, 0.001953125}}},
         {8, 4, 2},
         {64, 64, 64},
         {}});
    return bank;
}

// Every block is split off the reservation exactly; a template slot keeps
// its prepared plan, or the code of its failure with its shares given back.
// Built without a reservation, the shared record and every prepared plan
// take exactly the bytes and allocations the plan counts.
TEST(ModularResources, ReservationsAreConsumedExactly) {
    using wavetable::PhasePreparationFailure;
    const std::uint64_t plan_record = template_plan_record_bytes();
    struct Row {
        const char* name;
        std::vector<std::optional<WavetableTemplate>> templates;
        StorageSize share;  // the plan's
        StorageSize held;   // what the built blocks hold
        std::optional<PhasePreparationFailure> failure;  // of slot 0, when it has a template
        bool reconstructed = false;  // an FM operator with a reconstructed source
    };
    // Each shared block holds its header, then its record.
    const std::uint64_t header = dsp_core::SharedBacking::block_header_bytes;
    const std::uint64_t record = header + shared_resource_record_bytes;
    // Three blocks: the shared record, the reconstruction tables and the return plan. The record's
    // header is already in its own size, so two more are added.
    const StorageSize reconstructed{record + 2 * header + reconstruction_tables_bytes + generator_return_plan_bytes,
                                    3};
    // Share is what the plan asks for and held is what remains after building. Three mip records
    // add 3 * 32 = 96 bytes and an allocation of their own, while zero records need no such block,
    // which gives 2 allocations instead of 3. A failed template gives its part back and leaves
    // only the shared record.
    const Row rows[] = {
        {"legacy sources: the shared record alone", {}, {record, 1}, {record, 1}, std::nullopt},
        {"a template without a bank, of 3 mip records, and an absent one",
         {WavetableTemplate{3}, std::nullopt},
         {record + plan_record + 3 * 32, 3},
         {record, 1},
         PhasePreparationFailure::HarmonicPreparation},
        {"a template without a bank or mip records", {WavetableTemplate{0}}, {record + plan_record, 2}, {record, 1},
         PhasePreparationFailure::HarmonicPreparation},
        {"a bank's template of its 3 levels",
         {WavetableTemplate{3, resource_test_bank()}},
         {record + plan_record + 3 * 32, 3},
         {record + plan_record + 3 * 32, 3},
         std::nullopt},
        {"a template of more levels than its bank has",
         {WavetableTemplate{4, resource_test_bank()}},
         {record + plan_record + 4 * 32, 3},
         {record, 1},
         PhasePreparationFailure::HarmonicPreparation},
        {"a reconstructed source: its tables and the return kernels", {}, reconstructed, reconstructed, std::nullopt,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModularGraphBuilder builder = make_voice_fixture_builder();
        for (const auto& entry : row.templates) builder.add_template(entry);
        if (row.reconstructed) {
            builder.add_node(NodeId{4}, kind::FmOperator{})
                .laws({.source = SourceLaw::Reconstructed20})
                .fallback(0, InputFallback::Frequency);
        }
        const auto graph = builder.build_graph();
        ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
        const auto plan = plan_modular_storage(*graph, 4, false, 48000.0f);
        ASSERT_TRUE(plan.has_value());
        ASSERT_EQ(plan->resource_share, row.share);
        const auto budget = roomy_budget();
        // The amount must be exactly the plan's share; a different size stops the program, as the
        // death test below shows.
        auto reservation = budget.reserve(plan->resource_share.bytes, plan->resource_share.allocations);
        ASSERT_TRUE(reservation.has_value());
        std::optional<NodeResources> resources;
        {
            // The scope opens after the reservation is made, so it counts only the blocks built
            // from it.
            const test_support::AllocationScope scope;
            resources.emplace(reserve_node_resources(*plan, plan->resources, std::move(*reservation)));
            EXPECT_EQ(scope.counts().allocations, row.held.allocations);
            EXPECT_EQ(scope.counts().bytes, row.held.bytes);
        }
        EXPECT_EQ(budget.reserved(), row.held);  // held by the blocks
        EXPECT_EQ(resources->record().nodes, graph->nodes.size());
        EXPECT_EQ(resources->reconstruction().has_value(), row.reconstructed);
        EXPECT_EQ(resources->return_kernels().has_value(), row.reconstructed);
        EXPECT_EQ(resources->record().graph_rate, 48000.0f);
        if (!row.templates.empty()) {
            const auto& slice = resources->template_slice(0);
            // A template that failed still has a slice, which holds the failure code. Only an
            // absent template leaves the slice empty, as slot 1 shows.
            ASSERT_TRUE(slice.has_value());
            if (row.failure) {
                EXPECT_EQ(std::get<PhasePreparationFailure>(slice->moment_bank), *row.failure);
            } else {
                const wavetable::WavetableMixturePlan* prepared = slice->plan();
                ASSERT_NE(prepared, nullptr);
                EXPECT_EQ(prepared->rows().size(), row.templates[0]->mip_records);
                // The plan's rate is 32 times the graph rate: 48000 * 32 = 1536000.
                EXPECT_EQ(prepared->rate(), 48000.0 * 32.0);
                ASSERT_TRUE(prepared->lease().has_value());
                // The prepared plan leases its row block alone: 3 levels take 96 bytes in one
                // allocation.
                EXPECT_EQ(prepared->lease()->size(), (StorageSize{row.templates[0]->mip_records * 32, 1}));
            }
        }
        if (row.templates.size() > 1) {
            EXPECT_FALSE(resources->template_slice(1).has_value());
        }
        {
            const PreparedNodeResources prepared = prepare_node_resources(*resources, plan->resources);
            EXPECT_EQ(prepared.record.data(), resources->record_identity());
            // The original owner goes first, to show that the prepared handles share ownership of
            // the blocks and do not merely point at them.
            resources.reset();
            // The prepared handles keep the record, the prepared plans, and
            // the tables and kernels of a reconstructed source.
            EXPECT_EQ(budget.reserved(), row.held);
        }
        // The prepared handles end with the block above, and with the last owner gone the
        // reservation returns to the budget.
        EXPECT_EQ(budget.reserved().allocations, 0u);
        // Without a reservation nothing is charged, and exactly the planned
        // blocks are allocated.
        const test_support::AllocationScope scope;
        const NodeResources free_standing = reserve_node_resources(*plan, plan->resources, std::nullopt);
        EXPECT_EQ(scope.counts().bytes, row.held.bytes);
        EXPECT_EQ(scope.counts().allocations, row.held.allocations);
        EXPECT_EQ(budget.reserved(), StorageSize{});
    }
}

TEST(ModularResourcesDeathTest, MismatchedReservationsStop) {
    const auto graph = make_voice_fixture_builder().build_graph();
    ASSERT_TRUE(graph.has_value());
    const auto plan = plan_modular_storage(*graph, 1, false, 48000.0f);
    ASSERT_TRUE(plan.has_value());
    const auto budget = roomy_budget();
    EXPECT_DEATH(reserve_node_resources(*plan, plan->resources, *budget.reserve(40, 1)),
                 "resource reservation equals the plan's share");
    StoragePlan unused = *plan;
    // The share and the reservation grow by the same 8 bytes, so the check for equality passes and
    // the leftover is caught by the second check, that everything was consumed.
    unused.resource_share.bytes += 8;
    EXPECT_DEATH(reserve_node_resources(unused, unused.resources,
                                        *budget.reserve(unused.resource_share.bytes, unused.resource_share.allocations)),
                 "resource reservation consumed exactly");
    const NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
    const auto shared = SharedModularGraph::share(*graph);
    ASSERT_TRUE(shared.has_value());
    // One byte more than the voice needs is already refused: the size has to match exactly, not
    // merely suffice.
    const auto wrong = budget.reserve(plan->voices.voice.bytes + 1, plan->voices.voice.allocations);
    EXPECT_DEATH(build_voice_storage(*shared, plan->voices, prepare_node_resources(resources, plan->resources), 0,
                                     &*wrong),
                 "voice storage reservation matches its plan");
}

TEST(ModularVoiceStorage, BuildsExactlyThePlanAndCopiesIntoItsTwin) {
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        ModularGraphBuilder builder = make_voice_fixture_builder();
        if (wide) builder.precision(ValuePrecision::Binary64, true);
        const auto shared = builder.build();
        ASSERT_TRUE(shared.has_value()) << to_string(shared.error());
        const auto plan = plan_modular_storage(**shared, 2, false, 44100.0f);
        ASSERT_TRUE(plan.has_value());
        const NodeResources resources = reserve_node_resources(*plan, plan->resources, std::nullopt);
        const PreparedNodeResources prepared = prepare_node_resources(resources, plan->resources);
        const auto budget = roomy_budget();
        const auto reservation = budget.reserve(plan->voices.voice.bytes, plan->voices.voice.allocations);
        std::optional<ModularVoiceStorage> live;
        {
            const test_support::AllocationScope scope;
            live.emplace(build_voice_storage(*shared, plan->voices, prepared, 0, &*reservation));
            const auto counts = scope.counts();
            EXPECT_EQ(counts.allocations, plan->voices.voice.allocations);
            EXPECT_EQ(counts.bytes, plan->voices.voice.bytes);
        }
        // The twin is built from the same shared program and the same prepared resources, which
        // the checkpoint copy below requires.
        ModularVoiceStorage twin = build_voice_storage(*shared, plan->voices, prepared, 1);
        // Run the live voice a few frames: modulation, smoothers, ticks.
        const GraphNode& oscillator = (**shared).nodes[1];
        ASSERT_TRUE(live->nodes[1].controls.overlay.has_value());
        // The modulation reads binary64 signals while the voice stores binary32 ones, so a
        // separate copy is kept. It starts at zero, and the first frame is therefore modulated by
        // silence.
        std::vector<double> signals(live->signal_values.size(), 0.0);
        for (int frame = 0; frame < 5; ++frame) {
            for (std::size_t i = 0; i < live->nodes.size(); ++i) {
                const GraphNode& row = (**shared).nodes[i];
                refresh_node_controls(live->nodes[i].controls, row.modulation, signals);
                // Each node gets as many scratch inputs as it has input ports, and writes only its
                // own range of the signal array. The loop itself puts nothing into the scratch.
                binary32_node_dispatch(live->nodes[i], std::span(live->input_scratch).first(row.inputs.size()),
                                       PerformanceFrame{},
                                       std::span(live->signal_values).subspan(row.outputs.start, row.outputs.count));
            }
            // The copy is made after the last node has run, so modulation in a frame uses the
            // signals of the frame before, whatever the order of the nodes.
            for (std::size_t k = 0; k < signals.size(); ++k) signals[k] = live->signal_values[k];
        }
        // The loop drives the nodes directly, so these fields are set by hand; the frame count
        // then shows that the voice's own fields are copied too.
        live->frames = 5;
        live->gate = true;
        EXPECT_TRUE(live->nodes[1].controls.overlay->applied);
        {
            const test_support::AllocationScope scope;
            // Here false means success, the opposite of copy_node_storage_checkpoint. The copy
            // must not allocate: it writes into the blocks that the twin already has.
            EXPECT_FALSE(copy_node_checkpoint_state(twin, *live));
            EXPECT_EQ(scope.counts().allocations, 0u);
        }
        EXPECT_EQ(twin.signal_values, live->signal_values);
        EXPECT_EQ(twin.nodes[1].controls.values, live->nodes[1].controls.values);
        EXPECT_EQ(twin.nodes[1].controls.overlay->applied, true);
        // An equal generator state makes the twin's noise continue with the same sequence.
        EXPECT_EQ(std::get<WhiteNoiseRuntime>(twin.nodes[0].state).state,
                  std::get<WhiteNoiseRuntime>(live->nodes[0].state).state);
        EXPECT_EQ(twin.frames, 5u);
        // Both continue alike.
        for (ModularVoiceStorage* voice : {&*live, &twin}) {
            refresh_node_controls(voice->nodes[1].controls, oscillator.modulation, signals);
        }
        EXPECT_EQ(twin.nodes[1].controls.values, live->nodes[1].controls.values);

        // A voice of another program is refused.
        ModularGraphBuilder other_builder = make_voice_fixture_builder();
        if (wide) other_builder.precision(ValuePrecision::Binary64, true);
        // This graph has the same content but comes from a separate build, so the refusal goes by
        // the identity of the shared program and not by a comparison of graphs.
        const auto other_graph = other_builder.build();
        ModularVoiceStorage stranger = build_voice_storage(*other_graph, plan->voices, prepared, 0);
        EXPECT_TRUE(copy_node_checkpoint_state(stranger, *live));
        EXPECT_EQ(stranger.frames, 0u);
        // A voice at another rate is refused and left as it was.
        const auto other_plan = plan_modular_storage(**shared, 2, false, 48000.0f);
        // The program and the resources are the same here; only the rate, 48000 instead of 44100,
        // makes the copy fail.
        ModularVoiceStorage other = build_voice_storage(*shared, other_plan->voices, prepared, 0);
        const std::vector<float> before = other.nodes[1].controls.values;
        EXPECT_TRUE(copy_node_checkpoint_state(other, *live));
        EXPECT_EQ(other.nodes[1].controls.values, before);
        EXPECT_EQ(other.frames, 0u);
    }
}

}  // namespace
}  // namespace synth_core::modular

namespace synth_core::modular {
namespace {

TEST(ModularGrainWindows, GrantsShareAndBuildExactly) {
    using Kind = GrainResourceRow::Kind;
    const GrainWindowGeometry hann{40000, 0.5f, 0.25f, GrainWindowShape::Hann};
    const GrainWindowGeometry gauss{30000, 0.3f, 0.5f, GrainWindowShape::Gaussian};
    const GrainWindowGeometry tukey{10000, 0.5f, 0.5f, GrainWindowShape::Tukey};
    // The windows share 65536 values, granted in node order. The first takes 40000, the equal one
    // at 2 costs nothing, the fourth wants 30000 and gets the remaining 25536, and the fifth finds
    // nothing left and becomes Absent.
    const std::optional<GrainWindowGeometry> nodes[] = {hann, std::nullopt, hann, gauss, tukey};
    const GrainWindowPlan plan = plan_grain_windows(nodes);
    ASSERT_EQ(plan.rows.size(), 5u);
    EXPECT_EQ(plan.rows[0].kind, Kind::Window);
    EXPECT_EQ(plan.rows[0].granted, 40000u);
    EXPECT_EQ(plan.rows[1].kind, Kind::Absent);
    EXPECT_EQ(plan.rows[2].kind, Kind::Shared);  // equal geometry: shared, free
    EXPECT_EQ(plan.rows[2].shared_with, 0u);
    EXPECT_EQ(plan.rows[3].granted, 25536u);  // the remainder of 65536
    EXPECT_EQ(plan.rows[4].kind, Kind::Absent);
    EXPECT_EQ(plan.window_values, 65536u);
    // Values and owner record, each a block after its header.
    EXPECT_EQ(plan.size,
              (StorageSize{65536 * 8 + 2 * (sizeof(GrainWindow) + 2 * dsp_core::SharedBacking::block_header_bytes), 4}));

    const auto budget = roomy_budget();
    auto reservation = budget.reserve(plan.size.bytes, plan.size.allocations);
    ASSERT_TRUE(reservation.has_value());
    const GrainWindowBlock first = build_grain_window(plan.rows[0], &*reservation);
    const GrainWindowBlock second = build_grain_window(plan.rows[3], &*reservation);
    // The two builds must use up the reservation to the last byte and allocation.
    EXPECT_EQ(reservation->size(), StorageSize{});
    // The reference has the full 30000 values that were asked for. A shortened grant is thus the
    // beginning of the full window, up to age 25535, and not the whole shape squeezed into fewer
    // values.
    const GrainWindow reference = make_grain_window(0.3f, 0.5f, GrainWindowShape::Gaussian, 30000);
    for (const std::uint64_t age : {0u, 1u, 15000u, 25535u}) {
        EXPECT_EQ(second.view()[age], grain_window_value(reference, age)) << age;
    }
    EXPECT_EQ(first.view()[0], 0.0);
    // This is the Gaussian one unit from its centre, about 0.0039 for a width of 0.3. The width is
    // widened from binary32, since the double 0.3 is a slightly different number and the
    // comparison is exact.
    EXPECT_EQ(second.floor, std::exp(-0.5 / (double{0.3f} * double{0.3f})));
    auto short_one = budget.reserve(8, 2);
    EXPECT_DEATH(build_grain_window(plan.rows[3], &*short_one), "grain-window reservation must match plan");

    // The program's resources build the windows of the plan's rows, the
    // shared one onto its owner's values.
    const auto graph = make_voice_fixture_builder().build_graph();
    ASSERT_TRUE(graph.has_value());
    auto program = plan_modular_storage(*graph, 1, false, 48000.0f);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(program->resources.windows.size(), 3u);  // no node of the fixture has grains
    const std::optional<GrainWindowGeometry> three[] = {tukey, std::nullopt, tukey};
    GrainWindowPlan rows = plan_grain_windows(three);
    // The rows and the share must be changed together: the reservation has to equal the share and
    // must be consumed exactly by the blocks that the rows describe.
    program->resources.windows = rows.rows;
    program->resource_share = *checked_sum(program->resource_share, rows.size);
    auto share = budget.reserve(program->resource_share.bytes, program->resource_share.allocations);
    const NodeResources resources = reserve_node_resources(*program, program->resources, std::move(*share));
    ASSERT_TRUE(resources.grain_window(0).has_value());
    EXPECT_FALSE(resources.grain_window(1).has_value());
    ASSERT_TRUE(resources.grain_window(2).has_value());
    // Equal pointers show that the third node reads the first one's values and has no copy of its
    // own.
    EXPECT_EQ(resources.grain_window(2)->values.data(), resources.grain_window(0)->values.data());
    EXPECT_EQ(resources.grain_window(0)->count, 10000u);
}

}  // namespace
}  // namespace synth_core::modular

namespace synth_core::modular {
namespace {

// While the channels are equal one decimator runs; from the first frame
// that differs both run, and the outputs always equal two decimators fed
// each channel from the start.
TEST(ModularStereoHistory, SharedUntilTheChannelsDiffer) {
    // This is the number of input samples per output frame. The arrays below hold 4, so for 2 the
    // upper half stays zero and is not part of the frame.
    for (const std::uint64_t n : {2u, 4u}) {
        SCOPED_TRACE(n);
        LegacyStereoHistory history = make_legacy_stereo_history(n);
        LegacyStereoHistory reference = make_legacy_stereo_history(n);
        std::mt19937 random(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (int frame = 0; frame < 200; ++frame) {
            std::array<float, 4> left{}, right{};
            for (std::size_t i = 0; i < n; ++i) {
                left[i] = uniform(random);
                // The channels differ only in frames 50 to 59 and are equal again afterwards.
                right[i] = (frame >= 50 && frame < 60) ? uniform(random) : left[i];
            }
            const auto got = legacy_stereo_history(history, left, right, 0.5f);
            const float want_left = 0.5f * reference.first.downsample(std::span(left).first(n));
            const float want_right = 0.5f * reference.second.downsample(std::span(right).first(n));
            // Frame 50 must already match a right decimator that ran from the start, so the second
            // one has to take over the past of the first when the channels part.
            ASSERT_EQ(got.first, want_left) << frame;
            ASSERT_EQ(got.second, want_right) << frame;
            // The sharing ends at frame 50 and does not return at frame 60, although the inputs
            // are equal again: the two decimators still remember different samples.
            EXPECT_EQ(history.shared, frame < 50) << frame;
        }
    }
    // With one sample per frame there is nothing to decimate, so only the gain acts: 0.25 * 2 =
    // 0.5 and -0.5 * 2 = -1.
    LegacyStereoHistory single = make_legacy_stereo_history(1);
    const float l[] = {0.25f};
    const float r[] = {-0.5f};
    EXPECT_EQ(legacy_stereo_history(single, l, r, 2.0f), (std::pair{0.5f, -1.0f}));
}

}  // namespace
}  // namespace synth_core::modular
