/*
 * Processes stereo audio one frame at a time through two units: a channel strip with high pass,
 * balance and meters, and a final stage that adds reverb, shapes tone and width, then compresses
 * and limits. In both, apply_settings cleans the settings and turns them into coefficients and
 * gains, and process_frame works from that stored copy. Filter memories, meters and the limiter
 * gain carry over from frame to frame until reset. The constructors apply default settings, so
 * both units can take frames straight away.
 */
#include "fx_core/graph/studio_stage.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kernel_values.hpp"
#include "pcm_core/precondition.hpp"

namespace fx_core {
namespace {

using filter_core::BiquadCoefficientsF32;
using filter_core::StereoFrame;

constexpr float kStudioSectionQ = 0.707f;
// A tone section whose gain lies within this distance of 0 dB is skipped in process_frame.
constexpr float kStudioToneThresholdDb = 0.05f;

// The value clamped when finite, else the fallback.
float studio_finite_or(float value, float fallback, float low, float high) {
    // Infinity takes the fallback too, not the nearer bound: an infinite reverb decay becomes
    // 0.54, while 5.0 becomes 0.92.
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

// A one-pole coefficient e^(-1 / (seconds x rate)).
float studio_pole(float seconds, float rate) { return std::exp(-1.0f / (seconds * rate)); }

float studio_rate_checked(float sample_rate_hz) {
    // This keeps the range used by clamp_section_frequency from turning inside out, as its top
    // would otherwise fall below 20 Hz. The lowest passing rate is about 45.5 Hz.
    pcm_core::require(std::isfinite(sample_rate_hz) && 0.44f * sample_rate_hz >= 20.0f,
                      "studio sections need 0.44 x rate of at least 20 Hz");
    return sample_rate_hz;
}

PlateReverbKernel studio_stage_plate(float sample_rate_hz) {
    const auto layout = PlateReverbLayout::for_sample_rate(sample_rate_hz);
    pcm_core::require(layout.has_value(), "reverb histories must have addressable storage layouts");
    PlateReverbKernel plate(*layout);
    // The stage's return level alone sets how much reverb is heard: the
    // plate hands back its wet signal only, never a second dry copy.
    plate.mix = 1.0f;
    return plate;
}

// Both channels share one set of coefficients but keep separate memories, index 0 for left and 1
// for right.
StereoFrame studio_pair_step(std::array<StudioSectionState, 2>& states, const BiquadCoefficientsF32& c,
                             StereoFrame x) {
    return {states[0].step(c, x.left), states[1].step(c, x.right)};
}

// Blends the dry sample with a tanh curve scaled so that an input of 1 still gives 1. At amount 0
// the sample passes unchanged; at amount 1 the blend is 0.45 dry to 0.55 curved, and 0.5 comes out
// near 0.67.
float studio_drive_curve(float x, float amount) {
    const float k = 1.0f + 1.15f * amount;
    const float a = 0.55f * amount;
    return (1.0f - a) * x + a * std::tanh(k * x) / std::tanh(k);
}

}  // namespace

float clamp_section_frequency(float frequency_hz, float sample_rate_hz) {
    const float top = 0.44f * sample_rate_hz;
    pcm_core::require(top >= 20.0f, "studio sections need 0.44 x rate of at least 20 Hz");
    // NaN is handed back as it came; other values land between 20 Hz and 0.44 x rate, which is
    // 21120 Hz at a rate of 48000.
    if (std::isnan(frequency_hz)) {
        return frequency_hz;
    }
    return std::clamp(frequency_hz, 20.0f, top);
}

StudioSettings StudioSettings::sanitized() const {
    StudioSettings s = *this;
    s.reverb_return = studio_finite_or(reverb_return, 0.16f, 0.0f, 0.6f);
    s.reverb_decay = studio_finite_or(reverb_decay, 0.54f, 0.15f, 0.92f);
    s.reverb_damping = studio_finite_or(reverb_damping, 0.48f, 0.1f, 0.95f);
    s.low_shelf_db = studio_finite_or(low_shelf_db, 0.0f, -6.0f, 6.0f);
    s.mid_bell_db = studio_finite_or(mid_bell_db, 0.0f, -6.0f, 4.0f);
    s.high_shelf_db = studio_finite_or(high_shelf_db, 0.0f, -6.0f, 6.0f);
    s.drive_amount = studio_finite_or(drive_amount, 0.0f, 0.0f, 1.0f);
    s.width = studio_finite_or(width, 1.0f, 0.5f, 1.6f);
    // The result is either 0 for off or a value from 60 to 220, so 20 gives 0 and 30 gives 60. The
    // later tests against 60 depend on that gap.
    s.bass_mono_hz = std::isfinite(bass_mono_hz) && bass_mono_hz > 20.0f ? std::clamp(bass_mono_hz, 60.0f, 220.0f)
                                                                          : 0.0f;
    s.compressor_threshold_db = studio_finite_or(compressor_threshold_db, -15.5f, -30.0f, -4.0f);
    s.compressor_ratio = studio_finite_or(compressor_ratio, 2.2f, 1.2f, 6.0f);
    s.compressor_makeup_db = studio_finite_or(compressor_makeup_db, 1.2f, -3.0f, 6.0f);
    s.ceiling = studio_finite_or(ceiling, 0.94f, 0.5f, 0.99f);
    return s;
}

// The high pass ends up either 0 for off or between 20 and 260 Hz, which is why the channel code
// tests against 20.
StudioChannelSettings StudioChannelSettings::sanitized() const {
    return {studio_finite_or(balance, 0.0f, -1.0f, 1.0f),
            std::isfinite(high_pass_hz) && high_pass_hz >= 20.0f ? std::min(high_pass_hz, 260.0f) : 0.0f,
            studio_finite_or(reverb_send, 0.0f, 0.0f, 1.0f)};
}

float StudioSectionState::step(const BiquadCoefficientsF32& c, float x) {
    // The memory holds past inputs and outputs, not coefficients, so settings can change
    // mid-signal without clearing it. The shifts below must move the older value first, or x1 and
    // y1 would be lost.
    const float y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

void StudioMeters::update(StereoFrame frame) {
    const auto side = [this](float& peak, float& mean_square, float y) {
        // With the 0.3 second coefficient set by the constructors, a held peak falls to about 37 %
        // in 0.3 seconds of silence.
        const float held = peak * coefficient;
        const float magnitude = std::fabs(y);
        peak = magnitude > held ? magnitude : held;  // a NaN sample keeps the decayed peak
        mean_square = coefficient * mean_square + (1.0f - coefficient) * y * y;
    };
    side(peak_left, mean_square_left, frame.left);
    side(peak_right, mean_square_right, frame.right);
}

void StudioMeters::clear() {
    peak_left = peak_right = mean_square_left = mean_square_right = 0.0f;
}

StudioChannel::StudioChannel(float sample_rate_hz) : sample_rate(studio_rate_checked(sample_rate_hz)) {
    meters.coefficient = studio_pole(0.3f, sample_rate);
    apply_settings({});
}

void StudioChannel::apply_settings(const StudioChannelSettings& next) {
    const StudioChannelSettings s = next.sanitized();
    if (s.high_pass_hz >= 20.0f) {
        const float corner = std::min(s.high_pass_hz, 0.44f * sample_rate);
        // The comparison is with the corner last built, not last requested, so small steps add up:
        // from 100 Hz, 100.2 keeps the old filter and 100.4 rebuilds it.
        if (std::fabs(corner - high_pass_cutoff) > 0.25f) {
            high_pass = filter_core::biquad_high_pass_f32(corner, sample_rate, kStudioSectionQ);
            high_pass_cutoff = corner;
        }
    }
    // Derived in f64 and narrowed, so that the centre is exactly unity.
    const double theta = (static_cast<double>(s.balance) + 1.0) * std::numbers::pi / 4.0;
    // Centre gives both sides a gain of 1. At balance 1 the right side would reach about 1.414 and
    // is capped at 1.18, while the left falls to about 0.
    gain_left = std::min(static_cast<float>(std::numbers::sqrt2 * std::cos(theta)), 1.18f);
    gain_right = std::min(static_cast<float>(std::numbers::sqrt2 * std::sin(theta)), 1.18f);
    settings = s;
}

// Coefficients, gains and settings survive, so processing can continue without another
// apply_settings.
void StudioChannel::reset() {
    high_pass_state = {};
    meters.clear();
}

StereoFrame StudioChannel::process_frame(float left, float right) {
    StereoFrame y{left, right};
    if (settings.high_pass_hz >= 20.0f) {
        y = studio_pair_step(high_pass_state, high_pass, y);
    }
    y = {y.left * gain_left, y.right * gain_right};
    meters.update(y);
    return y;
}

StudioStage::StudioStage(float sample_rate_hz)
    : dynamics(CompressorSettings{}, studio_rate_checked(sample_rate_hz)),
      reverb(studio_stage_plate(sample_rate_hz)),
      sample_rate(sample_rate_hz) {
    mix_filter =
        filter_core::biquad_high_pass_f32(clamp_section_frequency(20.0f, sample_rate), sample_rate, kStudioSectionQ);
    // These two send filters shape what feeds the reverb, not the dry mix. They are fixed, so they
    // are built once here.
    send_filter_1 =
        filter_core::biquad_high_pass_f32(clamp_section_frequency(150.0f, sample_rate), sample_rate, kStudioSectionQ);
    send_filter_2 = filter_core::biquad_high_shelf_f32(clamp_section_frequency(6000.0f, sample_rate), -4.0f,
                                                       sample_rate, kStudioSectionQ);
    // This is the share of the remaining gap to full gain that the limiter closes on each frame,
    // about 0.00026 at 48000 Hz.
    limiter_recovery = 1.0f - studio_pole(0.08f, sample_rate);
    meters.coefficient = studio_pole(0.3f, sample_rate);
    apply_settings({});
    reset();
}

void StudioStage::apply_settings(const StudioSettings& next) {
    const StudioSettings s = next.sanitized();
    const float rate = sample_rate;
    low_shelf =
        filter_core::biquad_low_shelf_f32(clamp_section_frequency(85.0f, rate), s.low_shelf_db, rate, kStudioSectionQ);
    mid_bell = filter_core::biquad_bell_f32(clamp_section_frequency(320.0f, rate), s.mid_bell_db, rate, 0.95f);
    // At low rates the corner moves down to fit: at 16000 Hz it becomes 7040 Hz.
    const float high_corner = clamp_section_frequency(9500.0f, rate);
    high_shelf = filter_core::biquad_high_shelf_f32(high_corner, s.high_shelf_db, rate, kStudioSectionQ);
    // When bass mono is off the old coefficients stay in place, unused, because process_frame
    // makes the same test.
    if (s.bass_mono_hz >= 60.0f) {
        side_high_pass =
            filter_core::biquad_high_pass_f32(clamp_section_frequency(s.bass_mono_hz, rate), rate, kStudioSectionQ);
    }
    reverb.set_decay(s.reverb_decay);
    reverb.set_damping(s.reverb_damping);
    dynamics.apply_settings({s.compressor_threshold_db, s.compressor_ratio, 14.0f, 110.0f, 5.0f,
                             s.compressor_makeup_db});
    settings = s;
}

void StudioStage::reset() {
    mix_state = low_shelf_state = bell_state = high_shelf_state = send_1_state = send_2_state = {};
    side_state = {};
    dynamics.clear_state();
    reverb.reset();
    // A gain of 1 means no reduction, so the limiter starts open.
    limiter_gain = 1.0f;
    meters.clear();
}

StereoFrame StudioStage::process_frame(StereoFrame mix, StereoFrame send) {
    const StudioSettings& s = settings;
    if (s.enabled == 0) {
        // When disabled, the send is ignored and the limit is full scale rather than the ceiling
        // setting. Filter, reverb and limiter states stand still.
        const StereoFrame out{std::clamp(mix.left, -1.0f, 1.0f), std::clamp(mix.right, -1.0f, 1.0f)};
        meters.update(out);
        return out;
    }
    if (s.reverb_return > 0.001f) {
        const StereoFrame filtered = studio_pair_step(send_1_state, send_filter_1, send);
        const StereoFrame fed = studio_pair_step(send_2_state, send_filter_2, filtered);
        const StereoFrame wet = reverb.process_frame(fed.left, fed.right);
        mix = {mix.left + s.reverb_return * wet.left, mix.right + s.reverb_return * wet.right};
    }
    mix = studio_pair_step(mix_state, mix_filter, mix);
    if (std::fabs(s.low_shelf_db) > kStudioToneThresholdDb) {
        mix = studio_pair_step(low_shelf_state, low_shelf, mix);
    }
    if (std::fabs(s.mid_bell_db) > kStudioToneThresholdDb) {
        mix = studio_pair_step(bell_state, mid_bell, mix);
    }
    if (std::fabs(s.high_shelf_db) > kStudioToneThresholdDb) {
        mix = studio_pair_step(high_shelf_state, high_shelf, mix);
    }
    const float mid = (mix.left + mix.right) / 2.0f;
    float side = (mix.left - mix.right) / 2.0f;
    const bool mono_bass = s.bass_mono_hz >= 60.0f;
    // Filtering just the side signal leaves the lows in the mid, which both channels share.
    if (mono_bass) {
        side = side_state.step(side_high_pass, side);
    }
    // Left 0.8 and right 0.4 give mid 0.6 and side 0.2; a width of 1.5 turns them into 0.9 and
    // 0.3. With mono bass this must run even at width 1, or the filtered side would be dropped.
    if (mono_bass || std::fabs(s.width - 1.0f) > 0.005f) {
        mix = {mid + side * s.width, mid - side * s.width};
    }
    if (s.drive_amount > 0.005f) {
        mix = {studio_drive_curve(mix.left, s.drive_amount), studio_drive_curve(mix.right, s.drive_amount)};
    }
    if (s.compressor_enabled != 0) {
        // One gain serves both channels, so compression does not shift the stereo balance.
        const float g = dynamics.gain_step(peak_level_db(mix.left, mix.right));
        mix = {finite_or_zero(mix.left * g), finite_or_zero(mix.right * g)};
    }
    const float peak = std::fmax(std::fabs(mix.left), std::fabs(mix.right));
    // Under the ceiling this is exactly 1; with a ceiling of 0.94 and a peak of 1.88 it is 0.5.
    // The divisor cannot be 0, as the sanitized ceiling is at least 0.5.
    const float need = s.ceiling / std::fmax(s.ceiling, peak);
    const float rising = limiter_gain + (1.0f - limiter_gain) * limiter_recovery;
    // Taking the smaller value makes the gain drop at once on a loud frame but recover gradually.
    float g = std::fmin(need, rising);
    // Recovery closes a fraction of the gap each time, so the last step to exactly 1 is made here.
    if (need == 1.0f && g > 0.999999f) {
        g = 1.0f;
    }
    limiter_gain = g;
    const StereoFrame out{std::clamp(mix.left * g, -s.ceiling, s.ceiling),
                          std::clamp(mix.right * g, -s.ceiling, s.ceiling)};
    meters.update(out);
    return out;
}

}  // namespace fx_core
