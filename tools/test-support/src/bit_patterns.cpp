/*
 * Gives tests a bitwise comparison of floats and doubles, where == would call +0 and -0 equal and
 * a NaN different from itself. Both same_bits_format overloads go through one compare template,
 * which asks bits_of for the integer patterns and, on a mismatch, prints each value as decimal and
 * hex through described. special_floats supplies a fixed table of edge values for such tests.
 */
#include "test_support/bit_patterns.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <limits>
#include <string>

namespace test_support {
namespace {

std::string described(float value) {
    char text[64];
    // Nine significant digits are enough to tell any two finite floats apart, and the hex shows
    // what decimal hides, such as a NaN's payload.
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", static_cast<double>(value), bits_of(value));
    return text;
}

std::string described(double value) {
    char text[80];
    // A double needs 17 digits for the same, and 16 hex digits for its 64 bits.
    std::snprintf(text, sizeof text, "%.17g (0x%016llx)", value, static_cast<unsigned long long>(bits_of(value)));
    return text;
}

template <class T>
::testing::AssertionResult compare(const char* expected_text, const char* actual_text, T expected, T actual) {
    if (bits_of(expected) == bits_of(actual)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected the same bits:\n  " << expected_text << " = "
                                         << described(expected) << "\n  " << actual_text << " = " << described(actual);
}

}  // namespace

std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }
std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }

::testing::AssertionResult same_bits_format(const char* expected_text, const char* actual_text, float expected,
                                            float actual) {
    return compare(expected_text, actual_text, expected, actual);
}

::testing::AssertionResult same_bits_format(const char* expected_text, const char* actual_text, double expected,
                                            double actual) {
    return compare(expected_text, actual_text, expected, actual);
}

std::span<const SpecialFloat> special_floats() {
    // Static, because the returned span only points at the rows and would dangle if the array died
    // with the call.
    static const std::array<SpecialFloat, 11> rows{{
        {"quiet NaN", std::numeric_limits<float>::quiet_NaN()},
        {"negative NaN", -std::numeric_limits<float>::quiet_NaN()},
        {"NaN with payload", std::bit_cast<float>(0x7fc12345u)},
        {"+inf", std::numeric_limits<float>::infinity()},
        {"-inf", -std::numeric_limits<float>::infinity()},
        {"+0", 0.0f},
        {"-0", -0.0f},
        {"smallest subnormal", std::numeric_limits<float>::denorm_min()},
        {"largest negative subnormal", std::bit_cast<float>(0x807fffffu)},
        {"largest finite", std::numeric_limits<float>::max()},
        {"lowest finite", std::numeric_limits<float>::lowest()},
    }};
    return rows;
}

}  // namespace test_support
