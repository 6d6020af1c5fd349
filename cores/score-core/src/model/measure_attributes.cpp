/*
 * Turns a measure's attributes into its nominal length, its staff count and the clef of a staff,
 * putting a usable value in place of a zero divisor or a missing clef.
 */
#include "score_core/measure_attributes.hpp"

#include <algorithm>

namespace score_core {

MeasureLength measure_length(const MeasureAttributes& attributes) {
    const std::uint64_t divisions = std::max<std::uint16_t>(attributes.divisions, 1);
    const std::uint64_t beat_type = std::max<std::uint8_t>(attributes.beat_type, 1);
    // At most 4 x 65535 x 255, so the quotient fits in 32 bits.
    const std::uint64_t total = 4 * divisions * attributes.beats;
    // For 3/8 at 4 divisions, 4 x 4 x 3 = 48 and 48 / 8 = 6 units, remainder 0.
    return MeasureLength{static_cast<std::uint32_t>(total / beat_type), static_cast<std::uint32_t>(total % beat_type)};
}

std::uint8_t score_lane_count(const MeasureAttributes& attributes) {
    return static_cast<std::uint8_t>(std::clamp<std::size_t>(attributes.clefs.size(), 1, 8));
}

Clef clef_for_staff(const MeasureAttributes& attributes, std::uint8_t staff) {
    // Staff 0 reads the first clef, as staff 1 does.
    const std::size_t index = staff == 0 ? 0 : staff - 1;
    return index < attributes.clefs.size() ? attributes.clefs[index] : default_clef();
}

}  // namespace score_core
