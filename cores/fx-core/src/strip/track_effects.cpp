/*
 * Runs stereo frames through three EQ bands at fixed places and then a compressor, gliding each
 * numeric setting to its new value. apply_settings only moves ramp targets; process_frame pushes
 * the EQ and compressor ramps into the processors through control_update once in 16 frames, and
 * advances the compressor mix and the wet ramp every frame. The wet ramp blends between input and
 * processed signal, which is how bypass fades. While passthrough_ holds, frames skip all of this.
 * reset puts ramps and processors at the last accepted settings.
 */
#include "fx_core/strip/track_effects.hpp"

#include <algorithm>
#include <cmath>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

using filter_core::FilterBand;
using filter_core::FilterBandSettings;
using filter_core::FilterBandType;

// 1 - exp(-1 / (seconds x max(rate, 1))) in f32, or 1 when that time in
// samples is at most 2^-23.
float ramp_coefficient(float seconds, float rate) {
    // For 0.012 s at 48 kHz this is 576 samples, a coefficient of about 0.001735.
    const float samples = seconds * at_least(rate, 1.0f);
    return samples <= 1.1920929e-7f ? 1.0f : 1.0f - std::exp(-1.0f / samples);
}

struct BandPlace {
    double frequency_hz;
    double q;
    FilterBandType type;
};
constexpr BandPlace kBandPlaces[3] = {
    {120.0, 0.707, FilterBandType::LowShelf},
    {1000.0, 0.8, FilterBandType::Bell},
    {8000.0, 0.707, FilterBandType::HighShelf},
};

FilterBandSettings band_settings(std::size_t band, float gain_db) {
    const BandPlace& place = kBandPlaces[band];
    return {place.frequency_hz, static_cast<double>(gain_db), place.q, static_cast<std::uint8_t>(place.type)};
}

// The order must match kBandPlaces, since the index picks both the gain and the band.
std::array<float, 3> gains_of(const TrackEffectsSettings& s) {
    return {s.low_shelf_gain, s.middle_gain, s.high_shelf_gain};
}

// This order is shared with compressor_settings and the ramp array; changing it in one place would
// swap settings silently.
std::array<float, 6> compressor_values(const TrackCompressorSettings& c) {
    return {c.threshold, c.ratio, c.attack, c.release, c.knee, c.makeup_gain};
}

CompressorSettings compressor_settings(const std::array<float, 6>& v) { return {v[0], v[1], v[2], v[3], v[4], v[5]}; }

// Zero gains alone do not count: bypass must also be on, so the wet ramp stands at 0 when
// passthrough ends.
bool neutral(const TrackEffectsSettings& s) {
    return s.bypass && !s.compressor.enabled && s.low_shelf_gain == 0.0f && s.middle_gain == 0.0f &&
           s.high_shelf_gain == 0.0f;
}

// 16 one-sample steps at once, snapped when within 1e-6 of the target
// (relative above 1). Returns whether the current value moved.
bool advance_block(SettingRamp& ramp, float decay16) {
    const float before = ramp.current;
    ramp.current = ramp.target + (ramp.current - ramp.target) * decay16;
    if (std::isfinite(ramp.target) &&
        std::fabs(ramp.current - ramp.target) <= 1e-6f * std::max(std::fabs(ramp.target), 1.0f)) {
        ramp.current = ramp.target;
    }
    return ramp.current != before;
}

void advance_sample(SettingRamp& ramp) {
    // The snap lets the ramp land exactly on 0 or 1, which the equality tests in process_frame
    // rely on.
    ramp.current += (ramp.target - ramp.current) * ramp.coefficient;
    if (std::isfinite(ramp.target) && std::fabs(ramp.current - ramp.target) <= 1e-6f) {
        ramp.current = ramp.target;
    }
}

void stand_at(SettingRamp& ramp, float value) { ramp.current = ramp.target = value; }

}  // namespace

std::array<SettingRamp, 6> TrackEffects::init_compressor_ramps(const TrackCompressorSettings& settings,
                                                               float sample_rate_hz) {
    const float coefficient = ramp_coefficient(0.012f, sample_rate_hz);
    const std::array<float, 6> values = compressor_values(settings);
    std::array<SettingRamp, 6> ramps;
    for (std::size_t i = 0; i < ramps.size(); ++i) {
        ramps[i] = {values[i], values[i], coefficient};
    }
    return ramps;
}

