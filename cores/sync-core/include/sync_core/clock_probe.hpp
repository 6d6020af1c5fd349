// What the device callback shares with the output worker about a running
// stream: the stream's error kind, the playback-clock probe that the
// callback runs before each render, and the slot through which it reports
// its verdict and its own thread identity.
//
// Threads: StreamErrorSlot is one atomic byte, written by the stream's error
// callback and the worker and read by anyone. The probe lives in the
// callback's context and runs on the stream thread only; it never waits:
// it tries the slot's lock once per call and retries at the next call when
// the lock is taken. The worker locks the slot for a short read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <pthread.h>
#include <sys/types.h>

namespace sync_core {

// The stream's error kind as one byte.
enum class StreamErrorKind : std::uint8_t {
    None = 0,
    DeviceGone = 1,
    Backend = 2,
    NoPlaybackClock = 3,
    ClockPending = 4,
};

struct StreamErrorSlot {
    std::atomic<std::uint8_t> kind{0};

    // 4 when the output started with real-time set (the probe runs), else 0.
    explicit StreamErrorSlot(bool realtime = false)
        : kind(static_cast<std::uint8_t>(realtime ? StreamErrorKind::ClockPending : StreamErrorKind::None)) {}

    [[nodiscard]] std::uint8_t load() const { return kind.load(std::memory_order_acquire); }
};

// The text for a kind byte: none for 0 and 4, "audio output stream reported
// an unknown error" for bytes that are no kind.
[[nodiscard]] std::optional<std::string_view> stream_error_text(std::uint8_t kind);

// The stream's error callback: 1 when the device is gone, else 2 (the
// layer's own text is not kept).
void record_stream_error(StreamErrorSlot& slot, bool device_gone);

// What the real-time service needs to promote a thread of this process.
struct ThreadIdentity {
    pid_t process = 0;
    pid_t thread = 0;
    pthread_t handle{};
};

// Captures the calling thread's identity; none when that fails.
using ThreadCapture = std::optional<ThreadIdentity> (*)();
// The process id, the kernel thread id and the pthread handle.
[[nodiscard]] std::optional<ThreadIdentity> capture_thread_identity();

enum class CallbackThreadState : std::uint8_t { Pending, Captured, NoClock, CaptureFailed };

// Written once by the callback (try-lock), read by the worker.
class CallbackThreadSlot {
public:
    struct Report {
        CallbackThreadState state = CallbackThreadState::Pending;
        ThreadIdentity identity;  // valid when Captured
    };

    // false when the lock is held elsewhere; nothing is written then.
    bool try_write(const Report& report);
    [[nodiscard]] Report read() const;
    // For tests: hold the lock as the worker's read would.
    [[nodiscard]] std::unique_lock<std::mutex> hold() const { return std::unique_lock(mutex_); }

private:
    mutable std::mutex mutex_;
    Report report_;
};

[[nodiscard]] CallbackThreadSlot::Report read_callback_thread_slot(const CallbackThreadSlot& slot);

enum class ClockVerdict : std::uint8_t { Undecided, Clock, NoClock };

using ProbeInstant = std::chrono::steady_clock::time_point;

struct ClockProbe {
    std::optional<ProbeInstant> window_start;
    std::uint64_t frames = 0;         // consumed in the current window
    std::uint64_t largest_block = 0;  // the largest call of the current window
    std::uint64_t callbacks = 0;      // calls counted in the current window
    ClockVerdict previous_verdict = ClockVerdict::Undecided;  // Undecided: none yet
    ClockVerdict final_verdict = ClockVerdict::Undecided;
    std::shared_ptr<CallbackThreadSlot> slot;
    ThreadCapture capture = &capture_thread_identity;
};

// One step per device call of `frames` frames at `now`: a verdict needs two
// consecutive windows of at least 100 ms and 4 calls that agree; a window
// that took more than about twice the nominal rate (plus two of its largest
// calls) has no clock.
[[nodiscard]] ClockVerdict probe_playback_clock(ClockProbe& probe, ProbeInstant now, std::uint64_t frames,
                                                std::uint32_t sample_rate);

// The callback's step: probes, and once decided captures the calling thread
// (on a clock) and writes the slot; the probe is removed once written.
// Never allocates or waits.
void run_clock_probe(std::optional<ClockProbe>& probe, ProbeInstant now, std::uint64_t frames,
                     std::uint32_t sample_rate);

}  // namespace sync_core
