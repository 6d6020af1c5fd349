// The reconstructed sources' kernels: Lagrange rows, the decimator's taps,
// roads and response, the packed sine, the control history, one output
// sample's latency, and the vector forms' bits against the baseline.
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp_core/cpu_features.hpp"
#include "phase_contraction_report.hpp"
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"
#include "test_support/allocation_counter.hpp"

namespace {

namespace pr = synth_core::phase_reconstruction;
using synth_core::KernelSimdLevel;

constexpr double phase_inf = std::numeric_limits<double>::infinity();
constexpr double phase_nan = std::numeric_limits<double>::quiet_NaN();

// For comparisons where == would mislead: -0.0 == 0.0 holds although their bits differ, and a NaN
// is unequal to itself although its bits are the same.
std::uint64_t phase_bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

// One instrument's plan for the whole file (built once; read-only).
const pr::ReconstructedPhasePlan& phase_test_plan() {
    // The lambda runs on the first call only, and the language makes that initialisation
    // thread-safe. The plan is never deleted, so references to it stay valid until the process
    // ends.
    static const pr::ReconstructedPhasePlan* plan = [] {
        auto* built = new pr::ReconstructedPhasePlan{};
        pr::build_reconstructed_phase_plan(*built);
        return built;
    }();
    return *plan;
}

// 200-bit MPFR values as doubles.
struct PhaseMpfr {
    // The object owns v: the constructors initialise it and the destructor clears it. A copy would
    // share the same limb storage and clear it twice, hence the deleted copies. With no move
    // either, a std::vector of these must be made at its final size, as the tap tests do. After
    // the default constructor v is NaN until something sets it.
    mpfr_t v;
    PhaseMpfr() { mpfr_init2(v, 200); }
    explicit PhaseMpfr(double x) : PhaseMpfr() { mpfr_set_d(v, x, MPFR_RNDN); }
    ~PhaseMpfr() { mpfr_clear(v); }
    PhaseMpfr(const PhaseMpfr&) = delete;
    PhaseMpfr& operator=(const PhaseMpfr&) = delete;
    double get() const { return mpfr_get_d(v, MPFR_RNDN); }
};

// Sums the power series of the Bessel function I0, where term j is the previous term times (x * x
// / 4) / (j * j). For x = 10 the factor is 25 and the terms run 1, 25, 156.25, 434.03 and on. For
// x = 0 the first term is 0, the loop stops at once and out is 1. The square is taken before out
// is written, so out and x may be the same variable.
void phase_mpfr_i0(mpfr_t out, const mpfr_t x) {
    PhaseMpfr quarter, term, tol;
    mpfr_sqr(quarter.v, x, MPFR_RNDN);
    mpfr_div_ui(quarter.v, quarter.v, 4, MPFR_RNDN);
    mpfr_set_ui(term.v, 1, MPFR_RNDN);
    mpfr_set_ui(out, 1, MPFR_RNDN);
    for (unsigned long j = 1; j < 400; ++j) {
        mpfr_mul(term.v, term.v, quarter.v, MPFR_RNDN);
        mpfr_div_ui(term.v, term.v, j * j, MPFR_RNDN);
        mpfr_add(out, out, term.v, MPFR_RNDN);
        // A term below 2^-210 of the sum lies beneath the last of the 200 bits. The terms first
        // grow and then shrink, but none is this small on the way up for the arguments used here,
        // which are at most 10.
        mpfr_mul_2si(tol.v, out, -210, MPFR_RNDN);
        if (mpfr_cmp(term.v, tol.v) < 0) {
            break;
        }
    }
}

// Kaiser(beta 10) window at offset / half_length.
void phase_mpfr_window(mpfr_t out, long offset, long half_length) {
    // r passes through (offset / half_length)^2, one minus that, its root and ten times the root
    // before I0 is taken and divided by I0(10). At offset 0 the argument is 10 and the window is
    // 1; at offset = half_length it is 0 and the window is 1 / 2815.7, about 0.000355.
    PhaseMpfr r, ten, i0_beta;
    mpfr_set_si(r.v, offset, MPFR_RNDN);
    mpfr_div_si(r.v, r.v, half_length, MPFR_RNDN);
    mpfr_sqr(r.v, r.v, MPFR_RNDN);
    mpfr_ui_sub(r.v, 1, r.v, MPFR_RNDN);
    // Beyond half_length the difference is negative and its square root would be NaN; the clamp
    // gives the edge value instead. The callers stay within the range: at most 31 of 32 and 64 of
    // 64.
    if (mpfr_sgn(r.v) < 0) {
        mpfr_set_ui(r.v, 0, MPFR_RNDN);
    }
    mpfr_sqrt(r.v, r.v, MPFR_RNDN);
    mpfr_mul_ui(r.v, r.v, 10, MPFR_RNDN);
    phase_mpfr_i0(out, r.v);
    mpfr_set_ui(ten.v, 10, MPFR_RNDN);
    phase_mpfr_i0(i0_beta.v, ten.v);
    mpfr_div(out, out, i0_beta.v, MPFR_RNDN);
}

// ---------------------------------------------------------------- interpolation

TEST(InterpolationKernels, WeightsAreTheExactLagrangeRows) {
    const pr::InterpolationKernels& kernels = phase_test_plan().interpolation;
    // Row j belongs to the node at integer position b = j - 9, so the rows cover -9 to 10. Column
    // k - 1 is the position a = k / 32, which runs from just after node position 0 up to position
    // 1. The weight is the product of (a - m) / (b - m) over the other nineteen positions m.
    for (int j = 0; j < 20; ++j) {
        const int b = j - 9;
        for (int k = 1; k <= 32; ++k) {
            mpq_class exact(1);
            const mpq_class a(k, 32);
            for (int m = -9; m <= 10; ++m) {
                if (m != b) {
                    exact *= (a - m) / mpq_class(b - m);
                }
            }
            const double weight = kernels.rows[j][k - 1];
            SCOPED_TRACE(testing::Message() << "row " << j << " column " << k - 1);
            // A relative error needs a non-zero divisor. The product is 0 only at k = 32, where a
            // = 1 and the factor for m = 1 vanishes in every row but the one with b = 1.
            if (exact == 0) {
                EXPECT_EQ(weight, 0.0);
            } else {
                // A finite double is a binary fraction, so it converts to a rational without
                // rounding and the difference is exact. Rounding enters only when the error and
                // the weight go back to double.
                const mpq_class error = mpq_class(weight) - exact;
                const double relative = std::abs(error.get_d() / exact.get_d());
                EXPECT_LE(relative, 1e-14);
            }
            if (k == 32) {
                // Position 1 is itself a node, the one of row 10 (b = 1). Its weight must be
                // exactly 1 and the others exactly 0, so that interpolation there returns the node
                // unchanged.
                EXPECT_EQ(weight, j == 10 ? 1.0 : 0.0);
            }
        }
    }
}

TEST(InterpolationKernels, ShortcutsAndNonFiniteNodes) {
    const pr::InterpolationKernels& kernels = phase_test_plan().interpolation;
    std::mt19937_64 random(66);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    const auto moving_nodes = [&] {
        // Nodes are interleaved: channel c of node j is at 3 * j + c. The output is laid out the
        // other way, by channel, with sub-sample k + 1 of channel c at 32 * c + k.
        pr::InterpolationNodes nodes;
        for (double& node : nodes) {
            node = value(random);
        }
        return nodes;
    };
    const auto set_channel = [](pr::InterpolationNodes& nodes, std::size_t c, double v) {
        for (std::size_t j = 0; j < 20; ++j) {
            nodes[3 * j + c] = v;
        }
    };
    pr::SubsampleBlock out;
    {
        SCOPED_TRACE("sub-sample 32 is node 10 in every channel");
        const pr::InterpolationNodes nodes = moving_nodes();
        kernels.interpolate(nodes, false, out, 0.5);
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(phase_bits(out[32 * c + 31]), phase_bits(nodes[3 * 10 + c]));
        }
    }
    {
        SCOPED_TRACE("linear shortcut reads only node 9 and the step");
        pr::InterpolationNodes nodes = moving_nodes();
        const double step = 0.0123456789;
        kernels.interpolate(nodes, true, out, step);
        for (int k = 1; k <= 32; ++k) {
            // Index 27 is node 9 of channel 0. Bits are compared, so the order of operations
            // counts: k * step rounds once, the factor 0.03125 (1/32) only shifts the exponent,
            // and the sum rounds once more. For k = 16 the result is the node plus half the step.
            EXPECT_EQ(phase_bits(out[k - 1]), phase_bits(nodes[27] + (k * step) * 0.03125));
        }
        EXPECT_EQ(out[31], nodes[27] + step);
        pr::SubsampleBlock others;
        kernels.interpolate(nodes, false, others, step);
        // The linear flag concerns channel 0 alone, outputs 0 to 31. Channels 1 and 2 must have
        // the same bits as in a call without it.
        for (std::size_t i = 32; i < 96; ++i) {
            EXPECT_EQ(phase_bits(out[i]), phase_bits(others[i]));
        }
    }
    struct ConstantCase {
        const char* name;
        double value;
    };
    // A weighted sum could not give these values. The Lagrange weights have both signs, so -0.0
    // nodes would sum to +0.0 and infinite nodes would meet as inf - inf, which is NaN. A channel
    // of equal nodes must therefore return the node's own value.
    for (const ConstantCase& row : {ConstantCase{"constant -0", -0.0}, ConstantCase{"constant +inf", phase_inf}}) {
        SCOPED_TRACE(row.name);
        pr::InterpolationNodes nodes = moving_nodes();
        set_channel(nodes, 1, row.value);
        kernels.interpolate(nodes, false, out, 0.0);
        for (std::size_t k = 0; k < 32; ++k) {
            EXPECT_EQ(phase_bits(out[32 + k]), phase_bits(row.value));
        }
    }
    {
        SCOPED_TRACE("NaN at node 0 reaches every sub-sample");
        pr::InterpolationNodes nodes = moving_nodes();
        // The other nineteen nodes equal 1.5, so a test for a constant channel that left out node
        // 0 would return 1.5 and lose the NaN. Sub-sample 32 must be NaN as well: node 0 has
        // weight 0 there, but 0 * NaN is NaN.
        set_channel(nodes, 2, 1.5);
        nodes[2] = phase_nan;
        kernels.interpolate(nodes, false, out, 0.0);
        for (std::size_t k = 0; k < 32; ++k) {
            EXPECT_TRUE(std::isnan(out[64 + k])) << k;
        }
    }
    {
        SCOPED_TRACE("one +inf in a moving channel");
        pr::InterpolationNodes nodes = moving_nodes();
        nodes[3 * 4 + 0] = phase_inf;
        kernels.interpolate(nodes, false, out, 0.0);
        // Only non-finiteness is asked for, since the result differs by position: a non-zero
        // weight gives an infinity of the weight's sign, while at sub-sample 32 node 4 has weight
        // 0 and 0 * inf is NaN.
        for (std::size_t k = 0; k < 32; ++k) {
            EXPECT_FALSE(std::isfinite(out[k])) << k;
        }
    }
}

