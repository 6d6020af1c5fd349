/*
 * Thickens a stereo signal with two detuned voices, each made by sliding its read position along a
 * delay line. The slide cannot go on without end, so process_voice jumps back past the nominal
 * delay, to a spot that best_splice_delay finds similar, and crossfades the jump. process_frame
 * runs both voices before it writes the filtered input, so they hear earlier frames.
 * apply_settings derives ratios, pans, filters and recovery from the settings, while process_voice
 * notices a changed delay by itself.
 */
#include "fx_core/spatial/stereo_detune_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "fx_core/spatial/delay_crossfade.hpp"
#include "kernel_values.hpp"
#include "precondition.hpp"

namespace fx_core {
namespace {

using filter_core::flush_state;

constexpr std::size_t kWindow = 32;
// Voice B's drift LFO runs sqrt(2) times faster, so the two never lock.
constexpr std::array<double, 2> kDriftSpeed = {1.0, std::numbers::sqrt2};

// NaN differs from any number, so the constructor's first apply_settings finds the fields changed
// and derives all the values that depend on them.
StereoDetuneSettings unset_stereo_detune_settings() {
    const double n = kNaN;
    return {n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n};
}

// Lets apply_settings compare all the settings in one loop; a field missing here would not trigger
// an update by itself.
std::array<double, 17> as_array(const StereoDetuneSettings& s) {
    return {s.dry_level,         s.wet_level,       s.voice_a_detune_cents, s.voice_b_detune_cents,
            s.voice_a_delay_ms,  s.voice_a_level,   s.voice_a_pan,          s.voice_b_delay_ms,
            s.voice_b_level,     s.voice_b_pan,     s.wet_low_cut_hz,       s.wet_high_cut_hz,
            s.drift_depth_cents, s.drift_rate_hz,   s.transient_protection, s.transient_recovery_ms,
            s.voice_input};
}

// Constant-power pan: left sqrt(1 - a), right sqrt(a), a = (pan + 1) / 2.
void set_pan(StereoDetuneKernel::DetuneVoice& voice, double pan) {
    // Pan 0 gives 0.707 on both sides and pan -1 gives left 1, right 0. Pan must lie within -1 to
    // 1, or one of the roots is taken of a negative number.
    const double a = (pan + 1.0) / 2.0;
    voice.left_gain = static_cast<float>(std::sqrt(1.0 - a));
    voice.right_gain = static_cast<float>(std::sqrt(a));
}

}  // namespace

StereoDetuneSettings StereoDetuneSettings::from_parameters(std::span<const double> v) {
    if (v.size() != 17) {
        fail_precondition("stereo detune descriptor shape");
    }
    return {v[0], v[1], v[2],  v[3],  v[4],  v[5],  v[6],  v[7], v[8],
            v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16]};
}

float DetuneVoices::read(double delay) const {
    float y = own->read_delayed(delay);
    // process_frame keeps mix between 0 and 0.5 for voice_input 0 to 1; at 0.5 both voices hear
    // the even average of the two lines. At 0 the second read is skipped.
    if (mix != 0.0f) {
        y += mix * (other->read_delayed(delay) - y);
    }
    return y;
}

