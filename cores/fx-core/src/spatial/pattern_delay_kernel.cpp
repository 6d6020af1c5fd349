/*
 * Runs an eight-tap stereo delay whose taps sit at multiples of one base time, either free or tied
 * to the tempo. For a frame, process_frame() steps the tap crossfades, sums the panned taps, feeds
 * one chosen tap back through cuts, crossfeed and a soft limiter, then filters the sum and ducks
 * it by the input level. Reads come before the writes, so delays count from the sample about to be
 * stored. Filter, width, ducking and trim values are refreshed on a countdown, the other settings
 * are read on the spot.
 */
#include "fx_core/spatial/pattern_delay_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "filter_core/state_flush.hpp"
#include "fx_core/delay/stereo_delay_kernel.hpp"
#include "kernel_values.hpp"
#include "precondition.hpp"

namespace fx_core {
namespace {

using filter_core::flush_state;

// The settings the derived coefficients follow, in a fixed order.
std::array<double, 8> derived_inputs(const PatternDelaySettings& s) {
    // refresh() addresses these by index, so a change of order here has to be made there too.
    return {s.feedback_low_cut_hz, s.feedback_high_cut_hz, s.wet_low_cut_hz, s.wet_high_cut_hz,
            s.ducking_depth_db,    s.ducking_recovery_ms,  s.stereo_width,   s.wet_trim_db};
}

// NaN counts as changed against any setting, so the first refresh() after construction or reset()
// derives every value.
std::array<double, 8> unset_inputs() {
    std::array<double, 8> values;
    values.fill(kNaN);
    return values;
}

// A whole count from a setting, saturating (negative and NaN give 0).
std::uint64_t whole_count(double v, bool round_half_away) {
    // 2.5 gives 3 when rounding and 2 when truncating. The negated test below also catches NaN,
    // and the comparison with 2^64 keeps the cast within range, as converting a larger double is
    // undefined.
    const double w = round_half_away ? std::round(v) : std::trunc(v);
    if (!(w > 0.0)) {
        return 0;
    }
    return w >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(w);
}

std::array<DelayCrossfade, 8> tap_fades(std::uint64_t length) {
    return {DelayCrossfade(length), DelayCrossfade(length), DelayCrossfade(length), DelayCrossfade(length),
            DelayCrossfade(length), DelayCrossfade(length), DelayCrossfade(length), DelayCrossfade(length)};
}

}  // namespace

PatternDelaySettings PatternDelaySettings::from_parameters(std::span<const double> v) {
    if (v.size() != 38) {
        fail_precondition("pattern delay descriptor shape");
    }
    PatternDelaySettings s{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13]};
    // Fourteen common values come first, then three per tap: tap 0 takes 14 to 16, tap 7 takes 35
    // to 37, which makes 38.
    for (std::size_t i = 0; i < 8; ++i) {
        s.taps[i] = {v[14 + 3 * i], v[15 + 3 * i], v[16 + 3 * i]};
    }
    return s;
}

// Passes magnitudes up to 1 and bends larger ones toward 2, with value and slope continuous at 1:
// -4 gives -(2 - 1/4) = -1.75. This bounds what the feedback path can add to the lines.
float soft_limit(float y) {
    const float a = std::fabs(y);
    return a <= 1.0f ? y : std::copysign(2.0f - 1.0f / a, y);
}

PatternDelayKernel::PatternDelayKernel(std::uint64_t line_length, double sample_rate_hz,
                                       const PatternDelaySettings& settings)
    : tap_fades_(tap_fades(crossfade_length(sample_rate_hz))),
      remembered_(unset_inputs()),
      left_(SpatialBuffer::zeroed(line_length)),
      right_(SpatialBuffer::zeroed(line_length)),
      choice_fade_(crossfade_length(sample_rate_hz)),
      settings_(settings),
      sample_rate_hz_(sample_rate_hz),
      feedback_cuts_(sample_rate_hz),
      wet_(sample_rate_hz),
      attack_(static_cast<float>(time_coefficient(4.0, sample_rate_hz))),
      release_(attack_) {}

