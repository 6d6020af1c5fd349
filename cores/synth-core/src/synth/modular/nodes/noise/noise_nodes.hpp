// The shaped-noise nodes (ColoredNoise and PhysicalNoise): a seeded
// xoshiro256++ generator that a trigger restarts, a spectral slope in dB per
// octave over a frequency range with unit gain at a chosen frequency, shaped
// by a cascade of first-order bilinear sections (ColoredNoise) or by the
// physical-noise filter (PhysicalNoise). Nothing here allocates after
// construction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "synth_core/modular_graph.hpp"
#include "synth_core/noise.hpp"

namespace synth_core::modular {

// One first-order section b0, b1, a1 with its state.
struct BilinearNoiseSection {
    double b0 = 1.0;
    double b1 = 0.0;
    double a1 = 0.0;
    double state = 0.0;
};

// Sections that are the bilinear images of g (s + r A) / (s + A), their poles
// A at the geometric centres of n equal logarithmic bands spanning four
// octaves below to four above the range.
struct BilinearNoiseSpectrum {
    std::array<BilinearNoiseSection, max_noise_bands> sections{};
    NoiseSpectrumControls controls;  // resolved
    double sample_rate = 48000.0;
    std::uint32_t count = 1;
    std::array<double, max_noise_bands> corners{};
    double spacing = 0.0;

    // Count 0 gives 1, above 32 gives 32; rate non-finite 48000, else
    // clamped to [8000, 1536000].
    static BilinearNoiseSpectrum create(std::uint8_t sections, const NoiseSpectrumControls& controls,
                                        float sample_rate);
    // New coefficients when the resolved controls changed; states kept.
    void update(const NoiseSpectrumControls& controls);
    // Non-finite input reads 0; a non-finite result clears the states and
    // gives 0; values limited to +-1e6.
    float process(float white);
};

enum class NoiseForm : std::uint8_t { Bilinear, Physical };

struct NoiseAdapter {
    NoiseSource source;  // generator words and, for the physical form, its filter
    BilinearNoiseSpectrum bilinear;
    NoiseForm form = NoiseForm::Bilinear;
    std::uint32_t salt = 0;
    bool latch = false;
    // The bits of parameters and inputs 1 to 4 the spectrum was last set
    // from: while they stay, the spectrum is not set again.
    std::array<std::uint32_t, 8> spectrum_bits{};
    bool spectrum_set = false;

    // Needs at least six parameters.
    static NoiseAdapter create(NoiseForm form, std::uint8_t sections, std::uint32_t salt,
                               std::span<const float> parameters, float sample_rate);
    // Needs at least six inputs, eight parameters and three outputs.
    void tick(std::span<const float> inputs, std::span<const float> parameters, std::span<float> outputs);
    // The generator restarts from (salt << 32) | u(parameter 5); the filter
    // history is cleared.
    void restart(std::span<const float> parameters);
    // Every field; both must have the same form, else the program stops.
    void copy_checkpoint(const NoiseAdapter& source_adapter);
};

// The controls from parameters 1 to 4 and inputs 1 to 4 (needs five of each).
NoiseSpectrumControls load_noise_controls(std::span<const float> parameters, std::span<const float> inputs);
// (salt << 32) | u, u parameter 5 saturated into u32 (negative or NaN 0).
std::uint64_t noise_seed(std::uint32_t salt, float parameter);
// The next xoshiro256++ output.
std::uint64_t xoshiro256_next(std::array<std::uint64_t, 4>& words);
// (next >> 40) x 2^-23 - 1.
float white_noise_sample(std::array<std::uint64_t, 4>& words);

NoiseAdapter make_noise_adapter(const GraphNode& node, std::span<const float> parameters, float sample_rate);

}  // namespace synth_core::modular
