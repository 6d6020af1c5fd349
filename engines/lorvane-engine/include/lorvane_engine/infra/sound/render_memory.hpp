// The sample memory the offline renders of the playback tracks hold: every
// Score buffer (the streamed one, which holds the samples before their
// level, and the whole one at the measured level) and every Click buffer a
// render makes is counted at its full reservation from the moment it is
// reserved until its last holder (a render, a list, the track cache, the
// state the next render resumes from, or a player) lets it go; so are the
// synthesizer checkpoints a render keeps for the next one. A render of a
// score of F frames (notes and tail) and a click of K frames reserves
// 2 x 2F x 4 bytes for its two Score buffers and K x 4 bytes for its click,
// and keeps at most max_score_checkpoints checkpoints: that sum is one
// render's worth, and a burst of edits is held to two of them. Any thread.
//
// Holders on other threads that their owners have let go (a player build
// given up while it still opens its device, a retired player until its
// output has stopped) end by themselves a moment later; until then a render
// about to allocate its score waits for them when what they hold would
// take the count past two of its worth (wait_for_render_room).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "lorvane_engine/infra/tracks/audio_track.hpp"
#include "lorvane_engine/service/jobs/cancel_token.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "pcm_core/zeroed_samples.hpp"

namespace lorvane_engine {

struct RenderMemory {
    // Bytes of the render buffers alive now.
    std::uint64_t live_bytes = 0;
    // The most bytes alive at once since the last restart.
    std::uint64_t peak_bytes = 0;
    // Holders let go by their owners that have not ended yet.
    std::uint64_t releasing_holders = 0;
    // The renders that waited for room before allocating, since the
    // process started, and those waiting now.
    std::uint64_t room_waits = 0;
    std::uint64_t waiting_renders = 0;
};

[[nodiscard]] RenderMemory render_memory();
// Starts a new peak at what is alive now.
void restart_render_memory_peak();

// An empty buffer with room for `samples` samples, counted while it lives.
// Its samples must stay within that room (no reallocation): what is
// counted is the room reserved here.
[[nodiscard]] std::shared_ptr<pcm_core::AudioBuffer> counted_render_buffer(std::size_t samples);
// `samples` zeroed samples (a streamed score, a click), counted at their
// whole size while they live: their address space is taken at once, even
// though pages the render never writes cost no memory. OutOfMemory when
// the storage cannot be had.
[[nodiscard]] std::expected<std::shared_ptr<pcm_core::ZeroedSamples>, pcm_core::PcmError> counted_zeroed_samples(
    std::size_t samples);

// The bytes the count takes for a track's samples: its zeroed storage at
// its whole size, else its buffer's room.
[[nodiscard]] std::uint64_t render_bytes(const AudioTrack& track);

// A holder of render buffers that its owner lets go while it still ends on
// a thread of its own. Shared by the owner and that thread, which drops its
// copy after everything it holds: from let_go (the owner's) until the last
// copy is gone it is one of the holders going away. Any thread.
class ReleasingHolder {
public:
    ReleasingHolder() = default;
    ReleasingHolder(const ReleasingHolder&) = delete;
    ReleasingHolder& operator=(const ReleasingHolder&) = delete;
    ~ReleasingHolder();
    // Counts the holder as going away; a second call does nothing.
    void let_go();

private:
    std::atomic<bool> let_go_{false};
};

// On a render's thread before it allocates `bytes`, `worth` being its one
// render's worth: waits while what is alive and those bytes together would
// pass two of its worth and a holder going away is still alive (what that
// holds may be an older render's, and it ends by itself soon). Returns at
// once when they fit or when no holder is going away: a player that plays
// is never waited for, it is one of the two. False when `cancel` is set
// first (the wait ends with it).
[[nodiscard]] bool wait_for_render_room(std::uint64_t bytes, std::uint64_t worth, const CancelToken& cancel);
// The same before a score render allocates its two Score buffers of
// `frames` frames (2 x 2 x frames samples), its click taking `click_bytes`.
[[nodiscard]] bool wait_for_score_room(std::uint64_t frames, std::uint64_t click_bytes, const CancelToken& cancel);

// `bytes` counted from now until the holder goes: memory a render keeps
// beside its samples (its synthesizer checkpoints).
[[nodiscard]] std::shared_ptr<const void> counted_bytes(std::uint64_t bytes);

}  // namespace lorvane_engine
