#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/features/period/novelty.hpp"

namespace quorbel {
namespace {

using Frames = std::vector<std::vector<float>>;

// One-bin frames whose energies are the squares of the values.
Frames energies(std::initializer_list<float> e) {
    Frames frames;
    for (const float v : e) {
        frames.push_back({std::sqrt(v)});
    }
    return frames;
}

TEST(Novelty, EnergyFluxIsTheNormalisedRise) {
    const auto curve = energy_flux_novelty(energies({1, 4, 2, 6}));
    ASSERT_TRUE(curve.has_value());
    ASSERT_EQ(curve->size(), 3u);
    EXPECT_NEAR((*curve)[0], 0.75f, 1e-6f);
    EXPECT_EQ((*curve)[1], 0.0f);
    EXPECT_NEAR((*curve)[2], 1.0f, 1e-6f);
}

TEST(Novelty, ShortAndFlatInput) {
    const Frames one = {{1.0f, 2.0f}};
    const Frames two_flat = {{0.0f, 0.0f}, {0.0f, 0.0f}};
    const Frames two_rising = {{0.0f, 0.0f}, {1.0f, 3.0f}};
    EXPECT_TRUE(spectral_flux_novelty(one, 4)->empty());
    EXPECT_TRUE(energy_flux_novelty({})->empty());
    EXPECT_TRUE(hfc_novelty({}, 0)->empty());
    EXPECT_EQ(to_string(hfc_novelty(one, 0).error()), "Invalid input: Sample rate must be > 0");
    EXPECT_EQ(*energy_flux_novelty(two_flat), std::vector<float>{0.0f});
    EXPECT_EQ(*energy_flux_novelty(two_rising), std::vector<float>{1.0f});
    EXPECT_EQ(*hfc_novelty(two_rising, 44100), std::vector<float>{1.0f});
    EXPECT_EQ(*spectral_flux_novelty(two_rising, 1), std::vector<float>{1.0f});
}

TEST(Novelty, FrameChecks) {
    const Frames mismatched = {{1, 2, 3}, {1, 2, 3}, {1, 2}};
    const Frames empty_first = {{}, {}};
    const char* mismatch = "Invalid input: Inconsistent frame lengths: frame 0 has 3 bins, frame 2 has 2 bins";
    EXPECT_EQ(to_string(spectral_flux_novelty(mismatched, 4).error()), mismatch);
    EXPECT_EQ(to_string(energy_flux_novelty(mismatched).error()), mismatch);
    EXPECT_EQ(to_string(hfc_novelty(mismatched, 44100).error()), mismatch);
    EXPECT_EQ(to_string(band_energy_novelty(mismatched, 0, 3).error()), mismatch);
    EXPECT_EQ(to_string(mel_flux_novelty(mismatched, 44100, 40, 2, 30, 8000).error()), mismatch);
    EXPECT_EQ(to_string(energy_flux_novelty(empty_first).error()), "Invalid input: Empty magnitude frames");
}

TEST(Novelty, MaximumFilterIgnoresSmallMoves) {
    // A partial moving by one bin adds nothing, by two bins its full
    // compressed height.
    Frames frames(3, std::vector<float>(16, 0.0f));
    frames[0][4] = 10.0f;
    frames[1][5] = 10.0f;  // one-bin move: nothing
    frames[2][7] = 10.0f;  // two-bin move: full height
    const auto curve = spectral_flux_novelty(frames, 1);
    ASSERT_TRUE(curve.has_value());
    EXPECT_EQ(*curve, (std::vector<float>{0.0f, 1.0f}));
    // Filter 0 counts as 1.
    EXPECT_EQ(*spectral_flux_novelty(frames, 0), *curve);
}

TEST(Novelty, BandLimits) {
    Frames frames(3, std::vector<float>(16, 0.0f));
    frames[1][12] = 1.0f;
    frames[2][3] = 5.0f;
    EXPECT_TRUE(band_energy_novelty(frames, 10, 11)->empty());  // one bin
    EXPECT_TRUE(band_hfc_novelty(frames, 20, 30)->empty());     // beyond the bins
    // high_bin beyond the count is clamped: the band [10, 16) sees only bin 12.
    EXPECT_EQ(*band_energy_novelty(frames, 10, 1000), (std::vector<float>{1.0f, 0.0f}));
    // HFC weights by the absolute bin index.
    EXPECT_EQ(*band_hfc_novelty(frames, 0, 16), (std::vector<float>{12.0f / 63.0f, 1.0f}));
}

TEST(Novelty, MelFlux) {
    const Frames one_bin = {{1.0f}, {2.0f}};
    EXPECT_EQ(to_string(mel_flux_novelty(one_bin, 44100, 40, 2, 30, 8000).error()),
              "Invalid input: Not enough FFT bins");
    const Frames frames = {std::vector<float>(1025, 0.0f), std::vector<float>(1025, 1.0f)};
    EXPECT_EQ(to_string(mel_flux_novelty(frames, 0, 40, 2, 30, 8000).error()),
              "Invalid input: Sample rate must be > 0");
    // Broadband rise: one positive value, normalised to 1, for any usable
    // frequency limits (including the Nyquist fallbacks).
    for (const float fmax : {8000.0f, 0.0f, -5.0f, INFINITY, NAN}) {
        SCOPED_TRACE(fmax);
        EXPECT_EQ(*mel_flux_novelty(frames, 44100, 2, 2, 30, fmax), std::vector<float>{1.0f});
    }
    // fmin above Nyquist: the range is [nyquist, nyquist + 1], every point on
    // the last bins, no band has three distinct edges, the curve stays 0.
    EXPECT_EQ(*mel_flux_novelty(frames, 44100, 40, 2, 30000, 8000), std::vector<float>{0.0f});
    // Few bins: colliding points are pushed apart but never past the last bin.
    const Frames few = {std::vector<float>(6, 0.0f), std::vector<float>(6, 1.0f)};
    const auto curve = mel_flux_novelty(few, 8000, 40, 1, 0, 4000);
    ASSERT_TRUE(curve.has_value());
    EXPECT_EQ(*curve, std::vector<float>{1.0f});
}

TEST(Novelty, CombinedConditioning) {
    std::vector<float> a(10), b(9), c(12);
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i < a.size()) {
            a[i] = static_cast<float>(i % 3);
        }
        if (i < b.size()) {
            b[i] = static_cast<float>((i + 1) % 4);
        }
        c[i] = static_cast<float>(i % 2);
    }
    EXPECT_EQ(combined_novelty(a, b, c, 0.5f, 0.3f, 0.2f, 16, 5).size(), 9u);
    EXPECT_TRUE(combined_novelty({}, b, c, 0.5f, 0.3f, 0.2f, 16, 5).empty());
    EXPECT_EQ(combined_novelty(a, b, c, 0.0f, -1.0f, NAN, 16, 5), std::vector<float>(9, 0.0f));

