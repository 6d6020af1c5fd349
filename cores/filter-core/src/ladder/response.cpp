// The ladder's slope interpolation: a continuous slope from 6 to 24 dB per
// octave over one row of the four stage outputs.
#include <algorithm>
#include <cmath>

#include "filter_core/ladder_section.hpp"
#include "filter_core/finite_values.hpp"

namespace filter_core {
namespace {

template <class T>
T slope_gain(const std::array<T, 4>& row, T slope) {
    const T clamped = clamped_or(slope, T(24), T(6), T(24));
    const T b = clamped / T(6) - T(1);
    const auto i = static_cast<std::size_t>(std::floor(b));
    return row[i] + (row[std::min<std::size_t>(i, 2) + 1] - row[i]) * (b - static_cast<T>(i));
}

}  // namespace

double ladder_slope_gain(const LadderOutputs& outputs, std::uint8_t mode, double slope_db_per_octave) {
    return slope_gain(mode == 0 ? outputs.low_pass : outputs.high_pass, slope_db_per_octave);
}

float ladder_slope_gain_f32(const LadderOutputsF32& outputs, std::uint8_t mode, float slope_db_per_octave) {
    return slope_gain(mode == 0 ? outputs.low_pass : outputs.high_pass, slope_db_per_octave);
}

}  // namespace filter_core
