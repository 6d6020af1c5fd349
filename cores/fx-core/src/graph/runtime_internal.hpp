// What the running graph's build, frame and control code share: how the
// echo and plate nodes pass their values to their kernels (at build and on
// a change), and the storage layout read from a live processor.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "fx_core/graph/runtime.hpp"

namespace fx_core {

// Equal bit patterns (so -0 differs from +0 and a NaN can equal itself).
inline bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
inline bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// "Delay" .. "Ping pong" (values 0 .. 5) as the kernel's settings.
EchoSettings echo_settings(std::span<const double> p);
// "L/R offset" (6), the wet cuts (7, 8) and "Wet stereo width" (9).
void apply_echo_offset(EchoKernel& kernel, double offset_ms);
void apply_echo_wet(EchoKernel& kernel, std::span<const double> p);
void apply_echo_extras(EchoProcessor& echo, std::span<const double> p);

// "Feedback decay", "Damping", "Dry/wet", "Predelay" (values 0 .. 3).
void apply_plate_core(PlateReverbKernel& kernel, std::span<const double> p);
// "Input diffusion", "Tank diffusion" (4, 5): targets, and the currents
// while the kernel has not run since it was built or reset.
void apply_plate_diffusion(PlateReverbKernel& kernel, std::span<const double> p);
// The wet cuts (6, 7) and "Wet stereo width" (8).
void apply_plate_wet(PlateReverbKernel& kernel, std::span<const double> p);

// The layout of the node's processor as it is now; the echo and the plate
// give only their tags.
ProcessorStorageLayout live_storage_layout(const EffectRuntimeNode& node) noexcept;

}  // namespace fx_core