// ---------------------------------------------------------------- decimator

TEST(DecimatorKernels, TapsMatchTheStatedValuesAndTheExactDesign) {
    const pr::DecimatorKernels& kernels = phase_test_plan().decimator;
    EXPECT_EQ(pr::decimator_bessel_i0(10.0), 2815.716628466255);
    // The arrays hold one side of each symmetric filter, outermost tap first. Half-band index i is
    // offset 2 * i - 31, so [15] is offset -1 and [0] is offset -31. Low-pass index i is offset i
    // - 64, with the centre kept in a field of its own. These comparisons are exact; the ones
    // against MPFR below allow 1e-15.
    EXPECT_EQ(kernels.halfband[15], 0.3168395122786346);
    EXPECT_EQ(kernels.halfband[14], -0.10176259773478594);
    EXPECT_EQ(kernels.halfband[13], 0.05666287717061506);
    EXPECT_EQ(kernels.halfband[0], -1.1818709135885498e-05);
    EXPECT_EQ(kernels.lowpass_centre, 0.43500068304223777);
    EXPECT_EQ(kernels.lowpass[63], 0.31133604690787603);
    EXPECT_EQ(kernels.lowpass[62], 0.0629159892405425);
    EXPECT_EQ(kernels.lowpass[0], -8.509556479827007e-07);
    EXPECT_EQ(kernels.avx2, dsp_core::simd_has_avx2());

    PhaseMpfr pi, tap, window, sum, arg;
    mpfr_const_pi(pi.v, MPFR_RNDN);
    std::vector<double> design(16);
    {
        // Two passes, because every tap is divided by the sum of all of them. The raw tap at odd
        // offset c is sin(pi * c / 2) / (pi * c) times the window: at c = -1 that is 1 / pi =
        // 0.3183 before the window, and at c = -3 it is -0.1061.
        std::vector<PhaseMpfr> raw(16);
        mpfr_set_ui(sum.v, 0, MPFR_RNDN);
        for (int i = 0; i < 16; ++i) {
            const long c = 2 * i - 31;
            mpfr_mul_si(arg.v, pi.v, c, MPFR_RNDN);
            mpfr_div_ui(arg.v, arg.v, 2, MPFR_RNDN);
            mpfr_sin(raw[i].v, arg.v, MPFR_RNDN);
            mpfr_mul_si(arg.v, pi.v, c, MPFR_RNDN);
            mpfr_div(raw[i].v, raw[i].v, arg.v, MPFR_RNDN);
            phase_mpfr_window(window.v, c, 32);
            mpfr_mul(raw[i].v, raw[i].v, window.v, MPFR_RNDN);
            mpfr_add(sum.v, sum.v, raw[i].v, MPFR_RNDN);
        }
        for (int i = 0; i < 16; ++i) {
            // The sixteen stored taps are scaled to sum to 0.25. Their mirror images bring this to
            // 0.5, and the 0.5 centre tap of a half-band filter completes a gain of 1 for a
            // constant input.
            mpfr_mul_d(tap.v, raw[i].v, 0.25, MPFR_RNDN);
            mpfr_div(tap.v, tap.v, sum.v, MPFR_RNDN);
            EXPECT_NEAR(kernels.halfband[i], tap.get(), 1e-15) << "half-band tap " << i;
        }
    }
    {
        std::vector<PhaseMpfr> raw(65);
        PhaseMpfr cutoff;
        mpfr_mul_d(cutoff.v, pi.v, 0.435, MPFR_RNDN);
        mpfr_set_ui(sum.v, 0, MPFR_RNDN);
        for (int i = 0; i <= 64; ++i) {
            const long o = i - 64;
            // At the centre the formula is 0 / 0, so its limit, the cutoff 0.435, is set directly.
            if (o == 0) {
                mpfr_set_d(raw[i].v, 0.435, MPFR_RNDN);
            } else {
                mpfr_mul_si(arg.v, cutoff.v, o, MPFR_RNDN);
                mpfr_sin(raw[i].v, arg.v, MPFR_RNDN);
                mpfr_mul_si(arg.v, pi.v, o, MPFR_RNDN);
                mpfr_div(raw[i].v, raw[i].v, arg.v, MPFR_RNDN);
            }
            phase_mpfr_window(window.v, o, 64);
            mpfr_mul(raw[i].v, raw[i].v, window.v, MPFR_RNDN);
            mpfr_add(sum.v, sum.v, raw[i].v, MPFR_RNDN);
            // The loop walks offsets -64 to 0 only. Each tap but the centre has a mirror image and
            // is added twice, which makes the sum that of the whole 129-tap filter and scales its
            // gain at frequency 0 to 1.
            if (o != 0) {
                mpfr_add(sum.v, sum.v, raw[i].v, MPFR_RNDN);
            }
        }
        for (int i = 0; i <= 64; ++i) {
            mpfr_div(tap.v, raw[i].v, sum.v, MPFR_RNDN);
            const double stored = i == 64 ? kernels.lowpass_centre : kernels.lowpass[i];
            EXPECT_NEAR(stored, tap.get(), 1e-15) << "low-pass tap " << i;
        }
    }
}

