// The flat and sharp signs (U+266D, U+266F) that chord and note names may be
// written with in place of "b" and "#".
#pragma once

#include <string_view>

namespace harmony_core {

inline constexpr std::string_view kFlatSign = "\u266D";
inline constexpr std::string_view kSharpSign = "\u266F";

}  // namespace harmony_core
