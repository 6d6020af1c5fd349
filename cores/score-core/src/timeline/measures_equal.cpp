#include "score_core/measures_equal.hpp"

namespace score_core {

// The records' defaulted equality compares every field in declaration
// order, floats with ==, so a NaN tempo makes two measures differ.
bool measures_equal(std::span<const ScoreMeasure> a, std::span<const ScoreMeasure> b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const bool in_a = i < a.size();
        const bool in_b = i < b.size();
        if (in_a != in_b) {
            return false;
        }
        if (!in_a) {
            return true;
        }
        if (!(a[i] == b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace score_core
