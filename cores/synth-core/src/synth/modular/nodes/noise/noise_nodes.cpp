// The shaped-noise nodes: generator, seeding, control loading and the
// bilinear spectrum.
#include "noise_nodes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

constexpr double bilinear_noise_limit = 1e6;

// 2^(semitones / 12) with the semitones limited to [-192, 192].
float noise_pitch_factor(float semitones) {
    if (semitones == 0.0f) {
        return 1.0f;  // exp2(0), without the call on every unmodulated sample
    }
    // std::clamp would pass a NaN through, so NaN is sent to the bottom of the range. The limits
    // give factors from 2^-16 to 2^16.
    const float s = std::isnan(semitones) ? -192.0f : std::clamp(semitones, -192.0f, 192.0f);
    return std::exp2(s / 12.0f);
}

// Both range ends go through the tangent warp of the bilinear transform, so the corners are analog
// values that land on the wanted frequencies. The controls must be resolved first: beyond half the
// rate the tangent turns negative and the logarithm has no usable value. With a count of 1 the
// single corner is sqrt(low * high).
void lay_out_bilinear_corners(BilinearNoiseSpectrum& spectrum) {
    const double rate = spectrum.sample_rate;
    const double low = 2.0 * rate * std::tan(std::numbers::pi * spectrum.controls.low_hz / rate) / 16.0;
    const double high = 2.0 * rate * std::tan(std::numbers::pi * spectrum.controls.high_hz / rate) * 16.0;
    spectrum.spacing = std::log(high / low) / static_cast<double>(spectrum.count);
    spectrum.corners.fill(0.0);
    for (std::uint32_t i = 0; i < spectrum.count; ++i) {
        spectrum.corners[i] = low * std::exp(spectrum.spacing * (static_cast<double>(i) + 0.5));
    }
}

void design_bilinear_sections(BilinearNoiseSpectrum& spectrum) {
    const double rate = spectrum.sample_rate;
    // r is the ratio of a section's zero to its pole. A tilt of 0 gives r = 1, so zero and pole
    // cancel and the section passes its input unchanged. A tilt of -6.0206 gives r = exp(spacing),
    // which puts each zero on the pole of the next section.
    const double r = std::exp(spectrum.controls.tilt_db_per_octave / -6.020599913279624 * spectrum.spacing);
    const double unity = 2.0 * rate * std::tan(std::numbers::pi * spectrum.controls.reference_hz / rate);
    const double k = 2.0 * rate;
    for (std::uint32_t i = 0; i < spectrum.count; ++i) {
        const double a = spectrum.corners[i];
        const double c = r * a;
        // g is the inverse of the magnitude of (s + c) / (s + a) at the warped reference
        // frequency. Each section therefore has gain 1 there, and so has the whole cascade,
        // whatever the tilt.
        const double g = std::sqrt((a * a + unity * unity) / (c * c + unity * unity));
        BilinearNoiseSection& section = spectrum.sections[i];
        // These follow from putting k (1 - z^-1) / (1 + z^-1) for s and dividing by a + k. With a
        // and k positive, a1 stays between -1 and 1, which keeps the recursion stable.
        section.b0 = g * (c + k) / (a + k);
        section.b1 = g * (c - k) / (a + k);
        section.a1 = (a - k) / (a + k);
    }
}

}  // namespace

BilinearNoiseSpectrum BilinearNoiseSpectrum::create(std::uint8_t sections, const NoiseSpectrumControls& controls,
                                                    float sample_rate) {
    BilinearNoiseSpectrum spectrum;
    // Rate, count and resolved controls must be set before the layout, and the layout must precede
    // the design, which reads its corners and spacing.
    spectrum.sample_rate =
        std::isfinite(sample_rate) ? std::clamp(static_cast<double>(sample_rate), 8000.0, 1536000.0) : 48000.0;
    spectrum.count = sections == 0 ? 1u : std::min<std::uint32_t>(sections, max_noise_bands);
    spectrum.controls = prepare_noise_tilt(controls, spectrum.sample_rate);
    lay_out_bilinear_corners(spectrum);
    design_bilinear_sections(spectrum);
    return spectrum;
}

