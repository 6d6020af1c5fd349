// PlateReverbLayout: the line plan of the effect graph's plate reverb (a
// Dattorro plate) at one sample rate, the lengths scaled from their 48 kHz
// values: four input diffusers, four modulated tank all-passes with
// headroom for their modulation, four tank delays, two tank diffuser
// lengths used once per tank half, and the predelay line (64 ms of
// headroom plus 200 ms). The graph's storage checks add its total; the
// plate reverb allocates its lines from it. Pure; no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "fx_core/graph/storage_footprint.hpp"

namespace fx_core {

struct PlateReverbLayout {
    std::array<std::uint64_t, 4> input_diffuser_lengths{};
    std::array<std::uint64_t, 4> input_diffuser_bytes{};
    std::array<std::uint64_t, 4> modulated_lengths{};  // base + headroom + 1
    std::array<std::uint64_t, 4> modulated_bytes{};
    std::array<std::uint64_t, 4> tank_delay_lengths{};
    std::array<std::uint64_t, 4> tank_delay_bytes{};
    std::array<std::uint64_t, 2> tank_diffuser_lengths{};  // each allocated twice

    std::array<std::uint64_t, 4> input_diffuser_bases{};
    std::array<std::uint64_t, 4> modulated_bases{};
    std::array<std::uint64_t, 4> tank_delay_bases{};
    std::array<std::uint64_t, 2> tank_diffuser_bases{};

    std::array<float, 4> modulation_steps{};  // 0.00053 .. 0.00121 x 48000 / rate

    std::uint64_t predelay_length = 0;
    std::uint64_t predelay_bytes = 0;
    std::uint64_t modulation_headroom = 0;  // samples

    StorageFootprint total;
    float sample_rate_hz = 0.0f;

    // A finite rate is held to 8000 .. 384000 Hz, any other becomes 48000.
    // CapacityOverflow when a length reaches 2^61 or a sum overflows (not
    // for rates in range).
    [[nodiscard]] static std::expected<PlateReverbLayout, StorageError> for_sample_rate(float sample_rate_hz);
};

}  // namespace fx_core
