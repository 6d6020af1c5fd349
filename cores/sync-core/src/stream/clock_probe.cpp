/*
 * Decides from the timing of audio callbacks whether an output consumes frames at a believable
 * rate or far too fast. Callbacks are gathered into windows of at least 100 ms, and two windows in
 * a row must agree before the verdict is final. run_clock_probe then reports the verdict, with the
 * thread's identity when there is a clock, through a slot that the callback side doesn't wait for.
 * Stream errors take a separate path, as a small number that is turned into text later.
 */
#include "sync_core/clock_probe.hpp"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace sync_core {

std::optional<std::string_view> stream_error_text(std::uint8_t kind) {
    switch (kind) {
    case 0:
    case 4:
        return std::nullopt;
    case 1:
        return "audio output device is no longer available";
    case 2:
        return "audio output backend reported a stream error";
    case 3:
        return "audio output device is consuming samples without a playback clock";
    default:
        return "audio output stream reported an unknown error";
    }
}

void record_stream_error(StreamErrorSlot& slot, bool device_gone) {
    // A later error overwrites an earlier one.
    slot.kind.store(static_cast<std::uint8_t>(device_gone ? StreamErrorKind::DeviceGone : StreamErrorKind::Backend),
                    std::memory_order_release);
}

// The ids are those of the calling thread, so call this on the thread to be described.
std::optional<ThreadIdentity> capture_thread_identity() {
    return ThreadIdentity{getpid(), gettid(), pthread_self()};
}

bool CallbackThreadSlot::try_write(const Report& report) {
    // Gives up when a reader holds the mutex, so the audio callback is not blocked; the caller has
    // to try again.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    report_ = report;
    return true;
}

CallbackThreadSlot::Report CallbackThreadSlot::read() const {
    std::lock_guard lock(mutex_);
    return report_;
}

CallbackThreadSlot::Report read_callback_thread_slot(const CallbackThreadSlot& slot) {
    return slot.read();
}

ClockVerdict probe_playback_clock(ClockProbe& probe, ProbeInstant now, std::uint64_t frames,
                                  std::uint32_t sample_rate) {
    if (probe.final_verdict != ClockVerdict::Undecided) {
        return probe.final_verdict;
    }
    if (!probe.window_start) {
        probe.window_start = now;
    }
    const std::chrono::duration<double> elapsed = now - *probe.window_start;
    // The window stays open until it has both 100 ms and four counted callbacks, so a few large
    // blocks can't decide it.
    if (elapsed < std::chrono::milliseconds(100) || probe.callbacks < 4) {
        probe.callbacks += 1;
        probe.frames += frames;
        probe.largest_block = std::max(probe.largest_block, frames);
        return ClockVerdict::Undecided;
    }
    const double expected = static_cast<double>(sample_rate) * elapsed.count();
    const double twice_largest = 2.0 * static_cast<double>(probe.largest_block);
    const double allowance = std::isnan(expected) ? twice_largest : std::max(expected, twice_largest);
    // The limit is twice the expected frames, or the expected frames plus two of the largest
    // blocks if that is more. At 48000 Hz a window of 0.1 s expects 4800 frames: with blocks of
    // 1024 the limit is 9600, so 5120 frames pass as a clock and 48128 don't.
    const ClockVerdict verdict =
        allowance + expected >= static_cast<double>(probe.frames) ? ClockVerdict::Clock : ClockVerdict::NoClock;
    ClockVerdict result = ClockVerdict::Undecided;
    if (verdict == probe.previous_verdict) {
        probe.final_verdict = verdict;
        result = verdict;
    }
    probe.previous_verdict = verdict;
    // The frames of the closing call were not counted above; they open the next window, so no
    // block counts twice.
    probe.window_start = now;
    probe.callbacks = 1;
    probe.frames = frames;
    probe.largest_block = frames;
    return result;
}

void run_clock_probe(std::optional<ClockProbe>& probe, ProbeInstant now, std::uint64_t frames,
                     std::uint32_t sample_rate) {
    if (!probe) {
        return;
    }
    const ClockVerdict verdict = probe_playback_clock(*probe, now, frames, sample_rate);
    if (verdict == ClockVerdict::Undecided) {
        return;
    }
    CallbackThreadSlot::Report report;
    if (verdict == ClockVerdict::Clock) {
        const std::optional<ThreadIdentity> identity = probe->capture ? probe->capture() : std::nullopt;
        report.state = identity ? CallbackThreadState::Captured : CallbackThreadState::CaptureFailed;
        if (identity) {
            report.identity = *identity;
        }
    } else {
        report.state = CallbackThreadState::NoClock;
    }
    // If the slot is busy the probe stays, and the next callback gets the stored final verdict and
    // tries the write again. Once reported, the probe is dropped and later callbacks return early.
    if (!probe->slot || probe->slot->try_write(report)) {
        probe.reset();
    }
}

}  // namespace sync_core
