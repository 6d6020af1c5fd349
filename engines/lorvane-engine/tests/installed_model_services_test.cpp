#include <gtest/gtest.h>

#include <string>

#include "pitch_core/piano_transcription.hpp"
#include "service/analysis/passage_mask_outcome.hpp"

namespace lorvane_engine {
namespace {

using pitch_core::PassageMask;
using pitch_core::TranscriptionError;

// Only the classifier that is missing from the build counts as "no
// passages"; any other backend failure, a cancellation or a failed run must
// reach the analysis as its text rather than silently keep every note.
TEST(PassageMaskOutcome, OnlyTheMissingClassifierBecomesAnEmptyMask) {
    const auto mask = passage_mask_outcome(PassageMask{0, 1, 1, 0});
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(*mask, (PassageMask{0, 1, 1, 0}));

    const auto missing = passage_mask_outcome(
        std::unexpected(pitch_core::backend_unavailable(std::string(pitch_core::passage_model_missing_text))));
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());

    const struct {
        const char* name;
        TranscriptionError error;
        std::string text;
    } failures[] = {
        {"other backend failure", pitch_core::backend_unavailable("model runtime unavailable: no library"),
         "backend unavailable: model runtime unavailable: no library"},
        {"missing piano model", pitch_core::backend_unavailable(std::string(pitch_core::piano_model_missing_text)),
         "backend unavailable: piano transcription model is not part of this build"},
        {"cancelled", pitch_core::transcription_cancelled(), "operation cancelled"},
        {"run failed", pitch_core::analysis_failed("classifier output shape"),
         "analysis failed: classifier output shape"},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const auto outcome = passage_mask_outcome(std::unexpected(failure.error));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), failure.text);
    }
}

}  // namespace
}  // namespace lorvane_engine
