// Validated control steps: the control channels over a slot position (slot
// a, fraction range [b, c]) or expanded about it with a step of d slots.
// Every step checks its position and step first and answers only with
// results whose every end is finite.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/controls/channel/products.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"

namespace synth_core::phase_reconstruction {

// The four channel views of one output interval (full caches) and the four
// value bounds of its controls.
struct ControlViews {
    std::array<ChannelProducts, control_channel_count> channels{};
    std::array<Enclosure, control_channel_count> value_bounds{};
};

// Channel 1's values c_n that an earlier pass over the interval computed.
using ChannelValueCells = std::array<ProductCell, channel_coefficient_count>;

// The record the integration keeps for one output interval: the controls'
// four full caches, seeded as the integrator seeds them (each channel's
// order-1 cells from its stored slopes, and the order-0 cells of channel 1
// that `values` holds).
struct IntervalControlCaches {
    std::array<FullProductCache, control_channel_count> caches{};

    // Clears the caches, seeds them and returns the views. A cell seeded
    // twice stops the program.
    ControlViews bind(const MixtureControls& controls, const ChannelValueCells* values = nullptr);
};

// clamp((a + [b, c]) / 32 into [0, 1]) - 1/2, each operation outward.
Enclosure slot_time(std::uint64_t slot, double b, double c);
// Whether the slot position passes the checks of every step.
bool slot_position_valid(std::uint64_t slot, double b, double c);

using ChannelPair = std::array<ChannelTable, 2>;
using ChannelQuad = std::array<ChannelTable, 4>;

std::optional<Enclosure> slot_value_ch1(const ControlViews& views, std::uint64_t slot, double b, double c);
// Channel 2, then channel 3.
std::optional<std::array<Enclosure, 2>> slot_values_ch23(const ControlViews& views, std::uint64_t slot, double b,
                                                         double c);
std::optional<ChannelPair> slot_expansions_ch01(const ControlViews& views, std::uint64_t slot, bool packed_kernels,
                                                double b, double c, double d);
std::optional<ChannelPair> slot_expansions_ch01_scalar(const ControlViews& views, std::uint64_t slot, double b,
                                                       double c, double d);
std::optional<ChannelQuad> slot_expansions(const ControlViews& views, std::uint64_t slot, bool packed_kernels,
                                           double b, double c, double d);

}  // namespace synth_core::phase_reconstruction
