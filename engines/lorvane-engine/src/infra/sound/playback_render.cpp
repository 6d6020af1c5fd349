// The streamed render of the playback tracks, its hand-off and the cache of
// unchanged tracks.
#include "lorvane_engine/infra/sound/playback_render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "pcm_core/huge_pages.hpp"
#include "pcm_core/thread_name.hpp"
#include "pcm_core/zeroed_samples.hpp"

namespace lorvane_engine {

namespace {

bool same_notes(const synth_core::BounceNoteList& a, const synth_core::BounceNoteList& b) {
    return a.end_frame == b.end_frame &&
           std::equal(a.notes.begin(), a.notes.end(), b.notes.begin(), b.notes.end(),
                      [](const synth_core::BounceNote& x, const synth_core::BounceNote& y) {
                          return x.start_frame == y.start_frame && x.length_frames == y.length_frames &&
                                 x.key == y.key && std::bit_cast<std::uint32_t>(x.cents) ==
                                                       std::bit_cast<std::uint32_t>(y.cents) &&
                                 std::bit_cast<std::uint32_t>(x.velocity) == std::bit_cast<std::uint32_t>(y.velocity);
                      });
}

// A flat outline for a track whose samples are still coming.
std::shared_ptr<const std::vector<float>> flat_waveform(std::uint64_t frames) {
    return std::make_shared<const std::vector<float>>(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(frames, 1, track_waveform_bins)), 0.0f);
}

// The click of the project with its plan (for the cache to keep once the
// render is done), from the cache when its beats and end are unchanged.
struct ProjectClick {
    AudioTrack track;
    ClickPlan plan;
};

std::expected<ProjectClick, std::string> click_track(const Project& project, const CancelToken& cancel,
                                                     PlaybackTrackCache* cache) {
    auto plan = plan_click_track(project, cancel);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    if (std::optional<AudioTrack> kept = cache != nullptr ? cache->click(*plan) : std::nullopt) {
        return ProjectClick{std::move(*kept), std::move(*plan)};
    }
    auto click = render_click_plan(*plan);
    if (!click) {
        return std::unexpected(std::move(click.error()));
    }
    if (cache != nullptr) {
        cache->note_click(*plan, *click);
    }
    return ProjectClick{std::move(*click), std::move(*plan)};
}

bool over_same_buffer(const AudioTrack& a, const AudioTrack& b) {
    return a.playback_source() == b.playback_source();
}

// A checkpoint counted in the render memory while a state holds it.
std::shared_ptr<const synth_core::BounceCheckpoint> counted_checkpoint(synth_core::BounceCheckpoint checkpoint) {
    struct Counted {
        synth_core::BounceCheckpoint checkpoint;
        std::shared_ptr<const void> count;
    };
    const std::uint64_t bytes = checkpoint.bytes();
    auto held = std::make_shared<const Counted>(Counted{std::move(checkpoint), counted_bytes(bytes)});
    return std::shared_ptr<const synth_core::BounceCheckpoint>(held, &held->checkpoint);
}

// Whether a render of `b` may start from what a render of `a` left: the
// same synthesizer and chain (the patch's), rate and block size. The notes,
// the length and the tail and cap may differ: the tail and cap only set
// where a render ends, past the frames the notes agree up to.
bool resumable(const NoteRenderPlan& a, const NoteRenderPlan& b) {
    return a.patch == b.patch && a.request.block_frames == b.request.block_frames;
}

// The frames of `raw` (interleaved stereo) below `frame` that the trim of
// any render holding them keeps: up to the last one with a sample above
// the trim's threshold.
std::uint64_t surely_kept(std::span<const float> raw, std::uint64_t frame) {
    for (std::uint64_t i = 2 * frame; i > 0; --i) {
        if (std::abs(raw[static_cast<std::size_t>(i - 1)]) > synth_core::bounce_trim_threshold) {
            return (i - 1) / 2 + 1;
        }
    }
    return 0;
}

// Renders the plan's samples as the bounce gives them into `raw` (2 x
// frames interleaved zeros), publishing to `progress` the frames that are
// final, and fills `state` (the plan and storage already set) for the next
// render to start from, whatever the end. With `old` (what the last render
// left) over the same synthesizer, the render starts at the latest of its
// checkpoints at or before the first frame the notes can sound different
// at, within the frames it rendered: its samples before that frame are
// copied, and published once the resumed bounce has taken the checkpoint.
// One the bounce refuses gives way to the one before it, and with none
// left the render starts from the beginning. `old` is let go of (in `cache`
// too) once the render is under way. The count of replaced samples within
// the kept frames, or the error as run_note_render gives it.
std::expected<std::uint64_t, std::string> render_raw_score(const NoteRenderPlan& plan, std::span<float> raw,
                                                           std::shared_ptr<const ScoreResumeState> old,
                                                           ScoreResumeState& state,
                                                           playback_core::RenderProgress& progress,
                                                           const CancelToken& cancel, PlaybackTrackCache* cache) {
    const std::uint64_t frames = plan.frames;
    std::vector<std::shared_ptr<const synth_core::BounceCheckpoint>> candidates;
    if (old && old->raw && resumable(old->plan, plan)) {
        const std::uint64_t reach =
            std::min({synth_core::first_differing_frame(old->plan.notes, plan.notes).value_or(old->intact_frames),
                      old->intact_frames, frames});
        for (const auto& checkpoint : old->checkpoints) {
            if (checkpoint->frame() > reach) {
                break;
            }
            candidates.push_back(checkpoint);
        }
    }
    const std::uint64_t copied = candidates.empty() ? 0 : candidates.back()->frame();
    std::copy_n(old ? old->raw->data() : nullptr, static_cast<std::size_t>(2 * copied), raw.data());
    // Its samples go (unless a player holds them) once the render is under
    // way, before this render writes more of its own.
    const auto let_go = [&] {
        if (cache != nullptr && old) {
            cache->drop_resume_state(old.get());
        }
        old.reset();
    };

    std::uint64_t start = 0;
    std::uint64_t published = 0;
    std::uint64_t received = 0;
    bool first_block = true;
    const auto sink = [&](const synth_core::BounceBlock& block) {
        if (first_block) {
            let_go();
            // The bounce has taken the checkpoint: the copied frames up to
            // the last loud one are the new render's.
            if (start > 0) {
                published = surely_kept(raw, start);
                progress.publish(published);
            }
        }
        first_block = false;
        const std::uint64_t first = std::min(block.first_frame, frames);
        const std::uint64_t last = std::min<std::uint64_t>(block.first_frame + block.interleaved.size() / 2, frames);
        for (std::uint64_t i = 2 * first; i < 2 * last; ++i) {
            float x = block.interleaved[static_cast<std::size_t>(i - 2 * block.first_frame)];
            if (!std::isfinite(x)) {
                x = 0.0f;
                state.replaced.push_back(i / 2);
            }
            raw[static_cast<std::size_t>(i)] = x;
        }
        received = std::max(received, last);
        if (std::min(block.kept_frames, frames) > published) {
            published = std::min(block.kept_frames, frames);
            progress.publish(published);
        }
        return !cancel.is_cancelled();
    };
    // Without a cache no render comes after this one to resume: none.
    synth_core::BounceCheckpoints checkpoints;
    checkpoints.every_frames = cache != nullptr ? score_checkpoint_spacing(frames) : 0;
    checkpoints.keep = [&](synth_core::BounceCheckpoint checkpoint) {
        if (checkpoint && checkpoint.frame() > start && checkpoint.frame() <= frames &&
            state.checkpoints.size() < max_score_checkpoints) {
            state.checkpoints.push_back(counted_checkpoint(std::move(checkpoint)));
        }
    };
    const auto rate = static_cast<float>(render_sample_rate);
    // The sink runs on the render's owner thread, its longest path when the
    // voices are shared: the pages it writes are faulted in ahead of it by
    // another processor.
    std::optional<pcm_core::PageFaultAhead> ahead;
    if (plan.request.workers > 1 && frames > copied) {
        ahead.emplace(raw.data() + 2 * copied, static_cast<std::size_t>(2 * (frames - copied)) * sizeof(float));
    }
    std::optional<std::expected<synth_core::BounceStreamEnd, synth_core::SynthRenderError>> streamed;
    for (std::size_t k = candidates.size(); k-- > 0 && first_block;) {
        start = candidates[k]->frame();
        received = start;
        state.replaced.clear();
        for (const std::uint64_t frame : old->replaced) {
            if (frame >= start) {
                break;
            }
            state.replaced.push_back(frame);
        }
        state.checkpoints.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k + 1));
        streamed = synth_core::bounce_resume_stream(*candidates[k], note_render_engine(plan), &plan.chain,
                                                    plan.request, rate, sink, checkpoints);
        if (*streamed) {
            break;
        }
    }
    if (first_block && !(streamed && *streamed)) {
        // No checkpoint fits: from the start, over the copied frames (none
        // of them published).
        let_go();
        start = 0;
        received = 0;
        state.replaced.clear();
        state.checkpoints.clear();
        streamed = synth_core::bounce_render_stream(note_render_engine(plan), &plan.chain, plan.request, rate, sink,
                                                    checkpoints);
    }
    let_go();
    ahead.reset();
    state.resumed_from = start;
    state.intact_frames = received;
    if (!*streamed) {
        return std::unexpected(synth_core::to_string(streamed->error()));
    }
    if (auto checked = cancel_check(cancel); (*streamed)->stopped || !checked) {
        return std::unexpected(std::string(operation_cancelled_text));
    }
    // What the trim cuts is set back to 0, and so is whatever was copied
    // past the render's end: the track ends in silence at its length.
    const std::uint64_t kept = std::min((*streamed)->kept_frames, frames);
    std::fill(raw.begin() + static_cast<std::ptrdiff_t>(2 * kept),
              raw.begin() + static_cast<std::ptrdiff_t>(2 * std::max({kept, received, copied})), 0.0f);
    state.intact_frames = kept;
    return static_cast<std::uint64_t>(std::count_if(state.replaced.begin(), state.replaced.end(),
                                                    [&](std::uint64_t frame) { return frame < kept; }));
}

}  // namespace

