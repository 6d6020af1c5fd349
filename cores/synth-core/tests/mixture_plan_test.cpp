// The wavetable mixture plan, its classification and read error bound, and
// the frame and mixture enclosure reads against MPFR on builder banks.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <mpfr.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dsp_core/memory.hpp"
#include "support/wavetable_bank_builder.hpp"
#include "synth/wavetable/reconstruction/mixture/classify.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"
#include "synth/wavetable/reconstruction/reads/enclosure.hpp"

namespace {

namespace wt = synth_core::wavetable;
using dsp_core::Enclosure;
using wt::PhasePreparationFailure;

constexpr double plan_nan = std::numeric_limits<double>::quiet_NaN();

// Equality is on the bit patterns, so 0.0 and -0.0 count as different and identical NaNs count as
// equal. Tests that use this pin the exact rounding of both ends, not just their numeric value.
bool plan_same_bits(Enclosure x, Enclosure y) {
    return std::bit_cast<std::uint64_t>(x.lower) == std::bit_cast<std::uint64_t>(y.lower) &&
           std::bit_cast<std::uint64_t>(x.upper) == std::bit_cast<std::uint64_t>(y.upper);
}

// The seed alone fixes the list, so a bank built twice with one standard library has the same
// content. Braced initialization evaluates left to right, which keeps the order of the two draws
// in each pair defined.
wt::testing::HarmonicList plan_harmonics(std::uint64_t seed, std::size_t count) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-0.2, 0.2);
    wt::testing::HarmonicList list;
    for (std::size_t h = 0; h < count; ++h) {
        list.push_back({unit(rng), unit(rng)});
    }
    return list;
}

// Banks of `frames` frames over levels of the given harmonic limits.
std::shared_ptr<const wt::WavetableBank> plan_bank(std::size_t frames, std::vector<std::uint64_t> harmonics,
                                                   std::vector<double> gains = {}) {
    wt::testing::BankRecipe recipe;
    for (std::size_t f = 0; f < frames; ++f) {
        // A separate seed per frame makes neighbouring frames differ, so reading the wrong frame
        // shows up. Four harmonics are drawn whatever the limits of the levels are.
        recipe.frames.push_back(plan_harmonics(100 + f, 4));
    }
    for (const std::uint64_t h : harmonics) {
        // Two samples per harmonic, with 16 as the floor: a limit of 512 gives length 1024, while
        // limits 4, 2 and 1 each give 16.
        recipe.lengths.push_back(h >= 8 ? 2 * h : 16);
    }
    // The move has to come after the loop above, which still reads the limits from this vector.
    recipe.harmonics = std::move(harmonics);
    recipe.gains = std::move(gains);
    return wt::testing::build_test_bank(recipe);
}

// A plan without a lease.
wt::WavetableMixturePlan plan_of(const std::shared_ptr<const wt::WavetableBank>& bank, double rate) {
    // The byte count of 0 goes together with the empty lease. The plan covers all levels of the
    // bank, so callers choose just the bank and the rate.
    auto plan = wt::WavetableMixturePlan::prepare({bank, rate, bank->levels().size(), 0}, std::nullopt);
    EXPECT_TRUE(plan.has_value());
    return std::move(*plan);
}

// Sets MXCSR bits for the scope.
class ScopedControlWord {
public:
    // The bits are added to the current word, so settings already in force stay. The destructor
    // writes the whole saved word back, which also drops any exception flags raised inside the
    // scope. Copying is deleted because a copy would restore the word a second time, at some later
    // point.
    explicit ScopedControlWord(unsigned set_bits) : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | set_bits); }
    ~ScopedControlWord() { _mm_setcsr(saved_); }
    ScopedControlWord(const ScopedControlWord&) = delete;
    ScopedControlWord& operator=(const ScopedControlWord&) = delete;

private:
    unsigned saved_;
};

// ------------------------------------------------------------------ plan

