// The phase trajectory of one output interval: five components sampled at
// 20 output-rate nodes (offsets -9..+10), interpolated by their Lagrange
// polynomial. `cardinal_bounds` checks a trajectory and bounds how far a
// plain binary64 evaluation (node-order sums of sample x running-product
// weight, as the interpolation kernels compute them) strays from the exact
// interpolant; `mixture_step` turns it into the four control channels in
// powers of the midpoint time t = time - 1/2 with validated coefficients;
// `evaluate_point` encloses values and slopes at one position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dsp_core/enclosure.hpp"
#include "synth/phase_reconstruction/integration/controls/channel/products.hpp"

namespace synth_core::phase_reconstruction {

inline constexpr std::size_t trajectory_node_count = 20;
inline constexpr std::size_t trajectory_component_count = 5;
inline constexpr std::size_t control_channel_count = 4;
// The binary64 2 pi every total phase divides by.
inline constexpr double trajectory_two_pi = 6.283185307179586;

// Components: 0 the unwrapped phase (turns), 1 the phase modulation
// (radians), 2 the amplitude, 3 the wavetable position, 4 the frequency.
struct CardinalPolynomial {
    bool linear = false;      // component 0 is the line through node 9 with slope `increment`
    double increment = 0.0;   // turns per output sample
    std::array<double, trajectory_node_count * trajectory_component_count> samples{};  // node-major

    double sample(std::size_t node, std::size_t component) const {
        return samples[node * trajectory_component_count + component];
    }
    // The value of component k (k < 5) when all 20 samples compare equal to
    // a node-0 sample that is not NaN.
    std::optional<double> constant_value(std::size_t component) const;
};

// Allowances by midpoint column: 0 total phase, 1 component 4, 2 component
// 2, 3 component 3.
struct CardinalBounds {
    const CardinalPolynomial* trajectory = nullptr;
    std::array<double, control_channel_count> allowances{};
    std::array<bool, trajectory_component_count> constant{};
};

std::optional<CardinalBounds> cardinal_bounds(const CardinalPolynomial& polynomial);

// One Lagrange basis polynomial in powers t^0..t^19.
struct MidpointBasis {
    std::array<Enclosure, trajectory_node_count> coefficients{};
    // Stops the program unless all 40 ends are finite and ordered.
    static MidpointBasis make(const std::array<Enclosure, trajectory_node_count>& row);
};
// The fixed basis of the nodes t_j = j - 9.5, its rows checked on first use.
const std::array<MidpointBasis, trajectory_node_count>& fixed_midpoint_basis();

// Row n: the coefficients of t^n of midpoint columns 0..3.
using MidpointMatrix = std::array<std::array<Enclosure, control_channel_count>, trajectory_node_count>;
std::optional<MidpointMatrix> midpoint_polynomial(const CardinalBounds& bounds);
ChannelCoefficients gather_column(const MidpointMatrix& matrix, std::size_t column);
// The highest n in 19..1 whose coefficient is not exactly [0, 0]; else 0.
std::uint64_t polynomial_degree(const ChannelCoefficients& coefficients);

struct ControlChannel {
    ChannelCoefficients coefficients{};
    std::array<Enclosure, trajectory_node_count - 1> slopes{};  // n x c_n, n = 1..19
    std::uint64_t degree = 0;
};

// Channels: 0 total phase (turns), 1 amplitude, 2 frequency, 3 position.
struct MixtureControls {
    std::array<Enclosure, control_channel_count> value_bounds{};  // upper end: the channel's error radius
    std::array<ControlChannel, control_channel_count> channels{};
};

// The midpoint column of each channel.
inline constexpr std::array<std::size_t, control_channel_count> channel_midpoint_column = {0, 2, 1, 3};

// Fills the slope caches; returns the four value bounds.
std::array<Enclosure, control_channel_count> control_value_bounds(
    const std::array<double, control_channel_count>& allowances,
    const std::array<ChannelProducts, control_channel_count>& slope_views);

std::optional<MixtureControls> mixture_step(const CardinalBounds& bounds);

// Slopes are per output sample. Order: phase slope, slope of component 4,
// of 2, of 3, phase (turns, with the modulation), component 4, 2, 3.
using TrajectoryPoint = std::array<Enclosure, 8>;
// x in output samples from node offset 0; never fails.
TrajectoryPoint evaluate_point(const CardinalPolynomial& polynomial, Enclosure x);

}  // namespace synth_core::phase_reconstruction
