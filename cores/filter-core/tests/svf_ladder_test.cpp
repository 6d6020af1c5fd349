/*
 * Checks the state-variable sections, the crossover, the band bank and the ladder against values
 * obtained on their own: closed formulas, a recursion written out by hand, or a second object fed
 * the same samples. The tests share one shape: construct at a sample rate, set parameters, feed
 * samples one at a time, then compare outputs, coefficients or states. Comparisons are bit for bit
 * where two paths must do identical arithmetic, and within a tolerance where a signal only has to
 * approach a limit. Loops that wait for silence carry an upper count, so a section that never
 * decays fails its test instead of hanging it.
 */
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "filter_core/band_bank.hpp"
#include "filter_core/crossover_split.hpp"
#include "filter_core/ladder_section.hpp"
#include "filter_core/svf_section.hpp"
#include "filter_core/state_flush.hpp"
#include "filter_core/svf_section_f32.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"

namespace filter_core {
namespace {

using test_support::kNaN;
using test_support::kNaNf;

// Sample n of a unit sine that starts at 0. The phase is computed from n each time, not added up,
// so no error accumulates from sample to sample.
double sine(double frequency_hz, int n, double rate) { return std::sin(2.0 * std::numbers::pi * frequency_hz * n / rate); }

TEST(SvfSection, ConstructionAndSetSanitise) {
    // A NaN rate falls back to 48000 and a low one is raised to 8000, while 1e6 must come through
    // unchanged.
    const SvfSection fallback(kNaNf);
    EXPECT_EQ(fallback.sample_rate_hz(), 48000.0);
    EXPECT_EQ(fallback.cutoff_hz(), 1000.0);
    EXPECT_EQ(fallback.k(), 1.0);
    EXPECT_EQ(SvfSection(5000.0f).sample_rate_hz(), 8000.0);
    EXPECT_EQ(SvfSection(1e6f).sample_rate_hz(), 1e6);

    struct Row {
        const char* name;
        double cutoff;
        double q;
        double cutoff_after;
        double k_after;
    };
    // k is 1 / Q with Q held to 0.25..32: Q 100 gives 1/32 = 0.03125 and Q 0.1 gives 1/0.25 = 4.
    // The cutoff is held between 20 Hz and 0.45 of the rate, 21600 Hz here. A NaN replaces only
    // its own parameter: a NaN cutoff becomes 1000 Hz while Q 2 still gives k 0.5.
    const Row rows[] = {
        {"q 100", 500.0, 100.0, 500.0, 0.03125},
        {"q 0.1", 500.0, 0.1, 500.0, 4.0},
        {"q NaN", 500.0, kNaN, 500.0, 1.0},
        {"cutoff 30 kHz", 30000.0, 1.0, 21600.0, 1.0},
        {"cutoff NaN", kNaN, 2.0, 1000.0, 0.5},
        {"cutoff 5 Hz", 5.0, 2.0, 20.0, 0.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SvfSection s(48000.0f);
        s.set(row.cutoff, row.q);
        EXPECT_EQ(s.cutoff_hz(), row.cutoff_after);
        EXPECT_EQ(s.k(), row.k_after);
        // g must come from the limited cutoff, not the requested one: 30 kHz gives tan(pi * 0.45),
        // about 6.31.
        EXPECT_DOUBLE_EQ(s.g(), std::tan(std::numbers::pi * row.cutoff_after / 48000.0));
    }
}

TEST(SvfSection, BellSetUpReturnsASquaredMinusOne) {
    SvfSection s(48000.0f);
    const double boost = s.set_bell(2000.0, 2.0, 60.0);  // held at +48 dB
    // This is 10^(48/40), the amplitude root of the held gain: squared it is 251.19, hence the
    // 250.19 below. The same value divides k, so 1/k is Q times a, about 31.7.
    const double a = 15.848931924611142;
    EXPECT_NEAR(boost, a * a - 1.0, 1e-9);
    EXPECT_NEAR(boost, 250.19, 0.005);
    EXPECT_DOUBLE_EQ(s.k(), 1.0 / (2.0 * a));
    // A gain of 0 dB makes a equal to 1, so the returned a * a - 1 is exactly 0. A NaN gain must
    // act the same way rather than spread into the output.
    EXPECT_EQ(s.set_bell(2000.0, 2.0, 0.0), 0.0);
    EXPECT_EQ(s.set_bell(2000.0, 2.0, kNaN), 0.0);
}

// Only what changed is derived again; the states are never touched.
TEST(SvfSection, SetDerivesOnlyWhatChanged) {
    SvfSection s(48000.0f);
    s.set(700.0, 0.9);
    s.tick(0.5);
    const SvfSection before = s;
    s.set(700.0, 0.9);
    // Compares the whole object, so a change in a field without an accessor would show as well.
    EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
    s.set(700.0, 3.0);
    // g depends on the cutoff alone, so a new Q must leave its bits alone while a1, which also
    // depends on k, changes.
    EXPECT_SAME_BITS(before.g(), s.g());
    EXPECT_NE(before.a1(), s.a1());
    EXPECT_EQ(before.ic1eq(), s.ic1eq());
    EXPECT_EQ(before.ic2eq(), s.ic2eq());
    // 700 and 3 are exact in float, so k must equal the double quotient. A quotient formed in
    // float and then widened would differ from 1.0 / 3.0.
    s.set_f32(700.0f, 3.0f);
    EXPECT_EQ(s.k(), 1.0 / 3.0);
}

TEST(SvfSection, ConstantInputSettlesAtLowPass) {
    SvfSection s(48000.0f);
    s.set(300.0, 0.7);
    SvfOutputs out;
    // One second of constant input lets the transient die out. The low pass then passes the
    // constant at unity, and the other two outputs have nothing left.
    for (int n = 0; n < 48000; ++n) {
        out = s.tick(0.75);
    }
    EXPECT_NEAR(out.low, 0.75, 1e-12);
    EXPECT_NEAR(out.high, 0.0, 1e-12);
    EXPECT_NEAR(out.band, 0.0, 1e-12);
}

// Unflushed, a 7 kHz section with Q 1.8 at 48 kHz sits on subnormal states
// for ever after an impulse.
TEST(SvfSection, ImpulseDecaysToExactZeros) {
    SvfSection s(48000.0f);
    s.set(7000.0, 1.8);
    s.tick(1.0);
    int n = 0;
    while (!s.is_silent() && n < 100000) {
        s.tick(0.0);
        ++n;
    }
    EXPECT_TRUE(s.is_silent()) << s.ic1eq() << " " << s.ic2eq();
    SvfSectionF32 f(48000.0f);
    f.set_cutoff_q(7000.0f, 1.8f);
    f.tick(1.0f);
    // The loop reads both states directly; one of them passing through zero while the section
    // still rings must not end it.
    for (int i = 0; i < 100000 && (f.ic1eq() != 0.0f || f.ic2eq() != 0.0f); ++i) {
        f.tick(0.0f);
    }
    EXPECT_EQ(f.ic1eq(), 0.0f);
    EXPECT_EQ(f.ic2eq(), 0.0f);
}

// The flush threshold is 2^-126 exactly: while the unflushed recursion keeps
// both states at or above it, the section follows it bit for bit; the first
// state below it is +0 in the section.
TEST(SvfSection, FlushesExactlyBelowTheThreshold) {
    SvfSection s(48000.0f);
    s.set(7000.0, 1.8);
    double r1 = 0.0;
    double r2 = 0.0;
    bool flushed = false;
    for (int n = 0; n < 200000 && !flushed; ++n) {
        const double x = n == 0 ? 1.0 : 0.0;
        // The section's update written out with its own coefficients, so that only the flush can
        // make the two differ. On the impulse sample r1 and r2 are 0, so u = 1, band = a2 and low
        // = a3, and the states become 2 * a2 and 2 * a3.
        const double u = x - r2;
        const double band = s.a1() * r1 + s.a2() * u;
        const double low = r2 + s.a2() * r1 + s.a3() * u;
        r1 = 2.0 * band - r1;
        r2 = 2.0 * low - r2;
        s.tick(x);
        // Both states are checked in the sample where the first flush happens, and the outer loop
        // stops after it. From then on the section continues from zero and the reference does not,
        // so they could no longer be compared.
        for (const auto& [reference, state] : {std::pair{r1, s.ic1eq()}, std::pair{r2, s.ic2eq()}}) {
            if (std::fabs(reference) < kStateFlushThreshold) {
                // Compared by bits because an ordinary comparison would also accept -0.
                ASSERT_SAME_BITS(state, 0.0) << "sample " << n;
                flushed = true;
            } else {
                ASSERT_SAME_BITS(state, reference) << "sample " << n;
            }
        }
    }
    // Without this the test would pass even if no state ever reached the threshold.
    EXPECT_TRUE(flushed);
    EXPECT_EQ(kStateFlushThreshold, std::ldexp(1.0, -126));
}

TEST(SvfSectionF32, ResonanceAmountAndQ) {
    SvfSectionF32 s(kNaNf);
    EXPECT_EQ(s.sample_rate_hz(), 48000.0f);
    EXPECT_EQ(s.k(), 2.0f);
    EXPECT_EQ(s.output_mode, 0);
    struct Row {
        const char* name;
        float amount;
        float k;
    };
    // k is 2 - 1.9 * amount with the amount held to at most 1, so amounts 1 and 2 give the same k
    // and NaN acts like 0. The expected value is written as 2.0f - 1.9f because that float
    // difference need not equal 0.1f.
    const Row rows[] = {{"amount 1", 1.0f, 2.0f - 1.9f}, {"amount 2", 2.0f, 2.0f - 1.9f}, {"amount NaN", kNaNf, 2.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        s.set_cutoff_amount(500.0f, row.amount);
        EXPECT_EQ(s.k(), row.k);
        // The comparison above pins the float rounding; this one ties the result to the plain
        // decimal value.
        EXPECT_NEAR(s.k(), row.amount == 2.0f || row.amount == 1.0f ? 0.1f : 2.0f, 1e-6f);
    }
    s.set_cutoff_q(1e9f, 100.0f);
    EXPECT_EQ(s.cutoff_hz(), 0.45f * 48000.0f);
    EXPECT_EQ(s.k(), 1.0f / 32.0f);
}

// A run of cutoffs that sweep, hold, sweep again and leave the range, in
// runs of several lengths (across the run's internal 64) and resonances,
// against set_cutoff_amount then tick for each sample: every output and the
// held state bit for bit.
TEST(SvfSectionF32, TheLowPassRunGivesTheSamplesOfSetAndTick) {
    std::vector<float> cutoffs;
    for (int i = 0; i < 300; ++i) {
        // The sweep climbs one octave every 60 samples, from 200 Hz to about 6.3 kHz at i = 299.
        // The later sweep down multiplies by 0.985 two hundred times and ends near 308 Hz.
        cutoffs.push_back(200.0f * std::exp2(static_cast<float>(i) / 60.0f));  // sweep up
    }
    cutoffs.insert(cutoffs.end(), 150, cutoffs.back());  // hold
    for (int i = 0; i < 200; ++i) {
        cutoffs.push_back(cutoffs.back() * 0.985f);  // sweep down
    }
    // Unusable and out-of-range cutoffs, some twice in a row, so that both a change to such a
    // value and a repeat of it are compared with the one-by-one path.
    cutoffs.insert(cutoffs.end(), {kNaNf, kNaNf, 1e9f, 5.0f, 5.0f, -std::numeric_limits<float>::infinity(), 20.0f});
    cutoffs.insert(cutoffs.end(), 90, 900.0f);
    std::vector<float> x(cutoffs.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The extra 0.5 on every seventh sample adds steps to the smooth sine, so the states also
        // see abrupt input.
        x[i] = static_cast<float>(sine(330.0, static_cast<int>(i), 48000.0)) + (i % 7 == 0 ? 0.5f : 0.0f);
    }
    // The nine lengths add up to 545 and there are 747 cutoffs, so the list starts over and the
    // last run is cut from 200 to 69. Lengths 63, 64 and 65 lie on both sides of the internal
    // block size.
    const std::size_t lengths[] = {1, 3, 64, 65, 200, 17, 128, 63, 4};
    // Six amounts against nine lengths, so the two lists pair up differently on the second round.
    // The repeated 0.16 covers a run whose resonance has not changed since the one before.
    const float amounts[] = {0.16f, 0.16f, 0.9f, kNaNf, 0.0f, 1.0f};
    // The coefficients and states as raw bits: comparing floats would treat +0 and -0 as equal and
    // a NaN as different from itself.
    const auto state = [](const SvfSectionF32& s) {
        return std::array<std::uint32_t, 8>{
            std::bit_cast<std::uint32_t>(s.cutoff_hz()), std::bit_cast<std::uint32_t>(s.g()),
            std::bit_cast<std::uint32_t>(s.k()),         std::bit_cast<std::uint32_t>(s.a1()),
            std::bit_cast<std::uint32_t>(s.a2()),        std::bit_cast<std::uint32_t>(s.a3()),
            std::bit_cast<std::uint32_t>(s.ic1eq()),     std::bit_cast<std::uint32_t>(s.ic2eq())};
    };
    for (const float rate : {48000.0f, 44100.0f}) {
        SCOPED_TRACE(rate);
        SvfSectionF32 each(rate);
        SvfSectionF32 run(rate);
        std::size_t turn = 0;
        for (std::size_t done = 0; done < x.size(); ++turn) {
            const std::size_t n = std::min(lengths[turn % std::size(lengths)], x.size() - done);
            const float amount = amounts[turn % std::size(amounts)];
            // Holds the input at first and is then passed as both input and output, so the run is
            // also tested in place. The reference below reads x, which stays intact.
            std::vector<float> low(x.begin() + static_cast<std::ptrdiff_t>(done),
                                   x.begin() + static_cast<std::ptrdiff_t>(done + n));
            run.low_pass_run(low.data(), cutoffs.data() + done, amount, low.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                each.set_cutoff_amount(cutoffs[done + i], amount);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(each.tick(x[done + i]).low), std::bit_cast<std::uint32_t>(low[i]))
                    << "sample " << done + i;
            }
            // Checked after each run, so state carried wrongly from one run to the next shows at
            // the boundary where it arises.
            ASSERT_EQ(state(each), state(run)) << "after sample " << done + n;
            done += n;
        }
    }
    SvfSectionF32 untouched(48000.0f);
    const auto before = state(untouched);
    // With a length of 0 the null pointers must not be read, and the amount 0.5 must not reach k
    // either, since the compared state includes it.
    untouched.low_pass_run(nullptr, nullptr, 0.5f, nullptr, 0);
    EXPECT_EQ(state(untouched), before);
}

// low + high is the first section's all-pass x - 2k band, for any input;
// the first section is followed by a twin to know its band output.
TEST(CrossoverSplit, BandsSumToTheAllPassAndDecayToZero) {
    CrossoverSplit split(48000.0f);
    split.set_cutoff(800.0);
    SvfSection twin(48000.0f);
    twin.set(800.0, 0.7071067811865476);
    // The split's Q is 1 / sqrt(2), so k is sqrt(2). The twin must use the same Q, or its band
    // output would not belong to the split's first section.
    EXPECT_DOUBLE_EQ(split.first.k(), std::sqrt(2.0));
    // A fixed seed, so a failing sample number can be reproduced.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (int n = 0; n < 4800; ++n) {
        const double x = noise(random);
        const CrossoverOutputs out = split.process(x);
        const SvfOutputs t = twin.tick(x);
        EXPECT_NEAR(out.low + out.high, x - 2.0 * twin.k() * t.band, 1e-12) << "sample " << n;
    }
    for (int n = 0; n < 200000 && !split.is_silent(); ++n) {
        split.process(0.0);
    }
    EXPECT_TRUE(split.is_silent());
}

TEST(BandBank, TuningFollowsTranspositionSpacingAndClamps) {
    const BandBank bank(48000.0f);
    const float defaults[] = {100, 125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600, 7500};
    for (std::size_t i = 0; i < kBandBankBands; ++i) {
        EXPECT_EQ(bank.effective_frequencies_hz()[i], defaults[i]) << "band " << i;
    }
    // The two outermost bands are a low pass and a high pass.
    EXPECT_EQ(bank.band(0).kind, BandKind::LowPass);
    EXPECT_EQ(bank.band(13).kind, BandKind::HighPass);

    BandBank slow(8000.0f);
    BandBankSettings up;
    up.transposition_semitones = 12.0f;
    slow.set_parameters(up);
    for (std::size_t i = 0; i < kBandBankBands; ++i) {
        // Twelve semitones double each frequency, and the limit is 0.45 * 8000 = 3600 Hz. The 1400
        // Hz band still fits at 2800, while 2000 would become 4000 and is held.
        const float expected = defaults[i] >= 2000.0f ? 3600.0f : 2.0f * defaults[i];
        EXPECT_EQ(slow.effective_frequencies_hz()[i], expected) << "band " << i;
        // The reported frequency and the one the filter really runs at are checked separately,
        // since either could miss the limit.
        EXPECT_EQ(slow.band(i).a.cutoff_hz(), expected) << "band " << i;
    }

    BandBank spread(48000.0f);
    BandBankSettings power;
    // The spacing power acts on the ratio to 1000 Hz: 1000 * (500/1000)^2 = 250 and 1000 *
    // (2000/1000)^2 = 4000, while 1000 stays in place.
    power.spacing_power = 2.0f;
    power.band_q = 100.0f;
    // The inner list leaves out the lowest band, so entry 5 belongs to band 6, and the NaN is
    // replaced by that band's 700 Hz.
    power.inner_frequencies_hz[5] = kNaNf;
    spread.set_parameters(power);
    EXPECT_FLOAT_EQ(spread.effective_frequencies_hz()[5], 250.0f);   // 500 Hz
    EXPECT_FLOAT_EQ(spread.effective_frequencies_hz()[7], 1000.0f);  // fixed point
    EXPECT_FLOAT_EQ(spread.effective_frequencies_hz()[9], 4000.0f);  // 2000 Hz
    EXPECT_EQ(spread.settings().inner_frequencies_hz[5], 700.0f);
    EXPECT_EQ(spread.settings().band_q, 32.0f);
    // The filter runs at a lower Q than the bank's setting: 1/k is about 20.6 when the setting is
    // held at 32.
    EXPECT_NEAR(1.0f / spread.band(3).a.k(), 20.6f, 0.01f);
    power.band_q = kNaNf;
    spread.set_parameters(power);
    // A NaN Q goes back to 7; it does not keep the 32 left by the call before.
    EXPECT_EQ(spread.settings().band_q, 7.0f);
}

TEST(BandBank, BandPassCentrePassesAtUnityAndClearSilences) {
    const float rate = 48000.0f;
    BandBank bank(rate);
    for (const std::size_t band : {std::size_t{2}, std::size_t{7}, std::size_t{11}}) {
        SCOPED_TRACE(band);
        // Removes the ringing of the previous tone, which would otherwise add to this band's
        // measurement.
        bank.clear();
        const double f = bank.effective_frequencies_hz()[band];
        double peak = 0.0;
        for (int n = 0; n < 96000; ++n) {
            const BandOutputs out = bank.process(static_cast<float>(0.5 * sine(f, n, rate)));
            // The first second is left out so that the narrow bands can build up before the peak
            // is taken. The allowed 0.1 dB is a factor of about 1.012.
            if (n >= 48000) {
                peak = std::max(peak, std::fabs(static_cast<double>(out[band])));
            }
        }
        EXPECT_NEAR(20.0 * std::log10(peak / 0.5), 0.0, 0.1);
    }
    bank.clear();
    for (const float v : bank.process(0.0f)) {
        // Any state that survived clear would leak into the output for a zero input. The bit
        // comparison also rules out -0.
        EXPECT_SAME_BITS(0.0f, v);
    }
    std::array<float, kBandBankBands> gains{};
    gains.fill(1.0f);
    gains[0] = 10.0f;
    gains[1] = kNaNf;
    BandOutputs ones{};
    ones.fill(1.0f);
    // Gain 10 is held at 4 and a NaN gain mutes its band, so the sum over 14 bands is 4 + 0 + 12 *
    // 1 = 16.
    const BandOutputs scaled = BandBank::scale_band_gains(ones, gains);
    EXPECT_EQ(scaled[0], 4.0f);
    EXPECT_EQ(scaled[1], 0.0f);
    EXPECT_EQ(BandBank::sum_bands(scaled), 16.0f);
}

TEST(BandBank, CopyMakesATwinAndNothingAllocates) {
    BandBank a(44100.0f);
    BandBank b(44100.0f);
    BandBankSettings s;
    s.transposition_semitones = -5.0f;
    // Opened after the banks are built, so only the calls from here to the check below are
    // counted.
    test_support::AllocationScope scope;
    a.set_parameters(s);
    for (int n = 0; n < 100; ++n) {
        a.process(static_cast<float>(sine(440.0, n, 44100.0)));
    }
    // b was never given the transposition or any samples, so the equal outputs below need both the
    // tuning and the filter states to be copied.
    b.copy_state(a);
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
    EXPECT_EQ(a.process(0.25f), b.process(0.25f));
}

TEST(LadderSection, ConstructionClampsTheRate) {
    const LadderSection fast(2e6f);
    EXPECT_EQ(fast.sample_rate_hz(), 1536000.0);
    const LadderSection slow(100.0f);
    EXPECT_EQ(slow.sample_rate_hz(), 8000.0);
    EXPECT_EQ(slow.parameters().cutoff_hz, 1200.0);
    // This is 0.8f widened to double, which differs from 0.8 in the eighth decimal.
    EXPECT_EQ(slow.k(), 0.800000011920929);
    EXPECT_EQ(slow.input_gain(), 1.0);
    EXPECT_EQ(slow.precision(), LadderPrecision::Single);
}

// Linear, without feedback: LP6 is the trapezoidal one-pole of the input
// (worked out here on its own), and LP6 + HP6 gives back the driven input.
TEST(LadderSection, LinearLadderIsFourOnePoles) {
    LadderSection ladder(48000.0f);
    // The zero second value switches off the feedback and the third is the input gain in dB:
    // 10^(6/20) is about 1.995.
    ladder.set_parameters({2000.0, 0.0, 6.0, 0.0, 0.0});
    const double gain = std::pow(10.0, 6.0 / 20.0);
    EXPECT_DOUBLE_EQ(ladder.input_gain(), gain);
    const double g = std::tan(std::numbers::pi * 2000.0 / 48000.0);
    double s = 0.0;
    for (int n = 0; n < 2000; ++n) {
        const double x = 0.3 * sine(440.0, n, 48000.0) + 0.1 * sine(5000.0, n, 48000.0);
        const LadderOutputs out = ladder.process(x);
        // With g about 0.1317, a first driven sample v gives lp = 0.1317 v / 1.1317, about 0.116
        // v, and the state becomes twice that, 0.233 v. The stage state must be updated after lp
        // is formed, because lp uses the old one.
        const double lp = (s + g * x * gain) / (1.0 + g);
        s = 2.0 * lp - s;
        EXPECT_NEAR(out.low_pass[0], lp, 1e-12);
        EXPECT_NEAR(out.low_pass[0] + out.high_pass[0], x * gain, 1e-12);
        // A linear ladder is solved directly, so no Newton step may be counted.
        EXPECT_EQ(ladder.last_iteration_count(), 0);
    }
    LadderSection settle(48000.0f);
    settle.set_parameters({500.0, 0.0, 0.0, 0.0, 0.0});
    LadderOutputs out;
    for (int n = 0; n < 48000; ++n) {
        out = settle.process(0.4);
    }
    // Four stages of unity gain at zero frequency pass a constant unchanged; one second is ample
    // for them to settle at 500 Hz.
    EXPECT_NEAR(out.low_pass[3], 0.4, 1e-12);
    EXPECT_NEAR(out.high_pass[3], 0.0, 1e-12);
}

// Above the oscillation point and fed +-1e9, both solves stay finite and
// within +-1e6; a NaN sample counts as 0.
TEST(LadderSection, RunawayIsClampedAndCounted) {
    for (const bool precise : {false, true}) {
        SCOPED_TRACE(precise ? "precise" : "fast");
        LadderSection ladder(48000.0f);
        ladder.set_parameters({1500.0, 1.25, 36.0, 1.0, 1.0});
        for (int n = 0; n < 2000; ++n) {
            // A square wave that changes sign every 7 samples, so the states are pushed against
            // both limits in turn.
            const double x = (n / 7) % 2 == 0 ? 1e9 : -1e9;
            if (precise) {
                const LadderOutputs out = ladder.process(x);
                for (const double v : out.low_pass) ASSERT_LE(std::fabs(v), 1e6);
                for (const double v : out.high_pass) ASSERT_LE(std::fabs(v), 1e6);
                ASSERT_LE(std::fabs(out.band_pass_24), 1e6);
            } else {
                const LadderOutputsF32 out = ladder.process_f32(static_cast<float>(x));
                for (const float v : out.low_pass) ASSERT_LE(std::fabs(v), 1e6f);
                for (const float v : out.high_pass) ASSERT_LE(std::fabs(v), 1e6f);
                ASSERT_LE(std::fabs(out.band_pass_12), 1e6f);
            }
            // The states are checked besides the outputs, because a bad state would spoil every
            // later sample.
            for (const double v : ladder.states()) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1e6);
        }
        LadderSection quiet(48000.0f);
        // A fresh section has zero states, so an input counted as 0 must give exactly 0. It must
        // not be recorded as a fault either.
        const LadderOutputs nan_out = quiet.process(kNaN);
        EXPECT_EQ(nan_out.low_pass[3], 0.0);
        EXPECT_EQ(quiet.fault_count(), 0u);
    }
}

// The Newton solves meet their tolerances on a driven signal and agree
// with each other.
TEST(LadderSection, NonlinearSolvesConvergeAndAgree) {
    LadderSection fast(48000.0f);
    LadderSection precise(48000.0f);
    fast.set_parameters_f32({1800.0f, 0.9f, 12.0f, 1.0f, 0.5f});
    // 0.9f is widened on purpose: 0.9 as a double is another number, and the equality of the two k
    // values below would fail.
    precise.set_parameters({1800.0, static_cast<double>(0.9f), 12.0, 1.0, 0.5});
    EXPECT_EQ(fast.precision(), LadderPrecision::Single);
    EXPECT_EQ(precise.precision(), LadderPrecision::Double);
    EXPECT_EQ(fast.k(), precise.k());
    for (int n = 0; n < 4800; ++n) {
        const double x = 0.8 * sine(220.0, n, 48000.0);
        const LadderOutputsF32 a = fast.process_f32(static_cast<float>(x));
        const LadderOutputs b = precise.process(x);
        ASSERT_NEAR(a.low_pass[3], b.low_pass[3], 1e-5) << "sample " << n;
        ASSERT_NEAR(a.band_pass_12, b.band_pass_12, 1e-5) << "sample " << n;
        ASSERT_LE(b.low_pass[3], 10.0);
    }
    // The counts cover all 4800 samples, whereas the residual and the iteration count below
    // describe the last one only. An iteration count above 0 shows that the nonlinear solve really
    // ran.
    EXPECT_EQ(fast.unconverged_count(), 0u);
    EXPECT_EQ(precise.unconverged_count(), 0u);
    EXPECT_LT(precise.last_residual(), 1e-12);
    EXPECT_GT(precise.last_iteration_count(), 0);
    EXPECT_LE(precise.last_iteration_count(), 16);

    const double g = precise.g();
    const double k = precise.k();
    precise.set_parameters({1800.0, static_cast<double>(0.9f), 12.0, 0.5, 0.5});  // amount only
    // g and k do not depend on the fourth value, so changing it alone must keep their bits.
    EXPECT_SAME_BITS(g, precise.g());
    EXPECT_SAME_BITS(k, precise.k());
}

// Both paths decay to exact zeros: the fast one flushes below 1e-30, the
// precise one exactly the subnormals (it once sat near 3e-323 for ever).
TEST(LadderSection, ImpulseDecaysToExactZerosOnBothPaths) {
    for (const bool precise : {false, true}) {
        SCOPED_TRACE(precise ? "precise" : "fast");
        LadderSection ladder(48000.0f);
        if (precise) {
            ladder.set_parameters({3000.0, 0.5, 0.0, 0.0, 0.0});
        } else {
            ladder.set_parameters_f32({3000.0f, 0.5f, 0.0f, 0.0f, 0.0f});
        }
        // Looks at the stage outputs as well as the states, since either could hold a tiny
        // remainder after the other is zero.
        const auto settled = [&] {
            for (int i = 0; i < 4; ++i) {
                if (ladder.states()[i] != 0.0 || ladder.stage_outputs()[i] != 0.0) return false;
            }
            return true;
        };
        // The two calls return different types, so both branches are cast to void to give the
        // conditional one type.
        precise ? (void)ladder.process(1.0) : (void)ladder.process_f32(1.0f);
        int n = 0;
        for (; n < 200000 && !settled(); ++n) {
            precise ? (void)ladder.process(0.0) : (void)ladder.process_f32(0.0f);
            for (const double v : ladder.states()) {
                // Checked on every sample of the decay, so a subnormal that appears only briefly
                // is caught too.
                ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL) << "sample " << n;
            }
        }
        EXPECT_TRUE(settled()) << ladder.states()[3];
    }
}

