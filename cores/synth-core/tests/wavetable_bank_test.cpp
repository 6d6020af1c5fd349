// The wavetable bank: level choice, crossfade and morph of the plain read,
// the Catmull-Rom read, the refusals of the checked constructor, and the
// test builder's bounds against MPFR.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <string>
#include <vector>
#include <limits>
#include <random>

#include "support/wavetable_bank_builder.hpp"
#include "synth/wavetable/bank.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"
#include "synth_core/wavetable_bank.hpp"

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
double bank_exact_value(const HarmonicList& list, std::uint64_t limit, double x) {
    return testing::exact_taylor_coefficient(list, limit, 0, x);
}

TEST(WavetableBankBuilder, BoundsHoldAgainstMpfr) {
    const HarmonicList saw{{0.0, -0.3}, {0.0, 0.15}, {0.0, -0.1}, {0.0, 0.075}, {0.0, -0.06}, {0.0, 0.05}};
    const HarmonicList mixed{{0.2, 0.1}, {-0.05, 0.3}, {0.0, 0.0}, {0.12, -0.02}};
    const BankRecipe recipe{{saw, mixed}, {6, 2}, {32, 16}, {}, true};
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
                ASSERT_EQ(frame[i], static_cast<float>(bank_exact_value(list, level.harmonics, x))) << i;
            }
            // B_k bounds |f^(k)| / k! and M bounds |f|, at 1000 phases.
            for (int trial = 0; trial < 1000; ++trial) {
                const double x = unit(random);
                for (unsigned k : {0u, 1u, 3u, 8u, 24u}) {
                    const double c = testing::exact_taylor_coefficient(list, level.harmonics, k, x);
                    ASSERT_LE(std::abs(c), series.bounds[k]) << "k " << k << " x " << x;
                }
                ASSERT_LE(std::abs(bank_exact_value(list, level.harmonics, x)), data.errors.magnitude);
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
                    worst = std::max(worst, std::abs(p - bank_exact_value(list, level.harmonics, x)));
                }
            }
            // The polynomial is evaluated in binary64 here: allow its own
            // rounding (a few steps of M) on top of epsilon.
            EXPECT_LE(worst, data.errors.cell + 8 * std::ldexp(data.errors.magnitude, -52));
            EXPECT_GT(data.errors.cell, 0.0);
        }
    }
    // The moment trees of the first level: the two bounds hold for every
    // cell, and each node encloses its block's moments, here integrated by
    // Simpson's rule on 64 panels per cell (its own error stays near 1e-11).
    const auto bernstein = [](int i, long double u) {
        static constexpr int binomial[8] = {1, 7, 21, 35, 35, 21, 7, 1};
        return binomial[i] * std::pow(u, i) * std::pow(1.0L - u, 7 - i);
    };
    const auto cell_value = [](const dsp_core::FrameCell& c, long double s, bool slope) {
        long double p = 0.0L;
        for (int k = 7; k >= (slope ? 1 : 0); --k) p = p * s + (slope ? k : 1) * static_cast<long double>(c[k]);
        return p;
    };
    ASSERT_EQ(data.levels[0].readers.size(), 2u);
    EXPECT_TRUE(data.levels[1].readers.empty());
    for (std::size_t f = 0; f < 2; ++f) {
        SCOPED_TRACE("tree of frame " + std::to_string(f));
        const FrameReader& reader = data.levels[0].readers[f];
        const auto& cells = data.levels[0].cells[f];
        for (const auto& cell : cells) {
            for (int step = 0; step <= 32; ++step) {
                const long double s = step / 32.0L;
                ASSERT_LE(std::abs(cell_value(cell, s, false)), reader.quadrature[0]);
                ASSERT_LE(std::abs(cell_value(cell, s, true)), reader.quadrature[1]);
            }
        }
        const dsp_core::MomentTree tree = reader.tree();
        for (std::size_t block = 8; block <= cells.size(); block *= 2) {
            for (std::size_t start = 0; start < cells.size(); start += block) {
                const auto aligned = tree.aligned_node(start, block);
                ASSERT_TRUE(aligned.has_value());
                ASSERT_EQ(aligned->cells, block);
                for (int i = 0; i < 8; ++i) {
                    long double sum = 0.0L;
                    const int panels = 64;
                    for (std::size_t w = 0; w < block; ++w) {
                        for (int p = 0; p <= 2 * panels; ++p) {
                            const long double s = p / (2.0L * panels);
                            const long double weight = (p == 0 || p == 2 * panels) ? 1 : (p % 2 ? 4 : 2);
                            const long double u = (static_cast<long double>(w) + s) / block;
                            sum += weight * cell_value(cells[start + w], s, false) * bernstein(i, u);
                        }
                    }
                    const double moment = static_cast<double>(sum / (6.0L * panels) / block);
                    const dsp_core::Enclosure& e = aligned->node->entries[static_cast<std::size_t>(i)];
                    ASSERT_LE(e.lower, moment + 1e-10) << block << " " << start << " " << i << " " << e.lower - moment;
                    ASSERT_GE(e.upper, moment - 1e-10) << block << " " << start << " " << i << " " << e.upper - moment;
                    ASSERT_LT(e.upper - e.lower, 1e-15);
                }
            }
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


// ----- The library's builder -----------------------------------------------

// The exact value of a frame's stored series at level l, to 160 bits.
double built_exact(const WavetableBank& bank, std::size_t l, std::size_t f, unsigned k, double x) {
    const auto& coefficients = bank.reconstruction().levels[l].series[f].coefficients;
    const HarmonicList list(coefficients.begin(), coefficients.end());
    return testing::exact_taylor_coefficient(list, list.size(), k, x);
}

// Three frames, from sine amplitudes, from amplitudes with phases and from
// a single cycle of 48 samples (not a power of two), built with the default
// levels and lengths: the series are the ones asked for; every bound the
// moment road reads holds against MPFR for the frames and cells as stored
// (samples within the constant error, B_k at random phases, cells within
// epsilon densely, the gains over the harmonics between two levels, the
// fallbacks around every cell value); the mixture plan prepares.
TEST(WavetableBankBuilder, TheLibraryBuilderBoundsHoldAgainstMpfr) {
    WavetableBankRequest request;
    request.frames.push_back({{}, {0.6, 0.3, 0.2, 0.15, 0.12, 0.1}, {}});
    request.frames.push_back({{}, {0.5, 0.0, 0.25}, {0.5, 0.0, -1.25}});
    std::vector<float> cycle(48);
    for (std::size_t j = 0; j < cycle.size(); ++j) {
        const double x = static_cast<double>(j) / 48.0;
        cycle[j] = static_cast<float>(0.25 + 0.4 * std::sin(2.0 * M_PI * x) - 0.3 * std::cos(2.0 * M_PI * 5.0 * x));
    }
    request.frames.push_back({cycle, {}, {}});
    const auto built = build_wavetable_bank(request);
    ASSERT_TRUE(built.has_value()) << built.error().reason;
    const WavetableBank& bank = **built;
    const WavetableReconstruction& data = bank.reconstruction();

    // The series: a sin(2 pi h x + p) is z = (a / 2)(sin p, -cos p); the
    // cycle's mean is dropped and its fifth harmonic found.
    const auto& saw = data.levels[0].series[0].coefficients;
    ASSERT_EQ(saw.size(), 6u);
    EXPECT_EQ(saw[1].re, 0.0);
    EXPECT_EQ(saw[1].im, -0.15);
    const auto& phased = data.levels[0].series[1].coefficients;
    ASSERT_EQ(phased.size(), 3u);
    EXPECT_DOUBLE_EQ(phased[2].re, 0.125 * std::sin(-1.25));
    EXPECT_DOUBLE_EQ(phased[2].im, -0.125 * std::cos(-1.25));
    const auto& sampled = data.levels[0].series[2].coefficients;
    ASSERT_GE(sampled.size(), 5u);
    EXPECT_NEAR(sampled[0].im, -0.2, 1e-7);
    EXPECT_NEAR(sampled[4].re, -0.15, 1e-7);
    EXPECT_NEAR(sampled[2].re, 0.0, 1e-7);
    // Levels halve from the frames' harmonics (the cycle's 23) down to 1,
    // 16 samples per period of each level's highest harmonic (at least 64).
    const std::vector<std::uint64_t> harmonics{23, 11, 5, 2, 1};
    const std::vector<std::size_t> lengths{512, 256, 128, 64, 64};
    ASSERT_EQ(bank.levels().size(), harmonics.size());
    std::mt19937_64 random(85);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t l = 0; l < harmonics.size(); ++l) {
        const WavetableLevel& level = bank.levels()[l];
        EXPECT_EQ(level.harmonics, harmonics[l]);
        for (std::size_t f = 0; f < request.frames.size(); ++f) {
            SCOPED_TRACE("level " + std::to_string(l) + " frame " + std::to_string(f));
            ASSERT_EQ(level.frames[f].size(), lengths[l]);
            const FrameSeries& series = data.levels[l].series[f];
            const double n = static_cast<double>(lengths[l]);
            const auto& cells = data.levels[l].cells[f];
            double worst = 0.0;
            for (std::size_t w = 0; w < cells.size(); ++w) {
                const double exact = built_exact(bank, l, f, 0, static_cast<double>(w) / n);
                ASSERT_LE(std::abs(level.frames[f][w] - exact), data.errors.constant) << w;
                for (int step = 0; step <= 8; ++step) {
                    const double s = step / 8.0;
                    double p = 0.0;
                    for (int k = 7; k >= 0; --k) p = p * s + cells[w][static_cast<std::size_t>(k)];
                    const double x = (static_cast<double>(w) + s) / n;
                    worst = std::max(worst, std::abs(p - built_exact(bank, l, f, 0, x)));
                    ASSERT_LE(std::abs(p), data.levels[l].fallbacks[f].upper);
                    ASSERT_GE(p, data.levels[l].fallbacks[f].lower);
                }
            }
            // Binary64 evaluation here: a few steps of M on top of epsilon.
            EXPECT_LE(worst, data.errors.cell + 8 * std::ldexp(data.errors.magnitude, -52));
            for (int trial = 0; trial < 200; ++trial) {
                const double x = unit(random);
                for (unsigned k : {0u, 1u, 3u, 8u, 24u}) {
                    ASSERT_LE(std::abs(built_exact(bank, l, f, k, x)), series.bounds[k]) << "k " << k << " x " << x;
                }
                ASSERT_LE(std::abs(built_exact(bank, l, f, 0, x)), data.errors.magnitude);
                ASSERT_LE(std::abs(built_exact(bank, l, f, 1, x)), data.errors.phase);
                if (l + 1 < harmonics.size()) {
                    const double step = built_exact(bank, l, f, 0, x) - built_exact(bank, l + 1, f, 0, x);
                    ASSERT_LE(std::abs(step), bank.gains()[l]);
                }
            }
        }
    }
    EXPECT_GT(data.errors.cell, 0.0);
    EXPECT_LT(data.errors.cell, 1e-8);  // 16 samples per period of the top harmonic
    EXPECT_EQ(data.factors.size(), 23u);
    EXPECT_TRUE(data.rotor_rate.lower < 2.0 * M_PI && 2.0 * M_PI < data.rotor_rate.upper);
    const auto shared = *built;
    const auto plan = WavetableMixturePlan::prepare({shared, 48000.0 * 32.0, shared->levels().size(), 0}, std::nullopt);
    EXPECT_TRUE(plan.has_value());
}

// What the builder refuses, with a reason that names the fault; the
// levels and length asked for are kept.
TEST(WavetableBankBuilder, RequestsAndRefusals) {
    const WavetableFrameSource sine{{}, {1.0}, {}};
    struct Row {
        const char* name;
        WavetableBankRequest request;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"no frame", {}, "a bank of 0 frames (1 to 256)"},
        {"257 frames", {std::vector<WavetableFrameSource>(257, sine), {}, {}}, "a bank of 257 frames"},
        {"both forms", {{{{0.0f, 1.0f, 0.0f}, {1.0}, {}}}, {}, {}}, "frame 0 holds both a cycle and harmonic amplitudes"},
        {"neither form", {{sine, WavetableFrameSource{}}, {}, {}}, "frame 1 holds neither"},
        {"a cycle of 2", {{{{0.0f, 1.0f}, {}, {}}}, {}, {}}, "frame 0 is a cycle of 2 samples (3 to 65536)"},
        {"a NaN sample", {{{{0.0f, NAN, 0.0f}, {}, {}}}, {}, {}}, "sample 1 of frame 0 is not finite"},
        {"an infinite amplitude", {{{{}, {1.0, INFINITY}, {}}}, {}, {}}, "harmonic 2 of frame 0 is not finite"},
        {"phases of another length", {{{{}, {1.0, 0.5}, {0.0}}}, {}, {}}, "frame 0 has 1 phases for 2 amplitudes"},
        {"levels that rise", {{sine}, {8, 8}, {}}, "level 1 holds 8 harmonics, not fewer than level 0's 8"},
        {"a level of 0", {{sine}, {8, 0}, {}}, "level 1 holds 0 harmonics (1 to 4096)"},
        {"a length not a power of two", {{sine}, {}, 100}, "level 0: a frame length of 100 (a power of two from 8 to 65536)"},
        {"a length too short", {{sine}, {8, 4}, 16}, "level 0: a frame length of 16 cannot hold 8 harmonics"},
        {"too many samples", {std::vector<WavetableFrameSource>(256, sine), {2048, 1024}, 32768},
         "a bank of 16777216 samples over its levels and frames (at most 8388608)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto bank = build_wavetable_bank(row.request);
        ASSERT_FALSE(bank.has_value());
        EXPECT_NE(bank.error().reason.find(row.reason), std::string::npos) << bank.error().reason;
        // The plan gives the same refusal, before anything is built.
        const auto plan = plan_wavetable_bank(row.request);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().reason, bank.error().reason);
    }
    const auto kept = build_wavetable_bank({{sine, sine}, {8, 3}, 32});
    ASSERT_TRUE(kept.has_value()) << kept.error().reason;
    ASSERT_EQ((*kept)->levels().size(), 2u);
    EXPECT_EQ((*kept)->levels()[1].harmonics, 3u);
    EXPECT_EQ((*kept)->levels()[1].frames[0].size(), 32u);
    // A silent bank still has one level of one harmonic.
    const auto silent = build_wavetable_bank({{WavetableFrameSource{{}, {0.0}, {}}}, {}, {}});
    ASSERT_TRUE(silent.has_value()) << silent.error().reason;
    EXPECT_EQ((*silent)->levels()[0].harmonics, 1u);
    EXPECT_TRUE((*silent)->reconstruction().levels[0].series[0].zero);
}

