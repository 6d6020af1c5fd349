// The string's construction, tuning and loop step.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp_core/interpolate/catmull_rom.hpp"
#include "synth_core/waveguide_string.hpp"

namespace synth_core {

namespace {

// The negated test catches NaN as well as zero and negative values.
std::uint64_t saturating_count(double v) {
    if (!(v > 0.0)) {
        return 0;
    }
    if (v >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(v);
}

}  // namespace

// The line holds the longest period plus 1 percent, and 8 spare slots for the interpolation
// points. At 48000 Hz with a lowest frequency of 20 Hz that is 2424 + 8 = 2432. excite and tune
// later work within this size, because frequency is kept at or above min_frequency.
WaveguideString::WaveguideString(std::uint32_t seed, float rate, float lowest) {
    sample_rate = std::isfinite(rate) ? std::clamp(rate, 8000.0f, 384000.0f) : 48000.0f;
    const float requested = std::isfinite(lowest) ? lowest : 20.0f;
    min_frequency = std::min(sample_rate / 8.0f, std::max(requested, 5.0f));
    const std::uint64_t length =
        saturating_count(std::ceil(1.01 * static_cast<double>(sample_rate) / static_cast<double>(min_frequency))) + 8;
    delay_line.assign(length, 0.0f);
    burst.assign(length, 0.0f);
    frequency = std::min(sample_rate / 8.0f, std::max(min_frequency, 220.0f));
    energy_coef = 1.0f - std::exp(-1.0f / (0.02f * sample_rate));
    set_seed(seed);
    tune();
}

// A xorshift generator started at zero stays at zero, so that seed is replaced by the default.
void WaveguideString::set_seed(std::uint32_t seed) {
    initial_seed = seed == 0 ? default_seed : seed;
    noise_seed = initial_seed;
}

// Splits the period into parts: the delays of the loss filter and the DC blocker are subtracted,
// and the rest D is shared between a whole-sample delay N and the allpass delay d. D = 100.5 gives
// N = 100 and d = 0.5, while D = 100.1 gives 99 and 1.1, which keeps d away from zero.
void WaveguideString::tune() {
    constexpr double pi = 3.14159265358979323846;
    const double f = frequency;
    const double fs = sample_rate;
    const double b = damping;
    const double T = decay_s;
    const double w = 2.0 * pi * f / fs;
    const double P = fs / f;
    const double R = 1.0 - 0.01 * w;
    dc_pole = static_cast<float>(R);
    dc_gain = static_cast<float>((1.0 + R) / 2.0);
    const double db = b > 1e-6 ? std::atan2(b * std::sin(w), 1.0 - b * std::cos(w)) / w : 0.0;
    const double half = std::sin(w / 2.0);
    const double ddc = (std::atan2(R * std::sin(w), 2.0 * R * half * half + 1.0 - R) - (pi - w) / 2.0) / w;
    const double D = P - db - ddc;
    const double N = std::max(std::floor(D - 0.2), 2.0);
    const double d = std::clamp(D - N, 0.05, 1.95);
    delay = static_cast<float>(N);
    const double denominator = std::sin(w * (1.0 + d) / 2.0);
    // This coefficient gives the allpass a phase delay of d at the fundamental itself. Where the
    // sine vanishes, the low-frequency limit is used, such as 1/3 for d = 0.5.
    allpass_coef = static_cast<float>(std::abs(denominator) <= 1e-9 ? (1.0 - d) / (1.0 + d)
                                                                     : std::sin(w * (1.0 - d) / 2.0) / denominator);
    // Combined gain of the loss filter and the DC blocker, with u standing for sin^2(w / 2).
    const auto magnitude = [&](double u) {
        return (1.0 - b) / std::sqrt((1.0 - b) * (1.0 - b) + 4.0 * b * u) * (1.0 + R) * std::sqrt(u) /
               std::sqrt((1.0 - R) * (1.0 - R) + 4.0 * R * u);
    };
    const double u0 = half * half;
    const double u_peak = b > 1e-6 ? std::clamp((1.0 - b) * (1.0 - R) / (4.0 * std::sqrt(b * R)), u0, 1.0) : 1.0;
    // The level must fall by 60 dB in T seconds, that is over f * T passes. At 100 Hz and 1 second
    // each pass keeps 10^-0.03, about 0.933, and K adds back what the filters lose at the
    // fundamental.
    const double K = std::pow(10.0, -3.0 / (f * T)) / std::max(magnitude(u0), 0.25);
    // Bounds the gain where the filters pass the most, so that no partial can grow from pass to
    // pass however long the decay.
    const double X = 0.999999 / std::max(magnitude(u_peak), 0.25);
    const double G = std::isnan(K) ? X : std::min(X, K);
    const double cap = 0.999999 * std::sqrt(1.0 + P * 0.01 * w);
    loop_gain = static_cast<float>(std::isnan(G) ? cap : std::min(cap, G));
}

float WaveguideString::next_sample() {
    const std::uint64_t L = delay_line.size();
    const std::uint64_t n = saturating_count(delay);
    const float t = delay - static_cast<float>(n);
    // Adding 2 * L keeps the unsigned arithmetic positive down to base - 2. The four reads
    // surround the point delay samples back, one newer and two older than base.
    const std::uint64_t base = write_pos + 2 * L - n;
    const float read = dsp_core::catmull_rom_cubic(delay_line[(base + 1) % L], delay_line[base % L],
                                                   delay_line[(base - 1) % L], delay_line[(base - 2) % L], t);
    // The sample passes through loss filter, DC blocker, allpass and gain in turn. Each stage's
    // old state is read before it is overwritten, so the order of these assignments matters.
    loss_state = damping * loss_state + (1.0f - damping) * read;
    const float y = dc_pole * dc_y1 + dc_gain * (loss_state - dc_x1);
    dc_x1 = loss_state;
    dc_y1 = y;
    const float z = allpass_coef * (y - ap_y1) + ap_x1;
    ap_x1 = y;
    ap_y1 = z;
    const float s = z * loop_gain;
    delay_line[write_pos] = s;
    write_pos = (write_pos + 1) % L;
    // A one-pole average of the squared output, with the 20 ms time constant set in the
    // constructor.
    energy += (s * s - energy) * energy_coef;
    return s;
}

// Returns the noise to its initial seed, so the same excitations afterwards produce the same
// bursts. Frequency and tuning are kept, and the buffers keep their size.
void WaveguideString::reset() {
    std::fill(delay_line.begin(), delay_line.end(), 0.0f);
    std::fill(burst.begin(), burst.end(), 0.0f);
    write_pos = 0;
    loss_state = dc_x1 = dc_y1 = ap_x1 = ap_y1 = energy = 0.0f;
    noise_seed = initial_seed;
}

}  // namespace synth_core
