// The engine side of the player hand-off: a SessionPlayer is one running
// output over a list of track buffers. The UI thread steers it with
// apply_settings (a whole transport record per change of the mix, plus the
// pitch correction that keeps the written pitch at any speed) and seek, and
// reads its position and stream error; every call only touches lock-free
// cells. A replaced player is retired on a thread of its own, which waits
// for the output worker to close the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lorvane_engine/infra/sound/mixer_settings.hpp"
#include "lorvane_engine/infra/tracks/track_buffer.hpp"
#include "stream_core/playback_control.hpp"

namespace lorvane_engine {

// The wake channel of a player's observer: capacity 1, empty messages; it
// ends when the sender is dropped.
struct WakeState {
    std::mutex mutex;
    std::condition_variable changed;
    bool pending = false;
    bool sender_alive = true;
};

class WakeSender {
public:
    explicit WakeSender(std::shared_ptr<WakeState> state) : state_(std::move(state)) {}
    WakeSender(WakeSender&&) noexcept = default;
    WakeSender& operator=(WakeSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WakeSender() { close(); }

    // Never waits: a wake already pending absorbs this one.
    void try_wake();

private:
    void close();
    std::shared_ptr<WakeState> state_;
};

enum class WakeResult : std::uint8_t { Woken, TimedOut, Closed };

class WakeReceiver {
public:
    explicit WakeReceiver(std::shared_ptr<WakeState> state) : state_(std::move(state)) {}
    // A pending wake first, then the channel's end; waits at most `timeout`.
    [[nodiscard]] WakeResult wait_for(std::chrono::nanoseconds timeout);
    [[nodiscard]] WakeResult wait();

private:
    std::shared_ptr<WakeState> state_;
};

[[nodiscard]] std::pair<WakeSender, WakeReceiver> make_wake_channel();

// The label a track's source carries: "Original", "Isolated", "Backing",
// "Keys", "Click".
[[nodiscard]] std::string_view playback_track_label(TrackKind kind);
// One source per track, in order, over the track's shared samples (never
// copied).
[[nodiscard]] stream_core::PlaybackTrackList playback_sources(std::span<const TrackBuffer> tracks);

// The record apply_settings posts for a mix: rate clamped to 0.5..1.5, one
// effective gain per track kind in order, the loop in frames at
// `output_rate` when its end is after its start, end behaviour Rewind, the
// master gain, a ramp of 0.004 s and the playing flag.
[[nodiscard]] sync_core::TransportSettings transport_for_mix(const MixerSettings& settings,
                                                             std::span<const TrackKind> kinds,
                                                             std::uint32_t output_rate);

struct PlayerPosition {
    double seconds = 0.0;
    bool playing = false;
    bool ended = false;
    bool holding = false;  // waiting for a track's render to reach the playhead
};

struct SessionPlayer {
    WakeSender wake;
    std::shared_ptr<std::atomic<bool>> playing;  // shared with the observer
    std::vector<TrackKind> track_kinds;
    std::shared_ptr<stream_core::PlaybackHandle> output;
    std::shared_ptr<sync_core::PitchCell> pitch;

    // Posts the mix (transport_for_mix), sets the pitch correction for its
    // rate, swaps the playing flag and wakes the observer when it changed.
    void apply_settings(const MixerSettings& settings);
    // round(max(seconds, 0) x output rate), saturating; NaN seeks to 0.
    void seek(double seconds);
    [[nodiscard]] std::optional<std::string> stream_error() const { return output->stream_error(); }
    [[nodiscard]] PlayerPosition position() const;
};

// Stops the player's sound (the default mix, not playing) and drops it on a
// detached "lorvi-player-retire" thread, which waits for the output worker
// to end; when that thread cannot start, the player is dropped here.
// Returns without waiting for the worker.
void retire_player(SessionPlayer player);

}  // namespace lorvane_engine