TEST(MixturePlan, RowsOfThreeLevelsAt48000) {
    const auto bank = plan_bank(1, {512, 256, 128}, {1.0, 0.5, 0.25});
    dsp_core::SynthesisMemoryBudget budget({1u << 20, 8});
    // Request and lease must name the same size, here one row per level.
    const std::uint64_t bytes = 3 * sizeof(wt::MixturePlanRow);
    {
        auto lease = budget.reserve(bytes, 1);
        ASSERT_TRUE(lease.has_value());
        // The plan takes the lease over, so the bytes stay reserved for as long as the plan lives.
        // The check inside the block sees them held and the one after it sees them returned.
        auto plan = wt::WavetableMixturePlan::prepare({bank, 48000.0, 3, bytes}, std::move(*lease));
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->limit(), 21600.0);
        EXPECT_EQ(plan->rate(), 48000.0);
        // The limit is 0.45 * 48000 = 21600. A row ends at limit / harmonics: 21600 / 512 =
        // 42.1875 for the first, which starts at half of that, 21.09375. Each later row starts
        // where the one before it ends, so 256 harmonics run from 42.1875 to 84.375. The two
        // middle numbers are start and width, which happen to be equal because the harmonics halve
        // from level to level.
        const std::vector<wt::MixturePlanRow> expected = {
            {512, 21.09375, 21.09375, 1.0}, {256, 42.1875, 42.1875, 0.5}, {128, 84.375, 84.375, 0.25}};
        EXPECT_EQ(plan->rows(), expected);
        EXPECT_EQ(plan->bank(), bank);
        EXPECT_EQ(budget.reserved().bytes, bytes);
    }
    EXPECT_EQ(budget.reserved().bytes, 0u);  // dropping the plan returns its lease
}

// Preparation receives the lease by move even when it fails, so a refusal must give back both the
// bytes and the allocation count. A leak here would slowly use up the budget of a caller that
// retries.
TEST(MixturePlan, RefusalsReleaseTheLease) {
    const auto bank = plan_bank(1, {8, 4, 2});
    // The builder accepts a negative gain, so it is left to the plan to refuse it.
    const auto negative_gain = plan_bank(1, {8, 4}, {1.0, -0.5});
    struct Row {
        const char* name;
        std::shared_ptr<const wt::WavetableBank> bank;
        double rate;
        std::uint64_t levels;
        PhasePreparationFailure failure;
    };
    // NonfiniteBounds also covers finite but negative rates and gains, while a level count of 0 or
    // above the bank's gives HarmonicPreparation. The negative gain row asks for 2 levels because
    // its bank has just 2, which keeps the count from being the reason for the refusal.
    const Row rows[] = {
        {"NaN rate", bank, plan_nan, 3, PhasePreparationFailure::NonfiniteBounds},
        {"negative rate", bank, -48000.0, 3, PhasePreparationFailure::NonfiniteBounds},
        {"infinite rate", bank, std::numeric_limits<double>::infinity(), 3, PhasePreparationFailure::NonfiniteBounds},
        {"negative gain", negative_gain, 48000.0, 2, PhasePreparationFailure::NonfiniteBounds},
        {"no level", bank, 48000.0, 0, PhasePreparationFailure::HarmonicPreparation},
        {"more levels than the bank", bank, 48000.0, 4, PhasePreparationFailure::HarmonicPreparation},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        dsp_core::SynthesisMemoryBudget budget({1u << 20, 8});
        // The lease matches the 96 bytes named in the request, since a mismatch ends the process
        // instead of returning an error.
        auto lease = budget.reserve(96, 1);
        ASSERT_TRUE(lease.has_value());
        const auto plan = wt::WavetableMixturePlan::prepare({row.bank, row.rate, row.levels, 96}, std::move(*lease));
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error(), row.failure) << wt::debug_name(plan.error());
        EXPECT_EQ(budget.reserved().bytes, 0u);
        EXPECT_EQ(budget.reserved().allocations, 0u);
    }
    // -0.0 passes as a rate.
    EXPECT_TRUE(wt::WavetableMixturePlan::prepare({bank, -0.0, 3, 0}, std::nullopt).has_value());
}

// The arithmetic check has to come first in preparation: the null bank passed here would be
// dereferenced otherwise. Rounding mode and denormal handling matter because the enclosures depend
// on how each operation rounds.
TEST(MixturePlan, AControlWordOtherThanTheDefaultIsRefusedBeforeTheBankIsRead) {
    struct Row {
        const char* name;
        unsigned bits;
    };
    for (const Row row : {Row{"flush to zero", 0x8000u}, Row{"denormals are zero", 0x0040u},
                          Row{"round towards zero", 0x6000u}}) {
        SCOPED_TRACE(row.name);
        dsp_core::SynthesisMemoryBudget budget({1u << 20, 8});
        auto lease = budget.reserve(64, 1);
        ASSERT_TRUE(lease.has_value());
        // The optional is declared outside the guarded block so that the result outlives the
        // guard. The assertions on it then run with the normal control word restored.
        std::optional<std::expected<wt::WavetableMixturePlan, PhasePreparationFailure>> plan;
        {
            const ScopedControlWord guard(row.bits);
            EXPECT_FALSE(wt::validated_arithmetic_environment());
            // No bank at all: it is never reached.
            plan.emplace(wt::WavetableMixturePlan::prepare({nullptr, 48000.0, 1, 64}, std::move(*lease)));
        }
        ASSERT_FALSE(plan->has_value());
        EXPECT_EQ(plan->error(), PhasePreparationFailure::UnsupportedArithmetic);
        EXPECT_EQ(budget.reserved().bytes, 0u);
    }
    // Raised exception flags are not part of the control word.
    const ScopedControlWord flags(0x0021u);
    // 0x0021 sets the sticky invalid and inexact flags. Ordinary inexact arithmetic raises the
    // latter, so a check that compared the whole register would refuse almost any thread that had
    // already done some floating-point work.
    EXPECT_TRUE(wt::validated_arithmetic_environment());
}

