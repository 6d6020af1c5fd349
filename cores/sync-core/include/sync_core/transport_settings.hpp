// TransportSettings: the one record through which the application steers a
// running player (loop, skip, end behaviour, gains, rate, ramp, playing).
// Every record is complete; the renderer takes the newest one at the start
// of a block and applies it whole. Frames are at the output sample rate.
// Plain values; building one allocates only the gain list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sync_core {

// Frames start ..< end.
struct FrameRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

// What happens at the end of the material.
enum class EndBehaviourKind : std::uint8_t { Hold = 0, Rewind = 1, StopAt = 2, Wrap = 3 };

struct EndBehaviour {
    EndBehaviourKind kind = EndBehaviourKind::Hold;
    std::uint64_t stop_frame = 0;  // read only for StopAt

    static constexpr EndBehaviour hold() { return {EndBehaviourKind::Hold, 0}; }
    static constexpr EndBehaviour rewind() { return {EndBehaviourKind::Rewind, 0}; }
    static constexpr EndBehaviour stop_at(std::uint64_t frame) { return {EndBehaviourKind::StopAt, frame}; }
    static constexpr EndBehaviour wrap() { return {EndBehaviourKind::Wrap, 0}; }

    friend bool operator==(const EndBehaviour&, const EndBehaviour&) = default;
};

// The ramp every record of the application's transport carries, in seconds.
inline constexpr float application_ramp_seconds = 0.004f;

struct TransportSettings {
    std::optional<FrameRange> loop;        // present only when end > start
    std::optional<FrameRange> skip;        // never set by the application
    EndBehaviour end_behaviour;
    std::vector<float> channel_gains;      // per player track, after mute and solo
    double rate = 1.0;                     // source frames per output frame
    float master_gain = 1.0f;
    float ramp_seconds = 0.0f;             // loop and stop-point fade length
    std::uint8_t playing = 0;              // 1 while playing

    // The record a player starts with: no loop or skip, Hold, no gains,
    // rate 1, master 1, ramp 0, not playing.
    static TransportSettings initial() { return {}; }

    friend bool operator==(const TransportSettings&, const TransportSettings&) = default;
};

// The loop a record may carry: none unless end > start.
std::optional<FrameRange> transport_loop(std::uint64_t start_frame, std::uint64_t end_frame);

// round(max(seconds, 0) x rate) with halves away from zero, saturating at
// the largest u64; NaN gives 0.
std::uint64_t seconds_to_frame(double seconds, std::uint32_t sample_rate);

// Truncation toward zero of a frame position: negative and NaN give 0,
// values beyond the u64 range the largest u64.
std::uint64_t position_to_frame(double position);

// max(frames - 1, 0) without wrapping below zero.
constexpr std::uint64_t last_frame_index(std::uint64_t frames) { return frames == 0 ? 0 : frames - 1; }

}  // namespace sync_core
