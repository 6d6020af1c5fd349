/*
 * Pins the conversion of PCM samples to float, first one sample at a time and then for whole
 * packets. A table fixes end points, midpoints and clamping for each format, and a second test
 * ties the unsigned formats to their signed counterparts. The packet test goes through a small
 * helper that wraps typed planes in a view, has them converted to interleaved floats and hands
 * back the output with one guard slot at its end. The tests share no state.
 */
#include "sample_conversion.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace codec_core {
namespace {

struct ConversionRow {
    std::string name;
    float actual;
    float expected;
};

// Expected values are exact: every divisor is a power of two, and the
// roundings to float are worked out in the comments.
TEST(SampleConversion, MapsEachFormatOntoMinusOneToOne) {
    // NaN compares unequal even to itself, so it cannot be a table row checked with EXPECT_EQ and
    // gets its own isnan checks after the loop. Infinity equals itself and can be a row.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<ConversionRow> rows = {
        {"u8 0", sample_from_u8(0), -1.0f},
        {"u8 128 is silence", sample_from_u8(128), 0.0f},
        {"u8 255", sample_from_u8(255), 127.0f / 128.0f},
        {"u16 0", sample_from_u16(0), -1.0f},
        {"u16 32768 is silence", sample_from_u16(32768), 0.0f},
        {"u16 65535", sample_from_u16(65535), 32767.0f / 32768.0f},
        {"u24 0", sample_from_u24(0), -1.0f},
        {"u24 midpoint", sample_from_u24(8388608), 0.0f},
        {"u24 top", sample_from_u24(16777215), 8388607.0f / 8388608.0f},
        {"u24 above 24 bits clamps", sample_from_u24(16777216), 8388607.0f / 8388608.0f},
        {"u24 u32 max clamps", sample_from_u24(0xFFFFFFFFu), 8388607.0f / 8388608.0f},
        {"u32 0", sample_from_u32(0), -1.0f},
        {"u32 midpoint", sample_from_u32(2147483648u), 0.0f},
        // 4294967295 / 2^31 - 1 = 1 - 2^-31 in double, which rounds to 1.0f.
        {"u32 max", sample_from_u32(4294967295u), 1.0f},
        {"u32 one below midpoint", sample_from_u32(2147483647u), -0x1p-31f},
        {"s8 min", sample_from_s8(-128), -1.0f},
        {"s8 0", sample_from_s8(0), 0.0f},
        {"s8 max", sample_from_s8(127), 127.0f / 128.0f},
        {"s16 min", sample_from_s16(-32768), -1.0f},
        {"s16 max", sample_from_s16(32767), 32767.0f / 32768.0f},
        {"s16 1", sample_from_s16(1), 0x1p-15f},
        {"s24 min", sample_from_s24(-8388608), -1.0f},
        {"s24 max", sample_from_s24(8388607), 8388607.0f / 8388608.0f},
        {"s24 below range clamps", sample_from_s24(-8388609), -1.0f},
        {"s24 i32 min clamps", sample_from_s24(std::numeric_limits<std::int32_t>::min()), -1.0f},
        {"s24 above range clamps", sample_from_s24(8388608), 8388607.0f / 8388608.0f},
        {"s24 i32 max clamps", sample_from_s24(std::numeric_limits<std::int32_t>::max()), 8388607.0f / 8388608.0f},
        {"s32 min", sample_from_s32(std::numeric_limits<std::int32_t>::min()), -1.0f},
        // 1 - 2^-31 rounds to 1.0f.
        {"s32 max", sample_from_s32(std::numeric_limits<std::int32_t>::max()), 1.0f},
        {"s32 1", sample_from_s32(1), 0x1p-31f},
        {"f32 passes", sample_from_f32(0.3f), 0.3f},
        {"f32 above 1 is kept", sample_from_f32(1.5f), 1.5f},
        {"f32 infinity passes", sample_from_f32(inf), inf},
        {"f64 rounds to nearest float", sample_from_f64(0.1), 0.1f},
        {"f64 beyond float range", sample_from_f64(1e300), inf},
        {"s64 min", sample_from_s64(std::numeric_limits<std::int64_t>::min()), -1.0f},
        {"s64 half", sample_from_s64(std::int64_t{1} << 62), 0.5f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // EXPECT_EQ on floats has no tolerance, so a result that is off by one unit in the last
        // place fails. It does not stop the loop, and the trace names the failing row.
        EXPECT_EQ(row.actual, row.expected);
    }
    EXPECT_TRUE(std::isnan(sample_from_f32(nan)));
    EXPECT_TRUE(std::isnan(sample_from_f64(std::numeric_limits<double>::quiet_NaN())));
}

TEST(SampleConversion, UnsignedAndSignedAgreeAcrossTheRange) {
    // An unsigned sample is its signed counterpart offset by the midpoint.
    for (int x = -128; x <= 127; ++x) {
        // For x = -128 this compares u8 0 with s8 -128, both -1.0f. ASSERT ends the test at the
        // first mismatch instead of reporting each later one.
        ASSERT_EQ(sample_from_u8(static_cast<std::uint8_t>(x + 128)), sample_from_s8(static_cast<std::int8_t>(x)))
            << x;
    }
    // The step of 7 is odd, so the low byte still runs through all its values. The last x is
    // 32766; the top value 32767 is covered by the table above.
    for (int x = -32768; x <= 32767; x += 7) {
        ASSERT_EQ(sample_from_u16(static_cast<std::uint16_t>(x + 32768)), sample_from_s16(static_cast<std::int16_t>(x)))
            << x;
    }
    // Steps of 4099 keep this to 4094 comparisons. The last x is 8388599, so the top of the range
    // rests on the table.
    for (std::int32_t x = -8388608; x <= 8388607; x += 4099) {
        ASSERT_EQ(sample_from_u24(static_cast<std::uint32_t>(x + 8388608)), sample_from_s24(x)) << x;
    }
}

// T must be the storage type that the format expects, as the pointers lose their type here: 24-bit
// samples, for example, sit in 32-bit integers. Planar input needs one plane per channel with at
// least frames values, packed input a single plane with channels x frames values.
template <typename T>
std::vector<float> convert(PcmSampleFormat format, std::size_t channels, std::size_t frames, bool planar,
                           const std::vector<std::vector<T>>& planes) {
    // These pointers borrow from planes, which outlives the conversion call below.
    std::vector<const void*> pointers;
    for (const auto& plane : planes) {
        pointers.push_back(plane.data());
    }
    SampleView view{format, channels, frames, planar, pointers};
    // One extra slot shows that nothing past frames x channels is written.
    std::vector<float> out(channels * frames + 1, 42.0f);
    convert_interleaved_f32(view, out.data());
    return out;
}

TEST(SampleConversion, InterleavesPlanarAndPackedPackets) {
    // s16 values chosen as multiples of 8192 so that each is a quarter step.
    const std::vector<std::vector<std::int16_t>> stereo = {{8192, 16384, -8192}, {-16384, 0, 24576}};
    EXPECT_EQ(convert(PcmSampleFormat::S16, 2, 3, true, stereo),
              (std::vector<float>{0.25f, -0.5f, 0.5f, 0.0f, -0.25f, 0.75f, 42.0f}));

    // Packed input is already in output order, so only the values change: (192 - 128) / 128 = 0.5
    // and (64 - 128) / 128 = -0.5.
    const std::vector<std::vector<std::uint8_t>> packed = {{0, 128, 192, 64}};
    EXPECT_EQ(convert(PcmSampleFormat::U8, 2, 2, false, packed),
              (std::vector<float>{-1.0f, 0.0f, 0.5f, -0.5f, 42.0f}));

    // Three channels with two frames make a mix-up of the two counts visible, and each value is
    // exact in float.
    const std::vector<std::vector<double>> three = {{0.5, 1.0}, {-0.5, -1.0}, {0.25, 0.125}};
    EXPECT_EQ(convert(PcmSampleFormat::F64, 3, 2, true, three),
              (std::vector<float>{0.5f, -0.5f, 0.25f, 1.0f, -1.0f, 0.125f, 42.0f}));

    const std::vector<std::vector<std::int32_t>> mono = {{std::numeric_limits<std::int32_t>::min(), 1 << 30}};
    EXPECT_EQ(convert(PcmSampleFormat::S32, 1, 2, true, mono), (std::vector<float>{-1.0f, 0.5f, 42.0f}));

    // The last value is one past the 24-bit range, so clamping must also hold on the packet path.
    const std::vector<std::vector<std::uint32_t>> u24 = {{0, 8388608, 0x01000000u}};
    EXPECT_EQ(convert(PcmSampleFormat::U24, 1, 3, false, u24),
              (std::vector<float>{-1.0f, 0.0f, 8388607.0f / 8388608.0f, 42.0f}));

    const std::vector<std::vector<std::int8_t>> s8 = {{-64}, {64}};
    EXPECT_EQ(convert(PcmSampleFormat::S8, 2, 1, true, s8), (std::vector<float>{-0.5f, 0.5f, 42.0f}));

    // With zero frames the planes are empty and just the guard slot comes back, untouched.
    EXPECT_EQ(convert(PcmSampleFormat::F32, 2, 0, true, std::vector<std::vector<float>>{{}, {}}),
              (std::vector<float>{42.0f}));
}

}  // namespace
}  // namespace codec_core