void BilinearNoiseSpectrum::update(const NoiseSpectrumControls& requested) {
    // The comparison is between resolved values, so a request that differs only in ways the
    // preparation removes costs no redesign.
    const NoiseSpectrumControls resolved = prepare_noise_tilt(requested, sample_rate);
    if (resolved == controls) {
        return;
    }
    // Only the two range ends move the corners. A change of tilt or reference keeps them and
    // redoes the coefficients alone.
    const bool moved = resolved.low_hz != controls.low_hz || resolved.high_hz != controls.high_hz;
    controls = resolved;
    if (moved) {
        lay_out_bilinear_corners(*this);
    }
    design_bilinear_sections(*this);
}

float BilinearNoiseSpectrum::process(float white) {
    double x = std::isfinite(white) ? std::clamp(static_cast<double>(white), -bilinear_noise_limit,
                                                 bilinear_noise_limit)
                                    : 0.0;
    for (std::uint32_t i = 0; i < count; ++i) {
        BilinearNoiseSection& s = sections[i];
        const double y = s.b0 * x + s.state;
        // The state must be formed while x is still this section's input; the next line turns x
        // into the input of the following section.
        s.state = s.b1 * x - s.a1 * y;
        x = y;
    }
    if (std::isfinite(x)) {
        return static_cast<float>(std::clamp(x, -bilinear_noise_limit, bilinear_noise_limit));
    }
    // A non-finite state would feed back into every later sample, so all sections are cleared, and
    // the filter starts again from silence.
    for (BilinearNoiseSection& s : sections) {
        s.state = 0.0;
    }
    return 0.0f;
}

// The tilt input adds in dB per octave, while the frequency inputs are semitones that multiply: an
// input of 12 doubles the frequency. Index 0 of both spans is not read.
NoiseSpectrumControls load_noise_controls(std::span<const float> parameters, std::span<const float> inputs) {
    pcm_core::require(parameters.size() >= 5 && inputs.size() >= 5, "noise controls need five parameters and inputs");
    NoiseSpectrumControls controls;
    controls.tilt_db_per_octave = parameters[1] + inputs[1];
    controls.low_hz = parameters[2] * noise_pitch_factor(inputs[2]);
    controls.high_hz = parameters[3] * noise_pitch_factor(inputs[3]);
    controls.reference_hz = parameters[4] * noise_pitch_factor(inputs[4]);
    return controls;
}

std::uint64_t noise_seed(std::uint32_t salt, float parameter) {
    std::uint32_t u = 0;
    // The literal rounds to 2^32 in binary32, so this catches every value too large for the cast.
    // The largest float below it, 4294967040, converts exactly. Negative values and NaN fail both
    // tests and leave 0; fractions are cut, 2.9 giving 2.
    if (parameter >= 4294967295.0f) {
        u = 0xffffffffu;
    } else if (parameter > 0.0f) {
        u = static_cast<std::uint32_t>(parameter);
    }
    return (static_cast<std::uint64_t>(salt) << 32) | u;
}