// A wrong lease is a programming error and ends the process, unlike the refusals above, which
// return a failure. Each death statement runs in a child process, so the budget of this process is
// left untouched.
TEST(MixturePlan, ALeaseOfAnotherSizeStops) {
    const auto bank = plan_bank(1, {4});
    dsp_core::SynthesisMemoryBudget budget({1u << 20, 8});
    EXPECT_DEATH(
        {
            auto lease = budget.reserve(32, 1);
            (void)wt::WavetableMixturePlan::prepare({bank, 48000.0, 1, 64}, std::move(*lease));
        },
        "rate binding geometry lease mismatch");
    // Here the sizes agree at 0 and it still stops: a request for 0 bytes has to come with no
    // lease at all, as plan_of does it.
    EXPECT_DEATH(
        {
            auto lease = budget.reserve(0, 1);
            (void)wt::WavetableMixturePlan::prepare({bank, 48000.0, 1, 0}, std::move(*lease));
        },
        "rate binding geometry lease mismatch");
}

// -------------------------------------------------------- classification

// Levels 4, 2, 1 harmonics at 48000: L = 21600, rows (start, width)
// (2700, 2700), (5400, 5400), (10800, 10800).
struct ClassifyCase {
    const char* name;
    std::size_t frames;
    // With a flag set, the point value p or f is the one to classify and must lie inside its
    // range. With the flag clear, the range alone decides and the cases pass 0 for the value.
    bool position_point;
    bool frequency_point;
    Enclosure position;
    Enclosure frequency;
    double p;
    double f;
    // none when no classification is expected
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> components;
};

