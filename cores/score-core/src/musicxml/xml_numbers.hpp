// Number texts of the MusicXML writer.
#pragma once

#include <string>

namespace score_core {

// The shortest decimal text that reads back as the same float, written
// positionally (never with an exponent) and without a fraction when whole:
// 120 gives "120", 96.5 gives "96.5".
void append_float(std::string& out, float value);

// The value rounded to the nearest integer, halves away from zero, written
// without a fraction ("120" for 120.4, "91" for 90.5).
void append_rounded(std::string& out, float value);

}  // namespace score_core
