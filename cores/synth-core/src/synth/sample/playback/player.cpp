// The sample player: region, gate and trigger handling, the loop crossfade
// and the cursor's advance by mode.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"
#include "synth_core/sample_player.hpp"

namespace synth_core {

namespace {

float player_finite_or(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

// floor(x) as an unsigned count, saturating (negative and NaN give 0).
std::uint64_t player_floor_count(double x) {
    const double f = std::floor(x);
    // Written as a negated comparison so that NaN takes this branch as well.
    if (!(f > 0.0)) {
        return 0;
    }
    // As a double this literal is 2^64, the first value that doesn't fit; converting it would be
    // undefined.
    if (f >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(f);
}

}  // namespace

double euclidean_remainder(double a, double m) {
    // fmod keeps the sign of a, so -3 with m = 10 gives -3 and then 7. For a tiny negative a the
    // addition can round up to m itself, which the last line turns into 0 to keep the result below
    // m. m must be positive.
    double r = std::fmod(a, m);
    if (r < 0.0) {
        r += m;
    }
    return r >= m ? 0.0 : r;
}

SampleRegion sample_region(std::uint64_t frames, float start_fraction, float end_fraction) {
    pcm_core::require(frames > 0, "sample region requires source frames");
    const double n = static_cast<double>(frames);
    const double s = std::clamp(static_cast<double>(player_finite_or(start_fraction, 0.0f)), 0.0, 1.0);
    const double t = std::clamp(static_cast<double>(player_finite_or(end_fraction, 1.0f)), 0.0, 1.0);
    // The start is held to the last frame and the end is exclusive, so the region has at least one
    // frame. For 1000 frames, 0.25 and 0.5 give [250, 500), while a start of 1 gives [999, 1000).
    const std::uint64_t s0 = std::min(player_floor_count(s * n), frames - 1);
    const std::uint64_t t0 = player_floor_count(t * n);
    return SampleRegion{s0, t0 > s0 ? std::min(t0, frames) : s0 + 1};
}

SamplePlayer::SamplePlayer(std::shared_ptr<const PreparedSample> prepared, double ratio)
    : rate_ratio(std::isfinite(ratio) && ratio > 0.0 ? ratio : 1.0), sample(std::move(prepared)) {
    pcm_core::require(sample != nullptr && sample->frame_count() > 0, "prepared sample has frames");
    region_end = sample->frame_count();
}

// Leaves the sample and rate ratio alone. With started false, the next note start places the
// cursor even when restart_on_note is off.
void sample_player_reset(SamplePlayer& player) {
    player.region_start = 0;
    player.region_end = player.sample->frame_count();
    player.position = 0.0;
    player.phase = 0.0;
    player.mode = 0;
    player.started = false;
    player.finished = false;
    player.resync = false;
    player.previous_gate = false;
    player.previous_trigger = false;
}

PlayerFrame sample_player_render(SamplePlayer& player, const SamplePlayerControls& controls, bool gate, bool trigger,
                                 double speed, float displacement) {
    const PreparedSample& sample = *player.sample;
    const SampleRegion region = sample_region(sample.frame_count(), controls.region_start, controls.region_end);
    const std::uint64_t s0 = region.start;
    const std::uint64_t e0 = region.end;
    const double start = static_cast<double>(s0);
    const double end = static_cast<double>(e0);
    const double span = static_cast<double>(e0 - s0 - 1);

    const double inc = std::isfinite(speed) ? std::clamp(speed, -1e6, 1e6) * player.rate_ratio : 0.0;

    const bool rising_trigger = trigger && !player.previous_trigger;
    const bool note_start = (gate && !player.previous_gate) || player.resync;
    // A trigger edge always restarts; a note start does so only on request or the first time.
    // Since finished is cleared only by a restart, a player that ran out otherwise stays silent on
    // new notes.
    const bool reset = rising_trigger || (note_start && (controls.restart_on_note || !player.started));
    player.previous_gate = gate;
    player.previous_trigger = trigger;
    player.resync = false;

    if (reset) {
        double q = std::clamp(static_cast<double>(player_finite_or(controls.note_start, 0.0f)), 0.0, 1.0);
        // Backward playback counts the start from the far end, so a note_start of 0 begins at the
        // last frame.
        if (inc < 0.0) {
            q = 1.0 - q;
        }
        player.position = start + span * q;
        player.phase = player.position - start;
        player.started = true;
        player.finished = false;
    } else if (s0 != player.region_start || e0 != player.region_end || controls.mode != player.mode) {
        // Region or mode changed during play: the position is kept where it fits and the phase
        // rebuilt. A return leg stays one: with old span 9 and phase 12 the position is 6, and
        // with new span 19 from the same start the phase becomes 38 - 6 = 32. This needs the old
        // fields, which are overwritten only afterwards.
        const double old_span = static_cast<double>(player.region_end - player.region_start) - 1.0;
        const bool backwards = player.mode >= 2 && player.phase > old_span;
        player.position = std::clamp(player.position, start, end - 1.0);
        player.phase = player.position - start;
        if (backwards) {
            player.phase = 2.0 * span - (player.position - start);
        }
    }
    player.region_start = s0;
    player.region_end = e0;
    player.mode = controls.mode;

    PlayerFrame frame;
    // The frame reports the cursor before it advances, so finished shows up one call after the
    // cursor left the region.
    frame.position = player.position;
    frame.finished = player.finished;
    if (!player.started || player.finished) {
        return frame;
    }

    const double d = std::clamp(static_cast<double>(player_finite_or(displacement, 0.0f)), -4.0, 4.0);
    const double offset = span * d;
    const double o = std::clamp(static_cast<double>(player_finite_or(controls.overlap_ms, 0.0f)), 0.0, 2000.0);
    // 10 ms at 48000 Hz gives 480 frames. The cap at half the region keeps the two fade zones
    // apart and the loop length below positive.
    const double xfade = std::min(o * static_cast<double>(sample.frames->sample_rate) / 1000.0, (end - start) / 2.0);

    const double p = player.position;
    // Displacement moves only the place that is read; the cursor and its loop tests ignore it.
    const dsp_core::StereoFrame main = read_prepared_frame(sample, p + offset, inc);
    frame.left = main.left;
    frame.right = main.right;
    if (controls.mode == 1 && xfade > 0.0) {
        double partner = 0.0;
        double u = -1.0;
        // With region [0, 1000) and a fade of 100, p = 950 pairs with 50 at u = 0.5. When p
        // reaches the end the partner has reached 100, just where the cursor continues after the
        // wrap, so the join is seamless.
        if (inc >= 0.0 && p >= end - xfade) {
            partner = start + (p - (end - xfade));
            u = (p - (end - xfade)) / xfade;
        } else if (inc < 0.0 && p < start + xfade) {
            // The mirror case for backward play: with the same numbers, p = 30 pairs with 930 at u
            // = 0.7.
            partner = (end - xfade) + (p - start);
            u = (start + xfade - p) / xfade;
        }
        if (u >= 0.0) {
            const double c = std::clamp(static_cast<double>(player_finite_or(controls.overlap_shape, 1.0f)), 0.0, 1.0);
            // Blends a linear fade with a raised cosine one. Both run from 0 to 1, so the two
            // weights always add up to 1.
            const double g = (1.0 - c) * u + c * (0.5 - 0.5 * std::cos(std::numbers::pi * u));
            const dsp_core::StereoFrame other = read_prepared_frame(sample, partner + offset, inc);
            frame.left = static_cast<float>(static_cast<double>(main.left) * (1.0 - g) +
                                            static_cast<double>(other.left) * g);
            frame.right = static_cast<float>(static_cast<double>(main.right) * (1.0 - g) +
                                             static_cast<double>(other.right) * g);
        }
    }
    // Returning before the advance holds the cursor, so the same place is read again on the next
    // call.
    if (controls.freeze) {
        return frame;
    }

    if (controls.mode == 0) {
        player.position = p + inc;
        if (player.position < start || player.position >= end) {
            player.finished = true;
        }
        player.phase = player.position - start;
    } else if (controls.mode == 1) {
        const double next = p + inc;
        // After the first pass the loop skips the faded part, which was already heard as the
        // partner, so its length is the region less one fade.
        const double length = end - start - xfade;
        if (next >= end) {
            player.position = start + xfade + euclidean_remainder(next - end, length);
        } else if (next < start) {
            player.position = (end - xfade) - euclidean_remainder(start - next, length);
            // Without a fade and with a remainder of 0 the result is the exclusive end, which is
            // the same loop point as the start.
            if (player.position == end) {
                player.position = start;
            }
        } else {
            player.position = next;
        }
        player.phase = player.position - start;
    } else if (span == 0.0) {
        // One frame leaves nothing to move through, and the remainder by twice the span below
        // would divide by zero.
        player.position = start;
        player.phase = 0.0;
    } else {
        // The phase runs over twice the span and is folded back for the return leg. With span 9,
        // phase 8 plus 3 gives 11, which is 18 - 11 = 7 frames from the start.
        double phase = player.phase + inc;
        if (phase < 0.0 || phase >= 2.0 * span) {
            phase = euclidean_remainder(phase, 2.0 * span);
        }
        player.phase = phase;
        player.position = phase <= span ? start + phase : start + 2.0 * span - phase;
    }
    return frame;
}

}  // namespace synth_core
