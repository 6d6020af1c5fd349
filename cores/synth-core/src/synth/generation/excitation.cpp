// The string's excitation: a mean-free xorshift noise burst, low-passed by
// the brightness and shaped by the pick-position comb, added into the loop.
#include <algorithm>
#include <cmath>
#include <limits>

#include "synth_core/waveguide_string.hpp"

namespace synth_core {

// Tuning comes first because it sets delay, which is the burst length N. tune keeps delay at 2 or
// more, so the division by N and the bound N - 1 below are valid.
void WaveguideString::excite(float requested_frequency, float amplitude, float brightness, float position) {
    const float f = std::isfinite(requested_frequency) ? requested_frequency : 220.0f;
    frequency = std::min(sample_rate / 8.0f, std::max(min_frequency, f));
    tune();
    amplitude = std::clamp(std::isfinite(amplitude) ? amplitude : 1.0f, 0.0f, 1.0f);
    brightness = std::clamp(std::isfinite(brightness) ? brightness : 0.8f, 0.0f, 1.0f);
    position = std::clamp(std::isfinite(position) ? position : 0.2f, 0.0f, 1.0f);
    const std::uint64_t L = delay_line.size();
    const auto N = static_cast<std::uint64_t>(delay);

    std::uint32_t x = noise_seed;
    double sum = 0.0;
    // Each generator word gives two samples, from its low and high 16 bits. A half of 0 maps to
    // -1, 32768 to 0 and 65535 to just under 1.
    for (std::uint64_t i = 0; i < N; i += 2) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        burst[i] = static_cast<float>(x & 0xFFFFu) / 32768.0f - 1.0f;
        sum += burst[i];
        if (i + 1 < N) {
            burst[i + 1] = static_cast<float>(x >> 16) / 32768.0f - 1.0f;
            sum += burst[i + 1];
        }
    }
    noise_seed = x;
    const auto mean = static_cast<float>(sum / static_cast<double>(N));

    constexpr float two_pi = 6.2831855f;
    // The cutoff rises geometrically from 200 Hz at brightness 0 to 0.45 of the sample rate at 1.
    // At 48000 Hz, brightness 0.5 gives about 2078 Hz.
    const float fc = 200.0f * std::pow(0.45f * sample_rate / 200.0f, brightness);
    const float G = std::exp(-two_pi * fc / sample_rate);
    float previous = 0.0f;
    for (std::uint64_t i = 0; i < N; ++i) {
        previous = (burst[i] - mean) * (1.0f - G) + previous * G;
        burst[i] = previous;
    }

    // Position 0.2 at 48000 Hz and 220 Hz gives 43.6, rounded to 44 samples. The lower bound of 1
    // matters because p = 0 would subtract the burst from itself and leave silence.
    const double p_real = std::round(static_cast<double>(position) * sample_rate / frequency);
    std::uint64_t p = p_real >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                      : p_real > 0.0                   ? static_cast<std::uint64_t>(p_real)
                                                       : 0;
    p = std::min(std::max<std::uint64_t>(p, 1), N - 1);
    // Backwards, so that s_(i-p) is still the smoothed burst when it is read.
    float power = 0.0f;
    for (std::uint64_t k = N; k-- > 0;) {
        const float delayed = k >= p ? burst[k - p] : 0.0f;
        const float r = (burst[k] - delayed) * amplitude;
        burst[k] = r;
        power += r * r;
    }
    // Adding L before subtracting N keeps the unsigned index from wrapping. The burst covers the N
    // slots just behind write_pos and is added to them, so a string still ringing is not cut off.
    const std::uint64_t start = write_pos + L - N;
    for (std::uint64_t i = 0; i < N; ++i) {
        delay_line[(start + i) % L] += burst[i];
    }
    // Energy rises at once to the burst's mean square but never drops here, and a NaN left from
    // before is replaced.
    const float level = power / static_cast<float>(N);
    energy = std::isnan(energy) ? level : std::max(energy, level);
}

}  // namespace synth_core
