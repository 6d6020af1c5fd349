// The wavetable bank: level choice, crossfade and morph of the plain read,
// the Catmull-Rom read, the refusals of the checked constructor, and the
// test builder's bounds against MPFR.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/wavetable_bank_builder.hpp"
#include "synth/wavetable/bank.hpp"

namespace synth_core::wavetable {
namespace {

using testing::BankParts;
using testing::BankRecipe;
using testing::HarmonicList;

// Reconstruction data of the right shape (zero cells and series) for banks
// whose plain reads alone are under test.
WavetableReconstruction shape_only_reconstruction(const std::vector<WavetableLevel>& levels) {
    WavetableReconstruction data;
    for (const WavetableLevel& level : levels) {
        LevelReconstruction rows;
        rows.grid_harmonics = level.harmonics;
        for (const auto& frame : level.frames) {
            rows.series.push_back(FrameSeries{});
            rows.cells.emplace_back(frame.size());
            rows.grid.frames.emplace_back(frame.size());
            rows.fallbacks.push_back({-1.0, 1.0});
        }
        data.levels.push_back(std::move(rows));
    }
    data.factors.resize(levels.empty() ? 0 : levels.front().harmonics);
    return data;
}

// Level l, frame f holds the constant 10 l + f, so a read names what it read.
std::shared_ptr<const WavetableBank> constant_bank(std::vector<std::uint64_t> harmonics, std::size_t frames) {
    std::vector<WavetableLevel> levels;
    for (std::size_t l = 0; l < harmonics.size(); ++l) {
        WavetableLevel level;
        level.harmonics = harmonics[l];
        for (std::size_t f = 0; f < frames; ++f) {
            level.frames.emplace_back(8, static_cast<float>(10 * l + f));
        }
        levels.push_back(std::move(level));
    }
    auto data = shape_only_reconstruction(levels);
    auto bank = WavetableBank::create(std::move(levels), std::vector<double>(harmonics.size(), 1.0), std::move(data));
    EXPECT_TRUE(bank.has_value());
    return *bank;
}

TEST(WavetableBank, LevelChoiceCrossfadeAndMorph) {
    // Levels of 64, 16 and 4 harmonics at 48 kHz: hi = 21600; level 0
    // carries up to c0 = 337.5 Hz, level 1 up to 1350 Hz.
    const auto bank = constant_bank({64, 16, 4}, 4);
    const float hi = 0.45f * 48000.0f;
    const float c0 = hi / 64.0f;
    const float c1 = hi / 16.0f;
    struct Row {
        const char* name;
        float frequency;
        double phase;
        float morph;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Row rows[] = {
        {"frequency 0: level 0 alone", 0.0f, 0.3, 0.0f, 0.0f},
        {"below half of c0: weight 0", 0.4f * c0, 0.3, 0.0f, 0.0f},
        {"three quarters of the way to c0", 0.875f * c0, 0.3, 0.0f, 7.5f},
        {"a = c0: the next level alone", c0, 0.3, 0.0f, 10.0f},
        {"level 1 halfway to c1", 0.5f * (c0 + c1), 0.3, 0.0f, 15.0f},
        {"above every limit: the last level", 1e6f, 0.3, 0.0f, 20.0f},
        {"an infinite frequency counts as 0", std::numeric_limits<float>::infinity(), 0.3, 0.0f, 0.0f},
        {"m = 1 reads frame 3", 0.0f, 0.3, 1.0f, 3.0f},
        {"m = 0.5 reads frames 1 and 2 halfway", 0.0f, 0.3, 0.5f, 1.5f},
        {"a NaN morph reads frame 0", 0.0f, 0.3, nan, 0.0f},
        {"a morph past 1 is clamped", 0.0f, 0.3, 7.0f, 3.0f},
        {"phase 1.0 reads as 0.0", 0.0f, 1.0, 0.0f, 0.0f},
        {"a negative phase wraps", 0.0f, -2.75, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FLOAT_EQ(bank->render_sample(row.frequency, 48000.0f, row.phase, row.morph), row.expected);
    }
}

TEST(WavetableBank, CatmullRomPassesThroughTheSamples) {
    const std::vector<std::vector<float>> frames{{0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 3.0f, 1.0f, -2.0f}};
    struct Row {
        const char* name;
        double phase;
        float expected;
    };
    // Sample j sits at phase j / 8; the last reads wrap to sample 0.
    const Row rows[] = {{"t = 0 at sample 2", 2.0 / 8.0, 2.0f},
                        {"t = 0 at sample 7", 7.0 / 8.0, -2.0f},
                        {"t just below 1 reaches sample 4", std::nextafter(4.0 / 8.0, 0.0), -0.5f},
                        {"phase 1 is sample 0", 1.0, 0.5f},
                        {"phase -0.125 is sample 7", -0.125, -2.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(WavetableBank::read_level(frames, row.phase, 0.0f), row.expected, 4e-6f);
    }
    // Halfway between samples 1 and 2 (s0..s3 = 0.5, -1.25, 2, 0.75):
    // y = (-s0 + 9 s1 + 9 s2 - s3) / 16.
    EXPECT_FLOAT_EQ(WavetableBank::read_level(frames, 1.5 / 8.0, 0.0f),
                    (-0.5f + 9.0f * -1.25f + 9.0f * 2.0f - 0.75f) / 16.0f);
}

TEST(WavetableBank, CreateRefusesEachBrokenShape) {
    const BankRecipe recipe{{{{0.25, 0.0}, {0.0, 0.1}}, {{0.1, 0.1}}}, {2, 1}, {16, 8}, {}};
    struct Row {
        const char* name;
        void (*spoil)(BankParts&);
        WavetableBankFault fault;
    };
    const Row rows[] = {
        {"no level", [](BankParts& p) { p.levels.clear(); }, WavetableBankFault::NoLevel},
        {"an empty level", [](BankParts& p) { p.levels[1].frames.clear(); }, WavetableBankFault::EmptyLevel},
        {"an empty frame", [](BankParts& p) { p.levels[0].frames[1].clear(); }, WavetableBankFault::EmptyFrame},
        {"a length of 12", [](BankParts& p) { p.levels[0].frames[0].resize(12); },
         WavetableBankFault::LengthNotPowerOfTwo},
        {"257 frames",
         [](BankParts& p) {
             for (auto& level : p.levels) level.frames.resize(257, level.frames[0]);
         },
         WavetableBankFault::FrameCount},
        {"unequal frame counts", [](BankParts& p) { p.levels[1].frames.pop_back(); },
         WavetableBankFault::UnequalFrameCounts},
        {"one gain for two levels", [](BankParts& p) { p.gains.pop_back(); }, WavetableBankFault::GainCount},
        {"a cell table short of a frame", [](BankParts& p) { p.reconstruction.levels[0].cells.pop_back(); },
         WavetableBankFault::CellTables},
        {"a cell per sample", [](BankParts& p) { p.reconstruction.levels[1].cells[0].pop_back(); },
         WavetableBankFault::CellTables},
        {"frames of 4 samples (cells 8..65536)",
         [](BankParts& p) {
             for (auto& frame : p.levels[1].frames) frame.resize(4);
             for (auto& cells : p.reconstruction.levels[1].cells) cells.resize(4);
         },
         WavetableBankFault::CellTables},
        {"a series above the level's harmonics",
         [](BankParts& p) { p.reconstruction.levels[1].series[0].coefficients.push_back({0.1, 0.0}); },
         WavetableBankFault::SeriesAboveHarmonics},
        {"a grid of another harmonic count", [](BankParts& p) { p.reconstruction.levels[0].grid_harmonics = 3; },
         WavetableBankFault::GridMismatch},
        {"a grid over other cells", [](BankParts& p) { p.reconstruction.levels[1].grid.frames[1][3][2] += 1e-9; },
         WavetableBankFault::GridMismatch},
        {"a tree on the second level alone",
         [](BankParts& p) { p.reconstruction.levels[1].readers.resize(2, FrameReader{{}, 8, {}}); },
         WavetableBankFault::TreeMismatch},
        {"a tree over too few nodes",
         [](BankParts& p) {
             p.reconstruction.levels[0].readers.resize(2, FrameReader{std::vector<dsp_core::BernsteinMoments>(2), 16, {}});
         },
         WavetableBankFault::TreeMismatch},
        {"a missing fallback", [](BankParts& p) { p.reconstruction.levels[0].fallbacks.pop_back(); },
         WavetableBankFault::FallbackMismatch},
        {"an unordered fallback", [](BankParts& p) { p.reconstruction.levels[0].fallbacks[0] = {1.0, -1.0}; },
         WavetableBankFault::FallbackMismatch},
    };
    {
        BankParts parts = testing::build_test_bank_parts(recipe);
        ASSERT_TRUE(WavetableBank::create(std::move(parts.levels), std::move(parts.gains),
                                          std::move(parts.reconstruction)));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BankParts parts = testing::build_test_bank_parts(recipe);
        row.spoil(parts);
        const auto bank =
            WavetableBank::create(std::move(parts.levels), std::move(parts.gains), std::move(parts.reconstruction));
        ASSERT_FALSE(bank.has_value());
        EXPECT_EQ(bank.error().fault, row.fault) << bank.error().reason;
        EXPECT_FALSE(bank.error().reason.empty());
    }
}

// f of a list at x to 160 bits.
double exact_value(const HarmonicList& list, std::uint64_t limit, double x) {
    return testing::exact_taylor_coefficient(list, limit, 0, x);
}

TEST(WavetableBankBuilder, BoundsHoldAgainstMpfr) {
    const HarmonicList saw{{0.0, -0.3}, {0.0, 0.15}, {0.0, -0.1}, {0.0, 0.075}, {0.0, -0.06}, {0.0, 0.05}};
    const HarmonicList mixed{{0.2, 0.1}, {-0.05, 0.3}, {0.0, 0.0}, {0.12, -0.02}};
    const BankRecipe recipe{{saw, mixed}, {6, 2}, {32, 16}, {}};
    const auto bank = testing::build_test_bank(recipe);
    const WavetableReconstruction& data = bank->reconstruction();
    std::mt19937_64 random(67);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t l = 0; l < bank->levels().size(); ++l) {
        const WavetableLevel& level = bank->levels()[l];
        for (std::size_t f = 0; f < recipe.frames.size(); ++f) {
            SCOPED_TRACE("level " + std::to_string(l) + " frame " + std::to_string(f));
            const HarmonicList& list = recipe.frames[f];
            const FrameSeries& series = data.levels[l].series[f];
            // Frames are f's f32 roundings.
            const auto& frame = level.frames[f];
            for (std::size_t i = 0; i < frame.size(); ++i) {
                const double x = static_cast<double>(i) / static_cast<double>(frame.size());
                ASSERT_EQ(frame[i], static_cast<float>(exact_value(list, level.harmonics, x))) << i;
            }
            // B_k bounds |f^(k)| / k! and M bounds |f|, at 1000 phases.
            for (int trial = 0; trial < 1000; ++trial) {
                const double x = unit(random);
                for (unsigned k : {0u, 1u, 3u, 8u, 24u}) {
                    const double c = testing::exact_taylor_coefficient(list, level.harmonics, k, x);
                    ASSERT_LE(std::abs(c), series.bounds[k]) << "k " << k << " x " << x;
                }
                ASSERT_LE(std::abs(exact_value(list, level.harmonics, x)), data.errors.magnitude);
            }
            // Each cell stays within epsilon of f, densely inside the cell.
            const auto& cells = data.levels[l].cells[f];
            const double n = static_cast<double>(cells.size());
            double worst = 0.0;
            for (std::size_t w = 0; w < cells.size(); ++w) {
                for (int step = 0; step <= 16; ++step) {
                    const double s = step / 16.0;
                    const double x = (static_cast<double>(w) + s) / n;
                    double p = 0.0;
                    for (int k = 7; k >= 0; --k) p = p * s + cells[w][static_cast<std::size_t>(k)];
                    worst = std::max(worst, std::abs(p - exact_value(list, level.harmonics, x)));
                }
            }
            // The polynomial is evaluated in binary64 here: allow its own
            // rounding (a few steps of M) on top of epsilon.
            EXPECT_LE(worst, data.errors.cell + 8 * std::ldexp(data.errors.magnitude, -52));
            EXPECT_GT(data.errors.cell, 0.0);
        }
    }
    // The fallbacks hold every value: [-M, M].
    for (const LevelReconstruction& rows : data.levels) {
        for (const dsp_core::Enclosure& e : rows.fallbacks) {
            EXPECT_EQ(e.lower, -data.errors.magnitude);
            EXPECT_EQ(e.upper, data.errors.magnitude);
        }
    }
}

}  // namespace
}  // namespace synth_core::wavetable