// Compares the sound at the reference delay with the sound at candidate delays and returns the
// closest match. A coarse scan, a finer scan around its winner and a parabola fit narrow the
// result down; ties stay with the earlier candidate, and the fallback is scored first.
double DetuneVoices::best_splice_delay(double reference, double low, double high, double fallback,
                                       double sample_rate_hz) const {
    if (!(low <= high)) {
        fail_precondition("splice search range is reversed");
    }
    // The 32 points are spaced over 8 ms, which is 12 samples apart at 48000 Hz.
    const double step = sample_rate_hz * 0.008 * 0.03125;
    std::array<float, kWindow> ref;
    double ref_energy = 0.0;
    for (std::size_t k = 0; k < kWindow; ++k) {
        ref[k] = read(reference + static_cast<double>(k) * step);
        ref_energy += static_cast<double>(ref[k]) * ref[k];
    }
    // Near silence has no shape to match, and this floor also keeps the divisor in score above 0.
    if (ref_energy < 1e-8) {
        return fallback;
    }
    const double range = high - low;
    const double distance_weight = range > 0.0 ? 0.002 / range : 0.0;
    const auto score = [&](double position) {
        double cross = 0.0;
        double energy = 0.0;
        for (std::size_t k = 0; k < kWindow; ++k) {
            const double x = read(position + static_cast<double>(k) * step);
            cross += ref[k] * x;
            energy += x * x;
        }
        // The first term is 1 for an identical window and drops when shape or level differ. The
        // second costs at most 0.002 for a fallback inside the range and favours the nearer of two
        // equal matches.
        return 2.0 * cross / (energy + ref_energy) - distance_weight * std::fabs(position - fallback);
    };
    double best = fallback;
    double best_score = score(fallback);
    const auto consider = [&](double position) {
        const double s = score(position);
        if (s > best_score) {
            best = position;
            best_score = s;
        }
    };
    for (int i = 0; i <= 48; ++i) {
        consider(low + static_cast<double>(i) * range / 48.0);
    }
    const double fine = range / 48.0 * 0.125;
    // consider() moves best while the fine scan runs, so the centre of that scan is fixed here. It
    // reaches 7/8 of a coarse step each way, clamped to the range.
    const double coarse_best = best;
    for (int j = -7; j <= 7; ++j) {
        consider(std::clamp(coarse_best + static_cast<double>(j) * fine, low, high));
    }
    // The parabola needs a neighbour inside the range on both sides.
    if (low + fine <= best && best <= high - fine) {
        const double below = score(best - fine);
        const double above = score(best + fine);
        const double curvature = below - 2.0 * best_score + above;
        // Only a real peak is refined. Scores 0.8, 0.9, 0.85 give curvature -0.15 and a shift of
        // 0.5 * -0.05 / -0.15, a sixth of a fine step toward the higher neighbour.
        if (curvature < -1e-9) {
            return best + fine * std::clamp(0.5 * (below - above) / curvature, -0.5, 0.5);
        }
    }
    return best;
}

StereoDetuneKernel::StereoDetuneKernel(std::uint64_t line_length, float sample_rate_hz,
                                       const StereoDetuneSettings& settings)
    : lines_{SpatialBuffer::zeroed(line_length), SpatialBuffer::zeroed(line_length)},
      low_cuts_{filter_core::SvfSection(sample_rate_hz), filter_core::SvfSection(sample_rate_hz)},
      high_cuts_{filter_core::SvfSection(sample_rate_hz), filter_core::SvfSection(sample_rate_hz)},
      settings_(unset_stereo_detune_settings()),
      sample_rate_hz_(sample_rate_hz),
      voice_mix_coefficient_(static_cast<float>(time_coefficient(5.0, sample_rate_hz))),
      peak_decay_(static_cast<float>(time_coefficient(7.0, sample_rate_hz))),
      envelope_coefficient_(static_cast<float>(time_coefficient(36.0, sample_rate_hz))) {
    // Settings go first, because reset takes the delays and the voice input from settings_.
    apply_settings(settings);
    reset();
}

void StereoDetuneKernel::apply_settings(const StereoDetuneSettings& s) {
    const std::array<double, 17> now = as_array(s);
    const std::array<double, 17> last = as_array(settings_);
    bool any = false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        any = any || changed(now[i], last[i]);
    }
    if (!any) {
        return;
    }
    const double rate = sample_rate_hz_;
    if (changed(s.wet_low_cut_hz, settings_.wet_low_cut_hz) ||
        changed(s.wet_high_cut_hz, settings_.wet_high_cut_hz)) {
        // A cut of 0 or below switches the filter off in process_frame. Clearing its state lets it
        // start empty when it is switched on again.
        low_cut_hz_ = s.wet_low_cut_hz > 0.0 ? s.wet_low_cut_hz : 0.0;
        for (std::size_t c = 0; c < 2; ++c) {
            if (low_cut_hz_ > 0.0) {
                low_cuts_[c].set(low_cut_hz_, kButterworthQ);
            } else {
                low_cuts_[c].clear();
            }
            high_cuts_[c].set(s.wet_high_cut_hz, kButterworthQ);
        }
    }
    const std::array<double, 2> detunes = {s.voice_a_detune_cents, s.voice_b_detune_cents};
    const std::array<double, 2> last_detunes = {settings_.voice_a_detune_cents, settings_.voice_b_detune_cents};
    const std::array<double, 2> pans = {s.voice_a_pan, s.voice_b_pan};
    const std::array<double, 2> last_pans = {settings_.voice_a_pan, settings_.voice_b_pan};
    for (std::size_t i = 0; i < 2; ++i) {
        if (changed(detunes[i], last_detunes[i])) {
            // 1200 cents make an octave: 12 cents give 2^0.01, about 1.00696.
            voices_[i].ratio = std::exp2(detunes[i] / 1200.0);
        }
        if (changed(pans[i], last_pans[i])) {
            set_pan(voices_[i], pans[i]);
        }
    }
    if (changed(s.transient_recovery_ms, settings_.transient_recovery_ms)) {
        recovery_coefficient_ = static_cast<float>(time_coefficient(s.transient_recovery_ms, rate));
    }
    settings_ = s;
}

