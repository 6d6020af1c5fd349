/*
 * Pins the arithmetic of two colour helpers with tables of inputs and exact expected colours. One
 * mixes two colours into an opaque result and clamps the channels but not the factor. The other
 * scales a colour in linear light and does clamp its factor, so the tables mostly probe rounding
 * and out-of-range factors.
 */
#include "tessix_kit/color.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessix_kit {
namespace {

using tessix_ui::Color32;

// Each channel is a + (b - a) x t, rounded and then clamped to 0..255. Red in the dark tint is 21
// + 58 x 0.14 = 29.12, so 0x1D; blue at t = -1 would be 500 and becomes 255.
TEST(MixRgbOpaque, MixesRoundsClampsAndIsAlwaysOpaque) {
  struct Case {
    const char* name;
    Color32 a;
    Color32 b;
    float t;
    Color32 expected;
  };
  const Case cases[] = {
      {"the dark indigo tint", Color32::from_hex(0x15171E), Color32::from_hex(0x4F5DF0), 0.14f,
       Color32::from_hex(0x1D213B)},
      {"the light indigo tint", Color32::from_hex(0xF0F2F7), Color32::from_hex(0x4353FF), 0.08f,
       Color32::from_hex(0xE2E5F8)},
      {"half rounds away from zero", Color32::from_rgb(0, 0, 0), Color32::from_rgb(1, 3, 255), 0.5f,
       Color32::from_rgb(1, 2, 128)},
      {"t is not clamped below", Color32::from_rgb(100, 0, 250), Color32::from_rgb(200, 10, 0), -1.0f,
       Color32::from_rgb(0, 0, 255)},
      {"t is not clamped above", Color32::from_rgb(100, 0, 250), Color32::from_rgb(200, 10, 0), 2.0f,
       Color32::from_rgb(255, 20, 0)},
      {"alpha of the inputs is ignored", Color32{10, 20, 30, 0}, Color32{10, 20, 30, 7}, 0.3f,
       Color32::from_rgb(10, 20, 30)},
      {"a NaN factor gives black", Color32::from_rgb(9, 9, 9), Color32::from_rgb(9, 9, 9),
       std::numeric_limits<float>::quiet_NaN(), Color32::from_rgb(0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mix_rgb_opaque(c.a, c.b, c.t), c.expected);
  }
}

// Alpha skips the conversion to linear light: 255 x 0.18 = 45.9 gives 46, while red at the same
// factor gives 118.
TEST(ScaleLinear, ScalesInLinearLightAndAlphaLinearly) {
  struct Case {
    const char* name;
    Color32 c;
    float f;
    Color32 expected;
  };
  const Case cases[] = {
      // In gamma space 0.18 of full red would be 46; in linear light it is 118.
      {"a glow of 0.18", Color32{255, 0, 0, 255}, 0.18f, Color32{118, 0, 0, 46}},
      {"half of mid grey", Color32{128, 10, 128, 128}, 0.5f, Color32{92, 5, 92, 64}},
      {"factors above 1 clamp to 1", Color32{10, 200, 30, 128}, 2.0f, Color32{10, 200, 30, 128}},
      {"negative factors clamp to 0", Color32{10, 200, 30, 128}, -1.0f, Color32{0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scale_linear(c.c, c.f), c.expected);
  }
}

}  // namespace
}  // namespace tessix_kit