bool same_note_render(const NoteRenderPlan& a, const NoteRenderPlan& b) {
    return a.patch == b.patch && a.frames == b.frames &&
           std::bit_cast<std::uint32_t>(a.gain) == std::bit_cast<std::uint32_t>(b.gain) &&
           a.request.block_frames == b.request.block_frames &&
           std::bit_cast<std::uint32_t>(a.request.tail_seconds) == std::bit_cast<std::uint32_t>(b.request.tail_seconds) &&
           std::bit_cast<std::uint32_t>(a.request.max_seconds) == std::bit_cast<std::uint32_t>(b.request.max_seconds) &&
           same_notes(a.notes, b.notes);
}

std::optional<AudioTrack> PlaybackTrackCache::score(const NoteRenderPlan& plan) const {
    const std::lock_guard lock(mutex_);
    if (score_ && same_note_render(score_->first, plan)) {
        return score_->second;
    }
    return std::nullopt;
}

void PlaybackTrackCache::keep_score(const NoteRenderPlan& plan, AudioTrack track) {
    const std::lock_guard lock(mutex_);
    score_.emplace(plan, std::move(track));
}

std::optional<AudioTrack> PlaybackTrackCache::click(const ClickPlan& plan) const {
    const std::lock_guard lock(mutex_);
    if (click_ && click_->first == plan) {
        return click_->second;
    }
    if (noted_click_ && noted_click_->plan == plan) {
        if (std::shared_ptr<const pcm_core::AudioBuffer> alive = noted_click_->buffer.lock()) {
            if (!noted_click_->over_zeroed) {
                return AudioTrack(std::move(alive), noted_click_->waveform, noted_click_->replaced);
            }
            if (std::shared_ptr<const pcm_core::ZeroedSamples> zeroed = noted_click_->zeroed.lock()) {
                return AudioTrack(std::move(alive), std::move(zeroed), noted_click_->waveform);
            }
        }
    }
    return std::nullopt;
}

