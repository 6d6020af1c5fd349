/*
 * Pins the exact display text of HarmonyError, one row for each kind that to_string handles.
 */
#include <gtest/gtest.h>

#include "harmony_core/harmony_error.hpp"

namespace harmony_core {
namespace {

TEST(HarmonyError, DisplayTexts) {
    struct Row {
        HarmonyError error;
        const char* expected;
    };
    // The inner braces build the HarmonyError from one alternative. The row with an empty text
    // shows that the prefix keeps its colon and trailing space, which the chord name parser tests
    // also expect for blank input.
    const Row rows[] = {
        {{HarmonyError::InvalidRoot{"H7"}}, "invalid root: H7"},
        {{HarmonyError::InvalidChordName{""}}, "invalid chord name: "},
        {{HarmonyError::UnsupportedChordQuality{"xyz"}}, "unsupported chord quality: xyz"},
        {{HarmonyError::InvalidDegree{"VIII"}}, "invalid degree: VIII"},
        {{HarmonyError::InvalidScale{"lydian#9"}}, "invalid scale: lydian#9"},
        {{HarmonyError::InvalidPitch{"out of range"}}, "invalid pitch: out of range"},
        {{HarmonyError::InvalidMelodyTargets{"empty"}}, "invalid melody targets: empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(to_string(row.error), row.expected);
    }
}

}  // namespace
}  // namespace harmony_core
