/*
 * Compresses a stereo bus and then holds its peaks under a ceiling. One gain, taken from the
 * louder side, is applied to both channels so that the stereo balance stays put; PeakGuard then
 * follows in the same way and keeps running when the compressor is off. Parameter updates are
 * compared with the last set, and settings are applied only when something differs.
 */
#include "fx_core/dynamics/bus_compressor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

// The compressor and the guard must both be built from this held rate, or their time constants
// would disagree.
float bus_compressor_rate(float rate) { return clamped_or(rate, 48000.0f, 1000.0f, 768000.0f); }

CompressorSettings compressor_part(const BusCompressorSettings& s) {
    return {s.threshold, s.ratio, s.attack, s.release, s.knee, s.makeup};
}

BusCompressorSettings settings_from(const std::array<float, 9>& p) {
    return {p[0] >= 0.5f, p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]};
}

// Narrowing comes before the comparison in update_parameters(), so differences too small for a
// float do not count as a change.
std::array<float, 9> narrowed_bus_values(std::span<const double> values) {
    std::span<const double> v = leading_values(values, 9, "bus compressor needs nine parameter values");
    std::array<float, 9> p;
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<float>(v[i]);
    }
    return p;
}

}  // namespace

PeakGuard::PeakGuard(float sample_rate_hz, float ceiling, float release_ms) : sample_rate_hz_(sample_rate_hz) {
    set(ceiling, release_ms);
}

void PeakGuard::set(float ceiling, float release_ms) {
    ceiling_ = clamped_or(ceiling, 0.95f, 0.01f, 1.0f);
    const float release = clamped_or(release_ms, 60.0f, 1.0f, 5000.0f);
    // 60 ms at 48 kHz makes a time constant of 2880 frames.
    release_coefficient_ = 1.0f - std::exp(-1.0f / (release / 1000.0f * sample_rate_hz_));
}

StereoFrame PeakGuard::process_frame(StereoFrame frame) {
    const float left = finite_or_zero(frame.left);
    const float right = finite_or_zero(frame.right);
    const float peak = std::max(std::fabs(left), std::fabs(right));
    // Exactly 1 up to the ceiling; a peak of 1.9 over a ceiling of 0.95 needs 0.5.
    const float needed = ceiling_ / std::max(ceiling_, peak);
    // The gain drops at once when a peak needs it, but recovers gradually and never above what the
    // current frame allows.
    if (needed < 1.0f && gain >= needed) {
        gain = needed;
    } else {
        gain = std::min(needed, gain + (1.0f - gain) * release_coefficient_);
    }
    // The recovery only creeps towards 1, so the last bit is closed here and quiet signals pass at
    // unit gain.
    if (needed == 1.0f && gain > 0.999999f) {
        gain = 1.0f;
    }
    return {std::clamp(left * gain, -ceiling_, ceiling_), std::clamp(right * gain, -ceiling_, ceiling_)};
}

BusCompressorKernel::BusCompressorKernel(const BusCompressorSettings& s, float sample_rate_hz)
    : on_(s.on),
      compressor_(compressor_part(s), bus_compressor_rate(sample_rate_hz)),
      guard_(bus_compressor_rate(sample_rate_hz), s.ceiling, s.guard_release),
      sample_rate_hz_(bus_compressor_rate(sample_rate_hz)) {}

BusCompressorKernel BusCompressorKernel::from_parameters(std::span<const double> values, float sample_rate_hz) {
    const std::array<float, 9> p = narrowed_bus_values(values);
    BusCompressorKernel kernel(settings_from(p), sample_rate_hz);
    // Remembering the values makes a first update with the same set do nothing.
    kernel.last_parameters_ = p;
    return kernel;
}

void BusCompressorKernel::update_parameters(std::span<const double> values) {
    const std::array<float, 9> p = narrowed_bus_values(values);
    // Comparing bytes lets a repeated NaN count as unchanged, which == would not.
    if (std::memcmp(p.data(), last_parameters_.data(), sizeof p) == 0) {
        return;
    }
    apply_settings(settings_from(p));
    last_parameters_ = p;
}

void BusCompressorKernel::apply_settings(const BusCompressorSettings& s) {
    if (s.on && on_) {
        compressor_.apply_settings(compressor_part(s));
    } else if (s.on) {
        // Switching on builds a new compressor, so gain reduction from before it was switched off
        // does not return.
        compressor_ = CompressorCore(compressor_part(s), sample_rate_hz_);
        on_ = true;
    } else {
        on_ = false;
    }
    guard_.set(s.ceiling, s.guard_release);
}

StereoFrame BusCompressorKernel::process_frame(StereoFrame frame) {
    if (on_) {
        const float left = finite_or_zero(frame.left);
        const float right = finite_or_zero(frame.right);
        const float gain = compressor_.gain_step(peak_level_db(left, right));
        frame = {left * gain, right * gain};
    }
    return guard_.process_frame(frame);
}

void BusCompressorKernel::reset() {
    guard_.gain = 1.0f;
    // A compressor that is off needs no clearing, as switching it on replaces it.
    if (on_) {
        compressor_.clear_state();
    }
}

}  // namespace fx_core
