// SaturationKernel: the effect graph's saturation node. Each channel drives
// the signal into a waveshaper that blends a smooth algebraic curve with a
// cubic soft clip (with an adjustable bias), four times oversampled; removes
// the bias's DC offset; low-cuts and high-cuts the wet signal with one-pole
// filters; applies an output gain that can compensate the drive; and mixes
// with the dry signal, delayed by the oversampling's 42 samples so both paths
// line up. The kernel reports those 42 samples of latency.
//
// Settings (the graph delivers them clamped and smoothed; the kernel does not
// clamp): drive -12 .. 36 dB, bias -0.65 .. 0.65, curve 0 (algebraic) .. 1
// (cubic), wet low cut 0 (off) .. 3000 Hz, wet high cut 1000 .. 0.45 x rate,
// drive compensation 0 .. 1, output gain -30 .. 18 dB, dry/wet 0 .. 1.
//
// Construction allocates (the oversamplers' taps); nothing else does. One
// owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/oversample/oversampler.hpp"

namespace fx_core {

inline constexpr std::uint64_t kOversamplingLatency = 42;

struct SaturationSettings {
    double drive_db = 7.0;
    double bias = 0.0;
    double curve = 0.25;
    double wet_low_cut_hz = 15.0;
    double wet_high_cut_hz = 18000.0;
    double drive_compensation = 0.45;
    double output_gain_db = 0.0;
    double dry_wet = 1.0;

    // The eight values in this order (the graph's descriptor order); any
    // other count stops the program ("saturation descriptor shape").
    static SaturationSettings from_parameters(std::span<const double> values);
    friend bool operator==(const SaturationSettings&, const SaturationSettings&) = default;
};

struct SaturationChannel {
    OversamplingChannel oversampler;
    std::array<float, kOversamplingLatency> dry_ring{};
    float low_cut_state = 0.0f;
    float high_cut_state = 0.0f;
};

class SaturationKernel {
public:
    // The graph supplies a finite rate of 8000 .. 384000 Hz.
    SaturationKernel(const SaturationSettings& settings, float sample_rate_hz);

    // Derives only what changed (each value compared with the last one).
    void apply_settings(const SaturationSettings& settings);
    // One sample of channel 0 (left) or 1 (right) at the shared dry ring
    // index (a non-finite sample counts as 0; another channel stops the
    // program); both channels run once per frame, left first, and then
    // advance_dry_ring() moves the index on.
    float process_channel(std::size_t channel, float x);
    // The shared dry ring index to the next of its 42 slots.
    void advance_dry_ring() { ring_index_ = (ring_index_ + 1) % kOversamplingLatency; }
    // process_channel() left, then right (the two oversamplers side by side,
    // with the same bits), then advance_dry_ring().
    filter_core::StereoFrame process_frame(filter_core::StereoFrame frame);
    // Rings, oversampler stages, filter states and the ring index zero; the
    // settings and derived values stay.
    void reset();
    // Every ring value and filter state the processing uses is exactly zero.
    bool is_silent() const;
    std::uint64_t latency_frames() const { return kOversamplingLatency; }

    // The waveshaper at t with the curve blend, before the offset is taken
    // off: (cubic(t) - A(t)) curve + A(t), A(t) = t / sqrt(t^2 + 1),
    // cubic(t) = F - F^3 / 3 with F = t clamped to -1 .. 1.
    static float shape(float t, float curve);

    float drive_gain() const { return drive_gain_; }
    float output_gain() const { return output_gain_; }
    float dc_offset() const { return dc_offset_; }
    float low_cut_coefficient() const { return low_cut_coefficient_; }
    float high_cut_coefficient() const { return high_cut_coefficient_; }
    const std::array<SaturationChannel, 2>& channels() const { return channels_; }

private:
    // The cuts and the mix of one channel's decimated sample.
    float finish_channel(SaturationChannel& channel, float dry, float y);

    std::array<SaturationChannel, 2> channels_;
    std::uint64_t ring_index_ = 0;
    SaturationSettings last_;
    float sample_rate_hz_;
    float drive_gain_ = 1.0f;
    float output_gain_ = 1.0f;
    float dc_offset_ = 0.0f;
    float low_cut_coefficient_ = 0.0f;
    float high_cut_coefficient_ = 1.0f;
    float bias_ = 0.0f;
    float curve_ = 0.0f;
    float dry_wet_ = 1.0f;
};

// Whether the rings of an oversampling channel that its processing uses are
// all exactly zero (stage 1's decimation ring, never written, is not looked
// at).
bool oversampler_is_silent(const OversamplingChannel& channel);

}  // namespace fx_core