// Setting and running every section allocates nothing.
TEST(FilterSections, SetAndProcessNeverAllocate) {
    SvfSection svf(48000.0f);
    SvfSectionF32 svf32(48000.0f);
    CrossoverSplit split(48000.0f);
    LadderSection ladder(48000.0f);
    BandBank bank(48000.0f);
    // Starts after construction, so only setting, running and clearing are counted.
    const test_support::AllocationScope scope;
    for (int n = 0; n < 256; ++n) {
        const double x = sine(300.0 + n, n, 48000.0);
        // The cutoff moves on every pass, so the coefficients are really derived again rather than
        // skipped as unchanged.
        svf.set(500.0 + n, 0.9);
        svf.set_bell(800.0, 1.2, 3.0);
        svf.tick(x);
        svf32.set_cutoff_q(500.0f + n, 2.0f);
        svf32.set_cutoff_amount(700.0f, 0.4f);
        svf32.tick(static_cast<float>(x));
        split.set_cutoff(200.0 + n);
        split.process(x);
        ladder.set_parameters({1000.0 + n, 0.6, 3.0, 1.0, 0.5});
        ladder.process(x);
        // The ladder goes from double to single parameters and back on every pass, so switching
        // precision is covered by the count as well.
        ladder.set_parameters_f32({1000.0f, 0.6f, 3.0f, 1.0f, 0.5f});
        ladder.process_f32(static_cast<float>(x));
        bank.process(static_cast<float>(x));
    }
    svf.clear();
    split.clear();
    bank.clear();
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
}

