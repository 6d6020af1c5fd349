// The block render loop: sub-blocks of at most 256 frames cut at every note
// start and release, track rendering with gain and latency compensation,
// the master gain with its soft clip, the clock and the timeline.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/engine.hpp"
#include "track_source.hpp"

namespace synth_core {

namespace {

// Renders a block by repeating one cycle: start and release due notes, pick a length that reaches
// at most to the next event, render all tracks, apply the master stage, then advance clock and
// timeline. Events thus fall on the first frame of a sub-block. Staged instruments first compute
// their frames in lockstep, and the result is mixed afterwards, so a fault ends the block at the
// last frame they all completed. Replacements are polled before the first cycle, and the status is
// published after the last. A caller may take over the master stage using the recorded piece
// lengths.
constexpr std::size_t sub_block_frames = 256;

// A binary search, so notes must be sorted by start_frame. Starts of 0, 100, 100 and 300 with
// frame 100 give index 1, the first of the equal ones; a frame past them all gives the size.
std::size_t first_note_at_or_after(const std::vector<BounceNote>& notes, std::uint64_t frame) {
    return static_cast<std::size_t>(
        std::partition_point(notes.begin(), notes.end(), [frame](const BounceNote& n) { return n.start_frame < frame; }) -
        notes.begin());
}

// Every staged source: each track's instrument, then its retiring
// instruments (with their slot).
template <class Visit>
void for_each_staged(SynthEngine& engine, Visit&& visit) {
    for (std::size_t t = 0; t < engine.tracks.size(); ++t) {
        EngineTrack& track = engine.tracks[t];
        if (StagedRenderer* staged = track.instrument->staged_renderer()) {
            visit(*staged, t, std::optional<std::size_t>{});
        }
        for (std::size_t k = 0; k < track.retiring.size(); ++k) {
            if (track.retiring[k].empty()) {
                continue;
            }
            if (StagedRenderer* staged = track.retiring[k].element()->instrument->staged_renderer()) {
                visit(*staged, t, std::optional<std::size_t>{k});
            }
        }
    }
}

// Up to 0.5 the sample passes unchanged, and above that tanh bends it toward 1. The two parts meet
// at 0.5 with the same slope, so there is no kink. An input of 1.0 gives 0.5 + 0.5 * tanh(1),
// about 0.88. NaN and infinity become silence.
float soft_clip(float x) {
    if (!std::isfinite(x)) {
        return 0.0f;
    }
    const float magnitude = std::abs(x);
    if (magnitude <= 0.5f) {
        return x;
    }
    return std::copysign(0.5f + 0.5f * std::tanh(2.0f * (magnitude - 0.5f)), x);
}

}  // namespace

// One source into dest for n frames (instrument, gain, compensation).
void detail::render_source(SynthEngine& engine, SynthInstrument& instrument, fx_core::SmoothedParameter& gain_smoother,
                           TrackAlignment& alignment, float* dest_left, float* dest_right, std::size_t n) {
    StagedRenderer* staged = instrument.staged_renderer();
    // Staged renderers received the clock in prepare, so only the others are given it here.
    if (staged == nullptr) {
        instrument.set_musical_clock(engine.clock);
    }
    const float* source_left = engine.scratch_left.data();
    const float* source_right = engine.scratch_right.data();
    bool idle = false;
    if (staged != nullptr) {
        const StagedBlock block = staged->block();
        // The staged block must hold exactly n frames. That holds after a fault too, because the
        // loop cuts n down to the frames committed.
        pcm_core::require(block.left.size() == n, "staged source prefix length");
        pcm_core::require(block.right.size() == n, "staged stereo prefix length");
        source_left = block.left.data();
        source_right = block.right.data();
        idle = block.idle;
    } else if (instrument.is_idle()) {
        idle = true;
    } else {
        // All sources share this scratch, so each starts from silence. It holds 256 frames, which
        // is why a sub-block may not be longer.
        std::fill_n(engine.scratch_left.begin(), n, 0.0f);
        std::fill_n(engine.scratch_right.begin(), n, 0.0f);
        instrument.render(std::span(engine.scratch_left.data(), n), std::span(engine.scratch_right.data(), n));
    }
    if (idle) {
        // The gain ramp moves on by the n frames that were not rendered, so a gain change ends on
        // time even while the instrument rests.
        gain_smoother.advance(n);
        // An idle instrument may still have sound inside its compensation line. Zeros are fed in
        // to push it out, and once nothing is held the work is skipped.
        if (alignment.holds_sound()) {
            for (std::size_t i = 0; i < n; ++i) {
                const auto out = alignment.line->process(0.0f, 0.0f);
                dest_left[i] += out[0];
                dest_right[i] += out[1];
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Gain is applied before the compensation line, so the line holds samples that are already
        // scaled.
        const auto gain = static_cast<float>(gain_smoother.step());
        float l = source_left[i] * gain;
        float r = source_right[i] * gain;
        if (alignment.line) {
            const auto out = alignment.line->process(l, r);
            l = out[0];
            r = out[1];
        }
        dest_left[i] += l;
        dest_right[i] += r;
    }
}

// Retiring instruments go into the same destination as the current one, so both pass through the
// track's insert chain and latency slot.
void detail::render_track_source(SynthEngine& engine, EngineTrack& track, float* dest_left, float* dest_right,
                                 std::size_t n) {
    render_source(engine, *track.instrument, track.gain_smoother, track.alignment, dest_left, dest_right, n);
    render_retiring(engine, track, dest_left, dest_right, n);
}

// Releases come before starts. If a key ends at frame 100 and is struck again at 100, note_off has
// to arrive first or it would end the new note. held_count equals the number of held slots and
// spares the scan when it is zero.
void NoteSchedule::advance_to(std::uint64_t frame, SynthInstrument& instrument) {
    if (held_count != 0) {
        for (std::size_t key = 0; key < slots.size(); ++key) {
            if (slots[key].held && slots[key].release_frame <= frame) {
                slots[key].held = false;
                --held_count;
                instrument.note_off(static_cast<std::uint8_t>(key));
            }
        }
    }
    // Notes whose start already lies behind are skipped, not started late, for instance those
    // passed while the track was muted.
    while (cursor < notes.size() && notes[cursor].start_frame < frame) {
        ++cursor;
    }
    while (cursor < notes.size() && notes[cursor].start_frame == frame) {
        const BounceNote& note = notes[cursor++];
        // Keys above 127 are played as 127, which also keeps the slot index in the MIDI key range.
        const std::uint8_t key = std::min<std::uint8_t>(note.key, 127);
        instrument.note_on(key, note.cents, note.velocity);
        // Striking a held key again does not count it twice. The slot then takes the release frame
        // of the newer note.
        if (!slots[key].held) {
            ++held_count;
        }
        slots[key].held = true;
        // The sum saturates, so a huge length keeps the note held instead of wrapping to an early
        // release.
        slots[key].release_frame = saturating_add(frame, note.length_frames);
    }
}

void NoteSchedule::release_all(SynthInstrument& instrument) {
    if (held_count != 0) {
        for (std::size_t key = 0; key < slots.size(); ++key) {
            if (slots[key].held) {
                slots[key] = Slot{};
                instrument.note_off(static_cast<std::uint8_t>(key));
            }
        }
    }
    held_count = 0;
}

// Forgets held keys without sending note_off, so sounding notes have to go through release_all
// first.
void NoteSchedule::seek(std::uint64_t frame) {
    cursor = first_note_at_or_after(notes, frame);
    slots.fill(Slot{});
    held_count = 0;
}

// Looks strictly after frame, so an event on frame itself does not count. The first later start is
// the nearest because notes are sorted, while releases are in key order and need a full scan. From
// frame 200, a start at 500 and releases at 300 and 700 give 300.
std::optional<std::uint64_t> NoteSchedule::next_event_after(std::uint64_t frame) const {
    std::optional<std::uint64_t> next;
    for (std::size_t i = cursor; i < notes.size(); ++i) {
        if (notes[i].start_frame > frame) {
            next = notes[i].start_frame;
            break;
        }
    }
    if (held_count != 0) {
        for (const Slot& slot : slots) {
            if (slot.held && slot.release_frame > frame && (!next || slot.release_frame < *next)) {
                next = slot.release_frame;
            }
        }
    }
    return next;
}

namespace {

// The master gain and soft clip of n frames.
void master_gain_and_clip(SynthEngine& engine, float* left, float* right, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // One smoother step per frame serves both channels, so left and right get the same gain.
        const auto gain = static_cast<float>(engine.master_smoother.step());
        left[i] = soft_clip(left[i] * gain);
        right[i] = soft_clip(right[i] * gain);
    }
}

// render_block, or with `pieces` its sources only: each sub-block's length
// is appended and the master chain, gain and clip are left to the caller.
void render_block_of(SynthEngine& engine, std::span<float> left, std::span<float> right,
                     std::vector<std::uint32_t>* pieces) {
    // The shorter channel sets the length. The fills at the end silence whatever the longer one
    // has left.
    const std::size_t length = std::min(left.size(), right.size());
    // From the first block on, install_effects refuses to run.
    engine.cold_construction_over = true;
    // The effect and instrument replacement mailboxes are polled here; a
    // one-shot flag skips one poll of each.
    if (engine.skip_effect_replacement_poll.value_or(false)) {
        engine.skip_effect_replacement_poll.reset();
    } else {
        take_effect_replacement(engine);
    }
    if (engine.skip_replacement_poll.value_or(false)) {
        engine.skip_replacement_poll.reset();
    } else if (engine.replacement) {
        (void)commit_replacement(engine, engine.source_programs.get(), engine.source_programs ? length : 0);
    }
    // Determined after the replacement polls, because a commit may bring in a staged instrument. A
    // single staged source is enough to choose the staged path.
    bool staged_path = false;
    for_each_staged(engine, [&](StagedRenderer&, std::size_t, std::optional<std::size_t>) { staged_path = true; });
    BlockReport report;
    std::uint32_t block_refused = 0;
    std::uint32_t block_refused_capacity = 0;
    std::size_t rendered = 0;
    bool faulted = false;
    std::uint64_t total_voices = 0;
    Timeline& timeline = engine.timeline;
    while (rendered < length && !faulted) {
        if (timeline.playing) {
            // Retiring instruments keep their voices until they fall idle.
            total_voices = engine_active_voices(engine);
            for (std::size_t t = 0; t < engine.tracks.size(); ++t) {
                EngineTrack& track = engine.tracks[t];
                // The schedule of a muted track stands still: it starts and releases nothing and
                // does not shorten sub-blocks below. Its source is still rendered.
                if (track.muted != 0) {
                    continue;
                }
                // The voice limit covers the whole engine, so the view is told what all others
                // use: 30 in total and 10 own give 20. The own share is recounted after the notes,
                // so the next track sees the new total.
                const std::uint64_t own = track.instrument->active_voice_count();
                AdmissionInstrument view(build_admission_budget(engine, t), *track.instrument, total_voices - own,
                                         engine.voice_limit);
                track.schedule.advance_to(timeline.position, view);
                add_saturating(block_refused, view.refused());
                add_saturating(block_refused_capacity, view.refused_by_capacity());
                total_voices = total_voices - own + track.instrument->active_voice_count();
            }
        }
        // Begins with what is left, at most 256, and is then cut to the nearest event. With 1000
        // frames left, a loop end 180 away and a note 70 away, n becomes 70.
        std::size_t n = std::min(length - rendered, sub_block_frames);
        if (timeline.playing) {
            // Only a position before loop_end is cut. One already at or past it plays on without
            // looping.
            if (timeline.loop && timeline.position < timeline.loop_end && timeline.loop_end - timeline.position < n) {
                n = static_cast<std::size_t>(timeline.loop_end - timeline.position);
            }
            for (const EngineTrack& track : engine.tracks) {
                if (track.muted != 0) {
                    continue;
                }
                if (const auto next = track.schedule.next_event_after(timeline.position);
                    next && *next - timeline.position < n) {
                    n = static_cast<std::size_t>(*next - timeline.position);
                }
            }
            // Every pass has to cover at least one frame, or the outer loop would not end.
            n = std::max<std::size_t>(n, 1);
        }
        if (staged_path) {
            std::size_t completed = 0;
            // Every staged source is prepared with the same length and clock before any of them
            // steps its first frame.
            for_each_staged(engine, [&](StagedRenderer& staged, std::size_t, std::optional<std::size_t>) {
                staged.prepare(n, engine.clock);
            });
            // Each frame has two phases: all sources step, and only if none failed do all commit.
            // No source can get ahead of the others this way.
            for (; completed < n && !faulted; ++completed) {
                for_each_staged(engine, [&](StagedRenderer& staged, std::size_t t, std::optional<std::size_t> slot) {
                    if (faulted) {
                        return;
                    }
                    auto stepped = staged.step_frame(report.statistics);
                    // A failure shows up either as a missing result or as the failed flag in the
                    // statistics. The first is recorded with its track and slot, and the sources
                    // after it are not stepped for this frame.
                    if (!stepped || report.statistics.failed) {
                        faulted = true;
                        report.source = slot ? FaultSource::RetiringInstrument : FaultSource::TrackInstrument;
                        report.track = t;
                        report.slot = slot.value_or(0);
                        if (!stepped) {
                            report.fault = stepped.error();
                        }
                    }
                });
                if (faulted) {
                    // Sources whose step succeeded abandon the frame as well, so all stay at the
                    // same count. If index 37 fails, completed is 37 and frames 0 to 36 are kept.
                    for_each_staged(engine, [](StagedRenderer& staged, std::size_t, std::optional<std::size_t>) {
                        staged.abandon();
                    });
                    break;
                }
                for_each_staged(engine, [](StagedRenderer& staged, std::size_t, std::optional<std::size_t>) {
                    staged.commit_frame();
                });
            }
            // Only committed frames are mixed. The fault flag then ends the outer loop, and a
            // fault on the very first frame leaves nothing to mix.
            n = completed;
            if (n == 0) {
                break;
            }
        }
        float* dest_left = left.data() + rendered;
        float* dest_right = right.data() + rendered;
        std::fill_n(dest_left, n, 0.0f);
        std::fill_n(dest_right, n, 0.0f);
        for (std::size_t t = 0; t < engine.tracks.size(); ++t) {
            render_track_with_inserts(engine, t, dest_left, dest_right, n);
        }
        if (pieces != nullptr) {
            // Notes how this block was cut, so that the master stages can later process the same
            // pieces.
            pieces->push_back(static_cast<std::uint32_t>(n));
        } else {
            if (engine.effects && engine.effects->master) {
                fx_core::EffectGraphRuntime& master = *engine.effects->master;
                if (std::isfinite(engine.clock.tempo) && engine.clock.tempo > 0.0) {
                    master.tempo = engine.clock.tempo;
                }
                const auto processed = master.process_block(std::span(dest_left, n), std::span(dest_right, n));
                pcm_core::require(processed.has_value(), "equal engine master effect channels");
            }
            master_gain_and_clip(engine, dest_left, dest_right, n);
        }
        MusicalClock& clock = engine.clock;
        if (clock.running != 0) {
            const unsigned __int128 before = clock.frames;
            clock.frames += n;
            if (clock.frames < before) {
                // When the frame counter wraps, the frames counted so far are folded into beats
                // and counting restarts at n. At tempo 120 and rate 48000, 48000 frames make 48000
                // * 120 / (60 * 48000) = 2 beats.
                clock.beats += static_cast<double>(before) * clock.tempo / (60.0 * clock.sample_rate);
                clock.frames = n;
            }
        }
        if (timeline.playing) {
            const std::uint64_t before = timeline.position;
            timeline.position = saturating_add(timeline.position, n);
            // Only a crossing from inside the loop jumps back. As n was cut at loop_end, no frame
            // past the end has been rendered.
            if (timeline.loop && before < timeline.loop_end && timeline.position >= timeline.loop_end) {
                timeline.position = timeline.loop_start;
                for (EngineTrack& track : engine.tracks) {
                    // Only note_off is sent through this view, so it gets an empty budget and no
                    // voice limit. The release must precede the seek, which clears the held slots
                    // it reads.
                    AdmissionInstrument view({}, *track.instrument, 0, u64_max);
                    track.schedule.release_all(view);
                    track.schedule.seek(timeline.loop_start);
                }
            }
        }
        rendered += n;
    }
    add_saturating(engine.refused_starts, block_refused);
    add_saturating(engine.refused_by_capacity, block_refused_capacity);
    ++engine.blocks;
    EngineStatus& status = *engine.status;
    // Counted again after rendering, since voices may have ended during the block.
    const std::uint64_t voices = engine_active_voices(engine);
    constexpr auto relaxed = std::memory_order_relaxed;
    // Each value is an independent snapshot. With relaxed stores, a reader may see fields from two
    // neighbouring blocks side by side.
    status.position.store(timeline.position, relaxed);
    status.playing.store(timeline.playing, relaxed);
    status.active_voices.store(voices, relaxed);
    status.blocks.store(engine.blocks, relaxed);
    status.refused_starts.store(engine.refused_starts, relaxed);
    status.refused_by_capacity.store(engine.refused_by_capacity, relaxed);
    status.beats.store(engine.clock.position(), relaxed);
    status.tempo.store(engine.clock.tempo, relaxed);
    status.clock_running.store(engine.clock.running != 0, relaxed);
    if (faulted) {
        status.faults.fetch_add(1, relaxed);
    }
    if (engine.replacement) {
        status.capacity_usage.store(engine_capacity_usage(engine));
    }
    report.frames = rendered;
    engine.last_report = report;
    // After a fault the unrendered rest of the block is silence, not whatever the caller's buffer
    // held.
    std::fill(left.begin() + static_cast<std::ptrdiff_t>(rendered), left.end(), 0.0f);
    std::fill(right.begin() + static_cast<std::ptrdiff_t>(rendered), right.end(), 0.0f);
}

}  // namespace

void render_block(SynthEngine& engine, std::span<float> left, std::span<float> right) {
    render_block_of(engine, left, right, nullptr);
}

// In the worst case every sub-block is one frame long, so pieces needs room for as many entries as
// there are frames. The capacity is demanded up front so that push_back does not allocate while
// rendering.
void render_block_sources(SynthEngine& engine, std::span<float> left, std::span<float> right,
                          std::vector<std::uint32_t>& pieces) {
    pieces.clear();
    pcm_core::require(pieces.capacity() >= std::min(left.size(), right.size()), "room for every sub-block");
    render_block_of(engine, left, right, &pieces);
}

// Runs the given stage range over the whole block, piece by piece in order. The pieces must come
// from the render_block_sources call that filled these buffers, since their lengths alone decide
// how far it reads.
void render_master_stage(fx_core::EffectGraphRuntime& master, float* left, float* right,
                         std::span<const std::uint32_t> pieces, std::size_t first, std::size_t last) {
    std::size_t at = 0;
    for (const std::uint32_t n : pieces) {
        const auto processed = master.process_stage(std::span(left + at, n), std::span(right + at, n), first, last);
        pcm_core::require(processed.has_value(), "equal engine master effect channels");
        at += n;
    }
}

// Completes a block started by render_block_sources. It advances the master smoother by one step
// per frame, so it should run once per block, after the last master stage.
void render_master_gain(SynthEngine& engine, float* left, float* right, std::span<const std::uint32_t> pieces) {
    std::size_t at = 0;
    for (const std::uint32_t n : pieces) {
        master_gain_and_clip(engine, left + at, right + at, n);
        at += n;
    }
}

}  // namespace synth_core