    // Windows of 1 skip both steps: the normalised weighted sum.
    const std::vector<float> plain = combined_novelty(a, b, c, 0.5f, 0.3f, 0.2f, 1, 1);
    std::vector<float> expected(9);
    float max = 0.0f;
    for (std::size_t i = 0; i < 9; ++i) {
        expected[i] = (a[i] * 0.5f + b[i] * 0.3f + c[i] * 0.2f) / (0.5f + 0.3f + 0.2f);
        max = std::fmax(max, expected[i]);
    }
    for (float& v : expected) {
        v /= max;
    }
    EXPECT_EQ(plain, expected);

    // Local mean of 3 (h = 1) by hand: c = [0, 1, 0, 0] -> means over
    // [0,1], [0,2], [1,3], [2,3] = 0.5, 1/3, 1/3, 0 -> [0, 2/3, 0, 0] -> [0, 1, 0, 0].
    const std::vector<float> spike = {0.0f, 1.0f, 0.0f, 0.0f};
    EXPECT_EQ(combined_novelty(spike, spike, spike, 1, 1, 1, 3, 1), spike);
    // Smoothing of 3 (h = 1): [0, 1, 0, 0] -> [0.5, 1/3, 1/3, 0] -> / 0.5.
    const auto smoothed = combined_novelty(spike, spike, spike, 1, 1, 1, 1, 3);
    ASSERT_EQ(smoothed.size(), 4u);
    EXPECT_FLOAT_EQ(smoothed[0], 1.0f);
    EXPECT_FLOAT_EQ(smoothed[1], 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(smoothed[2], 2.0f / 3.0f);
    EXPECT_EQ(smoothed[3], 0.0f);
    // Two values: no smoothing even with a window.
    const std::vector<float> pair = {0.25f, 1.0f};
    EXPECT_EQ(combined_novelty(pair, pair, pair, 1, 1, 1, 1, 5), pair);
}

}  // namespace
}  // namespace quorbel
