// The out-of-line enclosure operations: exact negation, the debug form, the
// reversed-product accumulation of the affine moment cells and pi.
#include "dsp_core/enclosure.hpp"

#include <fmt/format.h>

#include "pcm_core/precondition.hpp"

namespace dsp_core {

Enclosure Enclosure::neg_finite(Enclosure x) {
    // Negating reverses the order, so the ends swap: [1, 3] becomes [-3, -1]. Sign flips are
    // exact, so neither end is stepped outward.
    pcm_core::require(x.is_finite_ordered(), "enclosure negation requires a finite, ordered enclosure");
    return {-x.upper, -x.lower};
}

Enclosure::CentreRadius Enclosure::centre_radius(Enclosure x) {
    pcm_core::require(x.lower <= x.upper, "centre_radius requires an ordered enclosure");
    // Each end is halved before the sum, so two ends near 1e308 do not overflow.
    double c = 0.5 * x.upper + 0.5 * x.lower;
    // Halving can round a subnormal away: with both ends at the smallest subnormal c comes out as
    // 0, and the clamp brings it back inside x.
    c = c < x.lower ? x.lower : (c > x.upper ? x.upper : c);
    const double r1 = c == x.lower ? 0.0 : step_up(c - x.lower);
    const double r2 = c == x.upper ? 0.0 : step_up(x.upper - c);
    return {c, (std::isnan(r1) || r2 > r1) ? r2 : r1};
}

std::string debug_string(const Enclosure& x) {
    return fmt::format("Enclosure {{ lower: {}, upper: {} }}", x.lower, x.upper);
}

void accumulate_reversed_products(std::span<const Enclosure, 8> a, std::span<const Enclosure, 8> b,
                                  std::span<const double, 8> c, std::span<Enclosure, 8> acc, std::size_t start,
                                  Enclosure s) {
    pcm_core::require(start <= 4, "accumulate_reversed_products requires indices below 8");
    // With start at most 4, k and 7 - k both stay within 0..7. Calls with start 0 and 4 cover all
    // eight rows.
    for (std::size_t k = start; k < start + 4; ++k) {
        const Enclosure pair = Enclosure::mul_exact_zero(a[k], b[7 - k]);
        // Each product rounds outward, so the grouping s * (c * (a * b)) affects the bits.
        // accumulate_bernstein_rows_x86 uses the same grouping and falls back to this function, so
        // change both together.
        const Enclosure weighted = Enclosure::mul_exact_zero(Enclosure::point(c[k]), pair);
        acc[k] = Enclosure::add_exact_zero(acc[k], Enclosure::mul_exact_zero(s, weighted));
    }
}

std::optional<Enclosure> pi_enclosure() {
    static const std::optional<Enclosure> pi = Enclosure{std::bit_cast<double>(std::uint64_t{0x400921FB54442D18}),
                                                         std::bit_cast<double>(std::uint64_t{0x400921FB54442D19})};
    return pi;
}

}  // namespace dsp_core