TEST(MixtureClassification, Cases) {
    const std::vector<std::shared_ptr<const wt::WavetableBank>> banks = {
        plan_bank(1, {4, 2, 1}), plan_bank(3, {4, 2, 1}), plan_bank(4, {4, 2, 1}), plan_bank(11, {4, 2, 1})};
    // All plans are added before any reference is taken. Results keep the address of their plan
    // and a later reallocation of this vector would leave them dangling.
    std::vector<wt::WavetableMixturePlan> plans;
    for (const auto& bank : banks) {
        plans.push_back(plan_of(bank, 48000.0));
    }
    const auto plan_with = [&](std::size_t frames) -> const wt::WavetableMixturePlan& {
        for (const auto& plan : plans) {
            if (plan.bank()->frame_count() == frames) {
                return plan;
            }
        }
        // The failure is recorded and the first plan is returned just so that the reference stays
        // valid.
        ADD_FAILURE() << frames;
        return plans.front();
    };
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // 1000 Hz lies below 2700, where the first crossfade starts, so cases using it read level 0
    // alone and test the position side.
    const Enclosure low{1000.0, 1000.0};
    // A position is scaled by frames - 1. Point 0.5 of 3 frames lands exactly on frame 1, but of 4
    // frames on 1.5, so frames 1 and 2 share it. For 11 frames, 0.12 to 0.18 becomes 1.2 to 1.8,
    // inside one cell, while 0.15 to 0.25 crosses frame 2 and has no single affine weight.
    // Frequencies work alike: 3000 to 3500 lies between 2700 and 5400 and blends levels 0 and 1,
    // while 5000 to 6000 crosses 5400 and is refused.
    const ClassifyCase cases[] = {
        {"point 0.5 of 3 frames", 3, true, true, {0.5, 0.5}, low, 0.5, 1000.0, Pairs{{0, 1}}},
        {"point 0.5 of 4 frames", 4, true, true, {0.5, 0.5}, low, 0.5, 1000.0, Pairs{{0, 1}, {0, 2}}},
        {"range inside one frame cell", 11, false, true, {0.12, 0.18}, low, 0, 1000.0, Pairs{{0, 1}, {0, 2}}},
        {"range across a frame", 11, false, true, {0.15, 0.25}, low, 0, 1000.0, std::nullopt},
        {"range starting on a frame", 11, false, true, {0.1, 0.15}, low, 0, 1000.0, std::nullopt},
        {"range at or below 0", 11, false, true, {-0.5, 0.0}, low, 0, 1000.0, Pairs{{0, 0}}},
        {"range from 1 up", 11, false, true, {1.0, 1.5}, low, 0, 1000.0, Pairs{{0, 10}}},
        {"range reaching below 0", 11, false, true, {-0.1, 0.5}, low, 0, 1000.0, std::nullopt},
        {"one frame", 1, false, true, {0.2, 0.9}, low, 0, 1000.0, Pairs{{0, 0}}},
        {"a point outside its range", 11, true, true, {0.2, 0.3}, low, 0.5, 1000.0, std::nullopt},
        {"frequencies inside the crossfade", 11, false, false, {0.12, 0.18}, {3000.0, 3500.0}, 0, 0,
         Pairs{{0, 1}, {0, 2}, {1, 1}, {1, 2}}},
        {"frequencies around 0", 1, false, false, {0.5, 0.5}, {-100.0, 3500.0}, 0, 0, std::nullopt},
        {"frequencies partly below the crossfade", 1, false, false, {0.5, 0.5}, {2000.0, 3000.0}, 0, 0,
         std::nullopt},
        {"frequencies below the crossfade", 1, false, false, {0.5, 0.5}, {1000.0, 2000.0}, 0, 0, Pairs{{0, 0}}},
        {"frequencies on the last row", 1, false, false, {0.5, 0.5}, {15000.0, 16000.0}, 0, 0, Pairs{{2, 0}}},
        {"frequencies of two rows", 1, false, false, {0.5, 0.5}, {5000.0, 6000.0}, 0, 0, std::nullopt},
        {"negative frequencies read by magnitude", 1, false, false, {0.5, 0.5}, {-3500.0, -3000.0}, 0, 0,
         Pairs{{0, 0}, {1, 0}}},
        {"a point frequency blends two levels", 4, true, true, {0.5, 0.5}, {4050.0, 4050.0}, 0.5, 4050.0,
         Pairs{{0, 1}, {0, 2}, {1, 1}, {1, 2}}},
        {"a point frequency past every row", 1, true, true, {0.5, 0.5}, {30000.0, 30000.0}, 0.5, 30000.0,
         Pairs{{2, 0}}},
        {"a point frequency outside its range", 1, true, true, {0.5, 0.5}, {100.0, 200.0}, 0.5, 300.0,
         std::nullopt},
        {"a non-finite end", 1, false, false, {0.5, 0.5}, {100.0, std::numeric_limits<double>::infinity()}, 0, 0,
         std::nullopt},
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& plan = plan_with(c.frames);
        const auto result = wt::classify_mixture(plan, c.position_point, c.frequency_point, c.position, c.frequency,
                                                 c.frequency, c.p, c.f);
        // Both sides may be empty, which is a pass for a case that expects no classification; the
        // loop then moves on.
        ASSERT_EQ(result.has_value(), c.components.has_value());
        if (!result) {
            continue;
        }
        ASSERT_EQ(result->count, c.components->size());
        // The order is part of the contract: by level first, then by frame. The frame weight
        // depends on axis 0, the position, and the level weight on axis 1, the frequency.
        for (std::size_t i = 0; i < result->count; ++i) {
            EXPECT_EQ(result->components[i].level, (*c.components)[i].first) << i;
            EXPECT_EQ(result->components[i].frame, (*c.components)[i].second) << i;
            EXPECT_EQ(result->components[i].frame_weight.axis, 0);
            EXPECT_EQ(result->components[i].level_weight.axis, 1);
        }
        // The address is compared, not the content, because the error bound later refuses a
        // classification made from a different plan object.
        EXPECT_EQ(result->plan, &plan);
        EXPECT_EQ(result->position_is_point, c.position_point ? 1 : 0);
    }
    {
        SCOPED_TRACE("weights of a point of 4 frames: intercepts 0.5, the first widened");
        const auto r = wt::classify_mixture(plan_with(4), true, true, {0.5, 0.5}, low, low, 0.5, 1000.0);
        ASSERT_TRUE(r);
        EXPECT_TRUE(plan_same_bits(r->components[0].frame_weight.intercept,
                                   Enclosure{dsp_core::step_down(0.5), dsp_core::step_up(0.5)}));
        EXPECT_TRUE(plan_same_bits(r->components[1].frame_weight.intercept, Enclosure{0.5, 0.5}));
        // Both flags set: every slope is a zero, every weight a constant.
        for (std::size_t i = 0; i < r->count; ++i) {
            EXPECT_TRUE(r->components[i].frame_weight.slope.is_exact_zero());
            EXPECT_TRUE(r->components[i].level_weight.slope.is_exact_zero());
        }
    }
    {
        SCOPED_TRACE("affine weights of a range: 2 - 10u and 10u - 1, level slopes -+1/2700");
        const auto r = wt::classify_mixture(plan_with(11), false, false, {0.12, 0.18}, {3000.0, 3500.0},
                                            {3000.0, 3500.0}, 0, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->level, 0u);
        // In the cell from frame 1 to frame 2 the fraction is 10u - 1, so frame 1 gets 2 - 10u and
        // frame 2 gets 10u - 1. At u = 0.15 both are 0.5, and for any u they add up to 1.
        const auto& first = r->components[0];
        EXPECT_TRUE(plan_same_bits(first.frame_weight.slope, Enclosure{-10.0, -10.0}));
        EXPECT_TRUE(plan_same_bits(first.frame_weight.intercept, Enclosure{2.0, 2.0}));
        EXPECT_TRUE(plan_same_bits(r->components[1].frame_weight.slope, Enclosure{10.0, 10.0}));
        EXPECT_TRUE(plan_same_bits(r->components[1].frame_weight.intercept, Enclosure{-1.0, -1.0}));
        // Component 2 is the first one of level 1, so its level weight rises with frequency.
        // 1/2700 has no exact double, hence the check that the slope brackets it.
        const Enclosure up = r->components[2].level_weight.slope;
        EXPECT_LE(up.lower, 1.0 / 2700.0);
        EXPECT_GE(up.upper, 1.0 / 2700.0);
        // Negating a range swaps its ends, so the falling weight of level 0 has exactly the
        // mirrored slope.
        EXPECT_TRUE(plan_same_bits(first.level_weight.slope, Enclosure{-up.upper, -up.lower}));
        // At 3200 Hz the level weights are 1 - 500/2700 and 500/2700.
        const Enclosure v{3200.0, 3200.0};
        // The weight at 3200 Hz is slope * v + intercept, about 1.185 - 1. The slack of 1e-12
        // allows for rounding in the expected value 500 / 2700.
        const Enclosure w1 = Enclosure::add(Enclosure::mul(up, v), r->components[2].level_weight.intercept);
        EXPECT_LE(w1.lower, 500.0 / 2700.0 + 1e-12);
        EXPECT_GE(w1.upper, 500.0 / 2700.0 - 1e-12);
    }
}

