// The small records that the playback control, the output worker, the
// renderer and the device callback share: the output request, the shared
// playhead and transport flags, the pitch cell, the snapshot the
// application reads and the output worker's start-up messages.
//
// PlaybackShared and PitchCell are single machine words, read and written
// without a lock from any thread (the renderer writes from the device
// callback, which must never wait); a snapshot may mix values of two blocks.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "sync_core/playback_error.hpp"

namespace sync_core {

// The output request, owned by the caller and moved into the worker.
struct OutputConfig {
    std::optional<std::string> device;          // ALSA device name; none: the default output device
    std::optional<std::uint32_t> sample_rate;   // Hz; none: the device's default rate
    std::uint32_t buffer_frames = 2048;         // requested device period in frames
    bool realtime = false;                      // probe the playback clock, allow real-time promotion (the application sets it)

    friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

// seek_request's value when no seek is pending; a stored target is never it.
inline constexpr std::uint64_t no_seek_request = std::numeric_limits<std::uint64_t>::max();

// Shared between the renderer (writes the playhead and flags at the end of
// every block, takes seeks at its start) and the playback handle.
struct PlaybackShared {
    std::atomic<std::uint64_t> position_frames{0};
    std::atomic<std::uint64_t> seek_request{no_seek_request};
    std::atomic<std::uint8_t> playing{0};
    std::atomic<std::uint8_t> ended{0};
    // The playhead waits for a track whose render has not reached it.
    std::atomic<std::uint8_t> holding{0};

    // Stores a target, the largest being u64::MAX - 1; a later request
    // replaces one the renderer has not taken yet.
    void request_seek(std::uint64_t target) {
        seek_request.store(target == no_seek_request ? no_seek_request - 1 : target, std::memory_order_release);
    }
    // The pending target, leaving none pending.
    std::optional<std::uint64_t> take_seek_request() {
        const std::uint64_t target = seek_request.exchange(no_seek_request, std::memory_order_acq_rel);
        if (target == no_seek_request) {
            return std::nullopt;
        }
        return target;
    }
};

// The output pitch shift in semitones (starts at 0): written by the handle,
// read by the device callback before every render chunk. An f32 kept as its
// bit pattern in one atomic word.
class PitchCell {
public:
    void store(float semitones) {
        bits_.store(std::bit_cast<std::uint32_t>(semitones), std::memory_order_relaxed);
    }
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

private:
    std::atomic<std::uint32_t> bits_{0};  // the bits of 0.0f
};

struct PlaybackSnapshot {
    std::uint64_t position_frames = 0;
    std::uint32_t sample_rate = 0;
    bool playing = false;
    bool ended = false;
    bool holding = false;  // playing, but waiting for the render to reach the playhead

    friend bool operator==(const PlaybackSnapshot&, const PlaybackSnapshot&) = default;
};

// The shared record read at once, with the output rate beside it.
inline PlaybackSnapshot read_snapshot(const PlaybackShared& shared, std::uint32_t sample_rate) {
    return {shared.position_frames.load(std::memory_order_relaxed), sample_rate,
            shared.playing.load(std::memory_order_relaxed) != 0, shared.ended.load(std::memory_order_relaxed) != 0,
            shared.holding.load(std::memory_order_relaxed) != 0};
}

// What the output worker reports once the stream plays.
struct OutputDescription {
    std::string device_label;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
    std::uint16_t channels = 0;

    friend bool operator==(const OutputDescription&, const OutputDescription&) = default;
};

// The output worker's reports over the start-up channel, in this order:
// Building (device open, the renderer is being built; wait without a time
// limit), Built (renderer handed over), then Ready or Failed (the worker
// ends right after Failed).
struct StartupBuilding {};
struct StartupBuilt {};
struct StartupReady {
    OutputDescription description;
};
struct StartupFailed {
    StreamStartError error;
};
using StartupMessage = std::variant<StartupBuilding, StartupBuilt, StartupReady, StartupFailed>;

}  // namespace sync_core