// Output n of a fresh decimator fed `blocks` blocks, block b holding `value`
// at sub-sample `index` when b == at, else zeros.
std::vector<double> phase_impulse_response(std::size_t index, std::size_t blocks, double value = 1.0) {
    const pr::DecimatorKernels& kernels = phase_test_plan().decimator;
    pr::DecimatorState state{};
    std::vector<double> out;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::array<double, 32> block{};
        // The impulse sits in block 0; the zero blocks after it push it on through the stages'
        // histories. Every block of 32 sub-samples yields one output, so entry n of the result is
        // what the impulse adds to output n.
        if (b == 0) {
            block[index] = value;
        }
        out.push_back(pr::decimate_unchecked(state, kernels, block));
    }
    return out;
}

TEST(DecimatorRoads, DcImpulseAndEquivalentFilter) {
    const pr::DecimatorKernels& kernels = phase_test_plan().decimator;
    {
        pr::DecimatorState state{};
        std::array<double, 32> ones;
        ones.fill(1.0);
        double last = 0.0;
        // The state starts with zeros in its history, so the first outputs are still rising. After
        // 200 blocks the history holds only ones and the output is the filter's gain at frequency
        // 0.
        for (int n = 0; n < 200; ++n) {
            last = pr::decimate_unchecked(state, kernels, ones);
        }
        EXPECT_NEAR(last, 1.0, 1e-14);
    }
    // Sub-sample 31 is the last of block 0 and its response peaks 47 outputs later. The latency
    // test below builds on this number.
    const std::vector<double> impulse = phase_impulse_response(31, 120);
    std::size_t peak = 0;
    for (std::size_t n = 0; n < impulse.size(); ++n) {
        peak = std::abs(impulse[n]) > std::abs(impulse[peak]) ? n : peak;
    }
    EXPECT_EQ(peak, 47u);
    // Outputs 46 and 48 lie equally far from the peak, so a symmetric cascade must give them the
    // same value apart from rounding.
    EXPECT_NEAR(impulse[46], impulse[48], 1e-17);

    // The cascade as one filter at the sub-sample rate: an impulse at
    // sub-sample k of block 0 (instant (k + 1)/32) reaches output n.
    std::vector<std::vector<double>> responses;
    // One response is not enough: the decimator keeps one value in 32, so each position within a
    // block reaches the output with its own set of values. The 32 responses together hold the full
    // filter.
    for (std::size_t k = 0; k < 32; ++k) {
        responses.push_back(phase_impulse_response(k, 110));
    }
    const auto gain = [&](double f) {  // f in cycles per output sample
        std::complex<double> sum = 0.0;
        for (std::size_t k = 0; k < 32; ++k) {
            for (std::size_t n = 0; n < responses[k].size(); ++n) {
                // Time in output samples from the impulse to output n. For k = 15 and n = 47 it is
                // 47 - 16/32 = 46.5. A fixed shift of all delays would only turn the phase, and
                // gain returns the magnitude.
                const double delay = static_cast<double>(n) - static_cast<double>(k + 1) / 32.0;
                sum += responses[k][n] * std::polar(1.0, -2.0 * std::numbers::pi * f * delay);
            }
        }
        return std::abs(sum);
    };
    double worst_ripple = 0.0;
    // The 1e-9 keeps the end point 0.35 in the sweep although f gathers rounding error from
    // repeated addition. At a rate of 48000 Hz, 0.35 is 16800 Hz.
    for (double f = 0.0; f <= 0.35 + 1e-9; f += 0.005) {
        worst_ripple = std::max(worst_ripple, std::abs(20.0 * std::log10(gain(f))));
    }
    RecordProperty("passband_ripple_db", std::to_string(worst_ripple));
    EXPECT_LT(worst_ripple, 0.001);
    double worst_stop = -1000.0;
    // From half the output rate to half the sub-sample rate (32 / 2). Whatever passes in this
    // range would fold back into the output as an alias; -100 dB is a factor of 1e-5.
    for (double f = 0.5; f <= 16.0; f += 0.004) {
        worst_stop = std::max(worst_stop, 20.0 * std::log10(gain(f)));
    }
    RecordProperty("stopband_db", std::to_string(worst_stop));
    EXPECT_LT(worst_stop, -100.0);
}

