// The playback tracks handed to a player before the score is rendered: the
// render works out the score's plan and the click first, hands the player
// the list at once (the Score track at its final length, filled block by
// block behind a RenderProgress with the bounce's samples as they are,
// played through the soft clip at the level estimated from the notes),
// then renders the score. The finished list's Score track is the whole
// render at the level measured on it, in a buffer of its own: a player over
// the streamed track keeps its level, and a player built after the render
// plays what render_note_track gives. Tracks whose inputs did not change
// since the last finished render are taken from a cache instead of
// rendered again; a score whose notes changed from some frame on starts
// from the last render's samples before it and the synthesizer checkpoint
// it took there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "pcm_core/zeroed_samples.hpp"
#include "synth_core/bounce.hpp"

namespace lorvane_engine {

// Where the click's beats fall (frame, opens a measure) and the track's
// length in frames: all the click depends on (the clock and the end).
struct ClickPlan {
    std::vector<std::pair<std::uint64_t, bool>> beats;
    std::uint64_t frames = 1;
    friend bool operator==(const ClickPlan&, const ClickPlan&) = default;
};
// "Operation cancelled." when the token is set before a measure.
[[nodiscard]] std::expected<ClickPlan, std::string> plan_click_track(const Project& project,
                                                                     const CancelToken& cancel);
// The click track of the plan, mono, over zeroed storage that only its
// clicks touch; "the click track does not fit in memory" when its room
// cannot be had.
[[nodiscard]] std::expected<AudioTrack, std::string> render_click_plan(const ClickPlan& plan);

// Whether two plans render the same samples: the same patch, notes, gain,
// length and request.
bool same_note_render(const NoteRenderPlan& a, const NoteRenderPlan& b);

// The synthesizer checkpoints a streamed score render keeps for the next
// one: one every score_checkpoint_seconds, the spacing widened for a score
// longer than max_score_checkpoints of them, so never more than that many.
// A checkpoint of a piano score holds about 0.2 MB: at most some 28 MB a
// render, against 424 MB of samples before their level for 20 minutes;
// at that spacing (9.4 s for 20 minutes, 13.6 s for 29) an edit is heard
// after at most that much render.
inline constexpr double score_checkpoint_seconds = 2.0;
inline constexpr std::size_t max_score_checkpoints = 128;
// The spacing of a score of `frames` frames.
std::uint64_t score_checkpoint_spacing(std::uint64_t frames);

// What the last streamed score render (finished or given up) leaves for the
// next one to start from: its plan, its samples before their level, how
// many leading frames of them are the bounce's own (for a finished render
// the ones its trim keeps; for one given up those it got), the frame of
// every sample it set to 0 (ascending), its checkpoints (ascending), and
// the frame it started at itself (0: it rendered from the start).
struct ScoreResumeState {
    NoteRenderPlan plan;
    std::shared_ptr<const pcm_core::ZeroedSamples> raw;
    std::uint64_t intact_frames = 0;
    std::vector<std::uint64_t> replaced;
    std::vector<std::shared_ptr<const synth_core::BounceCheckpoint>> checkpoints;
    std::uint64_t resumed_from = 0;
};

// The last finished Score and Click with what they were rendered from, and
// the resume state of the last score render. Any thread.
class PlaybackTrackCache {
public:
    [[nodiscard]] std::optional<AudioTrack> score(const NoteRenderPlan& plan) const;
    void keep_score(const NoteRenderPlan& plan, AudioTrack track);
    // The kept click of the plan, else the last click made for it while a
    // list still holds that one.
    [[nodiscard]] std::optional<AudioTrack> click(const ClickPlan& plan) const;
    void keep_click(const ClickPlan& plan, AudioTrack track);
    // A click just made by a render that has not finished: it is found
    // again only while some list (a player's, say) holds it, so that a
    // render given up keeps nothing alive here and the next one of the same
    // beats shares what a player still plays.
    void note_click(const ClickPlan& plan, const AudioTrack& track);
    // Drops the kept Score and Click that are over the buffers of these
    // tracks: those of a render given up after it had fed the cache.
    void forget(std::span<const TrackBuffer> tracks);
    [[nodiscard]] std::shared_ptr<const ScoreResumeState> resume_state() const;
    void keep_resume_state(std::shared_ptr<const ScoreResumeState> state);
    // Lets go of the kept resume state when it is still `state`.
    void drop_resume_state(const ScoreResumeState* state);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ScoreResumeState> resume_;
    std::optional<std::pair<NoteRenderPlan, AudioTrack>> score_;
    std::optional<std::pair<ClickPlan, AudioTrack>> click_;
    struct NotedClick {
        ClickPlan plan;
        std::weak_ptr<const pcm_core::AudioBuffer> buffer;
        // The click's samples when they live in zeroed storage.
        std::weak_ptr<const pcm_core::ZeroedSamples> zeroed;
        bool over_zeroed = false;
        std::shared_ptr<const std::vector<float>> waveform;
        std::uint64_t replaced = 0;
    };
    std::optional<NotedClick> noted_click_;
};

// The list a render offers before its score is done, taken by the UI
// thread once. Any thread.
class RenderHandOff {
public:
    void offer(std::vector<TrackBuffer> tracks);
    [[nodiscard]] std::optional<std::vector<TrackBuffer>> take();

private:
    std::mutex mutex_;
    std::optional<std::vector<TrackBuffer>> tracks_;
};

// render_playback_tracks with the list offered to `hand_off` before the
// score's first block (its Score entry carrying the progress while it
// fills), then `offered` called (when set) so that whoever takes the list
// learns of it at once, the cache consulted (when given), the score's
// progress finished as Complete or Abandoned. The result is the same list
// with every track final. The cache is fed only at the end, and only when
// the token is not set by then: the Score and Click it keeps are those of
// the last render that was not given up.
[[nodiscard]] RenderOutcome render_playback_tracks_streamed(const Project& project, const TrackSet& tracks,
                                                            PianoPatch patch, const CancelToken& cancel,
                                                            PlaybackTrackCache* cache, RenderHandOff& hand_off,
                                                            const std::function<void()>& offered = {});

}  // namespace lorvane_engine
