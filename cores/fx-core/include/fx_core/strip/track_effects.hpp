// TrackEffects: the per-track tone and dynamics strip of playback. A low
// shelf (120 Hz, Q 0.707), a middle bell (1 kHz, Q 0.8) and a high shelf
// (8 kHz, Q 0.707), each a FilterBand, then a compressor (CompressorCore with
// the peak detector), with a bypass that crossfades to the unprocessed input.
//
// Band gains and compressor values glide over 12 ms ramps, updated every 16
// frames (filter redesign and compressor coefficients only when a smoothed
// value changed); compressor on/off and bypass crossfade over 8 ms. The
// equaliser and compressor keep running while bypassed. A strip built from
// the neutral record returns its input untouched, at no cost, until a
// different record arrives.
//
// Playback builds strips off the audio thread; afterwards apply_settings(),
// process_frame() and reset() run on the device callback thread and never
// allocate.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "filter_core/filter_band.hpp"
#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/compressor_core.hpp"
#include "fx_core/strip/track_effects_settings.hpp"

namespace fx_core {

using filter_core::StereoFrame;

// A smoothed setting: current moves toward target by `coefficient` per step.
struct SettingRamp {
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 1.0f;
};

class TrackEffects {
public:
    // Validates the record, then the rate (finite, 8000 ..= 384000 Hz, else
    // "sample rate"); every ramp starts at its target.
    [[nodiscard]] static std::expected<TrackEffects, TrackEffectsSettingError> create(
        const TrackEffectsSettings& settings, float sample_rate_hz);

    // Moves ramp targets only; a record equal to the stored one changes
    // nothing, and a failing record leaves the strip exactly as it was.
    [[nodiscard]] std::expected<void, TrackEffectsSettingError> apply_settings(const TrackEffectsSettings& settings);

    StereoFrame process_frame(StereoFrame input);

    // Clears every band and compressor state and puts every ramp at the
    // stored record's value; the next frame performs a control update.
    void reset();

    // The six compressor ramps (threshold, ratio, attack, release, knee,
    // makeup) standing at the settings, with the 12 ms coefficient at `rate`.
    static std::array<SettingRamp, 6> init_compressor_ramps(const TrackCompressorSettings& settings,
                                                            float sample_rate_hz);

    const TrackEffectsSettings& settings() const { return settings_; }
    bool passthrough() const { return passthrough_; }
    float sample_rate_hz() const { return sample_rate_hz_; }
    const CompressorCore& compressor() const { return compressor_; }
    const std::array<filter_core::FilterBand, 3>& bands() const { return bands_; }
    const std::array<SettingRamp, 3>& band_gain_ramps() const { return gain_ramps_; }
    const std::array<SettingRamp, 6>& compressor_ramps() const { return compressor_ramps_; }
    const SettingRamp& compressor_mix_ramp() const { return mix_ramp_; }
    const SettingRamp& wet_ramp() const { return wet_ramp_; }
    std::uint64_t control_countdown() const { return countdown_; }

private:
    TrackEffects(const TrackEffectsSettings& settings, float sample_rate_hz);
    void control_update();
    void set_targets(const TrackEffectsSettings& settings);

    std::array<filter_core::FilterBand, 3> bands_;
    CompressorCore compressor_;
    std::array<SettingRamp, 6> compressor_ramps_;
    std::uint64_t countdown_ = 0;
    float sample_rate_hz_;
    std::array<SettingRamp, 3> gain_ramps_;
    SettingRamp mix_ramp_;
    SettingRamp wet_ramp_;
    TrackEffectsSettings settings_;
    bool passthrough_;
    float decay16_;  // (1 - c12)^16: a 12 ms ramp's remaining distance after 16 frames
};

}  // namespace fx_core