// A plan's samples are those of the bank built from it: over every level
// and frame, at the asked length or the default one (16 samples per period
// of the level's top harmonic, 64 at least).
TEST(WavetableBankBuilder, APlanCountsTheSamplesItsBankHolds) {
    const WavetableFrameSource saw{{}, {1.0, 0.5, 0.25, 0.125, 0.0}, {}};
    struct Row {
        const char* name;
        WavetableBankRequest request;
        std::uint64_t samples;
    };
    const std::vector<Row> rows = {
        // 2 levels x 2 frames x 32.
        {"levels and length given", {{saw, saw}, {8, 3}, 32}, 128},
        // Levels 4, 2, 1 (the trailing zero harmonic dropped): 64 each.
        {"default levels and lengths", {{saw}, {}, {}}, 192},
        // Level 200: 4096 samples, level 3: 64; three frames.
        {"a rich level", {{saw, saw, saw}, {200, 3}, {}}, 3 * (4096 + 64)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto plan = plan_wavetable_bank(row.request);
        ASSERT_TRUE(plan.has_value()) << plan.error().reason;
        EXPECT_EQ(plan->samples(), row.samples);
        const auto bank = build_wavetable_bank(*plan);
        ASSERT_TRUE(bank.has_value()) << bank.error().reason;
        std::uint64_t held = 0;
        for (const auto& level : (*bank)->levels()) {
            for (const auto& frame : level.frames) held += frame.size();
        }
        EXPECT_EQ(held, row.samples);
    }
}

}  // namespace
}  // namespace synth_core::wavetable