// Advances one voice by one frame: picks the slope of its delay, starts a splice if one is due,
// reads, then applies the transient gain and pan. The voice is added to wet_left and wet_right,
// and the return value is the signal before level and pan.
float StereoDetuneKernel::process_voice(std::size_t index, double h, float& wet_left, float& wet_right) {
    const StereoDetuneSettings& s = settings_;
    const double rate = sample_rate_hz_;
    DetuneVoice& v = voices_[index];
    const DetuneVoices reads{&lines_[index], &lines_[1 - index], static_cast<float>(h)};

    const double p = v.drift_phase;
    v.drift_phase += kDriftSpeed[index] * s.drift_rate_hz / rate;
    if (v.drift_phase >= 1.0) {
        v.drift_phase -= 1.0;
    }
    double slope = 0.0;
    bool detuned = true;
    if (s.drift_depth_cents != 0.0) {
        // The delay changes by 1 - ratio per sample. A ratio of 1.00696 shortens it by 0.00696
        // each sample, so the line is read that much faster and sounds higher.
        slope = 1.0 - v.ratio * std::exp2(std::sin(2.0 * std::numbers::pi * p) * s.drift_depth_cents / 1200.0);
    } else {
        slope = 1.0 - v.ratio;
        // Without drift, a slope this small counts as no detune and the read position stands
        // still.
        detuned = !(std::fabs(slope) < 1e-8);
    }

    const double target = (index == 0 ? s.voice_a_delay_ms : s.voice_b_delay_ms) * rate * 0.001;
    // Taken before the offset is limited below, so that the crossfade starts from the position
    // heard last.
    const double current = v.base + v.offset;
    if (!v.splicing) {
        bool start = false;
        double next = target;
        // A new delay setting, or detune switched off while the voice is away from its nominal
        // delay, splices straight to the target. A change made during a splice waits here until
        // that splice ends.
        if (v.base != target || (!detuned && std::fabs(v.offset) > 0.01)) {
            start = true;
        } else {
            // The offset stays within 13 ms and 58 percent of the base: at 48000 Hz a base of 960
            // samples allows 556.8, less than the 624 that 13 ms would give.
            const double limit = std::min(0.013 * rate, 0.58 * v.base);
            // The slope must point further outward; a voice already on its way back needs no
            // splice.
            if (std::fabs(v.offset) >= limit && slope * v.offset > 0.0) {
                v.offset = std::copysign(limit, v.offset);
                const double a = target - v.offset;
                // The search lies mostly on the far side of the target, to leave room for the next
                // slide. Target 960 with offset 556.8 searches 403.2 to 1154.88, with 598.08 as
                // fallback.
                const double b = target + 0.35 * v.offset;
                next = reads.best_splice_delay(current, std::min(a, b), std::max(a, b), target - 0.65 * v.offset,
                                               rate);
                start = true;
            }
        }
        if (start) {
            v.splicing = true;
            v.old_position = current;
            v.splice_length = static_cast<std::uint64_t>(std::round(0.006 * rate));
            v.splice_counter = 0;
            // Base and offset now describe the new position, while old_position carries the
            // outgoing one until the fade ends.
            v.base = target;
            v.offset = next - target;
            ++splice_count_;
        }
    }

    float y = reads.read(v.base + v.offset);
    if (detuned) {
        v.offset += slope;
    }
    if (v.splicing) {
        const float y_old = reads.read(v.old_position);
        // The old position slides at the same slope, so both sides of the crossfade keep the same
        // pitch.
        if (detuned) {
            v.old_position += slope;
        }
        // The fade uses the count before the increment: 288 steps at 48000 Hz run from 0/288 to
        // 287/288, and the next frame hears only the new position.
        const std::uint64_t counter = v.splice_counter++;
        if (v.splice_counter >= v.splice_length) {
            v.splicing = false;
        }
        const float u = v.splice_length == 0 ? 1.0f
                                             : static_cast<float>(counter) / static_cast<float>(v.splice_length);
        y = y_old + smoothstep(u) * (y - y_old);
    }

    const float d = y;
    v.peak = flush_state(std::max(std::fabs(d), (1.0f - peak_decay_) * v.peak));
    v.envelope = flush_state(v.envelope + envelope_coefficient_ * (v.peak - v.envelope));
    // On a steady tone the envelope nears the peak and the result clamps to 0; an onset with peak
    // 1 and envelope near 0 gives about 0.988. The 0.012 keeps the divisor above 0 and weakens the
    // effect on quiet sounds.
    const float raw = std::clamp((v.peak - 1.36f * v.envelope) / (v.peak + 0.012f), 0.0f, 1.0f);
    // Rises at once with an onset and falls back at the recovery rate.
    v.protection = std::max(raw, (1.0f - recovery_coefficient_) * v.protection);
    if (v.protection < 1e-8f) {
        v.protection = 0.0f;
    }
    const double level = index == 0 ? s.voice_a_level : s.voice_b_level;
    // With full protection the voice still keeps 0.22 of its level.
    const auto o = static_cast<float>(d * level * s.wet_level * (1.0 - 0.78 * s.transient_protection * v.protection));
    wet_left += o * v.left_gain;
    wet_right += o * v.right_gain;
    return d;
}