// A division of 0 keeps the free time; others, capped at 7, pick a beat count from the table. One
// beat at the fallback tempo of 120 lasts 60000 / 120 = 500 ms. The result stays within 20 to 1500
// ms, and NaN gives 360.
double PatternDelayKernel::base_time_ms(const PatternDelaySettings& s, double tempo_bpm) {
    const std::uint64_t division = whole_count(s.timing_division, true);
    double ms = s.base_time_ms;
    if (division >= 1) {
        const double tempo = std::isfinite(tempo_bpm) && tempo_bpm > 0.0 ? tempo_bpm : 120.0;
        ms = kPatternDivisionBeats[std::min<std::uint64_t>(division, 7)] * 60000.0 / tempo;
    }
    return std::isnan(ms) ? 360.0 : std::clamp(ms, 20.0, 1500.0);
}

void PatternDelayKernel::refresh() {
    const PatternDelaySettings& s = settings_;
    const std::array<double, 8> now = derived_inputs(s);
    const auto differs = [&](std::size_t i) { return changed(now[i], remembered_[i]); };
    if (differs(0) || differs(1)) {
        feedback_cuts_.set_cutoffs(s.feedback_low_cut_hz, s.feedback_high_cut_hz, feedback_cuts_.processing_started);
    }
    if (differs(2) || differs(3)) {
        wet_.set_cutoffs(s.wet_low_cut_hz, s.wet_high_cut_hz, wet_.processing_started);
    }
    if (differs(6)) {
        wet_.set_width(s.stereo_width);
    }
    if (differs(4)) {
        // Stored less 1 so that the divisor in process_frame() is 1 at an envelope of 0 and the
        // full converted gain at an envelope of 1.
        ducking_term_ = static_cast<float>(decibels_to_gain(s.ducking_depth_db) - 1.0);
    }
    if (differs(5)) {
        release_ = static_cast<float>(time_coefficient(s.ducking_recovery_ms, sample_rate_hz_));
    }
    if (differs(7)) {
        trim_gain_ = static_cast<float>(decibels_to_gain(s.wet_trim_db));
    }
    remembered_ = now;
}

StereoFrame PatternDelayKernel::read_history(const SpatialBuffer& left, const SpatialBuffer& right,
                                             const CrossfadedDelay& tap) {
    // A changed delay is faded between two fixed read positions instead of being swept. At a
    // weight of 1 the old position no longer counts and its reads are saved.
    const float to_left = left.read_delayed(tap.to_delay);
    const float to_right = right.read_delayed(tap.to_delay);
    if (tap.weight == 1.0f) {
        return {to_left, to_right};
    }
    const float from_left = left.read_delayed(tap.from_delay);
    const float from_right = right.read_delayed(tap.from_delay);
    return {from_left + tap.weight * (to_left - from_left), from_right + tap.weight * (to_right - from_right)};
}

StereoFrameF64 PatternDelayKernel::read_pattern(const SpatialBuffer& left, const SpatialBuffer& right,
                                                const Crossfaded<std::uint64_t>& choice, const TapPattern& pattern) {
    // Fades between two taps when the feedback choice changes; the taps may be in a delay fade of
    // their own.
    const float to_left = pattern.read_tap(left, choice.to);
    const float to_right = pattern.read_tap(right, choice.to);
    if (choice.weight == 1.0f) {
        return {to_left, to_right};
    }
    const float from_left = pattern.read_tap(left, choice.from);
    const float from_right = pattern.read_tap(right, choice.from);
    return {from_left + choice.weight * (to_left - from_left), from_right + choice.weight * (to_right - from_right)};
}

