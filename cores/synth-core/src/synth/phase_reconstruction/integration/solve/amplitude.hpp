// The amplitude solve of one mixture component on one panel: the Taylor
// series (25 coefficients) of its amplitude at the panel midpoint, the
// product of up to three amplitude factors, and a validated bound of the
// remainder of the degree-23 Taylor polynomial of amplitude x waveform(phase)
// over the panel, spread over the panel's eight lane weights. A component
// is a waveform series: its harmonic count and its derivative bounds
// B_0..B_24 (`coefficient_bounds`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "synth/phase_reconstruction/integration/mixture/panel/expansion.hpp"

namespace synth_core::phase_reconstruction {

inline constexpr std::size_t amplitude_series_length = 25;
using AmplitudeSeries = std::array<Enclosure, amplitude_series_length>;

// offset + scale x (channel 1 for selector 0, channel 3 for 1, else channel 2).
struct AmplitudeFactor {
    Enclosure scale{};
    Enclosure offset{};
    std::uint8_t channel = 0;
};

struct AmplitudeFactors {
    std::array<ChannelTable, 3> series{};
    std::array<std::uint64_t, 3> degree{};
    std::uint64_t count = 1;

    // Factor 0 is channel 1 itself; then one factor per list entry. None for
    // count > 2 or a non-finite end.
    static std::optional<AmplitudeFactors> build(const ChannelTable& channel1, const ChannelTable& channel3,
                                                 const ChannelTable& channel2,
                                                 std::span<const AmplitudeFactor> factors, std::uint64_t count);
    // The truncated product of the factors; none for a non-finite end. A
    // count outside 1..3 stops the program.
    static std::optional<AmplitudeSeries> product(const AmplitudeFactors& factors);
};

// sum over k < min(L, 25) of c_k S^k, truncated after degree 24.
AmplitudeSeries compose_majorant(std::span<const Enclosure> outer, std::span<const Enclosure> inner);

// (accepted, bound): the Cauchy bound first, else the panel-wide majorant.
std::pair<bool, double> amplitude_remainder_bound(const PanelExpansion& panel, const PeriodicSeries& component,
                                                  const AmplitudeFactors& midpoint_factors,
                                                  std::span<const AmplitudeFactor> factors, std::uint64_t count,
                                                  dsp_core::CauchyAnchor* anchor, AffineReaderContext& reader);

std::array<double, mixture_lane_count> scale_remainder_radii(
    const std::array<Enclosure, mixture_lane_count>& weights, double bound);

struct AmplitudeSolution {
    const PanelExpansion* panel = nullptr;
    const PeriodicSeries* component = nullptr;
    AmplitudeSeries amplitude{};
    std::array<double, mixture_lane_count> lane_radii{};
    double remainder_bound = 0.0;
};

enum class AmplitudeFailure : std::uint8_t {
    Mismatch = 0,  // the panel or reader context belongs to another record or panel
    Rejected = 1,  // a non-finite or negative quantity, or no acceptable bound
};

// The reader context must be the panel's, created over its channel 0 series.
std::expected<AmplitudeSolution, AmplitudeFailure> solve_amplitude(const MixtureControlRecord& record,
                                                                   const PanelExpansion& panel,
                                                                   const PeriodicSeries& component,
                                                                   std::span<const AmplitudeFactor> factors,
                                                                   std::uint64_t count,
                                                                   dsp_core::CauchyAnchor* anchor,
                                                                   AffineReaderContext& reader);

}  // namespace synth_core::phase_reconstruction