void PlaybackTrackCache::note_click(const ClickPlan& plan, const AudioTrack& track) {
    auto waveform = std::make_shared<const std::vector<float>>(track.waveform().begin(), track.waveform().end());
    const std::lock_guard lock(mutex_);
    noted_click_ = NotedClick{plan,
                              track.playback_source(),
                              track.zeroed_samples(),
                              track.zeroed_samples() != nullptr,
                              std::move(waveform),
                              track.replaced_samples()};
}

void PlaybackTrackCache::keep_click(const ClickPlan& plan, AudioTrack track) {
    const std::lock_guard lock(mutex_);
    click_.emplace(plan, std::move(track));
}

void PlaybackTrackCache::forget(std::span<const TrackBuffer> tracks) {
    const std::lock_guard lock(mutex_);
    for (const TrackBuffer& track : tracks) {
        if (score_ && over_same_buffer(score_->second, track.track)) {
            score_.reset();
        }
        if (click_ && over_same_buffer(click_->second, track.track)) {
            click_.reset();
        }
        if (noted_click_ && noted_click_->buffer.lock() == track.track.playback_source()) {
            noted_click_.reset();
        }
    }
}

std::shared_ptr<const ScoreResumeState> PlaybackTrackCache::resume_state() const {
    const std::lock_guard lock(mutex_);
    return resume_;
}

