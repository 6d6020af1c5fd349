// The passage classifier's answer as the model services give it: a build
// that carries no classifier finds no passages (an empty mask), so a solo
// take keeps its Basic Pitch notes; every other failure stays its text.
#pragma once

#include <expected>
#include <string>

#include "pitch_core/piano_passages.hpp"
#include "pitch_core/transcription_error.hpp"

namespace lorvane_engine {

[[nodiscard]] std::expected<pitch_core::PassageMask, std::string> passage_mask_outcome(
    std::expected<pitch_core::PassageMask, pitch_core::TranscriptionError> result);

}  // namespace lorvane_engine
