/*
 * Pins down the small building blocks around spectral analysis: which inputs the constructor
 * accepts and in what order it rejects them, how errors turn into text, how clarity follows from
 * level and chroma, and which frame sizes and band limits follow from a sample rate. The tests
 * share no state; most walk a table of cases whose expected values were worked out by hand.
 */
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "chord/spectral/frame_geometry.hpp"
#include "tonality_core/chord_analysis_error.hpp"
#include "tonality_core/spectral_frame.hpp"
#include "tonality_core/spectral_input.hpp"

namespace tonality_core {
namespace {

TEST(SpectralInput, ConstructorChecksInOrder) {
    const std::vector<float> mono(1000, 0.0F);
    const std::vector<float> side(999, 0.0F);
    struct Case {
        const char* name;
        std::span<const float> mono;
        std::optional<std::span<const float>> side;
        float duration;
        const char* error;  // nullptr: accepted
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The duration is checked before the lengths, so NaN wins over the 999-sample side. The length
    // rule is not applied at duration 0 or without mono samples: both cases pass with a side that
    // does not match.
    const Case cases[] = {
        {"infinite duration", mono, std::nullopt, inf, "tonal spectral duration must be finite"},
        {"NaN duration before the length check", mono, side, std::nanf(""), "tonal spectral duration must be finite"},
        {"side one sample short", mono, side, 1.0F, "tonal spectral side length 999 differs from mono length 1000"},
        {"same lengths at duration 0", mono, side, 0.0F, nullptr},
        {"no mono samples", {}, side, 1.0F, nullptr},
        {"matching side", mono, std::span<const float>(mono), 1.0F, nullptr},
        {"no side", mono, std::nullopt, 1.0F, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = spectral_input_new(c.mono, c.side, 44100, c.duration);
        if (c.error == nullptr) {
            ASSERT_TRUE(input.has_value());
            EXPECT_EQ(input->mono.size(), c.mono.size());
            EXPECT_EQ(input->duration, c.duration);
            EXPECT_EQ(input->sample_rate, 44100u);
        } else {
            ASSERT_FALSE(input.has_value());
            EXPECT_EQ(to_string(input.error()), c.error);
        }
    }
    // The error carries both lengths as fields, so callers can read them without parsing the
    // message.
    const auto mismatch = spectral_input_new(mono, std::span<const float>(side), 8000, 2.0F);
    ASSERT_TRUE(mismatch.error().is<SpectralInputError::SideLengthMismatch>());
    EXPECT_EQ(mismatch.error().as<SpectralInputError::SideLengthMismatch>().mono_len, 1000u);
    EXPECT_EQ(mismatch.error().as<SpectralInputError::SideLengthMismatch>().side_len, 999u);
}

TEST(ChordAnalysisError, DisplaysTheCarriedText) {
    EXPECT_EQ(to_string(ChordAnalysisError{ChordAnalysisError::Model{"BTC chord inference: missing output logits"}}),
              "BTC chord inference: missing output logits");
    // A wrapped resampling error keeps its own text, with no prefix added; comparing with its
    // to_string avoids repeating the wording here.
    const ChordAnalysisError resample{resample_core::unsupported_sample_rate(7)};
    EXPECT_EQ(to_string(resample), resample_core::to_string(resample_core::unsupported_sample_rate(7)));
}

TEST(ChromaClarity, ThreeClassDominance) {
    struct Case {
        const char* name;
        float level;
        std::array<float, 12> chroma;
        float expected;
    };
    std::array<float, 12> flat;
    flat.fill(1.0F / 12.0F);
    // Clarity is max(top - 0.45 x rest, 0) / top, with top the sum of the three largest bins. The
    // third case gives 0.71 / 0.8 = 0.8875. A near-zero level gives 0 whatever the chroma, and a
    // zero chroma gives 0 instead of dividing by a top of 0.
    const Case cases[] = {
        {"all weight in three bins", 0.1F, {0.3F, 0, 0, 0, 0.3F, 0, 0, 0.4F, 0, 0, 0, 0}, 1.0F},
        // max(0.25 - 0.45 x 0.75, 0) / 0.25 = 0
        {"flat chroma", 0.1F, flat, 0.0F},
        // top 0.8, rest 0.2: (0.8 - 0.09) / 0.8
        {"some spread", 0.1F, {0.3F, 0.2F, 0, 0, 0.3F, 0, 0, 0.2F, 0, 0, 0, 0}, (0.8F - 0.45F * 0.2F) / 0.8F},
        {"silent level", 1e-8F, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0F},
        {"zero chroma", 0.1F, {}, 0.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(chroma_clarity(c.level, c.chroma), c.expected, 1e-6F);
    }
}

TEST(FrameGeometry, FromTheSampleRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t fft;
        std::size_t hop;
        std::size_t lo;
        std::size_t hi;
    };
    // The hop is a tenth of the rate, at least 256. The limits match floor(40 x fft / rate) and
    // ceil(5500 x fft / rate): at 44100 these are 14.86 and 2043.3, hence 14 and 2044. The upper
    // limit is not clamped: 22528 at 2000 Hz lies far beyond the 4097 bins of an 8192-point real
    // FFT, so code indexing a spectrum must bound it.
    const Case cases[] = {
        {44100, 16384, 4410, 14, 2044},
        {32000, 16384, 3200, 20, 2816},
        {22050, 8192, 2205, 14, 2044},
        {2000, 8192, 256, 163, 22528},   // round(200) raised to 256
        {0, 8192, 256, 327680, 45056000},  // r' = 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto g = detail::frame_geometry(c.rate);
        EXPECT_EQ(g.fft_size, c.fft);
        EXPECT_EQ(g.hop, c.hop);
        EXPECT_EQ(g.band_lo, c.lo);
        EXPECT_EQ(g.band_hi, c.hi);
        // A rate of 0 is stored as 1, which keeps divisions by the rate defined.
        EXPECT_EQ(g.rate, std::max<std::uint32_t>(c.rate, 1));
    }
}

}  // namespace
}  // namespace tonality_core