TEST(DecimatorRoads, NonFiniteValuesOnBothRoads) {
    const pr::DecimatorKernels& kernels = phase_test_plan().decimator;
    std::mt19937_64 random(660);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<std::array<double, 32>> blocks(8);
    for (auto& block : blocks) {
        for (double& x : block) {
            x = value(random);
        }
    }
    {
        SCOPED_TRACE("unchecked NaN counts as 0");
        pr::DecimatorState with_nan{};
        pr::DecimatorState with_zero{};
        // One NaN per block, at positions 0, 3, 6 and so on to 21. Both states live through all
        // eight blocks, so a NaN kept in the history would also show in later outputs.
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            auto nan_block = blocks[b];
            auto zero_block = blocks[b];
            nan_block[b * 3 % 32] = phase_nan;
            zero_block[b * 3 % 32] = 0.0;
            EXPECT_EQ(phase_bits(pr::decimate_unchecked(with_nan, kernels, nan_block)),
                      phase_bits(pr::decimate_unchecked(with_zero, kernels, zero_block)));
        }
    }
    {
        SCOPED_TRACE("checked NaN names the input and leaves the state");
        pr::DecimatorState checked{};
        pr::DecimatorState plain{};
        // Both states take the same four blocks, one on each road. Only the checked one is then
        // offered the bad block, so equal bits on the next block show that the refusal left no
        // trace and that the two roads agree on finite input.
        for (std::size_t b = 0; b < 4; ++b) {
            ASSERT_TRUE(pr::decimate_checked(checked, kernels, blocks[b]).has_value());
            (void)pr::decimate_unchecked(plain, kernels, blocks[b]);
        }
        auto before = std::make_unique<pr::DecimatorState>();
        // The copy and the comparison cover the whole object as raw bytes, so a change in any ring
        // or position would be seen, even one that did not alter the next output.
        std::memcpy(before.get(), &checked, sizeof checked);
        auto bad = blocks[4];
        bad[5] = phase_nan;
        bad[9] = phase_inf;
        const pr::DecimationOutcome failed = pr::decimate_checked(checked, kernels, bad);
        ASSERT_FALSE(failed.has_value());
        // Two values are bad, a NaN at 5 and an infinity at 9; the failure must name the lower
        // index.
        EXPECT_EQ(failed.error(), (pr::DecimationFailure{pr::DecimationStage::Input, 5}));
        EXPECT_EQ(std::memcmp(before.get(), &checked, sizeof checked), 0);
        const pr::DecimationOutcome next = pr::decimate_checked(checked, kernels, blocks[5]);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(phase_bits(*next), phase_bits(pr::decimate_unchecked(plain, kernels, blocks[5])));
    }
    {
        SCOPED_TRACE("1e308 overflows only once a pair holds two of them");
        pr::DecimatorState state{};
        std::array<double, 32> huge;
        // The half-band adds mirrored inputs before it multiplies. In the first block each 1e308
        // is paired with a zero from the fresh history. In the second block the middle pair of
        // output 0 holds two of them, and 2e308 is above the largest double, about 1.798e308, so
        // stage Halfband1 fails at index 0.
        huge.fill(1e308);
        const pr::DecimationOutcome first = pr::decimate_checked(state, kernels, huge);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(std::isfinite(*first));
        const pr::DecimationOutcome second = pr::decimate_checked(state, kernels, huge);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), (pr::DecimationFailure{pr::DecimationStage::Halfband1, 0}));
        EXPECT_EQ(pr::to_string(second.error().stage), "Halfband1");
    }
}

// ---------------------------------------------------------------- sine kernel

TEST(PackedSine, StatedValuesSegmentsAndAccuracy) {
    const pr::SineKernelTable& table = phase_test_plan().sine;
    std::array<double, 32> phases{};
    std::array<double, 32> out{};
    // Phases are in cycles, not radians: 0.25 is the crest and a whole number such as -3.0 is a
    // zero crossing. Non-finite phases give 0. The call takes 32 phases, so the 26 not listed here
    // stay at 0.
    const double stated[] = {0.25, 1.0, -3.0, phase_inf, phase_nan, -phase_inf};
    const double expected[] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < 6; ++i) {
        phases[i] = stated[i];
    }
    pr::packed_sine(phases.data(), table, out.data());
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], expected[i]) << "phase " << stated[i];
    }
    for (std::size_t k = 0; k < 1024; k += 32) {
        for (std::size_t i = 0; i < 32; ++i) {
            phases[i] = static_cast<double>(k + i) / 1024.0;
        }
        pr::packed_sine(phases.data(), table, out.data());
        for (std::size_t i = 0; i < 32; ++i) {
            // Exact equality on the grid of 1/1024 cycle, so the argument must be formed in just
            // this order. At 512 the expected value is std::sin of the double nearest pi, about
            // 1.2e-16 and not 0.
            EXPECT_EQ(out[i], std::sin(2.0 * std::numbers::pi * static_cast<double>(k + i) / 1024.0)) << k + i;
        }
    }
    std::mt19937_64 random(6600);
    std::uniform_real_distribution<double> phase(-4.0, 4.0);
    PhaseMpfr two_pi, x;
    mpfr_const_pi(two_pi.v, MPFR_RNDN);
    mpfr_mul_ui(two_pi.v, two_pi.v, 2, MPFR_RNDN);
    double worst = 0.0;
    // 313 rounds of 32, which is 10016 random phases.
    for (int round = 0; round < 10000 / 32 + 1; ++round) {
        for (double& p : phases) {
            p = phase(random);
        }
        pr::packed_sine(phases.data(), table, out.data());
        for (std::size_t i = 0; i < 32; ++i) {
            // The phase is taken over exactly and multiplied by a 200-bit 2 pi, so the reference
            // is free of the error a double 2 pi would bring in. The worst absolute error is kept,
            // as a relative one would blow up near the zeros.
            mpfr_set_d(x.v, phases[i], MPFR_RNDN);
            mpfr_mul(x.v, x.v, two_pi.v, MPFR_RNDN);
            mpfr_sin(x.v, x.v, MPFR_RNDN);
            worst = std::max(worst, std::abs(out[i] - x.get()));
        }
    }
    EXPECT_LT(worst, 4e-11);
}

