// Playback control: start_playback starts an output for a list of tracks
// and returns once the stream plays (or failed, or the start-up budget ran
// out); the PlaybackHandle it gives posts transport records, requests seeks
// and reads the playhead and the stream's error without ever blocking; its
// release stops the output worker and waits for it.
//
// Threads: start_playback blocks its caller (a worker of the application).
// A handle is owned by one thread at a time; post_transport, request_seek,
// snapshot, stream_error and set_pitch_shift only touch atomic words and
// the transport slot, whose boxes the posting thread allocates and frees.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "stream_core/output_worker.hpp"

namespace stream_core {

using sync_core::OutputConfig;
using sync_core::PitchCell;
using sync_core::PlaybackError;
using sync_core::PlaybackShared;
using sync_core::PlaybackSnapshot;
using sync_core::Received;
using sync_core::StartupFailed;
using sync_core::StartupMessage;
using sync_core::StartupReady;
using sync_core::StreamErrorSlot;
using sync_core::TransportSettings;

// How long start_playback waits for the worker, without the renderer build.
inline constexpr std::chrono::milliseconds startup_budget{5000};

// The clock of start-up's timed waits; tests drive their own.
class StartupClock {
public:
    virtual ~StartupClock() = default;
    [[nodiscard]] virtual std::chrono::nanoseconds now() = 0;
    // The next message unless now() reaches `deadline` first.
    [[nodiscard]] virtual Received<StartupMessage> receive_until(StartupReceiver& receiver,
                                                                 std::chrono::nanoseconds deadline) = 0;
};
[[nodiscard]] std::shared_ptr<StartupClock> steady_startup_clock();

// What the wait for the worker's report ended with.
struct StartupClosed {};
struct StartupExpired {};
using StartupOutcome = std::variant<StartupReady, StartupFailed, StartupClosed, StartupExpired>;

// Timed waits charge the budget; after Building the wait has no limit
// until Built, which resumes the timed wait with what was left.
[[nodiscard]] StartupOutcome recv_startup(StartupReceiver& receiver, StartupClock& clock,
                                          std::chrono::nanoseconds budget);

class PlaybackHandle {
public:
    PlaybackHandle(OutputWorker worker, std::uint32_t sample_rate, std::shared_ptr<StreamErrorSlot> errors,
                   StartupContent content);
    PlaybackHandle(PlaybackHandle&&) noexcept = default;
    PlaybackHandle& operator=(PlaybackHandle&& other) noexcept;
    ~PlaybackHandle() { release(); }

    // Replaces a record the renderer has not taken yet (freed here).
    void post_transport(TransportSettings record);
    // u64::MAX is stored as u64::MAX - 1; the last request before a block wins.
    void request_seek(std::uint64_t frame) { shared_->request_seek(frame); }
    [[nodiscard]] PlaybackSnapshot snapshot() const { return read_snapshot(*shared_, sample_rate_); }
    // None while the stream is healthy or the clock probe is pending.
    [[nodiscard]] std::optional<std::string> stream_error() const;
    [[nodiscard]] std::uint32_t sample_rate() const { return sample_rate_; }
    [[nodiscard]] const std::shared_ptr<PitchCell>& pitch() const { return pitch_; }

private:
    // Stops and joins the worker, then frees the transport slot's side,
    // then drops the shared record.
    void release();

    OutputWorker worker_;
    std::uint32_t sample_rate_ = 0;
    std::shared_ptr<StreamErrorSlot> errors_;
    std::optional<playback_core::RendererControl> control_;
    std::shared_ptr<PlaybackShared> shared_;
    std::shared_ptr<PitchCell> pitch_;
};

// Errors: "invalid input: playback needs at least one track" (no thread is
// started), "audio stream start timed out after 5000 ms", "audio stream
// error: output worker exited before the stream became ready", the worker's
// Failed error, the track preparation's error, "invalid input: the playback
// tracks contained no playable samples", and "audio stream error: could not
// spawn output worker: {}". `at_output_rate`, when given, settles `initial`,
// `start_frame` and the pitch shift at the output's rate before the first
// period is rendered, so that a player can sound from its first period.
[[nodiscard]] std::expected<PlaybackHandle, PlaybackError> start_playback(
    OutputConfig config, PlaybackTrackList tracks, TransportSettings initial, std::uint64_t start_frame,
    PlaybackPlatform platform = default_playback_platform(),
    std::shared_ptr<StartupClock> clock = steady_startup_clock(), OutputRateHook at_output_rate = {});

// Stores clamp(request - 12 log2(clamp(rate, 0.25, 2)), -24, 24) semitones,
// so that the output keeps the requested pitch while the transport plays at
// `rate`; a rate that is not finite corrects nothing, a request that is not
// finite counts as 0.
void set_pitch_shift(PitchCell& cell, float request_semitones, double rate);

}  // namespace stream_core
