/*
 * Renders one block of the mix. The block start takes in the newest record, then a seek, and
 * block_transport turns the loop, skip and end settings into limits that stay fixed for the block.
 * If a track's render is too far behind, the block is silent and the playhead stays; otherwise
 * each frame moves the playhead through loop, skip and end rules, mixes the tracks there and
 * advances by the rate. The resulting playhead and flags are published last, for other threads to
 * read.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "playback_core/studio_renderer.hpp"

namespace playback_core {

using sync_core::EndBehaviourKind;
using sync_core::last_frame_index;

namespace {

// The transport of one block in the renderer's terms: the loop, skip range
// and end as they apply to this material (records change only between
// blocks).
struct BlockTransport {
    bool loop_valid = false;
    double loop_start = 0.0;
    double loop_end = 0.0;  // min(end, longest)
    bool skip_active = false;
    double skip_start = 0.0;
    double skip_end = 0.0;  // min(end, longest)
    // Leaving the skip range must then lead to the loop start, because nothing of the loop is left
    // after it.
    bool skip_covers_loop_end = false;
    bool loop_start_in_silence = false;
    double end_limit = 0.0;
    // Read limit before the skip rule, which depends on the playhead.
    double read_limit = 0.0;
    // The last frame before the skip range, applied only while the playhead is ahead of that
    // range.
    double skip_read_limit = 0.0;
    bool wrap = false;
    // Set only without a valid loop, since a valid loop brings its own edge fades.
    bool stop_fade = false;
};

BlockTransport block_transport(const StudioRenderer& r) {
    BlockTransport b;
    const std::uint64_t longest = r.longest_frames;
    std::uint64_t end_limit = longest;
    // Only StopAt shortens the material; the other kinds end at the longest track's end.
    if (r.end_behaviour.kind == EndBehaviourKind::StopAt) {
        end_limit = std::min(r.end_behaviour.stop_frame, longest);
    }
    b.end_limit = static_cast<double>(end_limit);
    std::uint64_t read_limit = last_frame_index(end_limit);
    std::uint64_t loop_end = 0;
    // An empty or reversed loop, or one that starts past the material, is ignored, so the loop
    // length used as a divisor later is at least one frame.
    if (r.loop && r.loop->start < r.loop->end && r.loop->start < longest) {
        b.loop_valid = true;
        loop_end = std::min(r.loop->end, longest);
        b.loop_start = static_cast<double>(r.loop->start);
        b.loop_end = static_cast<double>(loop_end);
        // Keeps interpolation inside the loop: with a loop end of 2000, a playhead at 1999.5 reads
        // frame 1999 alone and does not blend in frame 2000.
        read_limit = std::min(read_limit, loop_end - 1);
    }
    if (r.skip && r.skip->start < std::min(r.skip->end, longest)) {
        b.skip_active = true;
        b.skip_start = static_cast<double>(r.skip->start);
        b.skip_end = static_cast<double>(std::min(r.skip->end, longest));
        b.skip_covers_loop_end = b.loop_valid && r.skip->end >= loop_end;
        b.loop_start_in_silence = b.skip_covers_loop_end && r.loop->start <= r.skip->start;
        b.skip_read_limit = static_cast<double>(last_frame_index(r.skip->start));
    }
    b.read_limit = static_cast<double>(read_limit);
    b.wrap = r.end_behaviour.kind == EndBehaviourKind::Wrap && end_limit > 0;
    b.stop_fade = !b.loop_valid && r.end_behaviour.kind == EndBehaviourKind::StopAt && r.ramp_frames > 0.0;
    return b;
}

// Carries the overshoot past the loop end into the next pass, so fractional rates keep their
// timing. For a loop of 1000 to 2000, position 2000.5 becomes 1000.5. A playhead before the loop
// is left to run into it.
double loop_wrapped(const BlockTransport& b, double position) {
    if (!b.loop_valid || position < b.loop_end) {
        return position;
    }
    const double length = b.loop_end - b.loop_start;
    double into = std::fmod(position - b.loop_end, length);
    if (into < 0.0) {
        into += length;
    }
    return b.loop_start + into;
}

// The skip step: a playhead inside the skip range leaves it (to the loop
// start when the range covers the loop's end, else to the range's end).
// True when the frame is silent: the loop start it went to is not after the
// skip start.
bool skip_step(const BlockTransport& b, double& position) {
    if (!b.skip_active || position < b.skip_start || position >= b.skip_end) {
        return false;
    }
    if (b.skip_covers_loop_end) {
        position = b.loop_start;
        return b.loop_start_in_silence;
    }
    position = b.skip_end;
    return false;
}

float smoothstep(double x) { return static_cast<float>(x * x * (3.0 - 2.0 * x)); }

double unit_clamp(double x) { return std::clamp(x, 0.0, 1.0); }

// The loop's and the stop point's edge fade at the playhead.
float edge_fade(const StudioRenderer& r, const BlockTransport& b, double position) {
    const double rate = r.rate;
    if (b.loop_valid) {
        if (!(r.ramp_frames > 0.0) || position < b.loop_start || position >= b.loop_end) {
            return 1.0f;
        }
        // The fade takes at most half the loop as heard, so fade-in and fade-out do not overlap:
        // 100 source frames at rate 2 last 50 output frames, which caps the ramp at 25.
        const double ramp = std::min(r.ramp_frames, (b.loop_end - b.loop_start) / rate * 0.5);
        if (ramp <= 0.0) {
            return 1.0f;
        }
        const double in = unit_clamp((position - b.loop_start) / rate / ramp);
        // The subtracted frame makes the last frame before the end fully silent. At rate 1 with a
        // loop end of 1000, position 999 gives (1000 - 999) - 1 = 0.
        const double out = unit_clamp(std::max((b.loop_end - position) / rate - 1.0, 0.0) / ramp);
        return std::min(smoothstep(in), smoothstep(out));
    }
    if (b.stop_fade) {
        const double ramp = std::min(r.ramp_frames, b.end_limit / rate * 0.5);
        if (ramp <= 0.0) {
            return 1.0f;
        }
        return smoothstep(unit_clamp(std::max((b.end_limit - position) / rate - 1.0, 0.0) / ramp));
    }
    return 1.0f;
}

float sanitized(float x) { return std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f; }

// Whether the block of `n` frames waits for a render: some track still
// rendering has fewer ready frames than the block reads (up to the loop's
// end or the material's end). A held playhead plays on once the render is
// resume_ahead_seconds ahead of it, or done up to that end.
bool hold_for_render(StudioRenderer& r, const BlockTransport& b, std::size_t n) {
    bool rendering = false;
    std::uint64_t ready = std::numeric_limits<std::uint64_t>::max();
    for (const PlayerTrack& track : r.tracks) {
        const std::uint64_t frames = track_frames(track);
        const std::uint64_t have = track_ready_frames(track);
        // Finished tracks do not count, so a short complete track cannot hold back the block; the
        // slowest unfinished one decides.
        if (have < frames) {
            rendering = true;
            ready = std::min(ready, have);
        }
    }
    if (!rendering) {
        return false;
    }
    const double end = b.loop_valid ? b.loop_end : b.end_limit;
    // Asking for more while holding than while playing keeps the renderer from flipping between
    // the two each block. At 48000 Hz and rate 1, a 512-frame block needs 514 frames ahead to go
    // on, but a held one needs 24000.
    const double ahead = r.holding ? resume_ahead_seconds * r.sample_rate_f : static_cast<double>(n) + 2.0;
    const double needed = std::min(r.position + ahead * r.rate, end);
    return static_cast<double>(ready) < needed;
}

}  // namespace

void render_studio_block(StudioRenderer& r, std::span<float> left, std::span<float> right) {
    const std::size_t n = std::min(left.size(), right.size());

    r.transport.consume([&r](const TransportSettings& record) { apply_transport_record(r, record); });
    // Read after the record intake, so a new end behaviour already applies to this block's seek.
    const bool rewind = r.end_behaviour.kind == EndBehaviourKind::Rewind;
    if (const auto target = r.shared->take_seek_request()) {
        r.position = static_cast<double>(std::min(*target, last_frame_index(r.longest_frames)));
        if (rewind) {
            r.ended = false;
        }
        for (auto& strip : r.strips) {
            if (strip) {
                strip->reset();
            }
        }
    }
    // Playing again after the end restarts at 0. A seek in the same block has already cleared
    // `ended` above, so its target is kept.
    if (r.ended && r.playing && rewind) {
        r.position = 0.0;
        r.ended = false;
    }
    const BlockTransport b = block_transport(r);
    if (r.playing && !r.ended) {
        // Moves the playhead out of the skip range and back into the loop before the hold test,
        // which must judge the place that will really be read.
        r.position = loop_wrapped(b, r.position);
        skip_step(b, r.position);
    }

    r.holding = r.playing && !r.ended && hold_for_render(r, b, n);
    const std::size_t mixed = std::min(r.tracks.size(), r.channel_gains.size());
    // `holding` does not change inside either loop, so just one of the two fills the block.
    for (std::size_t i = 0; i < n && r.holding; ++i) {
        left[i] = 0.0f;
        right[i] = 0.0f;
    }
    for (std::size_t i = 0; i < n && !r.holding; ++i) {
        if (r.ended || !r.playing) {
            left[i] = 0.0f;
            right[i] = 0.0f;
            continue;
        }
        r.position = loop_wrapped(b, r.position);
        // A silent frame does not advance the playhead. With loop 1000 to 2000 and skip 1500 to
        // 2500, reaching 1500 gives one silent frame at 1000 and then plays on; if the skip also
        // starts at 1000, the silence lasts.
        if (skip_step(b, r.position)) {
            left[i] = 0.0f;
            right[i] = 0.0f;
            continue;
        }
        if (r.position >= b.end_limit) {
            bool silent = false;
            if (b.wrap) {
                // Keeps the overshoot, so 48000.5 with an end of 48000 becomes 0.5. `wrap` is set
                // only for an end above 0, so the divisor is never 0.
                r.position = std::fmod(r.position, b.end_limit);
                if (r.position < 0.0) {
                    r.position += b.end_limit;
                }
                silent = skip_step(b, r.position);
            } else {
                r.position = std::min(r.position, b.end_limit);
                r.ended = true;
                r.playing = false;
                silent = true;
            }
            if (silent) {
                left[i] = 0.0f;
                right[i] = 0.0f;
                continue;
            }
        }
        double read_limit = b.read_limit;
        if (b.skip_active && b.skip_start > r.position) {
            read_limit = std::min(read_limit, b.skip_read_limit);
        }
        const double read_at = std::min(r.position, read_limit);

        float sum_left = 0.0f;
        float sum_right = 0.0f;
        for (std::size_t t = 0; t < mixed; ++t) {
            // Gains step only on frames that sound, so a glide pauses during silence and goes on
            // afterwards.
            const float g = r.channel_gains[t].step();
            StereoFrame f = read_track_frame(r.tracks[t], read_at);
            // There may be fewer strips than tracks, and a strip may be absent; such tracks go to
            // the sum unprocessed.
            if (t < r.strips.size() && r.strips[t]) {
                f = r.strips[t]->process_frame(f);
            }
            sum_left += g * f.left;
            sum_right += g * f.right;
        }
        const float master = r.master_gain.step();
        const float fade = edge_fade(r, b, r.position);
        // Clipping comes before the fade, so the fade shapes the signal as heard and still reaches
        // 0 for an overloaded mix.
        left[i] = fade * sanitized(sum_left * master);
        right[i] = fade * sanitized(sum_right * master);
        r.position += r.rate;
    }

    // The last advance may have landed in the skip range; stepping out now keeps that place from
    // being published.
    if (r.playing && !r.ended) {
        skip_step(b, r.position);
    }
    sync_core::PlaybackShared& shared = *r.shared;
    // Relaxed stores give no order between these words, so a reader must not rely on them all
    // coming from the same block.
    shared.position_frames.store(std::min(sync_core::position_to_frame(r.position), r.longest_frames),
                                 std::memory_order_relaxed);
    shared.playing.store(r.playing && !r.ended ? 1 : 0, std::memory_order_relaxed);
    shared.ended.store(r.ended ? 1 : 0, std::memory_order_relaxed);
    shared.holding.store(r.holding ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace playback_core
