/*
 * Works out every line length, modulation step and storage size that PlateReverbKernel needs at a
 * sample rate. The tables hold values for 48 kHz; for_sample_rate limits the rate, scales them,
 * checks each length against kMaxLineLength and only then adds up the footprints. The caller gets
 * either a complete layout or a StorageError, never a partly filled one.
 */
#include "fx_core/reverb/plate_reverb_layout.hpp"

#include <algorithm>
#include <cmath>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

constexpr std::array<double, 4> kInputDiffusers = {147, 112, 384, 282};
constexpr std::array<double, 4> kModulated = {142, 107, 379, 277};
constexpr std::array<double, 4> kTankDelays = {672, 4453, 1800, 3720};
constexpr std::array<double, 2> kTankDiffusers = {677, 913};
// Phase steps in radians per frame at 48 kHz: 0.00053 is about 4 Hz and 0.00121 about 9.2 Hz. They
// scale inversely with the rate, unlike the lengths, so the speed in Hz stays the same.
constexpr std::array<double, 4> kModulationSteps = {0.00053, 0.00089, 0.00101, 0.00121};

// A 48 kHz length at the rate, L x rate / 48000 rounded half away from zero.
std::uint64_t scaled(double length, double rate) {
    // At 44100 Hz a length of 147 gives 135.06 and so 135.
    return static_cast<std::uint64_t>(std::round(length * rate / 48000.0));
}

template <std::size_t N>
std::array<std::uint64_t, N> scaled_all(const std::array<double, N>& lengths, double rate) {
    std::array<std::uint64_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = scaled(lengths[i], rate);
    }
    return out;
}

// Byte sizes and the footprint of four lines; false when one is too long.
bool size_lines(const std::array<std::uint64_t, 4>& lengths, std::array<std::uint64_t, 4>& bytes,
                std::array<StorageFootprint, 4>& parts) {
    for (std::size_t i = 0; i < 4; ++i) {
        // Checked before the footprint is computed. On false the outputs are partly filled, and
        // the caller drops them.
        if (lengths[i] > kMaxLineLength) {
            return false;
        }
        parts[i] = StorageFootprint::of_line(lengths[i]);
        bytes[i] = parts[i].bytes;
    }
    return true;
}

}  // namespace

std::expected<PlateReverbLayout, StorageError> PlateReverbLayout::for_sample_rate(float sample_rate_hz) {
    const float rate_f32 = clamped_or(sample_rate_hz, 48000.0f, 8000.0f, 384000.0f);
    const double rate = rate_f32;
    PlateReverbLayout p;
    p.sample_rate_hz = rate_f32;

    p.input_diffuser_bases = scaled_all(kInputDiffusers, rate);
    // A line without modulation delays by its whole ring, so its length is its base.
    p.input_diffuser_lengths = p.input_diffuser_bases;
    // Runs from 1 sample at 8 kHz to 32 at 384 kHz, which stays within the 64 up to which
    // plate_lfo_offset can hold an offset.
    p.modulation_headroom = std::max<std::uint64_t>(1, scaled(4.0, rate));
    p.modulated_bases = scaled_all(kModulated, rate);
    for (std::size_t i = 0; i < 4; ++i) {
        // The extra slot keeps the longest delay, base plus headroom, below the ring length. At 48
        // kHz the first line has 142 + 4 + 1 = 147 slots for delays up to 146.
        p.modulated_lengths[i] = p.modulated_bases[i] + p.modulation_headroom + 1;
        p.modulation_steps[i] = static_cast<float>(kModulationSteps[i] * 48000.0 / rate);
    }
    p.tank_delay_bases = scaled_all(kTankDelays, rate);
    p.tank_delay_lengths = p.tank_delay_bases;
    p.tank_diffuser_bases = scaled_all(kTankDiffusers, rate);
    p.tank_diffuser_lengths = p.tank_diffuser_bases;
    // At 48 kHz this is 3072 + 9600 = 12672 slots. The kernel limits the predelay to one less,
    // about 264 ms.
    p.predelay_length = std::max<std::uint64_t>(1, scaled(3072.0, rate)) +
                        static_cast<std::uint64_t>(std::floor(std::floor(rate) / 5.0));

    std::array<StorageFootprint, 4> inputs;
    std::array<StorageFootprint, 4> modulated;
    std::array<StorageFootprint, 4> tanks;
    if (!size_lines(p.input_diffuser_lengths, p.input_diffuser_bytes, inputs) ||
        !size_lines(p.modulated_lengths, p.modulated_bytes, modulated) ||
        !size_lines(p.tank_delay_lengths, p.tank_delay_bytes, tanks) || p.predelay_length > kMaxLineLength ||
        p.tank_diffuser_lengths[0] > kMaxLineLength || p.tank_diffuser_lengths[1] > kMaxLineLength) {
        return std::unexpected(StorageError::CapacityOverflow);
    }
    // The modulated lines always count as four lines.
    for (StorageFootprint& part : modulated) {
        part.lines = 1;
    }
    const StorageFootprint predelay = StorageFootprint::of_line(p.predelay_length);
    p.predelay_bytes = predelay.bytes;
    const std::uint64_t d1 = p.tank_diffuser_lengths[0];
    const std::uint64_t d2 = p.tank_diffuser_lengths[1];
    // Each diffuser length is used twice, once per output channel, at 4 bytes a sample, hence the
    // 8. At 48 kHz that is 8 x (677 + 913) = 12720 bytes in 4 lines.
    const StorageFootprint diffusers{8 * (d1 + d2), 2 * (static_cast<std::uint64_t>(d1 != 0) + (d2 != 0))};

    const auto input_total = StorageFootprint::add_lines(inputs);
    const auto modulated_total = StorageFootprint::add_lines(modulated);
    const auto tank_total = StorageFootprint::add_lines(tanks);
    if (!input_total || !modulated_total || !tank_total) {
        return std::unexpected(StorageError::CapacityOverflow);
    }
    const auto total = StorageFootprint::add({*input_total, *modulated_total, *tank_total, predelay, diffusers});
    if (!total) {
        return std::unexpected(total.error());
    }
    p.total = *total;
    return p;
}

}  // namespace fx_core
