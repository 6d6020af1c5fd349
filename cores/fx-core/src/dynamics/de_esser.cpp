/*
 * Turns down a chosen frequency band, or the whole signal, while the level inside that band is
 * high. For each frame a band filter per channel feeds a running mean square; once both channels
 * are measured, DeEsserChannel::step mixes a channel's own level with the louder one, gets a gain
 * from that channel's CompressorCore and applies it. Settings live in values_, and apply_settings
 * recomputes derived numbers when their inputs differ from what is stored there. Signal state is
 * separate, so reset leaves the settings alone.
 */
#include "fx_core/dynamics/de_esser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

// These are positions in the descriptor array and in values_, so reordering them changes which
// parameter is read.
enum DeEsserSlot : std::size_t {
    kDeEsserFrequency,
    kDeEsserQ,
    kDeEsserThreshold,
    kDeEsserRatio,
    kDeEsserMaxReduction,
    kDeEsserAttack,
    kDeEsserRelease,
    kDeEsserKnee,
    kDeEsserRmsTime,
    kDeEsserLink,
    kDeEsserSplitBlend,
    kDeEsserDryWet,
    kDeEsserListen,
};

std::span<const double> de_esser_values(std::span<const double> values) {
    return descriptor_values(values, DeEsserKernel::kParameterCount, "de-esser descriptor shape");
}

// Only gives the cores a valid start; the constructor's apply_settings call replaces it with the
// real settings.
const CompressorSettings kDefaultCore{-20.0f, 4.0f, 10.0f, 120.0f, 6.0f, 0.0f};

}  // namespace

DeEsserKernel::DeEsserKernel(std::span<const double> values, float rate)
    : bands_{filter_core::SvfSection(rate), filter_core::SvfSection(rate)},
      cores_{CompressorCore(kDefaultCore, rate), CompressorCore(kDefaultCore, rate)},
      sample_rate_hz_(rate) {
    // NaN matches no setting, so the first apply_settings treats the parameters as changed and
    // derives every coefficient.
    values_.fill(std::numeric_limits<double>::quiet_NaN());
    apply_settings(values);
}

void DeEsserKernel::apply_settings(std::span<const double> raw) {
    const std::span<const double> v = de_esser_values(raw);
    if (changed(v[kDeEsserFrequency], values_[kDeEsserFrequency]) || changed(v[kDeEsserQ], values_[kDeEsserQ])) {
        for (filter_core::SvfSection& band : bands_) {
            band.set(v[kDeEsserFrequency], v[kDeEsserQ]);
        }
    }
    bool dynamics = false;
    for (DeEsserSlot slot :
         {kDeEsserThreshold, kDeEsserRatio, kDeEsserMaxReduction, kDeEsserAttack, kDeEsserRelease, kDeEsserKnee}) {
        dynamics = dynamics || changed(v[slot], values_[slot]);
    }
    if (dynamics) {
        const CompressorSettings s{static_cast<float>(v[kDeEsserThreshold]), static_cast<float>(v[kDeEsserRatio]),
                                   static_cast<float>(v[kDeEsserAttack]),    static_cast<float>(v[kDeEsserRelease]),
                                   static_cast<float>(v[kDeEsserKnee]),      0.0f};
        for (CompressorCore& core : cores_) {
            core.apply_settings(s);
        }
        // Decibels to a linear floor: a maximum reduction of 12 gives 10^(-0.6), about 0.25.
        gain_floor_ = std::pow(10.0f, -static_cast<float>(v[kDeEsserMaxReduction]) * 0.05f);
    }
    if (changed(v[kDeEsserRmsTime], values_[kDeEsserRmsTime])) {
        // One-pole coefficient 1 - e^(-1000 / (ms * rate)): 10 ms at 48 kHz gives about 0.0021.
        // expm1 keeps precision for such small exponents.
        rms_coefficient_ =
            static_cast<float>(-std::expm1(-1000.0 / (v[kDeEsserRmsTime] * static_cast<double>(sample_rate_hz_))));
    }
    // Must come last, since the comparisons above need the previous values.
    std::copy(v.begin(), v.end(), values_.begin());
}

float DeEsserChannel::step(DeEsserKernel& kernel, std::size_t channel, float x, float band, float linked) {
    const std::array<double, DeEsserKernel::kParameterCount>& v = kernel.values_;
    const double own = kernel.mean_square_[channel];
    const double mean_square = own + (static_cast<double>(linked) - own) * v[kDeEsserLink];
    const auto level = static_cast<float>(std::sqrt(std::max(mean_square, 0.0)));
    // The 1e-6 floor keeps log10 finite and equals -120 dB, the same level a non-finite
    // measurement is given.
    const float level_db = std::isfinite(level) ? 20.0f * std::log10(std::max(level, 1e-6f)) : -120.0f;
    // fmax ignores a NaN operand, so a NaN gain falls back to the floor.
    const float gain = std::fmax(kernel.gain_floor_, kernel.cores_[channel].gain_step(level_db));
    const double dry = x;
    const double reduced = dry + (static_cast<double>(band) - dry) * v[kDeEsserSplitBlend];
    // Split blend selects what is reduced. With dry 0.5, band 0.2, gain 0.5 and full wet, a blend
    // of 1 gives 0.5 - 0.5 * 0.2 = 0.4, while 0 reduces everything to 0.25.
    const double r = dry + (static_cast<double>(gain) - 1.0) * reduced * v[kDeEsserDryWet];
    return static_cast<float>(r + (static_cast<double>(band) - r) * v[kDeEsserListen]);
}

StereoFrame DeEsserKernel::process_frame(StereoFrame frame) {
    frame = {finite_or_zero(frame.left), finite_or_zero(frame.right)};
    const float x[2] = {frame.left, frame.right};
    float band[2];
    for (std::size_t ch = 0; ch < 2; ++ch) {
        band[ch] = static_cast<float>(bands_[ch].k() * bands_[ch].tick(x[ch]).band);
        float& ms = mean_square_[ch];
        ms = flush_subnormal(ms + rms_coefficient_ * (band[ch] * band[ch] - ms));
    }
    // std::max returns its first argument when that is NaN but skips a NaN second one, so only the
    // left needs a test.
    const float linked = std::isnan(mean_square_[0]) ? mean_square_[1] : std::max(mean_square_[0], mean_square_[1]);
    const float left = DeEsserChannel::step(*this, 0, x[0], band[0], linked);
    const float right = DeEsserChannel::step(*this, 1, x[1], band[1], linked);
    return {left, right};
}

void DeEsserKernel::reset() {
    for (std::size_t ch = 0; ch < 2; ++ch) {
        bands_[ch].clear();
        cores_[ch].clear_state();
        mean_square_[ch] = 0.0f;
    }
}

}  // namespace fx_core