// ---------------------------------------------------------------- history and sources

pr::SharedSourceState phase_source(float rate, double start) {
    // Every call makes a plan of its own and hands it to the state, so two sources made here share
    // no tables.
    return pr::SharedSourceState::allocate(pr::make_reconstructed_phase_plan(), rate, start);
}

TEST(SourceHistory, PrimingClampsAndLinearity) {
    {
        SCOPED_TRACE("priming at 0.25, 441 Hz, 44100 Hz");
        pr::SharedSourceState state = phase_source(44100.0f, 0.25);
        // The controls are phase modulation, frequency, amplitude and morph, in that order. The
        // return value is the increment in cycles per sample, here 0.01. The first push also fills
        // all 20 history entries backwards from the start phase, as if the tone had been running:
        // entry 19 gets 0.25 and entry 0 gets 0.25 - 19 * 0.01 = 0.06. Afterwards state.phase
        // already holds the next frame's phase, 0.26.
        const double inc = pr::SourceHistory::push(state, {0.0, 441.0f, 1.0f, 0.0f}, state.rate);
        EXPECT_EQ(inc, 441.0 / 44100.0);
        for (std::size_t j = 0; j < 20; ++j) {
            EXPECT_EQ(state.history[j].phase, pr::wrap_source_phase(0.25 - static_cast<double>(19 - j) * inc));
            EXPECT_EQ(state.history[j].increment, inc);
        }
        EXPECT_NEAR(state.history[0].phase, 0.06, 1e-12);
        EXPECT_TRUE(state.primed);
        EXPECT_TRUE(pr::history_is_linear(state, inc));
        EXPECT_EQ(state.phase, 0.25 + inc);
    }
    {
        SCOPED_TRACE("30000 Hz at 48000 Hz");
        pr::SharedSourceState state = phase_source(48000.0f, 0.0);
        const double inc = pr::SourceHistory::push(state, {0.0, 30000.0f, 1.0f, 0.0f}, state.rate);
        // The frequency is held to 0.45 of the rate: 0.45 * 48000 = 21600, which makes the
        // increment 0.45.
        EXPECT_EQ(state.history[19].frequency, 21600.0);
        EXPECT_EQ(inc, 0.45);
    }
    {
        SCOPED_TRACE("non-finite controls");
        pr::SharedSourceState state = phase_source(48000.0f, 0.0);
        const float fnan = std::numeric_limits<float>::quiet_NaN();
        (void)pr::SourceHistory::push(state, {phase_inf, fnan, std::numeric_limits<float>::infinity(), fnan},
                                      state.rate);
        const pr::SourceHistoryEntry& entry = state.history[19];
        // A non-finite control is replaced by a default, not by a bound: 440 Hz, amplitude 1,
        // morph 0 and modulation 0. The finite values pushed next are clamped to the nearest bound
        // instead, so amplitude 9 becomes 4 and morph 2 becomes 1.
        EXPECT_EQ(entry.frequency, 440.0);
        EXPECT_EQ(entry.amplitude, 1.0);
        EXPECT_EQ(entry.morph, 0.0);
        EXPECT_EQ(entry.phase_modulation, 0.0);
        (void)pr::SourceHistory::push(state, {-1e9, 100.0f, 9.0f, 2.0f}, state.rate);
        EXPECT_EQ(state.history[19].phase_modulation, -6.4e7);
        EXPECT_EQ(state.history[19].amplitude, 4.0);
        EXPECT_EQ(state.history[19].morph, 1.0);
    }
    {
        SCOPED_TRACE("a frequency step clears linear for 19 frames");
        pr::SharedSourceState state = phase_source(48000.0f, 0.0);
        for (int n = 0; n < 5; ++n) {
            (void)pr::SineKernelSource::render_frame(state, {0.0, 1000.0f, 1.0f, 0.0f});
        }
        // Each push drops the oldest of the 20 entries. After n pushes at 1500 Hz, 20 - n entries
        // still carry the 1000 Hz increment, so at frame 19 one is left and only frame 20 sees a
        // straight history.
        for (int n = 1; n <= 20; ++n) {
            const double inc = pr::SourceHistory::push(state, {0.0, 1500.0f, 1.0f, 0.0f}, state.rate);
            EXPECT_EQ(pr::history_is_linear(state, inc), n >= 20) << "frame " << n;
        }
    }
    {
        SCOPED_TRACE("allocation and reset");
        struct AllocateCase {
            float rate;
            double start;
            float stored_rate;
            double phase;
        };
        // Finite rates are clamped to 8000 and 1536000, and an infinite rate becomes 48000. Start
        // phases wrap into one cycle, 1.25 to 0.25 and -0.25 to 0.75, and a NaN start becomes 0.
        for (const AllocateCase& row : {AllocateCase{4000.0f, 1.25, 8000.0f, 0.25},
                                        AllocateCase{2e6f, -0.25, 1536000.0f, 0.75},
                                        AllocateCase{std::numeric_limits<float>::infinity(), phase_nan, 48000.0f, 0.0}}) {
            const pr::SharedSourceState state = phase_source(row.rate, row.start);
            EXPECT_EQ(state.rate, row.stored_rate);
            EXPECT_EQ(state.phase, row.phase);
            EXPECT_FALSE(state.primed);
            EXPECT_EQ(state.plan.data(), state.decimator_plan.data());
        }
        pr::SharedSourceState state = phase_source(48000.0f, 0.0);
        for (int n = 0; n < 30; ++n) {
            (void)pr::SineKernelSource::render_frame(state, {0.3, 700.0f, 1.0f, 0.0f});
        }
        // A reset clears primed, so the next push fills the history anew from the new phase. It
        // also empties the decimator, whose rings would otherwise let the old tone sound in the
        // first outputs after the reset.
        pr::SineKernelSource::reset_phase(state, phase_inf);
        EXPECT_EQ(state.phase, 0.0);
        EXPECT_FALSE(state.primed);
        const auto zero = std::make_unique<pr::DecimatorState>();
        EXPECT_EQ(std::memcmp(state.decimator->final_ring, zero->final_ring, sizeof zero->final_ring), 0);
        EXPECT_EQ(state.decimator->final_position, 0u);
        EXPECT_EQ(state.decimator->halfband_stages[0].position, 0u);
        pr::SineKernelSource::reset_phase(state, 1.25);
        EXPECT_EQ(state.phase, 0.25);
    }
}

