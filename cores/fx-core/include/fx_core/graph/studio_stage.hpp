// The playback studio stage and its per-track channels, plain records that
// a renderer keeps and runs once per output frame, all in f32.
//
// A StudioChannel cuts the lows of one track, places it with an
// equal-power balance and meters it; the renderer adds its output to the
// mix pair and, times the channel's reverb send, to the send pair. The
// StudioStage then runs the mix and the send: a plate reverb fed by the
// send (its return carries only the wet signal), a fixed subsonic guard, a
// three-band tone section, mid/side width with a mono bass, soft drive, a
// compressor, a peak limiter under a ceiling and output meters.
//
// Settings records arrive whole and are sanitised on arrival. Building a
// stage allocates the plate's lines (running out of memory stops the
// process); apply_settings, reset and the frame steps never allocate, lock
// or fail. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>

#include "filter_core/biquad_designs.hpp"
#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/compressor_core.hpp"
#include "fx_core/reverb/dattorro.hpp"

namespace fx_core {

// A corner held to 20 .. 0.44 x rate Hz; NaN passes through. A rate with
// 0.44 x rate below 20 stops the program.
float clamp_section_frequency(float frequency_hz, float sample_rate_hz);

struct StudioSettings {
    float reverb_return = 0.16f;  // 0 .. 0.6
    float reverb_decay = 0.54f;   // 0.15 .. 0.92
    float reverb_damping = 0.48f;  // 0.1 .. 0.95
    float low_shelf_db = 0.0f;    // 85 Hz, -6 .. 6
    float mid_bell_db = 0.0f;     // 320 Hz, -6 .. 4
    float high_shelf_db = 0.0f;   // 9.5 kHz, -6 .. 6
    float drive_amount = 0.0f;    // 0 .. 1
    float width = 1.0f;           // side gain, 0.5 .. 1.6
    float bass_mono_hz = 0.0f;    // 0 = off, else 60 .. 220
    float compressor_threshold_db = -15.5f;  // -30 .. -4
    float compressor_ratio = 2.2f;           // 1.2 .. 6
    float compressor_makeup_db = 1.2f;       // -3 .. 6
    float ceiling = 0.94f;                   // linear, 0.5 .. 0.99
    std::uint8_t flag = 0;  // carried unchanged; the stage does not read it
    std::uint8_t enabled = 0;             // zero: the stage only clamps and meters
    std::uint8_t compressor_enabled = 0;  // non-zero: the compressor runs

    // A value that is not finite takes its default above, a finite one is
    // clamped into its range; a bass mono corner that is not finite or at
    // most 20 is off (0). The flags are copied.
    StudioSettings sanitized() const;
    friend bool operator==(const StudioSettings&, const StudioSettings&) = default;
};

struct StudioChannelSettings {
    float balance = 0.0f;       // -1 full left .. 1 full right
    float high_pass_hz = 0.0f;  // 0 = off, else 20 .. 260
    float reverb_send = 0.0f;   // 0 .. 1

    // Not finite: 0. Balance and send clamped; a corner below 20 is off,
    // one above 260 is 260.
    StudioChannelSettings sanitized() const;
    friend bool operator==(const StudioChannelSettings&, const StudioChannelSettings&) = default;
};

// One direct-form-I state of a biquad section.
struct StudioSectionState {
    float x1 = 0.0f;
    float x2 = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;

    float step(const filter_core::BiquadCoefficientsF32& c, float x);
};

// Peak (decaying by the coefficient per frame) and mean square of each side.
struct StudioMeters {
    float peak_left = 0.0f;
    float peak_right = 0.0f;
    float mean_square_left = 0.0f;
    float mean_square_right = 0.0f;
    float coefficient = 0.0f;  // 300 ms at the rate

    void update(filter_core::StereoFrame frame);
    void clear();
};

struct StudioChannel {
    // No low cut, centred, no send. The rate must be finite with
    // 0.44 x rate at least 20.
    explicit StudioChannel(float sample_rate_hz);

    // Sanitises; redesigns the low cut when its corner (capped at
    // 0.44 x rate) moved by more than 0.25 Hz; balance gains afresh. The
    // filter state stays.
    void apply_settings(const StudioChannelSettings& settings);
    void reset();
    // The track's frame (finite samples) through the low cut and the
    // balance, metered.
    filter_core::StereoFrame process_frame(float left, float right);

    std::array<StudioSectionState, 2> high_pass_state{};
    float sample_rate = 0.0f;
    StudioChannelSettings settings;
    float high_pass_cutoff = 0.0f;  // the corner `high_pass` was designed for; 0 before any
    filter_core::BiquadCoefficientsF32 high_pass{};
    float gain_left = 1.0f;
    float gain_right = 1.0f;
    StudioMeters meters;
};

struct StudioStage {
    // The stage at the default settings, reset; its plate returns only the
    // wet signal. The rate must be finite with 0.44 x rate at least 20.
    explicit StudioStage(float sample_rate_hz);

    // Sanitises, designs the tone sections (and the side high-pass when the
    // bass mono corner is on) afresh, hands decay and damping to the plate
    // and the settings to the compressor. No state is cleared.
    void apply_settings(const StudioSettings& settings);
    // Every filter, compressor and plate state cleared, the limiter gain 1,
    // the meters 0; sections, settings and rate stay.
    void reset();
    // The channels' mix and send pairs (finite samples) to the output.
    filter_core::StereoFrame process_frame(filter_core::StereoFrame mix, filter_core::StereoFrame send);

    std::array<StudioSectionState, 2> mix_state{};
    std::array<StudioSectionState, 2> low_shelf_state{};
    std::array<StudioSectionState, 2> bell_state{};
    std::array<StudioSectionState, 2> high_shelf_state{};
    std::array<StudioSectionState, 2> send_1_state{};
    std::array<StudioSectionState, 2> send_2_state{};
    StudioSectionState side_state;
    CompressorCore dynamics;
    PlateReverbKernel reverb;
    float sample_rate = 0.0f;
    filter_core::BiquadCoefficientsF32 mix_filter{};     // 20 Hz high-pass
    filter_core::BiquadCoefficientsF32 low_shelf{};
    filter_core::BiquadCoefficientsF32 mid_bell{};
    filter_core::BiquadCoefficientsF32 high_shelf{};
    filter_core::BiquadCoefficientsF32 side_high_pass{};
    filter_core::BiquadCoefficientsF32 send_filter_1{};  // 150 Hz high-pass
    filter_core::BiquadCoefficientsF32 send_filter_2{};  // -4 dB shelf above 6 kHz
    float limiter_gain = 1.0f;
    float limiter_recovery = 0.0f;  // per frame, 80 ms
    StudioMeters meters;
    StudioSettings settings;
};

}  // namespace fx_core
