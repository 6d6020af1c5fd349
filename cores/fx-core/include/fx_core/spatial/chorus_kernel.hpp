// ChorusKernel: one channel of the effect graph's chorus node. Up to four
// voices read the channel's line at sine-modulated delays (1, 1.27, 1.54
// and 1.81 times the base delay, the LFO spread in phase over a cycle),
// are averaged and mixed with the dry signal; depth and dry/wet glide over
// 25 ms and 15 ms.
//
// Settings: voices 0 counts as 1, above 4 as 4; rate (NaN 0.8) 0.01 .. 16
// Hz; depth (NaN 0.5), phase spread (NaN 0.7) and dry/wet (NaN 0.35)
// 0 .. 1; base delay (NaN 14) 1 .. 30 ms; excursion (NaN 6) 0 .. 12 ms.
// Every read is held to 2 .. L - 4 samples (L = chorus_line_length).
//
// The constructor allocates the line; nothing else allocates. One owner,
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

using filter_core::StereoFrame;

struct ChorusSettings {
    std::uint64_t voices = 3;
    float rate_hz = 0.8f;
    float depth = 0.5f;
    float phase_spread = 0.7f;
    float dry_wet = 0.35f;
    float base_delay_ms = 14.0f;
    float excursion_ms = 6.0f;
};

class ChorusKernel {
public:
    ChorusKernel(std::uint64_t line_length, float sample_rate_hz, const ChorusSettings& settings);

    // Sanitises the settings (above), stores them and sets the depth and
    // dry/wet targets.
    void apply_settings(const ChorusSettings& settings);
    // One channel in place (the graph passes one sample at a time).
    void process_channel(std::span<float> samples);
    // One frame of a left and a right channel, exactly as process_channel()
    // on each; the voice delays (one sine per voice) are computed once while
    // both channels' LFOs, depths and settings agree (as the graph keeps
    // them).
    static StereoFrame process_pair(ChorusKernel& left, ChorusKernel& right, StereoFrame frame);
    // n frames of both channels, exactly as n process_pair() calls (out may
    // be in).
    static void process_pair_block(ChorusKernel& left, ChorusKernel& right, const float* in_left,
                                   const float* in_right, float* out_left, float* out_right, std::size_t n);

    // Line, phase to zero; depth and dry/wet at their (finite) targets.
    void reset();
    bool is_silent() const { return line_.nonzero_count() == 0; }

    const ChorusSettings& settings() const { return settings_; }
    const SpatialBuffer& line() const { return line_; }
    float sample_rate_hz() const { return sample_rate_hz_; }

private:
    using VoiceDelays = std::array<float, 4>;  // samples from the current input

    float process_sample(float x);
    void begin_sample(float x);
    VoiceDelays voice_delays() const;
    bool same_voice_delays(const ChorusKernel& other) const;
    float finish_sample(float x, const VoiceDelays& delays);
    // The voices read at the delays after the sample was written, averaged.
    float voices_read(const VoiceDelays& delays) const;
    // One step of the phase and the dry/wet; returns the dry/wet.
    float step_controls();
    // Up to 64 frames of `count` (1 or 2) channels at the same delays, each
    // with its input, output and dry/wets; two channels need the same line
    // length, write index and voice count.
    static void render_chunk(ChorusKernel* const* kernels, std::size_t count, const float* const* in,
                             float* const* out, const VoiceDelays* delays, const float* const* mixes, std::size_t n);

    SpatialBuffer line_;
    ChorusSettings settings_;
    float phase_ = 0.0f;
    float sample_rate_hz_;
    SmoothedParameterF32 depth_;
    SmoothedParameterF32 dry_wet_;
};

}  // namespace fx_core