TEST(ReconstructedSources, FmRoadLatencyAndNoAllocation) {
    {
        SCOPED_TRACE("the FM road gives the sine road's bits");
        pr::SharedSourceState sine = phase_source(48000.0f, 0.1);
        pr::SharedSourceState fm = phase_source(48000.0f, 0.1);
        std::mt19937_64 random(66000);
        std::uniform_real_distribution<float> frequency(-5000.0f, 5000.0f);
        std::uniform_real_distribution<float> amplitude(0.0f, 2.0f);
        std::uniform_real_distribution<double> modulation(-3.0, 3.0);
        for (int n = 0; n < 300; ++n) {
            // Braced initialisers are evaluated left to right, so the draws come as modulation,
            // then frequency every seventh frame, then amplitude. The wide controls take the
            // already drawn values, and float to double is exact, so both roads get equal numbers.
            const pr::SourceControls narrow{modulation(random), n % 7 == 0 ? frequency(random) : 440.0f,
                                            amplitude(random), 0.0f};
            const pr::WideSourceControls wide{narrow.frequency, narrow.phase_modulation, narrow.amplitude, 0.0};
            ASSERT_EQ(phase_bits(pr::SineKernelSource::render_frame(sine, narrow)),
                      phase_bits(pr::ReconstructedFmSource::render_block(fm, wide)))
                << "frame " << n;
        }
    }
    for (const double f : {1000.0, 5000.0, 10000.0, 15000.0}) {
        SCOPED_TRACE(testing::Message() << f << " Hz");
        const double p0 = 0.1;
        // Allocated at 0.7 and then reset to 0.1. The expected sine starts from p0, so a reset
        // that left the old phase in place would fail here.
        pr::SharedSourceState state = phase_source(48000.0f, 0.7);
        pr::SineKernelSource::reset_phase(state, p0);
        double worst = 0.0;
        for (int n = 0; n < 400; ++n) {
            const double y = pr::SineKernelSource::render_frame(state, {0.0, static_cast<float>(f), 1.0f, 0.0f});
            // The early frames are skipped because the decimator starts from zeros and needs time
            // to fill.
            if (n >= 150) {
                // The delay of 56 frames has two parts. Interpolation ends at node 10 while the
                // newest frame is node 19, which is 9 frames, and the decimator's peak comes 47
                // outputs after a block's last sub-sample. At 1000 Hz this makes 56 / 48 = 1.17
                // cycles.
                const double expected = std::sin(2.0 * std::numbers::pi * (p0 + f * (n - 56) / 48000.0));
                worst = std::max(worst, std::abs(y - expected));
            }
        }
        EXPECT_LT(worst, 2e-5);
    }
    {
        SCOPED_TRACE("no allocation");
        pr::SharedSourceState sine = phase_source(48000.0f, 0.0);
        pr::SharedSourceState fm = phase_source(48000.0f, 0.0);
        double sink = 0.0;
        // Opened after both states exist, so their own allocations stay out of the count; the
        // counts are read while the states are still alive, so their release stays out too.
        const test_support::AllocationScope scope;
        for (int n = 0; n < 10000; ++n) {
            sink += pr::SineKernelSource::render_frame(sine, {0.001 * (n % 50), 440.0f + (n % 3), 0.5f, 0.0f});
            sink += pr::ReconstructedFmSource::render_block(fm, {330.0 + (n % 5), 0.2, 0.7, 0.0});
        }
        EXPECT_EQ(scope.counts().allocations, 0u);
        EXPECT_EQ(scope.counts().frees, 0u);
        EXPECT_TRUE(std::isfinite(sink));
    }
}

TEST(ReconstructedPhasePlan, ReservationBackedPlanHasTheSameTables) {
    dsp_core::SynthesisMemoryBudget budget({1u << 20, 4});
    // The reservation must have the size and allocation count that block_size gives for this
    // payload. The death test below shows that reserving the plan's bytes with one allocation
    // stops the program.
    const dsp_core::StorageSize size = *dsp_core::SharedBacking::block_size(pr::reconstructed_phase_plan_bytes);
    auto reservation = budget.reserve(size.bytes, size.allocations);
    ASSERT_TRUE(reservation.has_value());
    const dsp_core::SharedBacking backing = pr::make_reconstructed_phase_plan(std::move(*reservation));
    ASSERT_NE(backing.block(), nullptr);
    const auto& reserved = *static_cast<const pr::ReconstructedPhasePlan*>(backing.data());
    const pr::ReconstructedPhasePlan& plain = phase_test_plan();
    // Only the table arrays are compared, as raw bytes, so that equal values with different bits,
    // such as 0.0 and -0.0, would fail as well.
    EXPECT_EQ(std::memcmp(reserved.interpolation.rows, plain.interpolation.rows, sizeof plain.interpolation.rows), 0);
    EXPECT_EQ(std::memcmp(reserved.sine.segments, plain.sine.segments, sizeof plain.sine.segments), 0);
    EXPECT_EQ(reserved.decimator.halfband, plain.decimator.halfband);
    EXPECT_EQ(reserved.decimator.lowpass, plain.decimator.lowpass);
    EXPECT_EQ(reserved.sine.level, plain.sine.level);
    // A clone refers to the same block: the pointers are equal and no table is copied.
    const dsp_core::SharedBacking second = backing.clone_strong();
    EXPECT_EQ(second.data(), backing.data());
}

