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
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "pcm_core/audio_buffer.hpp"
#include "pcm_core/zeroed_samples.hpp"

namespace lorvane_engine {

struct RenderMemory {
    // Bytes of the render buffers alive now.
    std::uint64_t live_bytes = 0;
    // The most bytes alive at once since the last restart.
    std::uint64_t peak_bytes = 0;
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

// `bytes` counted from now until the holder goes: memory a render keeps
// beside its samples (its synthesizer checkpoints).
[[nodiscard]] std::shared_ptr<const void> counted_bytes(std::uint64_t bytes);

}  // namespace lorvane_engine