TEST(MixtureClassification, ReadErrorBound) {
    const auto bank = plan_bank(4, {4, 2, 1});
    const auto plan = plan_of(bank, 48000.0);
    // Same bank and same rate, but a different object, which is enough for the bound to refuse it.
    const auto other = plan_of(bank, 48000.0);
    const auto& errors = bank->reconstruction().errors;
    const auto point = wt::classify_mixture(plan, true, true, {0.5, 0.5}, {1000.0, 1000.0}, {1000.0, 1000.0},
                                            0.5, 1000.0);
    ASSERT_TRUE(point);
    {
        SCOPED_TRACE("zero radii and a point: the constant error");
        const auto b = wt::mixture_read_error_bound(plan, *point, 0.0, 0.0, 0.0);
        EXPECT_TRUE(b.ok);
        // Exact equality is wanted: with nothing else to add, the bound must not be rounded up
        // past the constant.
        EXPECT_EQ(b.bound, errors.constant);
        EXPECT_TRUE(wt::mixture_read_error_bound(plan, *point, -0.0, -0.0, -0.0).ok);
    }
    {
        SCOPED_TRACE("another plan or a bad radius is not ok");
        EXPECT_FALSE(wt::mixture_read_error_bound(other, *point, 0.0, 0.0, 0.0).ok);
        // Even the smallest step below zero is refused, while -0.0 above still counts as zero.
        EXPECT_FALSE(wt::mixture_read_error_bound(plan, *point, -1e-300, 0.0, 0.0).ok);
        EXPECT_FALSE(wt::mixture_read_error_bound(plan, *point, 0.0, plan_nan, 0.0).ok);
        EXPECT_FALSE(
            wt::mixture_read_error_bound(plan, *point, 0.0, 0.0, std::numeric_limits<double>::infinity()).ok);
    }
    {
        SCOPED_TRACE("a crossfade adds the level gain times the fraction error");
        const auto range = wt::classify_mixture(plan, true, false, {0.5, 0.5}, {3000.0, 3500.0},
                                                {3000.0, 3500.0}, 0.5, 0);
        ASSERT_TRUE(range);
        const auto b = wt::mixture_read_error_bound(plan, *range, 0.0, 0.0, 0.0);
        ASSERT_TRUE(b.ok);
        // With zero radii the rounding error of the crossfade fraction remains, so the bound is
        // strictly above the constant, yet by less than 1e-15.
        EXPECT_GT(b.bound, errors.constant);
        EXPECT_LT(b.bound, errors.constant + 1e-15);
        // A frequency radius of 27 Hz is a hundredth of the crossfade.
        const auto wide = wt::mixture_read_error_bound(plan, *range, 0.0, 0.0, 27.0);
        // 27 / 2700 = 0.01 is how far the fraction can move. The upper check keeps the bound from
        // being needlessly loose.
        EXPECT_GE(wide.bound, errors.constant + 0.01);
        EXPECT_LT(wide.bound, errors.constant + 0.0100001);
    }
    {
        SCOPED_TRACE("a position range adds the position term");
        const auto range = wt::classify_mixture(plan, false, true, {0.4, 0.45}, {1000.0, 1000.0},
                                                {1000.0, 1000.0}, 0, 1000.0);
        ASSERT_TRUE(range);
        const auto b = wt::mixture_read_error_bound(plan, *range, 0.0, 0.01, 0.0);
        ASSERT_TRUE(b.ok);
        // A radius of 0.01 in position is 0.01 * 3 = 0.03 in frame steps for 4 frames, and the
        // position error is scaled by that.
        EXPECT_GE(b.bound, errors.constant + errors.position * 0.03);
    }
}

