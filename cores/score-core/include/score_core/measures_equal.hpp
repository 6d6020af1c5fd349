// measures_equal: whether two measure lists agree in their first `count`
// measures, field by field (floats by floating-point equality, so a NaN
// never equals anything). A list that ends before `count` agrees only with
// a list that ends at the same index. No allocation; any thread.
#pragma once

#include <cstddef>
#include <span>

#include "score_core/score_measure.hpp"

namespace score_core {

bool measures_equal(std::span<const ScoreMeasure> a, std::span<const ScoreMeasure> b, std::size_t count);

}  // namespace score_core
