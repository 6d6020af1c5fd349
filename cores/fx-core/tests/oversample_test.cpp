/*
 * Tests FIR designs, the oversampling built on them, a phase table for true-peak estimation, a
 * frame delay line and a three-band crossover. Filters are judged mostly by behaviour: an impulse
 * or sine goes through, and the result is checked for gain, delay or band separation by direct
 * frequency sums or sample-by-sample comparison. Exact equality is kept for results that must not
 * drift at all, such as copied state, equivalent designs and cleared filters. Several cases wrap
 * the processing calls in an allocation scope, because those calls have to run without touching
 * the heap. Misuse that stops the process, and the first use of the shared table, run in child
 * processes.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fx_core/gate/lookahead_line.hpp"
#include "fx_core/multiband/three_band_crossover.hpp"
#include "fx_core/oversample/fir_designs.hpp"
#include "fx_core/oversample/oversampler.hpp"
#include "fx_core/oversample/true_peak_table.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"

namespace fx_core {
namespace {

// |sum h[n] e^{-i w n}| at w = pi x `nyquist_fraction`.
double magnitude(const std::vector<double>& h, double nyquist_fraction) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        // Evaluates the transform directly at one frequency, so the response may have any length
        // and the frequency need not fall on a grid. The cost is one pass over the taps per call.
        sum += h[n] * std::polar(1.0, -std::numbers::pi * nyquist_fraction * static_cast<double>(n));
    }
    return std::abs(sum);
}

TEST(FirDesigns, AntiAliasLowpassShapeAndResponse) {
    const std::vector<float> g = AntiAliasFir::design_79_tap();
    ASSERT_EQ(g.size(), 79u);
    // Index 39 is the centre of 79 taps, (79 - 1) / 2, and the value there equals the cutoff as a
    // fraction of Nyquist.
    EXPECT_EQ(g[39], 0.435f);
    for (std::size_t i = 0; i < 79; ++i) {
        // Mirror symmetry gives linear phase, a constant delay of 39 samples at the filter's own
        // rate.
        ASSERT_NEAR(g[i], g[78 - i], 1e-7f) << "tap " << i;
    }
    EXPECT_NEAR(g[0], 5.3e-6, 0.2e-6);
    EXPECT_NEAR(std::accumulate(g.begin(), g.end(), 0.0), 1.0, 1e-4);
    // The edge at 0.435 of Nyquist with a Kaiser beta of 7: flat well below
    // it, more than 60 dB down well above it.
    const std::vector<double> h(g.begin(), g.end());
    for (double f : {0.0, 0.1, 0.2, 0.3}) {
        EXPECT_NEAR(magnitude(h, f), 1.0, 1e-3) << "at " << f << " of Nyquist";
    }
    // The gap between 0.3 and 0.56 is the transition around the edge, where neither bound applies.
    // A magnitude of 1e-3 is -60 dB.
    for (double f : {0.56, 0.7, 0.85, 1.0}) {
        EXPECT_LT(magnitude(h, f), 1e-3) << "at " << f << " of Nyquist";
    }
    // The tap-count entry is the same design.
    const std::vector<float> by_count = kaiser_lowpass_taps(79, 39.0f, static_cast<float>(kaiser_i0(7.0)));
    ASSERT_EQ(by_count.size(), g.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
        EXPECT_SAME_BITS(g[i], by_count[i]);
    }
    // So is the fixed array, which allocates nothing.
    std::array<float, 79> fixed{};
    {
        // The target array is declared outside the scope, so only the design call and the
        // assignment are counted.
        const test_support::AllocationScope scope;
        fixed = AntiAliasFir::design_79_tap_array();
        EXPECT_EQ(scope.counts().allocations, 0u);
    }
    for (std::size_t i = 0; i < g.size(); ++i) {
        EXPECT_SAME_BITS(g[i], fixed[i]);
    }
    // A sub-range is the matching slice; empty and reversed ranges give nothing.
    const std::vector<float> middle = design_kaiser_lowpass(30, 50, 39.0f, static_cast<float>(kaiser_i0(7.0)));
    // The range is half-open: 30 up to but not including 50 gives 20 taps, so full-filter tap 39
    // lands at index 39 - 30 = 9.
    ASSERT_EQ(middle.size(), 20u);
    EXPECT_SAME_BITS(g[39], middle[9]);
    EXPECT_TRUE(design_kaiser_lowpass(5, 5, 39.0f, 1.0f).empty());
    EXPECT_TRUE(design_kaiser_lowpass(6, 5, 39.0f, 1.0f).empty());
}

TEST(FirDesigns, KaiserBesselSeries) {
    EXPECT_EQ(kaiser_i0(0.0), 1.0);
    // I0(7) and I0(8) from the power series in closed form elsewhere:
    // 168.5939085... and 427.5641157...
    EXPECT_NEAR(kaiser_i0(7.0), 168.59390851028, 1e-8);
    // The tolerance of 1e-8 on a value of several hundred needs the series carried on until its
    // terms stop mattering in double precision.
    EXPECT_NEAR(kaiser_i0(8.0), 427.56411572181, 1e-8);
}

TEST(FirDesigns, HalfbandTapsAndResponse) {
    const std::array<float, 24> h = HalfbandFir::design_24_tap();
    for (std::size_t j = 0; j < 24; ++j) {
        ASSERT_EQ(h[j], h[23 - j]) << "tap " << j;
    }
    // Signs alternate from the centre outwards: +, -, +, ...
    for (std::size_t j = 12; j < 24; ++j) {
        // Together with the mirror symmetry this fixes every sign: tap 23 is an odd 11 steps out,
        // hence negative, and so is tap 0.
        EXPECT_EQ(h[j] > 0.0f, (j - 12) % 2 == 0) << "tap " << j;
    }
    EXPECT_NEAR(h[12], 0.316, 0.002);
    EXPECT_NEAR(h[0], -3.2e-5, 0.3e-5);
    // These taps give half of the DC gain; the centre tap of 0.5, which is not stored among them,
    // gives the other half.
    EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 0.5, 1e-4);
    // The 47-tap filter: unity at DC, one half at a quarter of the rate, and
    // the stopband far down.
    std::vector<double> full(47, 0.0);
    full[23] = 0.5;
    for (std::size_t j = 0; j < 24; ++j) {
        // Stored taps go to the even positions 0 to 46 and the centre sits at 23, so taps 11 and
        // 12 land beside it at 22 and 24. The other odd positions stay zero.
        full[2 * j] = h[j];
    }
    EXPECT_NEAR(magnitude(full, 0.0), 1.0, 1e-4);
    // At this frequency every tap an odd distance from the centre contributes nothing, which
    // leaves just the 0.5 centre tap. That is why the tolerance can be much tighter here than at
    // DC.
    EXPECT_NEAR(magnitude(full, 0.5), 0.5, 1e-6);
    EXPECT_NEAR(magnitude(full, 0.3), 1.0, 1e-3);
    for (double f : {0.7, 0.85, 1.0}) {
        EXPECT_LT(magnitude(full, f), 1e-3) << "at " << f << " of Nyquist";
    }
}

TEST(Oversampler, FourTimesRoadDelaysByExactly42) {
    EXPECT_EQ(oversampler_fir_shape(), (FirShape{79, 316}));
    OversamplingChannel channel;
    std::vector<double> response;
    for (int n = 0; n < 200; ++n) {
        response.push_back(channel.downsample4(channel.upsample4(n == 0 ? 1.0f : 0.0f)));
    }
    // Compared by magnitude, since the response also has negative lobes.
    const auto peak = std::max_element(response.begin(), response.end(),
                                       [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(peak - response.begin(), 42);
    double weighted = 0.0;
    double total = 0.0;
    for (std::size_t n = 0; n < response.size(); ++n) {
        // The centre of mass gives the delay at low frequencies including any fraction of a
        // sample, which the integer peak position cannot show.
        weighted += static_cast<double>(n) * response[n];
        total += response[n];
    }
    EXPECT_NEAR(weighted / total, 42.0, 1e-3);

    // DC settles at 1; a slow sine comes back 42 samples late.
    channel.clear();
    float last = 0.0f;
    // Far more samples than the filters remember, so the start-up transient has died away before
    // the last output is read.
    for (int n = 0; n < 400; ++n) {
        last = channel.downsample4(channel.upsample4(1.0f));
    }
    EXPECT_NEAR(last, 1.0f, 1e-4f);
    channel.clear();
    std::vector<float> in;
    std::vector<float> out;
    for (int n = 0; n < 1000; ++n) {
        in.push_back(static_cast<float>(0.8 * std::sin(2.0 * std::numbers::pi * 0.01 * n)));
        out.push_back(channel.downsample4(channel.upsample4(in.back())));
    }
    for (int n = 200; n < 1000; ++n) {
        // The sine moves by up to 0.8 x 2 pi x 0.01, about 0.05 per sample, so a delay wrong by a
        // single sample would exceed the tolerance many times over. The first 200 outputs are
        // skipped as start-up.
        ASSERT_NEAR(out[n], in[n - 42], 1e-3f) << "sample " << n;
    }
    // The four samples in between follow the signal at four times the rate.
    channel.clear();
    std::array<float, 4> up{};
    for (int n = 0; n < 300; ++n) {
        up = channel.upsample4(static_cast<float>(std::sin(2.0 * std::numbers::pi * 0.01 * n)));
    }
    // Interpolation delays by 23 samples of 2x and 23 of 4x: the four
    // samples stand 17.25, 17, 16.75 and 16.5 base samples back.
    for (int k = 0; k < 4; ++k) {
        // 23 samples at 2x are 11.5 base samples and 23 at 4x are 5.75, together 17.25. The last
        // input is number 299, so the four outputs stand for times 281.75, 282, 282.25 and 282.5.
        const double t = 299.0 - 17.25 + 0.25 * k;
        EXPECT_NEAR(up[static_cast<std::size_t>(k)], std::sin(2.0 * std::numbers::pi * 0.01 * t), 2e-3) << k;
    }
}

TEST(Oversampler, DecimatingHalfByMode) {
    struct Row {
        const char* name;
        std::uint8_t mode;
        std::size_t samples;
    };
    // Mode 200 stands for any value above the defined ones, which has to act as the four-sample
    // mode instead of failing.
    const Row rows[] = {{"one", 0, 1}, {"two", 1, 2}, {"four", 2, 4}, {"four (any other)", 200, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HalfbandOversampler over(row.mode, 79);
        EXPECT_EQ(over.samples_per_output(), row.samples);
        // Every mode gets the same four-sample block, even those that report one or two samples
        // per output.
        const std::array<float, 4> ones{1.0f, 1.0f, 1.0f, 1.0f};
        float last = 0.0f;
        for (int n = 0; n < 300; ++n) {
            last = over.downsample(ones);
        }
        EXPECT_NEAR(last, 1.0f, 1e-4f);
        over.clear();
        const std::array<float, 4> zeros{};
        for (int n = 0; n < 100; ++n) {
            // The comparison is on bits, so a leftover of any size fails, and so does a negative
            // zero.
            ASSERT_SAME_BITS(0.0f, over.downsample(zeros));
        }
    }
    HalfbandOversampler direct(0, 79);
    const std::array<float, 1> odd{-0.3721f};
    // In mode 0 the very first output already equals the input bit for bit: no filter, delay or
    // rounding comes between. A block of one sample is enough there.
    EXPECT_SAME_BITS(-0.3721f, direct.downsample(odd));
}

TEST(Oversampler, CopyStateOnlyBetweenTwinsOfOneMode) {
    HalfbandOversampler a(1, 79);
    HalfbandOversampler b(2, 79);
    HalfbandOversampler twin(2, 79);
    for (int n = 0; n < 50; ++n) {
        const float s = static_cast<float>(std::sin(0.3 * n));
        const std::array<float, 4> block{s, -s, 0.5f * s, 0.25f};
        a.downsample(block);
        b.downsample(block);
    }
    // Snapshot for showing that a refused copy changes nothing: ring contents, write index and
    // half-band stage must all match it afterwards.
    const HalfbandOversampler a_before = a;
    EXPECT_FALSE(a.copy_state(b));
    EXPECT_EQ(a.decimation().ring, a_before.decimation().ring);
    EXPECT_EQ(a.decimation().index, a_before.decimation().index);
    EXPECT_EQ(a.stage().decimation_ring, a_before.stage().decimation_ring);

    test_support::AllocationScope scope;
    EXPECT_TRUE(twin.copy_state(b));
    const std::array<float, 4> next{0.1f, 0.2f, -0.3f, 0.4f};
    for (int n = 0; n < 20; ++n) {
        // Running both on equal input compares all the state that affects the output, including
        // fields this test does not name. The scope above covers the copy as well as these calls.
        ASSERT_SAME_BITS(b.downsample(next), twin.downsample(next));
    }
    EXPECT_EQ(scope.counts().allocations, 0u);
}

TEST(OversamplerDeathTest, CopyBetweenTapCountsAndLongFiltersStop) {
    struct Case {
        const char* message;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"different tap counts",
         [] {
             HalfbandOversampler a(1, 79);
             const HalfbandOversampler b(1, 63);
             (void)a.copy_state(b);
         }},
        {"at most 128 taps", [] { const HalfbandOversampler too_long(1, 129); }},
    };
    // Each misuse runs in a child process, so its end does not stop the test. The message serves
    // both as trace label and as the pattern the child's error output must match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_DEATH(c.misuse(), c.message);
    }
    // Pins the limit from the allowed side: 128 taps construct normally while 129 stop the
    // process.
    const HalfbandOversampler longest(1, 128);
    EXPECT_EQ(longest.decimation().taps.size(), 128u);
}

TEST(TruePeakPhaseTable, PhasesSumToOneAndInterpolate) {
    const TruePeakPhaseTable& t = true_peak_phase_table();
    for (std::size_t j = 0; j < 129; ++j) {
        // Phase 0 is a unit impulse at the centre tap 64, so it returns the sample itself without
        // change.
        EXPECT_SAME_BITS(j == 64 ? 1.0f : 0.0f, t.at(j, 0));
    }
    for (std::size_t p = 0; p < 8; ++p) {
        double sum = 0.0;
        for (std::size_t j = 0; j < 129; ++j) {
            sum += t.at(j, p);
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << "phase " << p;
    }
    // Phase 4 lies midway between taps 63 and 64, where a perfectly symmetric interpolator would
    // weight both equally. The table has a small difference there, and the lower bound fails if it
    // is ever made symmetric.
    const double asymmetry = std::fabs(t.at(63, 4) - t.at(64, 4));
    EXPECT_GE(asymmetry, 1e-4);
    EXPECT_LT(asymmetry, 1e-3);
    // Phase p estimates the signal p/8 of a sample before the centre tap.
    for (std::size_t p = 1; p < 8; ++p) {
        double y = 0.0;
        for (std::size_t j = 0; j < 129; ++j) {
            y += t.at(j, p) * std::sin(0.3 * static_cast<double>(j));
        }
        // For example, phase 4 must give the sine at position 63.5. Checking against a known
        // signal also settles the direction, since a table shifted the other way would give 64.5.
        EXPECT_NEAR(y, std::sin(0.3 * (64.0 - static_cast<double>(p) / 8.0)), 2e-3) << "phase " << p;
    }
}

// Earlier cases of this process have built the table already, so the eight
// first callers race in a child process that starts afresh.
TEST(TruePeakPhaseTableDeathTest, ConcurrentFirstCallersShareOneTable) {
    // With this style the child runs the test binary anew instead of continuing from a fork, so
    // the table is not yet built there. It has to be set before the death assertion.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> waiting{8};
            std::atomic<const TruePeakPhaseTable*> seen[8];
            std::vector<std::thread> threads;
            for (auto& slot : seen) {
                // Capturing by reference works because each slot is an array element that outlives
                // the threads, which are joined before the array goes out of scope.
                threads.emplace_back([&] {
                    waiting.fetch_sub(1);
                    // Spins until all eight threads have arrived, so that their first calls come
                    // as close together as possible.
                    while (waiting.load() > 0) {
                    }
                    slot = &true_peak_phase_table();
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            bool same = true;
            for (auto& slot : seen) {
                // Besides the address, two tap values are read through each pointer, so a table
                // handed out before it was filled would also be noticed. The verdict reaches the
                // parent as the exit code.
                same = same && slot.load() == seen[0].load() && slot.load()->at(64, 0) == 1.0f &&
                       slot.load()->at(63, 0) == 0.0f;
            }
            std::exit(same ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LookaheadLine, DelaysWholeFramesAndCountsNonZeros) {
    LookaheadLine line(3);
    const LookaheadFrame frames[] = {{1, 0, 2, 0}, {0, 0, 0, 0}, {3, 4, 5, 6}, {0, -1, 0, 0}, {7, 7, 7, 7}};
    // The count covers the frames currently held. Frame 3 adds one non-zero value while frame 0
    // leaves with two, so 6 becomes 5; frame 4 then adds four as the all-zero frame 1 leaves,
    // giving 9.
    const std::uint64_t counts[] = {2, 2, 6, 5, 9};
    test_support::AllocationScope scope;
    for (std::size_t n = 0; n < 5; ++n) {
        const LookaheadFrame out = line.exchange_frame(frames[n]);
        EXPECT_EQ(out, n < 3 ? LookaheadFrame{} : frames[n - 3]) << "frame " << n;
        EXPECT_EQ(line.nonzero_count(), counts[n]) << "frame " << n;
    }
    // Five writes into three slots leave the position at 5 mod 3 = 2.
    EXPECT_EQ(line.position(), 2u);
    line.clear();
    EXPECT_EQ(line.nonzero_count(), 0u);
    EXPECT_EQ(line.position(), 0u);
    // After clearing, the line must give out silence again, not a frame stored before.
    EXPECT_EQ(line.exchange_frame({1, 1, 1, 1}), LookaheadFrame{});
    EXPECT_EQ(scope.counts().allocations, 0u);

    // With no delay the frame comes straight back and nothing is held, so the count stays zero.
    LookaheadLine none(0);
    EXPECT_EQ(none.exchange_frame({1, 2, 3, 4}), (LookaheadFrame{1, 2, 3, 4}));
    EXPECT_EQ(none.nonzero_count(), 0u);
}

TEST(ThreeBandCrossover, FrequenciesFromRequests) {
    struct Row {
        const char* name;
        float rate;
        double low;
        double high;
        CrossoverFrequencies expected;
    };
    // Not-a-number as a requested frequency selects the default for that crossover.
    const double nan = std::nan("");
    // The upper limit is 20 kHz or 0.45 of the rate, whichever is lower: 0.45 x 8000 = 3600, while
    // 48 kHz would allow 21600 and so gives 20000. The low crossover must stay a factor of 1.1225
    // under the high one, so a request of 3000 for both moves low to about 2673 and leaves high
    // alone.
    const Row rows[] = {
        {"defaults", 48000.0f, nan, nan, {180.0, 2800.0}},
        {"high above 20 kHz", 48000.0f, 180.0, 30000.0, {180.0, 20000.0}},
        {"high at 8 kHz", 8000.0f, 180.0, 30000.0, {180.0, 3600.0}},
        {"rate below 8 kHz counts as 8 kHz", 4000.0f, 180.0, 30000.0, {180.0, 3600.0}},
        {"rate not finite", nan, 180.0, 30000.0, {180.0, 20000.0}},
        {"low a whole tone below high", 48000.0f, 3000.0, 3000.0, {3000.0 / 1.122462048309373, 3000.0}},
        {"floors", 48000.0f, 10.0, 20.0, {30.0, 80.0}},
        {"low above high", 384000.0f, 19000.0, 20000.0, {20000.0 / 1.122462048309373, 20000.0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Exact equality, so the limits and the whole-tone division must be computed in double
        // precision just as the expected values are.
        EXPECT_EQ(crossover_frequencies(row.rate, row.low, row.high), row.expected);
    }
}

// The bands of an impulse: each one's response and their sum.
struct BandResponses {
    std::vector<double> low, middle, high, sum;
};

// Advances the crossover it is given, so the caller must pass one with empty state and a length
// that lets the tail die out; anything cut off would falsify the magnitudes.
BandResponses impulse_bands(ThreeBandCrossover& crossover, std::size_t length) {
    BandResponses r;
    for (std::size_t n = 0; n < length; ++n) {
        const ThreeBands b = crossover.split(n == 0 ? 1.0 : 0.0);
        r.low.push_back(b.low);
        r.middle.push_back(b.middle);
        r.high.push_back(b.high);
        r.sum.push_back(b.low + b.middle + b.high);
    }
    return r;
}

TEST(ThreeBandCrossover, BandsSumToAnAllPassAndSeparate) {
    struct Row {
        const char* name;
        float rate;
        double low;
        double high;
    };
    const Row rows[] = {{"defaults at 48 kHz", 48000.0f, 180.0, 2800.0},
                        {"narrow at 44.1 kHz", 44100.0f, 900.0, 1100.0},
                        {"wide at 96 kHz", 96000.0f, 60.0, 12000.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ThreeBandCrossover crossover(crossover_frequencies(row.rate, row.low, row.high), row.rate);
        // The slowest filter here, 60 Hz at 96 kHz, has a time constant of a few hundred samples,
        // so the response has long decayed by the end.
        const BandResponses r = impulse_bands(crossover, 16384);
        for (int i = 0; i <= 200; ++i) {
            const double f = std::pow(10.0, -4.0 + 4.0 * i / 200.0);  // 1e-4 .. 1 of Nyquist
            // Only the magnitude is flat. The sum still turns the phase, so comparing it with the
            // input sample by sample would fail.
            ASSERT_NEAR(magnitude(r.sum, f), 1.0, 1e-4) << "at " << f << " of Nyquist";
        }
        const double nyquist = row.rate / 2.0;
        const double f = crossover.low_split.first.cutoff_hz();
        const double g = crossover.high_split.first.cutoff_hz();
        // Two octaves past a crossover a band is more than 40 dB down.
        EXPECT_LT(magnitude(r.low, 4.0 * g / nyquist), 0.01);
        EXPECT_LT(magnitude(r.high, f / 4.0 / nyquist), 0.01);
        // The middle band is tested only if the crossovers lie more than four octaves apart. The
        // defaults, at 2800 / 180 = 15.6, just miss this, so the wide row alone gets here.
        if (g / f > 16.0) {
            EXPECT_LT(magnitude(r.middle, f / 4.0 / nyquist), 0.01);
            EXPECT_LT(magnitude(r.middle, 4.0 * g / nyquist), 0.01);
        }
    }
}

TEST(ThreeBandCrossover, RetuneKeepsStateAndClearSilences) {
    ThreeBandCrossover crossover(crossover_frequencies(48000.0f, 180.0, 2800.0), 48000.0f);
    EXPECT_TRUE(crossover.is_silent());
    for (int n = 0; n < 100; ++n) {
        crossover.split(std::sin(0.05 * n));
    }
    // Read after the sine has filled the filters, so the comparison below shows that retuning
    // replaces the tuning but leaves the running state untouched.
    const double state = crossover.low_split.first.ic1eq();
    test_support::AllocationScope scope;
    crossover.retune(crossover_frequencies(48000.0f, 250.0, 3000.0));
    EXPECT_EQ(crossover.low_split.first.ic1eq(), state);
    EXPECT_EQ(crossover.low_split.second.cutoff_hz(), 250.0);
    // The phase filter follows the high crossover, not the low one.
    EXPECT_EQ(crossover.phase.cutoff_hz(), 3000.0);
    EXPECT_FALSE(crossover.is_silent());
    crossover.clear();
    EXPECT_TRUE(crossover.is_silent());
    for (int n = 0; n < 10; ++n) {
        // Zero input after a clear must give exactly zero and leave the crossover silent, so no
        // residue can build up.
        const ThreeBands b = crossover.split(0.0);
        EXPECT_EQ(b.low + b.middle + b.high, 0.0);
    }
    EXPECT_TRUE(crossover.is_silent());
    EXPECT_EQ(scope.counts().allocations, 0u);
}

}  // namespace
}  // namespace fx_core
