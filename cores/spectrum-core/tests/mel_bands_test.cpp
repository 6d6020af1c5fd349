#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "numpy_route.hpp"
#include "spectrum_core/mel_bands.hpp"

namespace spectrum_core {
namespace {

TEST(MelBands, OneLoudBandAgainstTheRest) {
    // 44.1 kHz, 4096 points: a single bin near 1 kHz.
    std::vector<float> magnitudes(2049, 0.0f);
    magnitudes[93] = 3.0f;
    const auto bands = mel_bands(magnitudes, 44100, 4096);
    int loud = 0;
    for (float b : bands) {
        if (b == std::log(2.0f + 0.000001f)) {
            ++loud;
        } else {
            EXPECT_EQ(b, std::log(1.000001f));
        }
    }
    EXPECT_EQ(loud, 1);
}

TEST(MelBands, EdgesAndDegenerateInput) {
    const std::array<float, 16> zeros{};
    // Energy only above 16 kHz at 44.1 kHz is ignored; the band sums stay 0.
    std::vector<float> high(2049, 0.0f);
    for (std::size_t i = 1500; i < high.size(); ++i) {
        high[i] = 1.0f;
    }
    EXPECT_EQ(mel_bands(high, 44100, 4096), zeros);
    // Bin 0 never counts.
    std::vector<float> dc(2049, 0.0f);
    dc[0] = 5.0f;
    EXPECT_EQ(mel_bands(dc, 44100, 4096), zeros);
    EXPECT_EQ(mel_bands(std::vector<float>{1.0f}, 44100, 4096), zeros);
    EXPECT_EQ(mel_bands(std::vector<float>(8, 1.0f), 0, 4096), zeros);
    EXPECT_EQ(mel_bands(std::vector<float>(8, 1.0f), 44100, 0), zeros);
    // A silent but non-zero sum is returned as it is.
    std::vector<float> faint(2049, 0.0f);
    faint[93] = 1e-8f;
    float total = 0.0f;
    for (float b : mel_bands(faint, 44100, 4096)) {
        total += b;
    }
    EXPECT_EQ(total, 1e-8f);
}

TEST(MelBands, LowSampleRateStopsAtThirtyOneHertz) {
    // 44 Hz with fft size 44: 1 Hz bins. 30 Hz falls into band 0, 31 Hz is
    // the upper edge and lands in band 15, 32 Hz is beyond it.
    std::vector<float> magnitudes(40, 0.0f);
    magnitudes[30] = 1.0f;
    magnitudes[31] = 2.0f;
    magnitudes[32] = 8.0f;
    const auto bands = mel_bands(magnitudes, 44, 44);
    EXPECT_FLOAT_EQ(bands[0], std::log(1.5f + 0.000001f));
    EXPECT_FLOAT_EQ(bands[15], std::log(2.0f + 0.000001f));
    EXPECT_FLOAT_EQ(bands[7], std::log(1.000001f));
}

TEST(MelBands, MatchesNumpyOnARandomSpectrum) {
    std::mt19937 rng(9);
    std::exponential_distribution<float> dist(1.0f);
    std::vector<float> magnitudes(2049);
    for (float& m : magnitudes) {
        m = dist(rng);
    }
    const auto bands = mel_bands(magnitudes, 44100, 4096);
    const auto expected = reference::run_numpy(
        "mel = lambda f: 2595 * np.log10(1 + f / 700)\n"
        "f = np.arange(len(x)) * 44100 / 4096\n"
        "keep = (np.arange(len(x)) >= 1) & (f >= 30) & (f <= 16000)\n"
        "band = np.clip(np.floor(16 * (mel(f[keep]) - mel(30)) / (mel(16000) - mel(30))), 0, 15).astype(int)\n"
        "s = np.bincount(band, weights=np.maximum(x[keep], 0), minlength=16)\n"
        "y = np.log(1 + s / s.max() + 1e-6)",
        magnitudes);
    ASSERT_EQ(expected.size(), 16u);
    for (std::size_t b = 0; b < 16; ++b) {
        EXPECT_NEAR(bands[b], expected[b], 1e-5f) << "band " << b;
    }
}

}  // namespace
}  // namespace spectrum_core