std::expected<TrackEffects, TrackEffectsSettingError> TrackEffects::create(const TrackEffectsSettings& settings,
                                                                           float sample_rate_hz) {
    // Both checks come before construction, so the constructor can take settings and rate as
    // valid.
    if (auto valid = settings.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    if (!std::isfinite(sample_rate_hz) || sample_rate_hz < 8000.0f || sample_rate_hz > 384000.0f) {
        return std::unexpected(TrackEffectsSettingError{"sample rate"});
    }
    return TrackEffects(settings, sample_rate_hz);
}

TrackEffects::TrackEffects(const TrackEffectsSettings& s, float rate)
    : bands_{FilterBand(band_settings(0, s.low_shelf_gain), rate), FilterBand(band_settings(1, s.middle_gain), rate),
             FilterBand(band_settings(2, s.high_shelf_gain), rate)},
      compressor_(compressor_settings(compressor_values(s.compressor)), rate),
      compressor_ramps_(init_compressor_ramps(s.compressor, rate)),
      sample_rate_hz_(rate),
      settings_(s),
      passthrough_(neutral(s)) {
    const float c12 = ramp_coefficient(0.012f, rate);
    const float c8 = ramp_coefficient(0.008f, rate);
    float decay = 1.0f - c12;
    // Four squarings give the 16th power: at 48 kHz about exp(-16/576) = 0.973, so a gain going
    // from 0 to 12 dB covers about 0.33 dB in its first block.
    for (int i = 0; i < 4; ++i) {
        decay *= decay;
    }
    decay16_ = decay;
    const std::array<float, 3> gains = gains_of(s);
    for (std::size_t i = 0; i < 3; ++i) {
        gain_ramps_[i] = {gains[i], gains[i], c12};
    }
    // Current and target start equal, so a new object does not fade in.
    mix_ramp_ = {s.compressor.enabled ? 1.0f : 0.0f, s.compressor.enabled ? 1.0f : 0.0f, c8};
    wet_ramp_ = {s.bypass ? 0.0f : 1.0f, s.bypass ? 0.0f : 1.0f, c8};
}

void TrackEffects::set_targets(const TrackEffectsSettings& s) {
    const std::array<float, 3> gains = gains_of(s);
    for (std::size_t i = 0; i < 3; ++i) {
        gain_ramps_[i].target = gains[i];
    }
    const std::array<float, 6> values = compressor_values(s.compressor);
    for (std::size_t i = 0; i < 6; ++i) {
        compressor_ramps_[i].target = values[i];
    }
    mix_ramp_.target = s.compressor.enabled ? 1.0f : 0.0f;
    wet_ramp_.target = s.bypass ? 0.0f : 1.0f;
}

// Rejected settings leave everything as it was. Accepted ones change no filter or compressor here;
// the next control updates carry them over gradually.
std::expected<void, TrackEffectsSettingError> TrackEffects::apply_settings(const TrackEffectsSettings& s) {
    if (auto valid = s.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    if (s == settings_) {
        return {};
    }
    // Passthrough can only be lost. Returning to neutral settings later keeps the full path
    // running, so the fade to bypass can finish.
    passthrough_ = passthrough_ && neutral(s);
    set_targets(s);
    settings_ = s;
    return {};
}

void TrackEffects::control_update() {
    for (std::size_t i = 0; i < 3; ++i) {
        // Band coefficients are recomputed only while their gain moves, so resting settings cost
        // just the ramp arithmetic.
        if (advance_block(gain_ramps_[i], decay16_)) {
            bands_[i].update(band_settings(i, gain_ramps_[i].current));
        }
    }
    bool compressor_moved = false;
    for (SettingRamp& ramp : compressor_ramps_) {
        // advance_block stands left of the ||, so every ramp advances even after an earlier one
        // has moved.
        compressor_moved = advance_block(ramp, decay16_) || compressor_moved;
    }
    if (compressor_moved) {
        std::array<float, 6> smoothed;
        for (std::size_t i = 0; i < 6; ++i) {
            smoothed[i] = compressor_ramps_[i].current;
        }
        compressor_.apply_settings(compressor_settings(smoothed));
    }
}

StereoFrame TrackEffects::process_frame(StereoFrame input) {
    if (passthrough_) {
        return input;
    }
    // 0 means an update is due: it runs on the first processed frame and then after each 15
    // countdown frames.
    if (countdown_ == 0) {
        control_update();
        countdown_ = 15;
    } else {
        --countdown_;
    }
    const StereoFrame clean{finite_or_zero(input.left), finite_or_zero(input.right)};
    StereoFrame eq = clean;
    for (filter_core::FilterBand& band : bands_) {
        eq = band.process_frame(eq.left, eq.right);
    }
    // The filters and the compressor run even when bypassed or switched off, so their state
    // follows the signal and a fade back in does not start from stale state.
    const float gain = compressor_.gain_step(peak_level_db(eq.left, eq.right));
    advance_sample(mix_ramp_);
    advance_sample(wet_ramp_);
    const float wet = wet_ramp_.current;
    // Full bypass returns the input itself, bit for bit, including non-finite values that clean
    // has replaced.
    if (wet == 0.0f) {
        return input;
    }
    // The mix fades the gain toward 1: a gain of 0.5 at mix 0.5 gives 0.75, and mix 0 leaves the
    // EQ signal alone.
    const float k = 1.0f + (gain - 1.0f) * mix_ramp_.current;
    const StereoFrame processed{finite_or_zero(eq.left * k), finite_or_zero(eq.right * k)};
    if (wet == 1.0f) {
        return processed;
    }
    return {clean.left + (processed.left - clean.left) * wet, clean.right + (processed.right - clean.right) * wet};
}

// Jumps to the targets of the last accepted settings, cutting short any glide. passthrough_ stays
// as it is, and the zero countdown makes the next processed frame start a new block.
void TrackEffects::reset() {
    const std::array<float, 3> gains = gains_of(settings_);
    for (std::size_t i = 0; i < 3; ++i) {
        bands_[i].clear();
        bands_[i].update(band_settings(i, gains[i]));
        stand_at(gain_ramps_[i], gains[i]);
    }
    const std::array<float, 6> values = compressor_values(settings_.compressor);
    compressor_.clear_state();
    compressor_.apply_settings(compressor_settings(values));
    for (std::size_t i = 0; i < 6; ++i) {
        stand_at(compressor_ramps_[i], values[i]);
    }
    stand_at(mix_ramp_, settings_.compressor.enabled ? 1.0f : 0.0f);
    stand_at(wet_ramp_, settings_.bypass ? 0.0f : 1.0f);
    countdown_ = 0;
}

}  // namespace fx_core
