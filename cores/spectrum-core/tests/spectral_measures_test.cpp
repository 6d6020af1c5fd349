#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "spectrum_core/spectral_measures.hpp"

namespace spectrum_core {
namespace {

TEST(Rms, Values) {
    EXPECT_FLOAT_EQ(rms(std::vector<float>{3.0f, 4.0f}), std::sqrt(12.5f));
    EXPECT_EQ(rms({}), 0.0f);
    EXPECT_EQ(rms(std::vector<float>{-2.0f, -2.0f, -2.0f}), 2.0f);
}

TEST(SpectralFlux, MeanPositiveDifferenceOverTheShorterLength) {
    EXPECT_FLOAT_EQ(spectral_flux(std::vector<float>{1, 1, 1}, std::vector<float>{2, 0, 1, 5}), 1.0f / 3.0f);
    EXPECT_EQ(spectral_flux({}, std::vector<float>{1, 2}), 0.0f);
    EXPECT_EQ(spectral_flux(std::vector<float>{3, 3}, std::vector<float>{1, 2}), 0.0f);
}

// Rate 8,000 Hz and fft size 8: bins every 1,000 Hz.
TEST(SpectralShape, RolloffAndCentroidOnEvenBins) {
    const std::vector<float> magnitudes = {0, 1, 1, 1, 1};
    // Energies 0, 1, 1, 1, 1: 85 % of 4 is 3.4, first reached at bin 4.
    EXPECT_EQ(spectral_rolloff(magnitudes, 8000, 8, 0.85f), 4000.0f);
    EXPECT_EQ(spectral_rolloff(magnitudes, 8000, 8, 0.5f), 2000.0f);
    // The fraction is clamped: 0 stops at the first bin, 7 behaves as 1.
    EXPECT_EQ(spectral_rolloff(magnitudes, 8000, 8, -1.0f), 0.0f);
    EXPECT_EQ(spectral_rolloff(magnitudes, 8000, 8, 7.0f), 4000.0f);
    // No bin reaches a NaN target: half the sample rate.
    EXPECT_EQ(spectral_rolloff(magnitudes, 8000, 8, NAN), 4000.0f);
    EXPECT_EQ(spectral_centroid(magnitudes, 8000, 8), 2500.0f);
}

TEST(SpectralShape, LowBandShareCountsTwentyHertzToTheUpperEdge) {
    // Rate 1,000 Hz, fft size 100: bins every 10 Hz. Energy at 10 Hz
    // (outside), 20 Hz and 250 Hz (both edges inside) and 260 Hz (outside).
    std::vector<float> magnitudes(40, 0.0f);
    magnitudes[1] = magnitudes[2] = magnitudes[25] = magnitudes[26] = 1.0f;
    EXPECT_EQ(low_band_share(magnitudes, 1000, 100, 250.0f), 0.5f);
    EXPECT_EQ(low_band_share(magnitudes, 1000, 100, 10000.0f), 0.75f);
}

TEST(SpectralShape, DegenerateInputGivesZero) {
    const std::vector<float> zeros(64, 0.0f);
    const std::vector<float> ones(64, 1.0f);
    struct Case {
        const char* name;
        std::vector<float> magnitudes;
        std::uint32_t rate;
        std::size_t fft_size;
    };
    const Case cases[] = {
        {"silent spectrum", zeros, 44100, 126},
        {"below the silence floor", std::vector<float>(4, 1e-4f), 44100, 6},
        {"no bins", {}, 44100, 126},
        {"rate 0", ones, 0, 126},
        {"fft size 0", ones, 44100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spectral_rolloff(c.magnitudes, c.rate, c.fft_size, 0.85f), 0.0f);
        EXPECT_EQ(low_band_share(c.magnitudes, c.rate, c.fft_size, 250.0f), 0.0f);
        if (std::string_view(c.name) != "below the silence floor") {
            // Its magnitude sum (not squared) is above the floor.
            EXPECT_EQ(spectral_centroid(c.magnitudes, c.rate, c.fft_size), 0.0f);
        }
    }
}

}  // namespace
}  // namespace spectrum_core
