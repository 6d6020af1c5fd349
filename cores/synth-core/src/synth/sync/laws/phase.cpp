// The phase law of the sync oscillators: leader and follower advanced over
// one sample, split at a sync event into at most two linear segments.
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/sync/laws/unit_phase.hpp"
#include "synth_core/sync_laws.hpp"

namespace synth_core {

namespace {

// The sign survives, so a negative frequency runs the phase backwards. At a rate of 48000 the
// caller's limit is 21600 Hz, or 0.45 cycles per sample.
double bounded_frequency(double hz, double limit) {
    const double f = std::isfinite(hz) ? hz : 440.0;
    return std::fmin(std::fmax(f, -limit), limit);
}

}  // namespace

// Both periods equal the sample rate, so a frequency in hertz moves the phase by hz / sample_rate
// cycles per sample, the increment advance uses.
SyncPhaseState SyncPhaseState::create(float sample_rate, double leader_phase, double follower_phase) {
    SyncPhaseState state;
    state.sample_rate = sample_rate;
    state.leader.period = sample_rate;
    state.follower.period = sample_rate;
    state.leader.set_normalised(detail::wrap_unit_phase(leader_phase));
    state.follower.set_normalised(detail::wrap_unit_phase(follower_phase));
    return state;
}

// Moves the leader over the whole sample, finds at most one event, then moves the follower in one
// or two parts and records them as segments for the integrals. With start 0.5, increment 0.1 and a
// hard sync to 0 at t = 0.4, the follower reaches 0.54, jumps to 0 and ends at 0.06.
SyncPhaseStep SyncPhaseLaw::advance(SyncPhaseState& state, const SyncSettings& settings, const SyncDrive& drive) {
    pcm_core::require(std::isfinite(state.sample_rate) && state.sample_rate > 0.0f,
                      "sync oscillators need a positive, finite sample rate");
    const double rate = state.sample_rate;
    const double limit = 0.45 * rate;
    const double sync_phase = detail::wrap_unit_phase(std::isfinite(settings.sync_phase) ? settings.sync_phase : 0.0);
    const double amount = std::fmin(std::fmax(std::isfinite(settings.soft_amount) ? settings.soft_amount : 1.0, 0.0), 1.0);
    const double leader_hz = bounded_frequency(drive.leader_hz, limit);
    const double follower_hz = bounded_frequency(drive.follower_hz, limit);

    SyncPhaseStep step;
    // Start phase and direction are taken before the follower moves, since the calls below change
    // both in place.
    step.follower_start = state.follower.normalised();
    step.direction_before = state.direction;
    const PhaseAdvance leader = advance_compensated_phase(state.leader, leader_hz, 1.0);
    step.leader_wrapped = leader.wrapped ? 1 : 0;
    step.leader_wrap_time = leader.wrap_time;
    step.leader_direction = leader.direction;
    step.leader_start = leader.before;
    step.leader_end = leader.after;

    std::optional<double> event;
    if (drive.source == SyncDrive::Leader && leader.wrapped) {
        event = leader.wrap_time;
    } else if (drive.source == SyncDrive::Trigger && std::isfinite(drive.trigger_time) && drive.trigger_time >= 0.0 &&
               drive.trigger_time <= 1.0) {
        event = drive.trigger_time;
    }
    // A soft sync of amount 0 would move nothing, so it counts as no event. Dropping the event in
    // free mode also keeps that mode out of the switch below.
    if (settings.mode == SyncMode::Free || (settings.mode == SyncMode::Soft && amount == 0.0)) {
        event.reset();
    }
    const double increment = follower_hz / rate;
    if (!event) {
        (void)advance_compensated_phase(state.follower, follower_hz * state.direction, 1.0);
        step.segments[0] = {0.0, 1.0, step.follower_start, increment * step.direction_before};
        step.segment_count = 1;
    } else {
        // The follower first runs up to the event in its old direction, so that p is its phase at
        // that moment.
        const double t = *event;
        (void)advance_compensated_phase(state.follower, follower_hz * state.direction, t);
        const double p = detail::wrap_unit_phase(state.follower.normalised());
        double after = p;
        switch (settings.mode) {
            case SyncMode::Hard:
                // Hard sync also restores forward motion; soft sync leaves the direction alone.
                state.direction = 1;
                after = sync_phase;
                state.follower.set_normalised(after);
                break;
            // The phase is continuous here: after stays p and the sign of the motion flips.
            case SyncMode::Reverse: state.direction = static_cast<std::int8_t>(-state.direction); break;
            case SyncMode::Soft:
                // The full amount lands on sync_phase exactly, without the rounding of the sum
                // below.
                if (amount == 1.0) {
                    after = sync_phase;
                } else {
                    // Takes the shorter way round the cycle, with d between -0.5 and 0.5. From p =
                    // 0.2 to 0.9 the difference 0.7 becomes -0.3, and an amount of 0.5 gives 0.05.
                    double d = detail::wrap_unit_phase(sync_phase - p);
                    if (d > 0.5) {
                        d -= 1.0;
                    }
                    const double q = p + amount * d;
                    after = detail::wrap_unit_phase(std::isfinite(q) ? q : 0.0);
                }
                state.follower.set_normalised(after);
                break;
            case SyncMode::Free:
                pcm_core::require(false, "internal error: entered unreachable code: free motion does not split");
                break;
        }
        (void)advance_compensated_phase(state.follower, follower_hz * state.direction, 1.0 - t);
        step.split = 1;
        step.sync_time = t;
        step.phase_before_sync = p;
        step.phase_after_sync = after;
        step.segments[0] = {0.0, t, step.follower_start, increment * step.direction_before};
        // Uses the direction after the event. An event at t = 0 or t = 1 leaves one segment with
        // no length, which the wave integrals skip.
        step.segments[1] = {t, 1.0, after, increment * state.direction};
        step.segment_count = 2;
    }
    step.direction_after = state.direction;
    step.follower_end = state.follower.normalised();
    return step;
}

}  // namespace synth_core