void PlaybackTrackCache::keep_resume_state(std::shared_ptr<const ScoreResumeState> state) {
    std::shared_ptr<const ScoreResumeState> gone;
    const std::lock_guard lock(mutex_);
    gone = std::exchange(resume_, std::move(state));
}

void PlaybackTrackCache::drop_resume_state(const ScoreResumeState* state) {
    std::shared_ptr<const ScoreResumeState> gone;
    const std::lock_guard lock(mutex_);
    if (resume_.get() == state) {
        gone = std::move(resume_);
    }
}

std::uint64_t score_checkpoint_spacing(std::uint64_t frames) {
    const auto least = static_cast<std::uint64_t>(score_checkpoint_seconds * render_sample_rate);
    return std::max(least, frames / max_score_checkpoints + 1);
}

void RenderHandOff::offer(std::vector<TrackBuffer> tracks) {
    const std::lock_guard lock(mutex_);
    tracks_ = std::move(tracks);
}

std::optional<std::vector<TrackBuffer>> RenderHandOff::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(tracks_, std::nullopt);
}

RenderOutcome render_playback_tracks_streamed(const Project& project, const TrackSet& set, PianoPatch patch,
                                              const CancelToken& cancel, PlaybackTrackCache* cache,
                                              RenderHandOff& hand_off, const std::function<void()>& offered) {
    if (auto checked = cancel_check(cancel); !checked) {
        return std::unexpected(checked.error());
    }
    std::vector<TrackBuffer> tracks;
    for (const TrackKind kind : {TrackKind::Original, TrackKind::Keyboard, TrackKind::Backing}) {
        if (const AudioTrack* track = set.get(kind)) {
            tracks.push_back({kind, *track});
        }
    }

    // The click is made on a thread of its own while the score is planned:
    // on a busy machine two threads get their share of the processors
    // twice. Where no thread starts, here. A click whose storage cannot be
    // had is its error; what the thread throws (std::bad_alloc while its
    // beats are listed) is carried back and thrown again here after the
    // join, as if the click had been made on this thread; the job turns it
    // into its error.
    std::optional<std::expected<ProjectClick, std::string>> click;
    std::exception_ptr click_failure;
    std::jthread click_maker;
    try {
        // Not under the job worker's name, which it would otherwise carry.
        click_maker = pcm_core::start_named_thread<std::jthread>("lorvane-click", [&] {
            try {
                click.emplace(click_track(project, cancel, cache));
            } catch (...) {
                click_failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        click.emplace(click_track(project, cancel, cache));
    }
    const auto click_made = [&] {
        if (click_maker.joinable()) {
            click_maker.join();
        }
        if (click_failure) {
            std::rethrow_exception(click_failure);
        }
    };

    // The score's plan and buffer, or the kept score.
    std::optional<NoteRenderPlan> plan;
    std::shared_ptr<const pcm_core::AudioBuffer> shape;
    std::shared_ptr<pcm_core::ZeroedSamples> filling;
    std::optional<std::string> no_room;
    std::shared_ptr<playback_core::RenderProgress> progress;
    std::optional<std::size_t> score_at;
    if (!project.notes.empty()) {
        plan = plan_note_render(project, patch, false);
        // Planning a long score takes a while: a render given up meanwhile
        // ends before it allocates the score's buffer.
        if (auto checked = cancel_check(cancel); !checked) {
            return std::unexpected(checked.error());
        }
        score_at = tracks.size();
        if (std::optional<AudioTrack> kept = cache != nullptr ? cache->score(*plan) : std::nullopt) {
            tracks.push_back({TrackKind::Score, std::move(*kept)});
            plan.reset();
        } else {
            // A player build given up or a retired player may still hold an
            // older render's buffers on its way out: the score's two wait
            // until they fit beside what is alive (the click is had by now).
            click_made();
            if (!wait_for_score_room(plan->frames, *click ? render_bytes((*click)->track) : 0, cancel)) {
                return std::unexpected(cancel_check(cancel).error());
            }
            auto stereo = std::make_shared<pcm_core::AudioBuffer>();
            stereo->layout = pcm_core::PcmLayout::stereo();
            stereo->planar = false;
            stereo->sample_rate = static_cast<std::uint32_t>(render_sample_rate);
            shape = std::move(stereo);
            // Zeros the system hands out page by page as the render first
            // writes them: no pass over the whole length before the list
            // can go out. A player reads only frames the render has
            // published, and past them (an abandoned render) zeros.
            auto made = plan->frames > std::numeric_limits<std::size_t>::max() / 2
                            ? std::unexpected(pcm_core::PcmError::OutOfMemory)
                            : counted_zeroed_samples(static_cast<std::size_t>(2 * plan->frames));
            if (made) {
                filling = std::move(*made);
                pcm_core::advise_huge_pages(filling->data(), filling->size() * sizeof(float));
                progress = std::make_shared<playback_core::RenderProgress>();
                tracks.push_back({TrackKind::Score, AudioTrack(shape, filling, flat_waveform(plan->frames)), progress,
                                  playback_core::SampleShaping{render_soft_clip, plan->gain}});
            } else {
                no_room.emplace("the score's samples do not fit in memory");
            }
        }
    } else if (cache != nullptr) {
        // No score to resume: the last one's samples and checkpoints go.
        cache->keep_resume_state(nullptr);
    }

    click_made();
    if (no_room) {
        return std::unexpected(std::move(*no_room));
    }
    // A cancel that came while the score was planned, after the click's
    // last look at the token: the list is not offered.
    if (auto going = cancel_check(cancel); !going) {
        click.emplace(std::unexpected(std::move(going.error())));
    }
    if (!*click) {
        if (progress) {
            progress->finish(playback_core::RenderProgress::Abandoned);
        }
        return std::unexpected(std::move(click->error()));
    }
    ClickPlan click_plan = std::move((*click)->plan);
    tracks.push_back({TrackKind::Click, std::move((*click)->track)});
    const std::size_t click_at = tracks.size() - 1;
    hand_off.offer(tracks);
    if (offered) {
        offered();
    }

    if (plan) {
        // The streamed samples play at the plan's estimated level (through
        // the list's shaping); the track takes the level measured on the
        // whole render, in a buffer of its own, so that a Play over the
        // streamed ones keeps its level to its end. The streamed samples
        // stay as the next render's start; the streamed list keeps them
        // no longer than a player holds it.
        ScoreResumeState state;
        state.plan = *plan;
        state.raw = filling;
        auto replaced = render_raw_score(*plan, filling->span(), cache != nullptr ? cache->resume_state() : nullptr,
                                         state, *progress, cancel, cache);
        if (cache != nullptr) {
            cache->keep_resume_state(std::make_shared<const ScoreResumeState>(std::move(state)));
        }
        if (!replaced) {
            progress->finish(playback_core::RenderProgress::Abandoned);
            return std::unexpected(std::move(replaced.error()));
        }
        progress->finish(playback_core::RenderProgress::Complete);
        auto whole = counted_render_buffer(static_cast<std::size_t>(2 * plan->frames));
        whole->layout = shape->layout;
        whole->planar = false;
        whole->sample_rate = shape->sample_rate;
        whole->samples.assign(filling->span().begin(), filling->span().end());
        filling.reset();
        shape.reset();
        apply_measured_level(whole->samples);
        AudioTrack score = track_over_buffer(std::move(whole), *replaced);
        tracks[*score_at] = TrackBuffer{TrackKind::Score, std::move(score)};
    }
    // Only a finished render feeds the cache: the tracks of one given up
    // would stay alive there beside the next render's buffers. One given up
    // after this look is forgotten by whoever gave it up (forget).
    if (cache != nullptr && !cancel.is_cancelled()) {
        if (plan) {
            cache->keep_score(*plan, tracks[*score_at].track);
        }
        cache->keep_click(click_plan, tracks[click_at].track);
    }
    return tracks;
}

}  // namespace lorvane_engine
