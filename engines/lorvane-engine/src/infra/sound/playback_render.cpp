// The streamed render of the playback tracks, its hand-off and the cache of
// unchanged tracks.
#include "lorvane_engine/infra/sound/playback_render.hpp"

#include <algorithm>
#include <memory>

#include "lorvane_engine/service/harmony/cancel_check.hpp"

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
    return std::nullopt;
}

void PlaybackTrackCache::keep_click(const ClickPlan& plan, AudioTrack track) {
    const std::lock_guard lock(mutex_);
    click_.emplace(plan, std::move(track));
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
                                              RenderHandOff& hand_off) {
    if (auto checked = cancel_check(cancel); !checked) {
        return std::unexpected(checked.error());
    }
    std::vector<TrackBuffer> tracks;
    for (const TrackKind kind : {TrackKind::Original, TrackKind::Keyboard, TrackKind::Backing}) {
        if (const AudioTrack* track = set.get(kind)) {
            tracks.push_back({kind, *track});
        }
    }

    // The score's plan and buffer, or the kept score.
    std::optional<NoteRenderPlan> plan;
    std::shared_ptr<pcm_core::AudioBuffer> filling;
    std::shared_ptr<playback_core::RenderProgress> progress;
    std::optional<std::size_t> score_at;
    if (!project.notes.empty()) {
        plan = plan_note_render(project, patch, false);
        score_at = tracks.size();
        if (std::optional<AudioTrack> kept = cache != nullptr ? cache->score(*plan) : std::nullopt) {
            tracks.push_back({TrackKind::Score, std::move(*kept)});
            plan.reset();
        } else {
            filling = std::make_shared<pcm_core::AudioBuffer>();
            filling->layout = pcm_core::PcmLayout::stereo();
            filling->planar = false;
            filling->sample_rate = static_cast<std::uint32_t>(render_sample_rate);
            assign_silence(filling->samples, static_cast<std::size_t>(2 * plan->frames));
            progress = std::make_shared<playback_core::RenderProgress>();
            tracks.push_back({TrackKind::Score, AudioTrack(filling, flat_waveform(plan->frames)), progress});
        }
    }

    auto click_plan = plan_click_track(project, cancel);
    if (!click_plan) {
        if (progress) {
            progress->finish(playback_core::RenderProgress::Abandoned);
        }
        return std::unexpected(std::move(click_plan.error()));
    }
    std::optional<AudioTrack> click = cache != nullptr ? cache->click(*click_plan) : std::nullopt;
    if (!click) {
        click = render_click_plan(*click_plan);
        if (cache != nullptr) {
            cache->keep_click(*click_plan, *click);
        }
    }
    tracks.push_back({TrackKind::Click, std::move(*click)});
    hand_off.offer(tracks);

    if (plan) {
        // The streamed samples play at the plan's estimated level; the
        // track takes the level measured on the whole render, in a buffer
        // of its own, so that a Play over the streamed ones keeps its level
        // to its end. The streamed buffer goes once no player holds it.
        auto whole = std::make_shared<pcm_core::AudioBuffer>();
        whole->layout = filling->layout;
        whole->planar = false;
        whole->sample_rate = filling->sample_rate;
        auto replaced = run_note_render(*plan, filling->samples, &whole->samples, progress.get(), cancel);
        if (!replaced) {
            progress->finish(playback_core::RenderProgress::Abandoned);
            return std::unexpected(std::move(replaced.error()));
        }
        progress->finish(playback_core::RenderProgress::Complete);
        filling.reset();
        apply_measured_level(whole->samples);
        AudioTrack score = track_over_buffer(std::move(whole), *replaced);
        if (cache != nullptr) {
            cache->keep_score(*plan, score);
        }
        tracks[*score_at] = TrackBuffer{TrackKind::Score, std::move(score)};
    }
    return tracks;
}

}  // namespace lorvane_engine