std::uint64_t xoshiro256_next(std::array<std::uint64_t, 4>& s) {
    const std::uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
    // t must be taken before s[1] changes, and the xors must keep their order, since they read
    // words that earlier ones have just changed. Any reordering gives a different sequence for the
    // same seed.
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

float white_noise_sample(std::array<std::uint64_t, 4>& words) {
    // The 24 bits kept fit a binary32 significand, so conversion, scaling and subtraction are all
    // exact. The result runs from -1 to 1 - 2^-23, and 2^23 gives exactly 0.
    return static_cast<float>(xoshiro256_next(words) >> 40) * 0x1p-23f - 1.0f;
}

NoiseAdapter NoiseAdapter::create(NoiseForm form, std::uint8_t sections, std::uint32_t salt,
                                  std::span<const float> parameters, float sample_rate) {
    pcm_core::require(parameters.size() >= 6, "noise node parameters");
    NoiseAdapter adapter;
    adapter.form = form;
    adapter.salt = salt;
    // No signals exist at construction, and zero inputs leave the tilt and the frequencies at
    // their parameter values.
    const std::array<float, 5> silent{};
    const NoiseSpectrumControls controls = load_noise_controls(parameters, silent);
    if (form == NoiseForm::Physical) {
        adapter.source.shaping = NoiseSpectrum::design(sections, controls, sample_rate);
    } else {
        // Holding an alternative other than PhysicalNoiseFilter is what makes tick take the
        // bilinear path.
        adapter.source.shaping = TiltShelves{};
        adapter.bilinear = BilinearNoiseSpectrum::create(sections, controls, sample_rate);
    }
    adapter.restart(parameters);
    return adapter;
}

void NoiseAdapter::restart(std::span<const float> parameters) {
    pcm_core::require(parameters.size() >= 6, "noise node parameters");
    source.reseed(noise_seed(salt, parameters[5]));
    // Only the history goes; coefficients stay, so a trigger does not force a redesign. For the
    // physical form these states are unused and clearing them changes nothing.
    for (BilinearNoiseSection& s : bilinear.sections) {
        s.state = 0.0;
    }
}

void NoiseAdapter::tick(std::span<const float> inputs, std::span<const float> parameters, std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 6 && parameters.size() >= 8 && outputs.size() >= 3, "noise node slices");
    auto* physical = std::get_if<PhysicalNoiseFilter>(&source.shaping);
    std::array<std::uint32_t, 8> bits{};
    for (std::size_t k = 0; k < 4; ++k) {
        bits[k] = std::bit_cast<std::uint32_t>(parameters[k + 1]);
        bits[k + 4] = std::bit_cast<std::uint32_t>(inputs[k + 1]);
    }
    // The flag is needed because the stored bits start at zero and would match a first frame of
    // zeros. Comparing bits also lets an unchanged NaN count as unchanged, so it does not cause a
    // retune on every sample.
    if (!spectrum_set || bits != spectrum_bits) {
        spectrum_bits = bits;
        spectrum_set = true;
        const NoiseSpectrumControls controls = load_noise_controls(parameters, inputs);
        if (physical != nullptr) {
            NoiseRetuner::retune(*physical, controls);
        } else {
            bilinear.update(controls);
        }
    }
    // Only the step from below 0.5 to 0.5 or more restarts; a held trigger does nothing further.
    // The restart comes before the draw, so the frame that carries the trigger already outputs the
    // first sample of the new sequence. A NaN trigger reads as low.
    const bool trigger = inputs[0] >= 0.5f;
    if (trigger && !latch) {
        restart(parameters);
    }
    latch = trigger;
    const float white = white_noise_sample(source.generator);
    const float shaped = physical != nullptr ? physical->process(white) : bilinear.process(white);
    // Level, input 5 and the offset shape output 0 alone; the other two outputs carry the filtered
    // and the raw noise unscaled.
    outputs[0] = parameters[0] * shaped * inputs[5] + parameters[7];
    outputs[1] = shaped;
    outputs[2] = white;
}

void NoiseAdapter::copy_checkpoint(const NoiseAdapter& from) {
    // The filter alternative is compared as well as the form, and both tests come before the
    // assignment, so a mismatch stops with this adapter still unchanged.
    if (form != from.form || source.shaping.index() != from.source.shaping.index()) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint construction law");
    }
    *this = from;
}

NoiseAdapter make_noise_adapter(const GraphNode& node, std::span<const float> parameters, float sample_rate) {
    if (const auto* colored = std::get_if<kind::ColoredNoise>(&node.kind)) {
        return NoiseAdapter::create(NoiseForm::Bilinear, colored->sections, node.seed_salt, parameters, sample_rate);
    }
    // A node of neither noise kind makes std::get throw, so callers must pass one of the two.
    const auto& physical = std::get<kind::PhysicalNoise>(node.kind);
    return NoiseAdapter::create(NoiseForm::Physical, physical.sections, node.seed_salt, parameters, sample_rate);
}

}  // namespace synth_core::modular
