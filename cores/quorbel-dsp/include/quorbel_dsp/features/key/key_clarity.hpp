// key_clarity: how far the first score of a ranked key list stands above
// the mean, relative to the range of the scores: clamp((first - mean) /
// (max - min), 0, 1); 0 for fewer than two entries or equal scores. Pure.
#pragma once

#include <span>

#include "quorbel_dsp/features/key/key_score.hpp"

namespace quorbel {

float key_clarity(std::span<const KeyScore> scores);

}  // namespace quorbel
