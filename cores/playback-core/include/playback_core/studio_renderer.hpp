// The studio renderer: the mixing engine of real-time playback. It owns one
// player's prepared tracks, their smoothed gains and tone strips, the
// transport state (playhead, rate, loop, skip, end behaviour) and the
// consumer side of the transport slot, and it is driven block by block by
// the device callback through render_studio_block.
//
// build_renderer runs once on the output worker and makes every allocation
// the renderer will ever need; afterwards only the device callback thread
// touches it, and apply_transport_record and render_studio_block never
// allocate, free, lock or wait. The only cross-thread paths are the
// PlaybackShared words and the transport slot. Frames and positions are at
// the output sample rate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "filter_core/state_flush.hpp"
#include "fx_core/strip/track_effects.hpp"
#include "playback_core/player_track.hpp"
#include "sync_core/playback_records.hpp"
#include "sync_core/spsc_ring.hpp"
#include "sync_core/transport_settings.hpp"

namespace playback_core {

using sync_core::TransportSettings;

// Strips are built for this many tracks at most; later tracks play without.
inline constexpr std::size_t max_track_strips = 64;
// Capacity of the transport slot's return ring.
inline constexpr std::size_t transport_return_boxes = 8;

// One smoothed gain: `current` moves toward `target` by `coefficient` of the
// distance per output frame (a one-pole with a 15 ms time constant).
struct GainRamp {
    float current = 1.0f;
    float target = 1.0f;
    float coefficient = 1.0f;

    // One frame's step; the new current gain. A gain falling toward 0 would
    // otherwise stop on a subnormal (the step rounds to nothing there) and
    // keep every later frame of a muted track in subnormal arithmetic: it
    // is flushed to an exact 0 instead.
    float step() {
        current = filter_core::flush_subnormal(current + (target - current) * coefficient);
        return current;
    }
};

// A gain from outside made safe: not finite gives 1, then clamped to 0..4.
float safe_gain(float gain);
// 1 - exp(-1 / (0.015 x max(sample rate, 1))).
float gain_coefficient(std::uint32_t sample_rate);

struct StudioRenderer {
    // The last applied record's transport, as the record carries it.
    std::optional<sync_core::FrameRange> loop;
    std::optional<sync_core::FrameRange> skip;
    sync_core::EndBehaviour end_behaviour;
    std::vector<GainRamp> channel_gains;  // one per track
    double rate = 1.0;                    // source frames per output frame, 0.25..2
    double ramp_frames = 0.0;             // loop and stop-point fade length in output frames
    double sample_rate_f = 0.0;
    GainRamp master_gain;
    bool playing = false;  // the transport flag; cleared by the renderer at the end
    std::vector<PlayerTrack> tracks;
    std::vector<std::optional<fx_core::TrackEffects>> strips;  // absent where building failed
    // The transport slot's consumer side with its place for a parked record.
    sync_core::LatestValueConsumer<TransportSettings> transport;
    std::shared_ptr<sync_core::PlaybackShared> shared;
    double position = 0.0;  // playhead in source frames
    std::uint64_t longest_frames = 0;
    std::uint32_t sample_rate = 0;
    bool ended = false;
    // Waiting for a track's render to reach the playhead: silent blocks,
    // the playhead still, until the render is resume_ahead_seconds ahead.
    bool holding = false;
};

// How far ahead of the playhead a held render must be before playing on
// (in seconds of material), so that a render slower than real time plays
// in stretches rather than block by block.
inline constexpr double resume_ahead_seconds = 0.5;

// What the control side keeps: the transport slot's poster and the output rate.
struct RendererControl {
    sync_core::LatestValuePoster<TransportSettings> transport;
    std::uint32_t sample_rate = 0;
};

struct BuiltRenderer {
    StudioRenderer renderer;
    RendererControl control;
};

// Builds the renderer over the tracks (taken over) at `sample_rate` with the
// transport record and the start frame (clamped to the last frame). Ends
// the process only when memory runs out.
BuiltRenderer build_renderer(std::uint32_t sample_rate, std::vector<PlayerTrack> tracks,
                             const TransportSettings& record, std::uint64_t start_frame);

// The record's gain t for each of `track_count` tracks (1.0 past its list),
// made safe, standing at its value.
std::vector<GainRamp> build_gain_ramps(const TransportSettings& record, std::uint32_t sample_rate,
                                       std::size_t track_count);

// Takes the record's transport, rate, ramp and playing flag; gains receive
// new targets only. Never allocates.
void apply_transport_record(StudioRenderer& renderer, const TransportSettings& record);

// Renders min(left.size(), right.size()) frames into both buffers (samples
// past that are left alone): record intake and seek at the block start,
// then the hold for a track whose render has not reached the block (a
// silent block, the playhead still), then loop, skip and end handling, the tracks with their strips and gains,
// the hard clip and the edge fades per frame, and the playhead and flags
// published at the end. Never allocates, frees, locks or waits.
void render_studio_block(StudioRenderer& renderer, std::span<float> left, std::span<float> right);

}  // namespace playback_core