TEST(PhaseReconstructionDeathTest, BrokenPreconditionsStop) {
    const pr::ReconstructedPhasePlan& plan = phase_test_plan();
    pr::InterpolationNodes nodes{};
    double out[32];
    // Each EXPECT_DEATH statement runs in a child process and its error output must match the
    // text. Channels are 0 to 2, so 3 is the first bad one.
    EXPECT_DEATH(pr::interpolate_channel(plan.interpolation, nodes, 3, out), "interpolation channel must be below 3");
    // No processor check stands before this call and the next. On a machine without these
    // instructions the expected message can appear only if the channel is tested before the vector
    // code starts.
    EXPECT_DEATH(pr::interpolate_channel_avx(plan.interpolation, nodes, 3, out), "interpolation channel must be below 3");
    EXPECT_DEATH(pr::interpolate_channel_avx512(plan.interpolation, nodes, 3, out),
                 "interpolation channel must be below 3");
    // A block of 16 lanes needs 31 earlier values and 16 new ones, 47 in all. Lane n reads values
    // n to n + 31, so lane 15 ends at the last value and lane 16 lies outside the block.
    const std::vector<double> window(47, 0.0);
    EXPECT_DEATH((void)pr::halfband_lanes(window, 16, 16, plan.decimator.halfband, 0.0),
                 "half-band lane must lie inside its block");
    // Lane 9 reads values 9 to 40 and so needs 41 of them; a window of 40 is enough for lanes up
    // to 8 only.
    EXPECT_DEATH((void)pr::halfband_lanes(std::span(window).first(40), 16, 9, plan.decimator.halfband, 0.0),
                 "half-band window must hold the lane's 32 values");
    // The frequency bounds scale with the rate passed in, so a rate of -1 puts the upper bound
    // below the lower one. A clamp between such bounds has no meaning, hence the stop.
    pr::SharedSourceState state = phase_source(48000.0f, 0.0);
    EXPECT_DEATH((void)pr::SourceHistory::push(state, {0.0, 1.0f, 1.0f, 0.0f}, -1.0f),
                 "source frequency bounds must be ordered");
    EXPECT_DEATH((void)pr::SourceHistory::push_wide(state, {1.0, 0.0, 1.0, 0.0}, -1.0f),
                 "source frequency bounds must be ordered");
    dsp_core::SynthesisMemoryBudget budget({1u << 20, 4});
    EXPECT_DEATH((void)pr::make_reconstructed_phase_plan(*budget.reserve(pr::reconstructed_phase_plan_bytes, 1)),
                 "shared backing must consume its exact reserved layout");
}

// ---------------------------------------------------------------- vector forms

// Values that stress the forms: infinities, NaN, signed zeros, subnormals
// and magnitudes near overflow among ordinary values.
double phase_corpus_value(std::mt19937_64& random) {
    static const double specials[] = {phase_inf, -phase_inf, phase_nan, -0.0, 0.0, 5e-324, -2.2e-310,
                                      1e300, -1e300, 1e-300, 1.0, 0.999999999999, 1024.0};
    std::uniform_int_distribution<int> pick(0, 9);
    // About one value in ten is a special one, so a set of 60 nodes holds around six. Most sums
    // thus mix ordinary and extreme operands.
    if (pick(random) == 0) {
        return specials[random() % std::size(specials)];
    }
    std::uniform_real_distribution<double> value(-4.0, 4.0);
    return value(random);
}

// Equal bits, or both NaN. The sign and payload of a NaN are not part of
// the result: where two NaNs meet in an addition (the corpus's quiet NaN and
// the default NaN of inf * 0 or inf - inf), the processor returns its first
// source operand's, and which operand comes first is the compiler's choice
// for a commutative operation; the same sums in the same order give either
// sign, by build type.
bool phase_same(double a, double b) {
    return phase_bits(a) == phase_bits(b) || (std::isnan(a) && std::isnan(b));
}

class PhaseKernelLevels : public testing::TestWithParam<KernelSimdLevel> {};

