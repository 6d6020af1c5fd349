// The band-limited oscillator's frequency, phase and shape law and the comb
// resonator's loop law.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/precise.hpp"
#include "synth_core/modular_laws.hpp"

namespace synth_core::modular {
namespace {

// 0.45 x rate formed in binary32, checked.
float oscillator_limit(double sample_rate) {
    const float limit = 0.45f * static_cast<float>(sample_rate);
    // The comparison is also false for NaN, so a NaN rate fails here along with a negative one.
    pcm_core::require(limit >= 0.0f, "oscillator frequency limit must not be negative");
    return limit;
}

// The triangle wave at the phase's fraction of the period: -1 at 0, +1 at
// one half.
double triangle_at(const ShapeLaw& law) {
    // The phase runs from 0 to the period, so the quotient u is its fraction of a cycle. Both 0.25
    // and 0.75 give 0, once rising and once falling.
    const double u = quotient({law.phase_hi, law.phase_lo}, law.period);
    return u <= 0.5 ? 4.0 * u - 1.0 : 3.0 - 4.0 * u;
}

// Keeps the three frequency fields in step. The leak rate has a floor for low frequencies, which
// also holds at 0 Hz; the second term takes over above about 26.7 Hz. At 440 Hz and 48000 it is
// 110 / 48000, about 0.0023.
void store_frequency(ShapeLaw& law, double f) {
    law.frequency_hz = f;
    law.normalised_frequency = f / law.sample_rate;
    law.leak_rate = std::max(1.0 / (0.15 * law.sample_rate), 0.25 * f / law.sample_rate);
}

}  // namespace

float oscillator_frequency(float hz, float sample_rate) {
    const float limit = oscillator_limit(sample_rate);
    return std::isfinite(hz) ? std::min(std::max(hz, 0.0f), limit) : std::min(440.0f, limit);
}

// Sets the sample rate before store_frequency, which divides by it. The period equals the rate, so
// one cycle of phase spans 48000 units at 48000 Hz.
ShapeLaw ShapeLaw::create(double sample_rate, OscillatorShape shape) {
    ShapeLaw law;
    law.sample_rate = std::isfinite(sample_rate) ? std::clamp(sample_rate, 8000.0, 1536000.0) : 48000.0;
    law.period = law.sample_rate;
    law.shape = shape;
    store_frequency(law, 0.0);
    return law;
}

void ShapeLaw::set_frequency(float hz) { set_frequency_f64(static_cast<double>(hz)); }

void ShapeLaw::set_frequency_f64(double hz) {
    // The limit is formed in float even for a double frequency, so both setters stop at the same
    // top.
    const double limit = oscillator_limit(sample_rate);
    const double x = std::isfinite(hz) ? hz : 440.0;
    store_frequency(*this, std::min(std::max(x, 0.0), limit));
}

void ShapeLaw::set_phase(double cycles) {
    const double q = std::fmod(std::isfinite(cycles) ? cycles : 0.0, 1.0);  // exact
    // fmod keeps the sign, so a negative phase is moved up by one period: -0.25 at 48000 gives
    // -12000, then 36000, three quarters of a cycle. The product's rounding error is kept in the
    // low part.
    DoubleDouble phase = two_product(q, period);
    if (q < 0.0) {
        phase = add(phase, period);
    }
    phase_hi = phase.hi;
    phase_lo = phase.lo;
    // The stored triangle must match the new phase, so it is set from it and its old compensation
    // is dropped.
    triangle = triangle_at(*this);
    triangle_compensation = 0.0;
}

void ShapeLaw::set_phase_f32(float cycles) { set_phase(static_cast<double>(cycles)); }

void ShapeLaw::set_shape(OscillatorShape new_shape) {
    // Only a change into Triangle seeds the value; choosing Triangle again leaves the running one
    // alone.
    if (new_shape == OscillatorShape::Triangle && shape != OscillatorShape::Triangle) {
        triangle = triangle_at(*this);
        triangle_compensation = 0.0;
    }
    shape = new_shape;
}

// Finds the delay, interpolation and feedback that make the loop's phase lag a whole turn at the
// wanted frequency. The damping filter's lag is taken off first, then the rest is split into whole
// samples and a fraction.
CombLoop solve_comb_loop(double sample_rate, const CombLoopControls& controls, CombMode mode, double requested_hz) {
    constexpr double pi = std::numbers::pi;
    CombLoop loop;
    loop.sample_rate = sample_rate;
    loop.requested_hz = std::isfinite(requested_hz) ? requested_hz : 440.0;
    loop.frequency_hz = controls.frequency_hz;
    loop.damping = controls.damping;
    loop.decay_ms = controls.decay_ms;
    const double w0 = 2.0 * pi * controls.frequency_hz / sample_rate;
    pcm_core::require(w0 >= 0.0, "comb loop frequency must not be negative");
    const double g = controls.damping;
    double e = 0.0;
    double polarity = 1.0;
    if (mode == CombMode::Feedback) {
        polarity = controls.feedback < 0.0f ? -1.0 : 1.0;
    } else {
        // The loss per sample that brings the level down by a factor of 1000 over decay_ms: 1000
        // ms at 48000 gives about 0.000144.
        e = 6.907755278982137 / (static_cast<double>(controls.decay_ms) * sample_rate * 0.001);
        polarity = mode == CombMode::DecayPositive ? 1.0 : -1.0;
    }
    const double w = std::exp(e);
    const double big_g = w * g;
    // The phase lag of the damping filter (1 - g) / (1 - g z^-1) at
    // z = exp(-e) e^(i w0).
    const double phi = std::atan2(big_g * std::sin(w0), 1.0 - big_g * std::cos(w0));
    // A negative loop supplies half a turn by its sign, so it needs half the delay. For 480 Hz at
    // 48000 without damping, that is 50 samples instead of 100.
    const double theta = polarity > 0.0 ? 2.0 * pi : pi;
    const double d = (theta - phi) / w0;
    constexpr double largest = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    // A frequency of 0 makes d infinite or NaN; the clamp and the NaN test turn that into a usable
    // number.
    const double whole = std::isnan(d) ? 0.0 : std::floor(std::clamp(d, 0.0, largest));
    // The largest integer rounds up to 2^64 as a double, and casting that back would be undefined,
    // so it is handled apart.
    loop.delay = whole >= largest ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(whole);
    const double t = std::clamp((d - whole) * w0, 0.0, w0);
    // The weight of the older sample, chosen so the interpolator adds the leftover angle t.
    // Without decay, half a sample gives 0.5.
    double a = std::sin(t) / (std::sin(w0 - t) * w + std::sin(t));
    a = std::isnan(a) ? 0.0 : std::clamp(a, 0.0, 1.0);
    loop.interpolation = a;
    double b = controls.feedback;
    if (mode != CombMode::Feedback) {
        const double damping_gain = std::hypot(1.0 - big_g * std::cos(w0), big_g * std::sin(w0));
        const double interpolation_gain = std::hypot((1.0 - a) + a * w * std::cos(w0), a * w * std::sin(w0));
        // Makes the loop gain exactly one at the wanted decay by undoing the gains of filter and
        // interpolator. With neither in play, a delay of 100 and a loss of 0.000144 give about
        // 0.986.
        b = polarity * damping_gain / ((1.0 - g) * interpolation_gain * std::exp(e * static_cast<double>(loop.delay)));
    }
    loop.raw_feedback = b;
    // The loop gets the limited value, while raw_feedback keeps the solved one. When the limit
    // bites in a decay mode, clipped reports that the requested decay is not met.
    loop.feedback = std::clamp(b, -0.999999, 0.999999);
    loop.clipped = mode != CombMode::Feedback && std::abs(b) > 0.999999;
    loop.decay_factor = std::exp(-e);
    return loop;
}

}  // namespace synth_core::modular