StereoFrame PatternDelayKernel::process_frame(float left, float right, double tempo_bpm) {
    // Samples that are not finite count as 0 from here on; only the exact
    // dry path at a dry/wet of 0 passes them on.
    const float in_left = finite_or_zero(left);
    const float in_right = finite_or_zero(right);
    const PatternDelaySettings& s = settings_;
    if (countdown_ == 0) {
        // At 48000 Hz this sets 23, so refresh() runs every 24 frames. The lower bound of 1 stops
        // the subtraction from wrapping at rates below 2000 Hz.
        countdown_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(sample_rate_hz_ / 2000.0), 1) - 1;
        refresh();
    } else {
        --countdown_;
    }

    const double base = sample_rate_hz_ * 0.001 * base_time_ms(s, tempo_bpm);
    const std::uint64_t choice = std::min<std::uint64_t>(whole_count(s.feedback_tap, false), 7);
    // Starts the fades at their targets, so the first frame after construction or reset() does not
    // fade in from an unrelated delay.
    if (!first_frame_done_) {
        for (std::size_t i = 0; i < 8; ++i) {
            tap_fades_[i].snap(s.taps[i].time_factor * base);
        }
        choice_fade_.snap(choice);
        first_frame_done_ = true;
    }
    TapPattern& pattern = pattern_;
    // Silent taps are stepped too, because the feedback choice may read a tap whose level is 0.
    for (std::size_t i = 0; i < 8; ++i) {
        pattern.taps[i] = tap_fades_[i].step(s.taps[i].time_factor * base);
    }
    const Crossfaded<std::uint64_t> chosen = choice_fade_.step(choice);

    float sum_left = 0.0f;
    float sum_right = 0.0f;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto level = static_cast<float>(s.taps[i].level);
        if (level == 0.0f) {
            continue;
        }
        const StereoFrame tap = read_history(left_, right_, pattern.taps[i]);
        // Panning moves sound rather than only turning a side down: at -1 the left gets 0.7071 x
        // (left + right) and the right nothing, at 0 the tap is unchanged. With both sides at 1, a
        // pan of -0.5 gives 1.207 and 0.5.
        const float a = std::fabs(static_cast<float>(s.taps[i].pan));
        const float moved = 0.70710677f * a * (tap.left + tap.right);
        const float kept_left = (1.0f - a) * tap.left;
        const float kept_right = (1.0f - a) * tap.right;
        if (s.taps[i].pan < 0.0) {
            sum_left += level * (kept_left + moved);
            sum_right += level * kept_right;
        } else {
            sum_left += level * kept_left;
            sum_right += level * (kept_right + moved);
        }
    }

    // The lines are still unwritten here, so the feedback read sees the same history as the taps
    // above. A crossfeed of 1 swaps the channels, 0 keeps them apart.
    const StereoFrameF64 fed = feedback_cuts_.process_cuts(read_pattern(left_, right_, chosen, pattern));
    const auto x = static_cast<float>(s.crossfeed);
    const float cross_left = (1.0f - x) * static_cast<float>(fed.left) + x * static_cast<float>(fed.right);
    const float cross_right = (1.0f - x) * static_cast<float>(fed.right) + x * static_cast<float>(fed.left);
    const auto g = static_cast<float>(s.feedback);
    left_.write(flush_state(soft_limit(cross_left) * g + in_left));
    right_.write(flush_state(soft_limit(cross_right) * g + in_right));

    const float level = ducking_level(in_left, in_right);
    envelope_ = flush_state(envelope_ + (level - envelope_) * (envelope_ < level ? attack_ : release_));

    const StereoFrame wet = wet_.process_frame(sum_left, sum_right);
    const double mix = s.dry_wet;
    // Filters, envelope and lines have already advanced, so raising the mix later does not start
    // from stale state.
    if (mix == 0.0) {
        return {left, right};
    }
    const double gain = trim_gain_ / (static_cast<double>(envelope_) * ducking_term_ + 1.0);
    return {static_cast<float>(in_left * (1.0 - mix) + mix * gain * wet.left),
            static_cast<float>(in_right * (1.0 - mix) + mix * gain * wet.right)};
}

void PatternDelayKernel::reset() {
    left_.clear();
    right_.clear();
    feedback_cuts_.reset();
    wet_.reset();
    envelope_ = 0.0f;
    // Clearing the flag, countdown and remembered inputs makes the next frame snap its fades and
    // derive all coefficients again.
    first_frame_done_ = false;
    countdown_ = 0;
    remembered_ = unset_inputs();
}

bool PatternDelayKernel::is_silent() const {
    return left_.nonzero_count() == 0 && right_.nonzero_count() == 0 && feedback_cuts_.is_silent() &&
           wet_.is_silent();
}

}  // namespace fx_core