// ----------------------------------------------------------------- reads

constexpr mpfr_prec_t read_bits = 128;

// Owns one MPFR number from init to clear. Copying is deleted because a bitwise copy would share
// the digits and clear them twice. At 128 bits the product of two doubles, at most 106 bits, is
// held exactly, so the reference rounds far less than the reader under test.
struct ReadReal {
    mpfr_t v;
    ReadReal() { mpfr_init2(v, read_bits); mpfr_set_zero(v, 1); }
    ReadReal(const ReadReal&) = delete;
    ReadReal& operator=(const ReadReal&) = delete;
    ~ReadReal() { mpfr_clear(v); }
};

// Frame i of table m at phase x (turns): its cell polynomial.
void cell_value(ReadReal& out, const wt::LevelReconstruction& table, std::size_t i, double x) {
    const auto& cells = table.grid.frames[i];
    const double n = static_cast<double>(cells.size());
    // Takes the phase into one turn, so -0.25 becomes 0.75. A tiny negative phase such as -1e-20
    // rounds to exactly 1.0; the remainder in the cell lookup below then picks cell 0 with offset
    // 0.
    double wrapped = x - std::floor(x);
    const double scaled = wrapped * n;  // exact: n is a power of two
    const double cell = std::floor(scaled);
    const auto& c = cells[static_cast<std::size_t>(cell) % cells.size()];
    ReadReal s;
    mpfr_set_d(s.v, scaled - cell, MPFR_RNDN);
    // Horner's scheme from the highest of eight coefficients down, with s running from 0 to 1
    // across the cell.
    mpfr_set_d(out.v, c[7], MPFR_RNDN);
    for (int k = 6; k >= 0; --k) {
        mpfr_mul(out.v, out.v, s.v, MPFR_RNDN);
        mpfr_add_d(out.v, out.v, c[k], MPFR_RNDN);
    }
}

// out = a + (b - a) w.
void blend(ReadReal& out, const ReadReal& a, const ReadReal& b, const ReadReal& w) {
    ReadReal d;
    mpfr_sub(d.v, b.v, a.v, MPFR_RNDN);
    mpfr_mul(d.v, d.v, w.v, MPFR_RNDN);
    // The result is written last, after both inputs have been used, so out may be the same number
    // as a or b.
    mpfr_add(out.v, a.v, d.v, MPFR_RNDN);
}

// Table m morphed at position u.
void morphed_value(ReadReal& out, const wt::LevelReconstruction& table, double u, double x) {
    const std::size_t frames = table.grid.frames.size();
    ReadReal q;
    // Positions beyond the ends are clamped, so they read the first or last frame. One frame gives
    // q = 0 and a blend of that frame with itself.
    mpfr_set_d(q.v, std::fmin(1.0, std::fmax(0.0, u)), MPFR_RNDN);
    mpfr_mul_ui(q.v, q.v, frames - 1, MPFR_RNDN);
    // Rounding down matters: a q just below 2 could otherwise become 2.0 as a double, giving the
    // wrong frame pair and a negative weight.
    const auto i = static_cast<std::size_t>(mpfr_get_d(q.v, MPFR_RNDD));
    ReadReal a;
    ReadReal b;
    ReadReal w;
    cell_value(a, table, std::min(i, frames - 1), x);
    // At u = 1 the index is already the last frame, so both reads use it and the weight is 0.
    cell_value(b, table, std::min(i + 1, frames - 1), x);
    mpfr_sub_ui(w.v, q.v, i, MPFR_RNDN);
    blend(out, a, b, w);
}

