// Bit-pattern checks for results promised "exactly": the same bits, so NaN
// equals NaN of the same payload, -0 differs from +0, and a failure prints
// both values with their bit patterns.
//
//   EXPECT_SAME_BITS(expected, actual);   // float or double
//
// special_floats() lists the rows such promises are tested on: NaNs (quiet,
// negative, with a payload), both infinities, both zeros, subnormals and the
// largest finite values.
#pragma once

#include <cstdint>
#include <span>

#include <gtest/gtest.h>

namespace test_support {

std::uint32_t bits_of(float value);
std::uint64_t bits_of(double value);

::testing::AssertionResult same_bits_format(const char* expected_text, const char* actual_text, float expected,
                                            float actual);
::testing::AssertionResult same_bits_format(const char* expected_text, const char* actual_text, double expected,
                                            double actual);

struct SpecialFloat {
    const char* name;
    float value;
};

// Quiet NaN, negative NaN, NaN with payload, +inf, -inf, +0, -0, the
// smallest subnormal and the largest negative one, the largest finite values
// of both signs.
std::span<const SpecialFloat> special_floats();

}  // namespace test_support

#define EXPECT_SAME_BITS(expected, actual) EXPECT_PRED_FORMAT2(::test_support::same_bits_format, expected, actual)
#define ASSERT_SAME_BITS(expected, actual) ASSERT_PRED_FORMAT2(::test_support::same_bits_format, expected, actual)
