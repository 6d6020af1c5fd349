// Broken preconditions of our own code stop the program with a fixed text.
// They mark programming errors, never bad outside data (that is an error
// value). Active in every build type.
#pragma once

#include <string_view>

namespace pcm_core {

[[noreturn]] void precondition_failed(std::string_view text);

inline void require(bool condition, std::string_view text) {
    if (!condition) [[unlikely]] {
        precondition_failed(text);
    }
}

}  // namespace pcm_core