// The crossfaded mixture at frequency v (Hz) and rate r.
void mixture_value(ReadReal& out, const wt::MixtureReaderContext& context, double u, double x, double v, double r) {
    // Recomputes the crossfade from the harmonics instead of using a plan, which keeps the
    // reference independent of the rows. It expects v as a magnitude, so the caller negates just
    // the range given to the reader.
    const double limit = 0.45 * r;
    const std::size_t count = context.tables.size();
    const auto h = [&](std::size_t m) { return static_cast<double>(context.tables[m].grid_harmonics); };
    // The last level is the fallback when even its harmonics pass the limit. Otherwise the first
    // level that fits wins: at 48000, 6000 Hz gives 4 * 6000 > 21600 but 2 * 6000 fits, so level
    // 1.
    std::size_t i = count - 1;
    for (std::size_t m = 0; m < count; ++m) {
        if (limit >= h(m) * v) {
            i = m;
            break;
        }
    }
    morphed_value(out, context.tables[i], u, x);
    // The last level has nothing to fade into and is read alone.
    if (i + 1 == count) {
        return;
    }
    const double top = limit / h(i);
    // Level 0 has no predecessor, so its fade starts at half its top. With 4 harmonics it runs
    // from 2700 to 5400, and 4050 Hz gives weight 0.5.
    const double start = i == 0 ? top * 0.5 : limit / h(i - 1);
    const double width = top - start;
    ReadReal w;
    mpfr_set_d(w.v, v, MPFR_RNDN);
    mpfr_sub_d(w.v, w.v, start, MPFR_RNDN);
    mpfr_div_d(w.v, w.v, width, MPFR_RNDN);
    // Below the start of level 0's fade the weight would be negative; 0 leaves that level alone in
    // the result.
    if (mpfr_cmp_ui(w.v, 0) < 0) {
        mpfr_set_ui(w.v, 0, MPFR_RNDN);
    }
    if (mpfr_cmp_ui(w.v, 1) > 0) {
        mpfr_set_ui(w.v, 1, MPFR_RNDN);
    }
    ReadReal next;
    morphed_value(next, context.tables[i + 1], u, x);
    ReadReal here;
    mpfr_set(here.v, out.v, MPFR_RNDN);
    blend(out, here, next, w);
}

bool read_contains(const std::optional<Enclosure>& e, const ReadReal& value) {
    // The ends belong to the range, and an absent enclosure counts as a failure. MPFR compares
    // with the double exactly, so the reference is not rounded first.
    return e && mpfr_cmp_d(value.v, e->lower) >= 0 && mpfr_cmp_d(value.v, e->upper) <= 0;
}