TEST_P(PhaseKernelLevels, EveryKernelLeavesTheBaselineBits) {
    const KernelSimdLevel level = GetParam();
    const dsp_core::CpuFeatures& features = dsp_core::cpu_features();
    // The skips must come before any build or kernel call at this level, since a processor without
    // the instructions would stop the whole test program. Wide512 asks for AVX2 in addition to
    // AVX-512F.
    if (level == KernelSimdLevel::Wide256 && !features.avx) {
        GTEST_SKIP() << "level 1 needs a processor with AVX";
    }
    if (level == KernelSimdLevel::Wide512 && !(features.avx512f && features.avx2)) {
        GTEST_SKIP() << "level 2 needs a processor with AVX-512F and AVX2";
    }
    const pr::ReconstructedPhasePlan& plan = phase_test_plan();
    const pr::InterpolationKernels base_rows = pr::InterpolationKernels::build_at_level(KernelSimdLevel::Portable);
    const pr::InterpolationKernels wide_rows = pr::InterpolationKernels::build_at_level(level);
    auto base_sine = std::make_unique<pr::SineKernelTable>();
    auto wide_sine = std::make_unique<pr::SineKernelTable>();
    pr::SineKernelTable::build_at_level(*base_sine, KernelSimdLevel::Portable);
    pr::SineKernelTable::build_at_level(*wide_sine, level);
    const pr::DecimatorKernels base_taps = pr::DecimatorKernels::build_at_level(KernelSimdLevel::Portable);
    const pr::DecimatorKernels wide_taps = pr::DecimatorKernels::build_at_level(level);
    // The plan was built by the ordinary road, without a level named here; its weights must still
    // have the baseline bits.
    EXPECT_EQ(std::memcmp(base_rows.rows, plan.interpolation.rows, sizeof base_rows.rows), 0);

    std::mt19937_64 random(6606);
    // One state for each form, both fed the same inputs for all 2000 blocks, so an error in
    // keeping the history would show in a later block even if the current output agreed.
    auto base_state = std::make_unique<pr::DecimatorState>();
    auto wide_state = std::make_unique<pr::DecimatorState>();
    std::size_t mismatches = 0;
    const auto compare = [&](const double* a, const double* b, std::size_t count, const char* what, int block) {
        for (std::size_t i = 0; i < count; ++i) {
            // The counter moves only on a mismatch, and its limit covers all kernels and blocks
            // together. The first five are printed; by then the test has failed and more lines
            // would only bury them.
            if (!phase_same(a[i], b[i]) && mismatches++ < 5) {
                ADD_FAILURE() << what << " block " << block << " value " << i << ": " << a[i] << " vs " << b[i];
            }
        }
    };
    for (int block = 0; block < 2000; ++block) {
        pr::InterpolationNodes nodes;
        for (double& node : nodes) {
            node = phase_corpus_value(random);
        }
        // Every fifth block makes channel 1 constant, which random nodes would hardly ever do, so
        // the constant shortcut is compared too. The repeated value comes from the corpus and can
        // itself be an infinity or NaN.
        if (block % 5 == 0) {
            for (std::size_t j = 0; j < 20; ++j) {
                nodes[3 * j + 1] = nodes[1];
            }
        }
        const bool linear = block % 3 == 0;
        pr::SubsampleBlock base_out, wide_out;
        // Every third block asks for the linear shortcut. The step is simply another corpus value,
        // so the shortcut also meets infinite, NaN and subnormal steps. Blocks 0, 15, 30 and so on
        // use both shortcuts at once.
        base_rows.interpolate(nodes, linear, base_out, nodes[4]);
        wide_rows.interpolate(nodes, linear, wide_out, nodes[4]);
        compare(base_out.data(), wide_out.data(), 96, "interpolation", block);

        std::array<double, 32> input;
        for (double& x : input) {
            // Odd blocks halve the values, which brings the ordinary ones into -2 to 2 and turns
            // the smallest subnormal, 5e-324, into 0.
            x = block % 2 == 0 ? phase_corpus_value(random) : std::ldexp(phase_corpus_value(random), -1);
        }
        std::array<double, 32> base_sines, wide_sines;
        pr::packed_sine_at_level(input.data(), *base_sine, base_sines.data());
        pr::packed_sine_at_level(input.data(), *wide_sine, wide_sines.data());
        compare(base_sines.data(), wide_sines.data(), 32, "packed sine", block);

        // Each stage gets a slice of the raw input, not the previous stage's output. Specials thus
        // reach all four stages directly, and a mismatch in one does not spread to the next. The
        // slices match the stage inputs of 32, 16, 8 and 4 values, each giving half as many
        // outputs.
        const std::span<const double, 32> in(input);
        const auto b1 = pr::decimate_halfband1(base_state->halfband_stages[0], base_taps, in);
        const auto w1 = pr::decimate_halfband1(wide_state->halfband_stages[0], wide_taps, in);
        compare(b1.data(), w1.data(), 16, "Halfband1", block);
        const auto b2 = pr::decimate_halfband2(base_state->halfband_stages[1], base_taps, in.first<16>());
        const auto w2 = pr::decimate_halfband2(wide_state->halfband_stages[1], wide_taps, in.first<16>());
        compare(b2.data(), w2.data(), 8, "Halfband2", block);
        const auto b3 = pr::decimate_halfband3(base_state->halfband_stages[2], base_taps, in.last<8>());
        const auto w3 = pr::decimate_halfband3(wide_state->halfband_stages[2], wide_taps, in.last<8>());
        compare(b3.data(), w3.data(), 4, "Halfband3", block);
        const auto b4 = pr::decimate_halfband4(base_state->halfband_stages[3], base_taps, in.first<4>());
        const auto w4 = pr::decimate_halfband4(wide_state->halfband_stages[3], wide_taps, in.first<4>());
        compare(b4.data(), w4.data(), 2, "Halfband4", block);
        // Two samples per block, as many as Halfband4 delivers, followed by one low-pass output.
        for (const double x : {input[0], input[7]}) {
            pr::push_final_sample(*base_state, x);
            pr::push_final_sample(*wide_state, x);
        }
        const double base_final = pr::final_lowpass(base_taps.level, base_taps, pr::final_window(*base_state));
        const double wide_final = pr::final_lowpass(wide_taps.level, wide_taps, pr::final_window(*wide_state));
        compare(&base_final, &wide_final, 1, "FinalReturn", block);
    }
    // Raw bytes, stricter than phase_same: both states were given the same inputs, so even a
    // stored NaN must keep its sign and payload.
    EXPECT_EQ(std::memcmp(base_state.get(), wide_state.get(), sizeof(pr::DecimatorState)), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, PhaseKernelLevels,
                         testing::Values(KernelSimdLevel::Wide256, KernelSimdLevel::Wide512),
                         [](const testing::TestParamInfo<KernelSimdLevel>& info) {
                             // The returned text becomes part of the test's name, where GoogleTest
                             // accepts only letters, digits and underscores.
                             return info.param == KernelSimdLevel::Wide256 ? std::string("Avx")
                                                                           : std::string("Avx512f");
                         });

// The kernels compiled with FMA available (a probe program) give the same
// bits as the test program's, which is built without it.
TEST(PhaseContractionGuard, AProgramBuiltWithFmaGivesTheSameBits) {
#if defined(__x86_64__)
    // AVX-512F is needed on both sides, because the report runs the Wide512 kernels in this
    // process as well; FMA is needed by the probe.
    if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma"))) {
        GTEST_SKIP() << "the probe needs a processor with AVX-512F and FMA";
    }
#else
    GTEST_SKIP() << "the probe needs an x86-64 processor with AVX-512F and FMA";
#endif
    // popen goes through the shell, so a program that cannot be started still yields a valid pipe;
    // the failure then shows in the status from pclose.
    std::FILE* pipe = popen(SYNTH_CORE_CONTRACTION_PROBE, "r");
    ASSERT_NE(pipe, nullptr);
    std::string probe;
    char buffer[4096];
    // Reads until fread returns 0. The pieces need not end at line breaks, so they are joined by
    // length first and compared later.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        probe.append(buffer, n);
    }
    // Only after the output has been read to its end: closing earlier could break off a probe that
    // is still writing. pclose waits for the program and returns its status, which must be 0.
    ASSERT_EQ(pclose(pipe), 0);
    const std::string here = phase_contraction::phase_contraction_report();
    // Equal lengths first, which lets the loop below index both strings with one i.
    ASSERT_EQ(probe.size(), here.size());
    std::size_t line = 0;
    for (std::size_t i = 0; i < here.size(); ++i) {
        if (probe[i] != here[i]) {
            FAIL() << "first difference in report line " << line;
        }
        // Lines count from 0 and each holds one value, so the number leads back to the append_bits
        // call that wrote it.
        line += here[i] == '\n' ? 1 : 0;
    }
}

}  // namespace
