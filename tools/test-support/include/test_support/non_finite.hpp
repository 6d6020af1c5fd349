// The non-finite inputs tests feed the code: quiet NaN and +infinity in
// double (kNaN, kInf) and in float (kNaNf, kInff).
#pragma once

#include <limits>

namespace test_support {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInff = std::numeric_limits<float>::infinity();

}  // namespace test_support