// Each trial draws a range per input and one point inside each, then requires the enclosure over
// the ranges to hold the reference value at the point. This tests containment, not how tight the
// enclosure is.
TEST(MixtureReads, EnclosuresContainTheMixtureOfTheCellPolynomialsOnBuilderBanks) {
    struct Shape {
        std::size_t frames;
        std::vector<std::uint64_t> harmonics;
    };
    const Shape shapes[] = {{1, {4}}, {4, {4}}, {1, {4, 2, 1}}, {4, {4, 2, 1}}};
    std::mt19937_64 rng(152);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double rate = 48000.0;
    for (const Shape& shape : shapes) {
        const auto bank = plan_bank(shape.frames, shape.harmonics);
        const auto context = wt::MixtureReaderContext::of(*bank);
        SCOPED_TRACE(std::to_string(shape.frames) + " frames, " + std::to_string(shape.harmonics.size()) + " levels");
        int read = 0;
        for (int trial = 0; trial < 500; ++trial) {
            SCOPED_TRACE(trial);
            // Phases start between -0.5 and 1.5, so wrapping is exercised on both sides of the
            // turn.
            const double a = 2.0 * unit(rng) - 0.5;
            const Enclosure phase{a, a + unit(rng) / 64.0};
            const double c = unit(rng) * 0.9;
            // With 4 frames a width of up to 0.2 is up to 0.6 of a cell, so some ranges cross a
            // frame. The reader has to cope with these although classify_mixture refuses them.
            const Enclosure position{c, std::fmin(1.0, c + unit(rng) * 0.2)};
            // Reaches past 10800, the start of the last of three levels, so each level gets read.
            const double e = unit(rng) * 14000.0;
            const Enclosure frequency{e, e + unit(rng) * 400.0};
            const double x = phase.lower + (phase.upper - phase.lower) * unit(rng);
            const double u = position.lower + (position.upper - position.lower) * unit(rng);
            const double v = frequency.lower + (frequency.upper - frequency.lower) * unit(rng);
            // Rounding can push a drawn point just over the upper end, where containment is not
            // promised. The lower end needs no test, as a nonnegative amount is added to it.
            if (!(x <= phase.upper && u <= position.upper && v <= frequency.upper)) {
                continue;
            }
            const std::size_t table = rng() % context.tables.size();
            ReadReal one;
            morphed_value(one, context.tables[table], u, x);
            const auto frame = wt::frame_read_enclosure(context, table, phase, position);
            ASSERT_TRUE(read_contains(frame, one)) << "table " << table;
            ReadReal all;
            mixture_value(all, context, u, x, v, rate);
            // Every fourth trial mirrors the range around 0. The reference stays the same, since
            // the reader goes by magnitude.
            const bool negate = trial % 4 == 0;
            const Enclosure asked = negate ? Enclosure{-frequency.upper, -frequency.lower} : frequency;
            const auto mixture = wt::mixture_read_enclosure(context, phase, position, asked, rate);
            ASSERT_TRUE(read_contains(mixture, all));
            ++read;
        }
        // Keeps the skipped trials from hollowing out the test: more than 450 of the 500 must
        // really be compared.
        EXPECT_GT(read, 450);
    }
}

TEST(MixtureReads, Cases) {
    const auto bank = plan_bank(4, {4, 2, 1});
    const auto context = wt::MixtureReaderContext::of(*bank);
    const Enclosure phase{0.1, 0.11};
    const Enclosure position{0.2, 0.3};
    {
        SCOPED_TRACE("frequency 0 reads level 0 blended with level 1 at fraction 0");
        const auto zero = wt::mixture_read_enclosure(context, phase, position, {0.0, 0.0}, 48000.0);
        const auto level0 = wt::frame_read_enclosure(context, 0, phase, position);
        ASSERT_TRUE(zero && level0);
        // The blend may widen the enclosure of level 0 through rounding but must not lose any of
        // it, and the width may grow by less than 1e-12.
        EXPECT_LE(zero->lower, level0->lower);
        EXPECT_GE(zero->upper, level0->upper);
        EXPECT_LT(zero->upper - zero->lower, level0->upper - level0->lower + 1e-12);
    }
    {
        SCOPED_TRACE("a negative range reads as its magnitude");
        // This range crosses 5400 and so touches all three levels, which makes the mirrored
        // comparison cover more than one crossfade.
        const auto up = wt::mixture_read_enclosure(context, phase, position, {3000.0, 6000.0}, 48000.0);
        const auto down = wt::mixture_read_enclosure(context, phase, position, {-6000.0, -3000.0}, 48000.0);
        ASSERT_TRUE(up && down);
        EXPECT_TRUE(plan_same_bits(*up, *down));
    }
    {
        SCOPED_TRACE("non-finite input or rate gives nothing");
        EXPECT_FALSE(wt::mixture_read_enclosure(context, {0.0, plan_nan}, position, {0.0, 1.0}, 48000.0));
        // A rate of 0 is refused here, although preparing a plan accepts -0.0.
        EXPECT_FALSE(wt::mixture_read_enclosure(context, phase, position, {0.0, 1.0}, 0.0));
        EXPECT_FALSE(wt::mixture_read_enclosure(context, phase, position, {0.0, 1.0}, plan_nan));
        EXPECT_FALSE(
            wt::mixture_read_enclosure(context, phase, position, {0.0, std::numeric_limits<double>::infinity()},
                                       48000.0));
    }
    {
        SCOPED_TRACE("positions outside [0, 1] read the end frames");
        const auto below = wt::frame_read_enclosure(context, 0, phase, {-1.0, -0.5});
        const auto first = wt::frame_read_enclosure(context, 0, phase, {0.0, 0.0});
        ASSERT_TRUE(below && first);
        EXPECT_TRUE(plan_same_bits(*below, *first));
        // Tables run from 0 to 2, so 3 is the first index past the end. That is a caller's error
        // and ends the process, while non-finite numbers give an empty result.
        EXPECT_DEATH((void)wt::frame_read_enclosure(context, 3, phase, position), "frame read of a table");
    }
}

}  // namespace