TEST(LadderSlopeGain, InterpolatesBetweenSlopes) {
    LadderOutputs out;
    // Powers of two keep the taps and the midpoints between them exact, so the results can be
    // compared for equality in double and in float.
    out.low_pass = {1.0, 2.0, 4.0, 8.0};
    out.high_pass = {-1.0, -2.0, -4.0, -8.0};
    struct Row {
        const char* name;
        double slope;
        double low;
        double high;
    };
    // Taps lie 6 dB apart and values between them are interpolated linearly: 9 is midway between 1
    // and 2, giving 1.5, and 15 midway between 2 and 4, giving 3. Slopes outside 6..24 are held at
    // the nearer end, and NaN acts like 24.
    const Row rows[] = {{"6", 6.0, 1.0, -1.0},   {"30", 30.0, 8.0, -8.0}, {"NaN", kNaN, 8.0, -8.0},
                        {"9", 9.0, 1.5, -1.5},   {"15", 15.0, 3.0, -3.0}, {"18", 18.0, 4.0, -4.0},
                        {"24", 24.0, 8.0, -8.0}, {"2", 2.0, 1.0, -1.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ladder_slope_gain(out, 0, row.slope), row.low);
        EXPECT_EQ(ladder_slope_gain(out, 1, row.slope), row.high);
        LadderOutputsF32 narrow;
        // Only the low-pass taps are filled, so the float version is checked for output 0 alone.
        for (int i = 0; i < 4; ++i) {
            narrow.low_pass[i] = static_cast<float>(out.low_pass[i]);
        }
        EXPECT_EQ(ladder_slope_gain_f32(narrow, 0, static_cast<float>(row.slope)), static_cast<float>(row.low));
    }
}

}  // namespace
}  // namespace filter_core
