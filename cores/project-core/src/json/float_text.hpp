// Decimal texts of floating-point values for the JSON writer and for the
// reader's messages. Every text holds the shortest digits that read back as
// the same value (of the value's own width).
#pragma once

#include <string>

namespace project_core::detail {

// The written form: magnitudes from 1e-6 up to below 1e13 in plain decimal
// with at least one fraction digit ("0.0", "1.0", "0.000001", "0.75"), others
// as digits with a point after the first, "e", sign and exponent ("1e-7",
// "2.5e-7", "1e+13"); "null" for a value that is not finite.
void append_json_float(std::string& out, float value);
void append_json_double(std::string& out, double value);

// Plain decimal without exponent, a whole value with ".0" ("80.0",
// "0.0000001", "1e300" as 1 with 300 zeros and ".0").
std::string plain_double_text(double value);

}  // namespace project_core::detail
