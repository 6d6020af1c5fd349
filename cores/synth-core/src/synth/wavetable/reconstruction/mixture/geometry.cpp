/*
 * Expresses a panel in the coordinates of one table cell and tests enclosures against tolerances.
 * ReaderCell::prepare multiplies the phase expansion by the table length, subtracts the cell index
 * from its constant term and combines the amplitude channels with one component's frame and level
 * weights. The result keeps pointers to the panel and the cell, so both must outlive it.
 * wrap_cell_index and within_midpoint_radius hold no state and do not depend on a prepared cell.
 */
#include "synth/wavetable/reconstruction/mixture/geometry.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"

namespace synth_core::wavetable {

std::int64_t wrap_cell_index(std::int64_t l, std::int64_t n) {
    pcm_core::require(n != 0, "cell table of length 0");
    pcm_core::require(!(n == -1 && l == std::numeric_limits<std::int64_t>::min()), "cell index overflows");
    // The remainder takes the sign of l, so negative results are shifted up by the table length:
    // -3 with length 8 gives -3, then 5.
    std::int64_t r = l % n;
    if (r < 0) {
        r += n < 0 ? -n : n;
    }
    return r;
}

bool reader_table_length_valid(std::uint64_t n) {
    // Zero has no set bit and is refused; 2048 passes and 3 does not.
    return std::has_single_bit(n) && static_cast<std::uint64_t>(static_cast<double>(n)) == n;
}

std::optional<ReaderCell> ReaderCell::prepare(const PanelExpansion& panel, const dsp_core::FrameCell& cell,
                                              std::uint64_t n, std::int64_t l, const MixtureWeight& frame_weight,
                                              const MixtureWeight& level_weight) {
    if (!reader_table_length_valid(n)) {
        return std::nullopt;
    }
    const Enclosure scale = Enclosure::point(static_cast<double>(n));
    const auto& phase = panel.channels[0];
    const Enclosure x0 =
        Enclosure::sub(Enclosure::mul_exact_zero(phase[0], scale), Enclosure::point(static_cast<double>(l)));
    ReaderCell out;
    // The constant term lives in the position, so entry 0 stays zero and index k still matches the
    // phase coefficient k.
    out.increment[0] = {0.0, 0.0};
    bool finite = std::isfinite(x0.lower) && std::isfinite(x0.upper);
    for (std::size_t k = 1; k < 20; ++k) {
        out.increment[k] = Enclosure::mul_exact_zero(phase[k], scale);
        finite = finite && std::isfinite(out.increment[k].lower) && std::isfinite(out.increment[k].upper);
    }
    if (!finite) {
        return std::nullopt;
    }
    // Amplitude factors number their axes one higher than MixtureWeight: position 0 becomes 1 and
    // frequency 1 becomes 2.
    const std::array<phase_reconstruction::AmplitudeFactor, 2> weights = {
        phase_reconstruction::AmplitudeFactor{frame_weight.slope, frame_weight.intercept,
                                              static_cast<std::uint8_t>(frame_weight.axis + 1)},
        phase_reconstruction::AmplitudeFactor{level_weight.slope, level_weight.intercept,
                                              static_cast<std::uint8_t>(level_weight.axis + 1)},
    };
    const auto factors =
        AmplitudeFactors::build(panel.channels[1], panel.channels[3], panel.channels[2], weights, 2);
    if (!factors) {
        return std::nullopt;
    }
    const auto amplitude = AmplitudeFactors::product(*factors);
    if (!amplitude) {
        return std::nullopt;
    }
    out.panel = &panel;
    out.cell = &cell;
    out.position = Enclosure::clamp_into(x0, 0.0, 1.0);
    out.scale = scale;
    out.factors = *factors;
    out.amplitude = *amplitude;
    return out;
}

bool MixtureGeometry::within_midpoint_radius(const std::array<Enclosure, 8>& moments,
                                             const std::array<double, 8>& tol) {
    for (std::size_t k = 0; k < moments.size(); ++k) {
        const Enclosure e = moments[k];
        if (!std::isfinite(e.lower) || !std::isfinite(e.upper)) {
            return false;
        }
        // Halving each end before adding keeps the sum from overflowing for very large ends.
        const Enclosure mid = Enclosure::point(e.lower * 0.5 + e.upper * 0.5);
        const double d1 = Enclosure::sub(mid, Enclosure::point(e.lower)).upper;
        const double d2 = Enclosure::sub(Enclosure::point(e.upper), mid).upper;
        // The rounded midpoint may sit off centre, so the larger of the two outward-rounded
        // distances counts; a NaN first distance yields to the second.
        const double radius = (std::isnan(d1) || d2 > d1) ? d2 : d1;
        // Written as a negation so that a NaN tolerance or radius is refused.
        if (!(tol[k] >= radius)) {
            return false;
        }
    }
    return true;
}

}  // namespace synth_core::wavetable
