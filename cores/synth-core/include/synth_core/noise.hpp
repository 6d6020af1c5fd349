// Coloured noise: the physical-noise filter that gives white noise a tilt
// in dB per octave between a low and a high frequency, with unity gain at a
// reference frequency, as a cascade of up to 32 second-order sections (one
// per logarithmic band) designed in 64-bit floats; its retuning, its
// per-sample step, and the noise source record with its reseeding.
// Nothing here allocates; everything runs on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "synth_core/kernel_level.hpp"

namespace synth_core {

inline constexpr std::size_t max_noise_bands = 32;

// The noise controls: tilt (dB per octave), the band range and the unity
// frequency (Hz). prepare_noise_tilt resolves them at a sample rate.
struct NoiseSpectrumControls {
    float tilt_db_per_octave = -3.0103f;
    float low_hz = 20.0f;
    float high_hz = 20000.0f;
    float reference_hz = 1000.0f;
    bool operator==(const NoiseSpectrumControls&) const = default;
};

// With b = min(0.45 x rate, 20000): low and high within 1..b (20 and 20000,
// limited to b, when not finite), then ordered; tilt within -6..6 (-3.0103
// when not finite); reference within 1..b (1000, limited to b, when not
// finite). A limit b below 1 Hz is a broken precondition.
[[nodiscard]] NoiseSpectrumControls prepare_noise_tilt(const NoiseSpectrumControls& controls, double sample_rate);

// Per band: k, r, v and m = (S / (pi F))^2 of the band's pole prototype.
struct NoiseBandPrototype {
    double k = 0.0;
    double r = 0.0;
    double v = 0.0;
    double m = 0.0;
};

// One transposed direct form II section; s1 and s2 are its state.
struct NoiseSection {
    double a1 = 0.0;
    double a2 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double b0 = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
};

struct PhysicalNoiseFilter {
    KernelSimdLevel kernel = KernelSimdLevel::Portable;  // fixed at design
    double sample_rate = 48000.0;
    std::uint64_t band_count = 1;
    NoiseSpectrumControls controls;  // resolved
    std::array<double, max_noise_bands> centres{};  // entries from band_count on are 0
    double log_step = 0.0;  // ln of the ratio of neighbouring centres
    std::array<NoiseBandPrototype, max_noise_bands> prototypes{};
    std::array<NoiseSection, max_noise_bands> sections{};

    // One sample: non-finite input reads as 0, input and output are limited
    // to +-1e6; a non-finite result clears every section's state and gives 0.
    float process(float input);
};

struct NoiseSpectrum {
    // Band count 0 gives 1, above 32 gives 32; a non-finite rate gives
    // 48000 Hz, others are clamped to 8000..1536000 Hz.
    [[nodiscard]] static PhysicalNoiseFilter design(std::uint8_t band_count, const NoiseSpectrumControls& controls,
                                                    float sample_rate);
};

struct NoiseRetuner {
    // Calculates again what the new controls change: nothing when they
    // resolve to the stored ones, the prototypes only when the band range
    // moved. Section states are kept, so retuning does not click.
    static void retune(PhysicalNoiseFilter& filter, const NoiseSpectrumControls& controls);
};

// The tilt-shelf alternative of the noise nodes: one state word per shelf.
struct TiltShelves {
    std::uint8_t count = 0;  // at most 32
    std::array<std::uint64_t, max_noise_bands> states{};
};

struct NoiseSource {
    std::array<std::uint64_t, 4> generator{};
    std::variant<PhysicalNoiseFilter, TiltShelves> shaping;

    // The generator words become the first four SplitMix64 outputs from
    // seed; the shaping filter's state is cleared.
    void reseed(std::uint64_t seed);
};

}  // namespace synth_core
