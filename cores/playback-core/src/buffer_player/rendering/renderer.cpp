/*
 * Builds a StudioRenderer with its control half, and takes later transport records into a running
 * one. build_renderer sizes the per-track vectors and starts the gains at their targets;
 * apply_transport_record, which render_studio_block calls as it consumes a record, changes values
 * only. Both pass rate, ramp and gains through the same helpers, so a value is limited alike at
 * the start and later.
 */
#include <algorithm>
#include <cmath>

#include "playback_core/studio_renderer.hpp"

namespace playback_core {

using sync_core::last_frame_index;

namespace {

// The finite test comes first because std::clamp passes NaN through, and a NaN rate would spoil
// the playhead for good; infinity gives 1, not 2.
double clamped_rate(double rate) { return std::isfinite(rate) ? std::clamp(rate, 0.25, 2.0) : 1.0; }

// min(seconds, 0.1) x rate for finite seconds above 0, else 0.
double ramp_length_frames(float seconds, double sample_rate) {
    if (!std::isfinite(seconds) || !(seconds > 0.0f)) {
        return 0.0;
    }
    // The cap keeps fades to a tenth of a second: 0.5 s at 48000 Hz gives 4800 frames.
    return std::min(static_cast<double>(seconds), 0.1) * sample_rate;
}

// The strip every track starts with: flat, compressor off, bypassed.
std::vector<std::optional<fx_core::TrackEffects>> build_neutral_strips(std::size_t track_count,
                                                                       std::uint32_t sample_rate) {
    const std::size_t count = std::min(track_count, max_track_strips);
    std::vector<std::optional<fx_core::TrackEffects>> strips;
    strips.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
        auto strip = fx_core::TrackEffects::create(fx_core::TrackEffectsSettings::neutral(),
                                                   static_cast<float>(sample_rate));
        if (strip) {
            strips.emplace_back(std::move(*strip));
        } else {
            // The empty slot keeps strip t lined up with track t, and the mixer plays that track
            // without a strip.
            strips.emplace_back(std::nullopt);
        }
    }
    return strips;
}

}  // namespace

BuiltRenderer build_renderer(std::uint32_t sample_rate, std::vector<PlayerTrack> tracks,
                             const TransportSettings& record, std::uint64_t start_frame) {
    std::uint64_t longest = 0;
    for (const PlayerTrack& track : tracks) {
        // The longest track sets the length of the material; shorter ones read as silence past
        // their own end.
        longest = std::max(longest, track_frames(track));
    }
    const std::uint64_t start = std::min(start_frame, last_frame_index(longest));

    auto slot = sync_core::make_latest_value_slot<TransportSettings>(transport_return_boxes);
    BuiltRenderer built{StudioRenderer{}, RendererControl{std::move(slot.poster), sample_rate}};
    StudioRenderer& r = built.renderer;
    r.sample_rate = sample_rate;
    r.sample_rate_f = static_cast<double>(sample_rate);
    r.longest_frames = longest;
    r.channel_gains = build_gain_ramps(record, sample_rate, tracks.size());
    r.rate = clamped_rate(record.rate);
    r.ramp_frames = ramp_length_frames(record.ramp_seconds, r.sample_rate_f);
    const float master = safe_gain(record.master_gain);
    // Current equals target, so playback starts at the set level without gliding to it.
    r.master_gain = {master, master, gain_coefficient(sample_rate)};
    r.playing = record.playing != 0;
    r.loop = record.loop;
    r.skip = record.skip;
    r.end_behaviour = record.end_behaviour;
    r.transport = std::move(slot.consumer);
    r.strips = build_neutral_strips(tracks.size(), sample_rate);
    // Must come after the gains and strips are built, since both take their count from
    // tracks.size().
    r.tracks = std::move(tracks);
    r.shared = std::make_shared<sync_core::PlaybackShared>();
    // Publishes the start state before the first block, so a reader does not see a default
    // playhead.
    r.shared->position_frames.store(start);
    r.shared->playing.store(r.playing ? 1 : 0);
    r.position = static_cast<double>(start);
    r.ended = false;
    return built;
}

void apply_transport_record(StudioRenderer& r, const TransportSettings& record) {
    r.playing = record.playing != 0;
    r.rate = clamped_rate(record.rate);
    r.master_gain.target = safe_gain(record.master_gain);
    // Runs over the renderer's gains, not the record's list, so the vector keeps its size: extra
    // entries are ignored and missing ones go to 1. Only targets change, and the level glides
    // there from where it stands.
    for (std::size_t t = 0; t < r.channel_gains.size(); ++t) {
        r.channel_gains[t].target = safe_gain(t < record.channel_gains.size() ? record.channel_gains[t] : 1.0f);
    }
    r.loop = record.loop;
    r.skip = record.skip;
    r.end_behaviour = record.end_behaviour;
    r.ramp_frames = ramp_length_frames(record.ramp_seconds, r.sample_rate_f);
}

}  // namespace playback_core