StereoFrame StereoDetuneKernel::process_frame(float left, float right) {
    // Samples that are not finite count as 0 from here on; only the exact
    // dry path ("Dry level" 1, silent voices) passes them on.
    const float in_left = finite_or_zero(left);
    const float in_right = finite_or_zero(right);
    const auto target = static_cast<float>(settings_.voice_input);
    voice_mix_ += voice_mix_coefficient_ * (target - voice_mix_);
    // Landing exactly on the target lets a voice input of 0 skip the second line read.
    if (std::fabs(voice_mix_ - target) < 1e-6f) {
        voice_mix_ = target;
    }
    const double h = voice_mix_ / 2.0;
    float wet_left = 0.0f;
    float wet_right = 0.0f;
    process_voice(0, h, wet_left, wet_right);
    process_voice(1, h, wet_left, wet_right);

    const std::array<float, 2> inputs = {in_left, in_right};
    for (std::size_t c = 0; c < 2; ++c) {
        // The cuts act on what enters the lines, so they shape the voices and leave the dry signal
        // alone.
        double x = inputs[c];
        if (low_cut_hz_ > 0.0) {
            x = low_cuts_[c].tick(x).high;
        }
        x = high_cuts_[c].tick(x).low;
        lines_[c].write(flush_state(static_cast<float>(x)));
    }

    const double dry = settings_.dry_level;
    if (dry == 1.0 && wet_left == 0.0f && wet_right == 0.0f) {
        return {left, right};
    }
    return {static_cast<float>(dry * in_left + wet_left), static_cast<float>(dry * in_right + wet_right)};
}

void StereoDetuneKernel::reset() {
    const double rate = sample_rate_hz_;
    const std::array<double, 2> delays = {settings_.voice_a_delay_ms, settings_.voice_b_delay_ms};
    for (std::size_t i = 0; i < 2; ++i) {
        DetuneVoice& v = voices_[i];
        v.splicing = false;
        v.old_position = 0.0;
        v.splice_counter = v.splice_length = 0;
        // The same expression as the target in process_voice, so the exact comparison there holds
        // and the first frame starts no splice.
        v.base = delays[i] * rate * 0.001;
        v.offset = 0.0;
        // Different start phases keep the two voices from drifting together after a reset.
        v.drift_phase = i == 0 ? 0.0 : 0.37;
        v.peak = v.envelope = v.protection = 0.0f;
        lines_[i].clear();
        low_cuts_[i].clear();
        high_cuts_[i].clear();
    }
    voice_mix_ = static_cast<float>(settings_.voice_input);
}

bool StereoDetuneKernel::is_silent() const {
    for (std::size_t c = 0; c < 2; ++c) {
        if (lines_[c].nonzero_count() != 0 || !low_cuts_[c].is_silent() || !high_cuts_[c].is_silent()) {
            return false;
        }
    }
    return true;
}

}  // namespace fx_core
