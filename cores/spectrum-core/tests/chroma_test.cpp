/*
 * Folds magnitude spectra into twelve pitch classes and measures, in cents, how far their energy
 * sits from the nearest semitones. Single-bin spectra from one_bin_at pin down rounding and
 * frequency limits, where the expected value can be worked out by hand. Random spectra, drawn from
 * generators with fixed seeds, go through the library and through a numpy script that receives the
 * magnitudes as x and leaves its answer in y. The tests share no state and can run in any order.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "numpy_route.hpp"
#include "spectrum_core/chroma.hpp"

namespace spectrum_core {
namespace {

// A spectrum of two bins whose bin 1 lies at `hz`: rate = 100 hz with an fft
// size of 100.
struct OneBin {
    std::vector<float> magnitudes;
    std::uint32_t rate;
    std::size_t fft_size;
};

// The rate is a whole number, so hz is kept to 0.01: 226.45 becomes rate 22645, and bin 1 lies at
// 22645 / 100 = 226.45 Hz.
OneBin one_bin_at(double hz, float magnitude = 1.0f) {
    return {{0.0f, magnitude}, static_cast<std::uint32_t>(std::lround(hz * 100.0)), 100};
}

TEST(Chroma, SingleBinsLandInTheirPitchClass) {
    struct Case {
        const char* name;
        double hz;
        int pitch_class;  // -1: adds nothing
    };
    // The quarter-tone case sits just past the rounding point: 12 * log2(226.45 / 440) + 69 is
    // about 57.5003, which rounds to 58, and 58 % 12 = 10.
    const Case cases[] = {
        {"A4", 440.0, 9},
        {"middle C", 261.63, 0},
        {"A3 quarter-tone sharp rounds up to A#", 226.45, 10},
        {"B7", 3951.07, 11},
        {"below 20 Hz", 19.0, -1},
        {"above 5,000 Hz", 5010.0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A magnitude other than 1 shows that the result is normalized: a lone bin must give
        // exactly 1 whatever its size.
        const OneBin bin = one_bin_at(c.hz, 2.5f);
        const Chroma chroma = frame_chroma(bin.magnitudes, bin.rate, bin.fft_size);
        Chroma expected{};
        if (c.pitch_class >= 0) {
            expected[static_cast<std::size_t>(c.pitch_class)] = 1.0f;
        }
        EXPECT_EQ(chroma, expected);
    }
}

TEST(Chroma, RangeBoundsAreInclusiveAndBinZeroIsSkipped) {
    // Rate 1,000, fft size 100: bins every 10 Hz; 100 Hz is nearest G2 (7), 110 Hz is A2 (9).
    std::vector<float> magnitudes(20, 0.0f);
    magnitudes[0] = 100.0f;
    magnitudes[10] = 1.0f;
    magnitudes[11] = 3.0f;
    magnitudes[12] = -4.0f;  // negatives count as 0
    Chroma expected{};
    expected[7] = 0.25f;
    expected[9] = 0.75f;
    // Both bounds fall on a bin and both bins count: 1 / (1 + 3) = 0.25 and 3 / 4 = 0.75.
    EXPECT_EQ(chroma_from_spectrum(magnitudes, 1000, 100, 100.0f, 110.0f), expected);
    Chroma only_a{};
    only_a[9] = 1.0f;
    // 120 Hz is in this range too, but its -4 is clamped to 0, so A keeps the whole sum of 3.
    EXPECT_EQ(chroma_from_spectrum(magnitudes, 1000, 100, 105.0f, 120.0f), only_a);
    EXPECT_EQ(chroma_from_spectrum(magnitudes, 0, 100, 20.0f, 5000.0f), Chroma{});
    EXPECT_EQ(chroma_from_spectrum(magnitudes, 1000, 0, 20.0f, 5000.0f), Chroma{});
}

TEST(Chroma, NormalizeDividesByTheSumUnlessSilent) {
    EXPECT_EQ(normalize_chroma(Chroma{}), Chroma{});
    EXPECT_EQ(normalize_chroma(Chroma{2, 2}), (Chroma{0.5f, 0.5f}));
    // A sum of 2e-8 counts as silence: the values come back unscaled instead of being blown up to
    // 0.5 each.
    const Chroma faint{1e-8f, 1e-8f};
    EXPECT_EQ(normalize_chroma(faint), faint);
}

TEST(Chroma, MatchesNumpyOnARandomSpectrum) {
    std::mt19937 rng(4);
    std::exponential_distribution<float> dist(1.0f);
    std::vector<float> magnitudes(2049);
    for (float& m : magnitudes) {
        m = dist(rng);
    }
    const Chroma chroma = frame_chroma(magnitudes, 22050, 4096);
    // numpy's round is to even; floor(m + 0.5) rounds halves up, which only
    // differs from away-from-zero for negative MIDI numbers (none here).
    const auto expected = reference::run_numpy(
        "f = np.arange(len(x)) * 22050 / 4096; keep = (np.arange(len(x)) >= 1) & (f >= 20) & (f <= 5000)\n"
        "pc = np.floor(12 * np.log2(f[keep] / 440) + 69 + 0.5).astype(int) % 12\n"
        "s = np.bincount(pc, weights=x[keep], minlength=12); y = s / s.sum()",
        magnitudes);
    ASSERT_EQ(expected.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_NEAR(chroma[i], expected[i], 1e-5f) << "class " << i;
    }
}

TEST(Tuning, DeviationOfSingleBins) {
    const OneBin a4 = one_bin_at(440.0);
    const TuningDeviation exact = accumulate_chroma(a4.magnitudes, a4.rate, a4.fft_size);
    EXPECT_TRUE(exact.found);
    EXPECT_EQ(exact.cents, 0.0f);

    // 452.89 Hz is 49.99 cents above A4.
    const OneBin sharp = one_bin_at(452.89);
    const TuningDeviation half = accumulate_chroma(sharp.magnitudes, sharp.rate, sharp.fft_size);
    EXPECT_TRUE(half.found);
    EXPECT_NEAR(half.cents, 50.0f, 0.1f);
    EXPECT_EQ(estimate_frame_tuning(sharp.magnitudes, sharp.rate, sharp.fft_size), half.cents);

    // 50 Hz and 5,000 Hz are inside the range, 49 Hz and 5,010 Hz outside.
    EXPECT_TRUE(accumulate_chroma(one_bin_at(50.0).magnitudes, 5000, 100).found);
    EXPECT_TRUE(accumulate_chroma(one_bin_at(5000.0).magnitudes, 500000, 100).found);
    EXPECT_FALSE(accumulate_chroma(one_bin_at(49.0).magnitudes, 4900, 100).found);
    EXPECT_FALSE(accumulate_chroma(one_bin_at(5010.0).magnitudes, 501000, 100).found);
}

TEST(Tuning, NothingFoundWithoutEnergy) {
    const std::vector<float> zeros(100, 0.0f);
    struct Case {
        const char* name;
        std::vector<float> magnitudes;
        std::uint32_t rate;
        std::size_t fft_size;
    };
    // At 44,100 Hz and size 198 the bins are about 223 Hz apart, so many lie within 50 to 5,000
    // Hz; the silent and negative cases lack energy, not bins in range.
    const Case cases[] = {
        {"silent", zeros, 44100, 198},
        {"empty", {}, 44100, 198},
        {"rate 0", std::vector<float>(100, 1.0f), 0, 198},
        {"fft size 0", std::vector<float>(100, 1.0f), 44100, 0},
        {"negative magnitudes", std::vector<float>(100, -1.0f), 44100, 198},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(accumulate_chroma(c.magnitudes, c.rate, c.fft_size).found);
        EXPECT_EQ(estimate_frame_tuning(c.magnitudes, c.rate, c.fft_size), std::nullopt);
    }
}

TEST(Tuning, WeightedMeanMatchesNumpy) {
    std::mt19937 rng(12);
    std::exponential_distribution<float> dist(1.0f);
    std::vector<float> magnitudes(4097);
    for (float& m : magnitudes) {
        m = dist(rng);
    }
    const auto cents = estimate_frame_tuning(magnitudes, 44100, 8192);
    ASSERT_TRUE(cents.has_value());
    // Each bin's signed distance to its nearest semitone is weighted by its magnitude. 460 Hz
    // gives m = 69.77, which is nearest to 70, so d is about -23 cents.
    const auto expected = reference::run_numpy(
        "f = np.arange(len(x)) * 44100 / 8192; keep = (np.arange(len(x)) >= 1) & (f >= 50) & (f <= 5000)\n"
        "m = 12 * np.log2(f[keep] / 440) + 69; d = (m - np.floor(m + 0.5)) * 100\n"
        "w = x[keep].astype(np.float64); y = [np.clip((w * d).sum() / w.sum(), -50, 50)]",
        magnitudes);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_NEAR(*cents, expected[0], 1e-2f);
}

}  // namespace
}  // namespace spectrum_core
