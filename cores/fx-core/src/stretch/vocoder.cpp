/*
 * Shifts the pitch of a mono signal by reading a ring of recent samples at another speed than it
 * is written. process_sample stores each input, then blends two read heads half a window apart,
 * each fading to zero weight where its delay jumps. set_semitones turns the shift into the phase
 * step that moves both heads; a step of 0 passes the clamped input straight through.
 */
#include "fx_core/stretch/vocoder.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "out_of_memory.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

float shifter_rate(float rate) { return clamped_or(rate, 48000.0f, 8000.0f, 384000.0f); }

// 60 ms in samples, such as 2880 at 48 kHz; from about 68.3 kHz upward the cap of 4096 holds.
std::size_t window_of(float rate) {
    const float samples = std::round(0.06f * rate);
    return static_cast<std::size_t>(std::clamp(samples, 256.0f, 4096.0f));
}

// x mod 1 as a non-negative remainder; not finite or not below 1 gives 0.
float unit_phase(float x) {
    float r = std::fmod(x, 1.0f);
    if (r < 0.0f) {
        r += 1.0f;
    }
    return std::isfinite(r) && r < 1.0f ? r : 0.0f;
}

// Hann weight of a head at `phase`; 0 where its delay jumps.
float weight(float phase) {
    float r = std::fmod(phase, 1.0f);
    if (r < 0.0f) {
        r += 1.0f;
    }
    if (!std::isfinite(r) || r >= 1.0f) {
        return 0.0f;
    }
    return 0.5f - 0.5f * std::cos(kTwoPiF * r);
}

}  // namespace

OutputPitchShifter::OutputPitchShifter(float sample_rate_hz)
    : window_(window_of(shifter_rate(sample_rate_hz))), sample_rate_hz_(shifter_rate(sample_rate_hz)) {
    try {
        ring_.assign(4 * window_, 0.0f);
    } catch (const std::bad_alloc&) {
        abort_out_of_memory("output pitch shifter ring", 4 * window_ * sizeof(float));
    }
}

void OutputPitchShifter::set_semitones(float semitones) {
    const float value = finite_clamped(semitones, 24.0f);
    // Compared with the last accepted value, so a slow drift in tiny steps still takes effect once
    // it adds up to 0.001.
    if (std::fabs(value - semitones_) < 0.001f) {
        return;
    }
    semitones_ = value;
    ratio_ = std::pow(2.0f, value / 12.0f);
    // The delay changes by |ratio - 1| samples per sample. At +12 semitones the ratio is 2, so the
    // delay shrinks by one each sample and the head reads at double speed.
    phase_step_ = std::min(std::fabs(ratio_ - 1.0f) / static_cast<float>(std::max<std::size_t>(window_, 1)), 0.25f);
    if (phase_step_ == 0.0f) {
        phase_ = 0.0f;
    }
}

// One head at its window phase: delay (1 - phase) x W when shifting up,
// phase x W when shifting down, read linearly behind the newest sample.
float OutputPitchShifter::read_head(double write_position, float phase) const {
    const double length = static_cast<double>(ring_.size());
    const float normalised = ratio_ >= 1.0f ? 1.0f - phase : phase;
    double delay = std::clamp(static_cast<double>(normalised * static_cast<float>(window_)), 0.0, length - 2.0);
    if (!std::isfinite(delay)) {
        delay = 0.0;
    }
    // The write index has already moved on, so the newest sample lies one behind it.
    double position = std::fmod(write_position - delay - 1.0, length);
    if (position < 0.0) {
        position += length;
    }
    if (!std::isfinite(position) || position >= length) {
        position = 0.0;
    }
    const double whole = std::floor(position);
    const std::size_t i = static_cast<std::size_t>(whole) % ring_.size();
    const std::size_t j = i + 1 == ring_.size() ? 0 : i + 1;
    const float f = static_cast<float>(std::clamp(position - whole, 0.0, 1.0));
    return (1.0f - f) * ring_[i] + f * ring_[j];
}

float OutputPitchShifter::process_sample(float input) {
    const float x = std::clamp(input, -1.0f, 1.0f);
    // Stored even without a shift, so the heads find real history when one begins.
    ring_[write_index_] = x;
    write_index_ = write_index_ + 1 == ring_.size() ? 0 : write_index_ + 1;
    if (phase_step_ == 0.0f) {
        return x;
    }
    const float p = phase_;
    const float q = unit_phase(p + 0.5f);
    const double w = static_cast<double>(write_index_);
    const float y1 = read_head(w, p);
    const float y2 = read_head(w, q);
    const float g1 = weight(p);
    const float g2 = weight(q);
    // Half a cycle apart, the two Hann weights add up to 1, so the division barely changes the
    // level.
    const float out = (g1 * y1 + g2 * y2) / std::max(g1 + g2, 1e-6f);
    phase_ = unit_phase(p + phase_step_);
    return std::clamp(out, -1.0f, 1.0f);
}

}  // namespace fx_core
