#include <cmath>
#include <compare>
#include <numbers>

#include "lorvane_engine/service/rhythm/rhythm_grid.hpp"

namespace lorvane_engine {

// Each candidate period P wraps the onsets onto the unit circle at angle
// 2 pi t / P; the length of their mean vector is how well they sit on one
// grid of that period (1 when all coincide), its angle gives the grid's
// phase in seconds.
GridFit search_grid_period(std::span<const double> onsets, std::size_t stride, double centre, double step,
                           int half_width) {
    const std::size_t every = stride == 0 ? 1 : stride;
    const std::size_t used = onsets.empty() ? 0 : (onsets.size() - 1) / every + 1;
    GridFit best;
    if (used == 0 || half_width < 0) {
        return best;
    }
    const double count = static_cast<double>(used);
    bool have = false;
    for (int k = -half_width; k <= half_width; ++k) {
        const double period = centre + static_cast<double>(k) * step;
        double sum_cos = 0.0;
        double sum_sin = 0.0;
        for (std::size_t i = 0; i < onsets.size(); i += every) {
            const double angle = 2.0 * std::numbers::pi * onsets[i] / period;
            sum_cos += std::cos(angle);
            sum_sin += std::sin(angle);
        }
        const double strength = std::hypot(sum_cos, sum_sin) / count;
        // Total order; a tie goes to the later, longer period.
        if (!have || std::strong_order(strength, best.strength) >= 0) {
            best.period = period;
            best.strength = strength;
            best.phase = std::atan2(sum_sin, sum_cos) * period / (2.0 * std::numbers::pi);
            have = true;
        }
    }
    return best;
}

}  // namespace lorvane_engine
