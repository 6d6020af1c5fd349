// Design, retuning and the per-sample step of the physical-noise filter,
// the control resolution and the noise source's reseeding.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"
#include "synth/noise/coefficients.hpp"
#include "synth_core/noise.hpp"

namespace synth_core {

namespace {

// Bounds both the input and the output of PhysicalNoiseFilter::process, on either side of zero.
constexpr double noise_output_limit = 1e6;

// Bands from low / 32 to 32 x high, equal steps of ln(1024 x high / low) / n;
// centres at the middle of each step, as a running product.
void lay_out_noise_bands(PhysicalNoiseFilter& filter) {
    const double low = filter.controls.low_hz;
    const double high = filter.controls.high_hz;
    const auto n = static_cast<std::size_t>(filter.band_count);
    filter.log_step = std::log(1024.0 * high / low) / static_cast<double>(n);
    const double ratio = std::exp(filter.log_step);
    // The half step puts the first centre in the middle of its band. For 20 Hz to 20000 Hz and 10
    // bands, log_step is about 1.384 and the ratio 3.99, so the first centre is 0.625 x 1.998,
    // about 1.25 Hz.
    double centre = low / 32.0 * std::exp(filter.log_step / 2.0);
    filter.centres.fill(0.0);
    for (std::size_t i = 0; i < n; ++i) {
        filter.centres[i] = centre;
        centre *= ratio;
    }
}

void run_noise_kernel(PhysicalNoiseFilter& filter, bool compute_prototypes) {
    // The divisor is -20 log10 2, the decibels of a doubling. A tilt of -3.0103 with a log_step of
    // 1.384 gives exp(0.692), about 2.0; a tilt of 0 gives exactly 1 and flat sections.
    const double tilt_ratio = std::exp(filter.controls.tilt_db_per_octave * filter.log_step / -6.020599913279624);
    const double s = std::sin(std::numbers::pi * filter.controls.reference_hz / filter.sample_rate);
    const noise_kernels::NoiseKernelArgs args{filter.sample_rate,       tilt_ratio,
                                              s * s,                    filter.centres.data(),
                                              filter.prototypes.data(), filter.sections.data(),
                                              static_cast<std::size_t>(filter.band_count), compute_prototypes};
    noise_kernels::run(filter.kernel, args);
}

// A finite value is held between 1 Hz and the limit. NaN and infinities take the fallback, which
// is capped too: at a rate of 8000 the limit is 3600, so a fallback of 20000 becomes 3600.
float clamp_noise_frequency(float value, float fallback, float limit) {
    return std::isfinite(value) ? std::min(limit, std::max(value, 1.0f)) : std::min(limit, fallback);
}

}  // namespace

NoiseSpectrumControls prepare_noise_tilt(const NoiseSpectrumControls& controls, double sample_rate) {
    const auto limit = static_cast<float>(std::min(0.45 * sample_rate, 20000.0));
    pcm_core::require(limit >= 1.0f, "noise band limit below 1 Hz");
    NoiseSpectrumControls out;
    const float low = clamp_noise_frequency(controls.low_hz, 20.0f, limit);
    const float high = clamp_noise_frequency(controls.high_hz, 20000.0f, limit);
    // Limits given in reverse are swapped, so high / low is at least 1 and the band step stays
    // positive.
    out.low_hz = std::min(low, high);
    out.high_hz = std::max(low, high);
    // Finiteness is tested first because clamp would let a NaN through.
    out.tilt_db_per_octave =
        std::clamp(std::isfinite(controls.tilt_db_per_octave) ? controls.tilt_db_per_octave : -3.0103f, -6.0f, 6.0f);
    out.reference_hz = clamp_noise_frequency(controls.reference_hz, 1000.0f, limit);
    return out;
}

// The order matters: the controls are limited by the resolved sample rate, the bands need the
// controls and the count, and the kernel needs all of these. A count of 0 becomes 1, as the band
// step divides by it.
PhysicalNoiseFilter NoiseSpectrum::design(std::uint8_t band_count, const NoiseSpectrumControls& controls,
                                          float sample_rate) {
    PhysicalNoiseFilter filter;
    filter.sample_rate = std::isfinite(sample_rate) ? std::clamp(static_cast<double>(sample_rate), 8000.0, 1536000.0)
                                                    : 48000.0;
    filter.band_count = band_count == 0 ? 1 : std::min<std::uint64_t>(band_count, max_noise_bands);
    filter.controls = prepare_noise_tilt(controls, filter.sample_rate);
    lay_out_noise_bands(filter);
    filter.kernel = noise_kernels::select_noise_kernel(filter.band_count, dsp_core::cpu_features());
    run_noise_kernel(filter, true);
    return filter;
}

void NoiseRetuner::retune(PhysicalNoiseFilter& filter, const NoiseSpectrumControls& controls) {
    const NoiseSpectrumControls resolved = prepare_noise_tilt(controls, filter.sample_rate);
    // Compares resolved values, so at 48000 a change of high_hz from 25000 to 30000 does nothing:
    // both resolve to 20000.
    if (resolved == filter.controls) {
        return;
    }
    pcm_core::require(filter.band_count <= max_noise_bands, "noise retuning count exceeds capacity");
    // Must be read before the controls are overwritten. Prototypes depend only on the centres and
    // the sample rate, so a new tilt or reference reuses them.
    const bool moved = resolved.low_hz != filter.controls.low_hz || resolved.high_hz != filter.controls.high_hz;
    filter.controls = resolved;
    if (moved) {
        lay_out_noise_bands(filter);
    }
    run_noise_kernel(filter, moved);
}

float PhysicalNoiseFilter::process(float input) {
    double x = std::isfinite(input) ? std::clamp(static_cast<double>(input), -noise_output_limit, noise_output_limit)
                                    : 0.0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(band_count, max_noise_bands));
    for (std::size_t i = 0; i < n; ++i) {
        NoiseSection& s = sections[i];
        // Transposed direct form II: s1 needs the old s2, so it is updated first, and each
        // section's output feeds the next.
        const double y = s.b0 * x + s.s1;
        s.s1 = s.b1 * x - s.a1 * y + s.s2;
        s.s2 = s.b2 * x - s.a2 * y;
        x = y;
    }
    if (std::isfinite(x)) {
        return static_cast<float>(std::clamp(x, -noise_output_limit, noise_output_limit));
    }
    // A NaN or infinity left in the states would feed back into later samples, so the whole
    // cascade is cleared and this sample is silent.
    for (NoiseSection& s : sections) {
        s.s1 = 0.0;
        s.s2 = 0.0;
    }
    return 0.0f;
}

// Expands one seed into four state words with the SplitMix64 mixing steps, wrapping on overflow,
// so equal seeds give equal sequences. The shaping memory is then cleared so nothing of the
// earlier noise rings on; its coefficients stay.
void NoiseSource::reseed(std::uint64_t seed) {
    for (std::uint64_t j = 0; j < 4; ++j) {
        std::uint64_t z = seed + (j + 1) * 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        generator[j] = z ^ (z >> 31);
    }
    if (auto* filter = std::get_if<PhysicalNoiseFilter>(&shaping)) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(filter->band_count, max_noise_bands));
        for (std::size_t i = 0; i < n; ++i) {
            filter->sections[i].s1 = 0.0;
            filter->sections[i].s2 = 0.0;
        }
    } else if (auto* shelves = std::get_if<TiltShelves>(&shaping)) {
        std::fill_n(shelves->states.begin(), std::min<std::size_t>(shelves->count, max_noise_bands), 0);
    }
}

}  // namespace synth_core
