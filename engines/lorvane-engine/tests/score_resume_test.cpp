// A streamed score render after an edit starts from the last render's
// samples and synthesizer checkpoint before the edit: its finished Score
// and the samples a player reads from its stream while it fills are those
// of a whole render of the edited project, bit for bit, however the edit
// and the render before it went.
#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/infra/sound/playback_render.hpp"
#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/infra/sound/session_player.hpp"

namespace lorvane_engine {
namespace {

constexpr double resume_seconds = 12.0;

// 20 notes a second held for 3 s each (more at once than the voice
// budget), over `seconds` at the default clock (1920 ticks a second).
Project dense_project(double seconds) {
    Project project = Project::create("Dense");
    project.end_tick = static_cast<std::uint64_t>(seconds * 1920.0);
    const std::uint64_t count = static_cast<std::uint64_t>((seconds - 4.0) * 20.0);
    for (std::uint64_t i = 0; i < count; ++i) {
        project.add_note_with(i * 96, i * 96 + 5760, static_cast<std::uint8_t>(30 + (i * 7) % 60), NoteHand::Right,
                              static_cast<std::uint8_t>(50 + i % 60));
    }
    project.normalize();
    return project;
}

// The first note starting at or after `seconds`.
std::size_t first_note_from(const Project& project, double seconds) {
    const auto tick = static_cast<std::uint64_t>(seconds * 1920.0);
    for (std::size_t i = 0; i < project.notes.size(); ++i) {
        if (project.notes[i].start >= tick) {
            return i;
        }
    }
    return project.notes.size() - 1;
}

Project with_velocity_at(Project project, double seconds, std::uint8_t velocity) {
    project.notes[first_note_from(project, seconds)].velocity = velocity;
    project.normalize();
    return project;
}

Project without_notes_from(Project project, double seconds) {
    project.notes.erase(project.notes.begin() + static_cast<std::ptrdiff_t>(first_note_from(project, seconds)),
                        project.notes.end());
    project.normalize();
    return project;
}

// The streamed render of `project` with `cache`; its list as offered and
// its outcome.
struct Streamed {
    std::vector<TrackBuffer> offered;
    RenderOutcome outcome;
};
Streamed render_streamed(const Project& project, PianoPatch patch, PlaybackTrackCache& cache,
                         const CancelToken& cancel = CancelToken(), const std::function<void()>& offered = {}) {
    RenderHandOff hand_off;
    RenderOutcome outcome = render_playback_tracks_streamed(project, TrackSet{}, patch, cancel, &cache, hand_off, offered);
    std::optional<std::vector<TrackBuffer>> list = hand_off.take();
    return {list ? std::move(*list) : std::vector<TrackBuffer>{}, std::move(outcome)};
}

// A render given up once its stream holds `share` of its frames.
void render_given_up(const Project& project, PianoPatch patch, PlaybackTrackCache& cache, double share) {
    const CancelToken cancel;
    RenderHandOff hand_off;
    std::jthread watcher;
    const auto offered = [&] {
        watcher = std::jthread([&hand_off, &cancel, share] {
            std::optional<std::vector<TrackBuffer>> list = hand_off.take();
            ASSERT_TRUE(list && !list->empty() && list->front().progress);
            const auto& progress = list->front().progress;
            const auto frames = static_cast<std::uint64_t>(share * static_cast<double>(list->front().track.frames()));
            while (progress->ready_frames.load() < frames && progress->state.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            cancel.cancel();
        });
    };
    const RenderOutcome outcome =
        render_playback_tracks_streamed(project, TrackSet{}, patch, cancel, &cache, hand_off, offered);
    watcher.join();
    ASSERT_FALSE(outcome.has_value()) << "the render was given up";
    EXPECT_EQ(outcome.error(), "Operation cancelled.");
}

// Every sample of two spans, bit for bit.
void expect_same(std::span<const float> x, std::span<const float> y) {
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i])) << "sample " << i;
    }
}

// What a player reads from the list's Score, frame by frame.
std::vector<float> played_score(const std::vector<TrackBuffer>& list) {
    const stream_core::PlaybackTrackList sources = playback_sources(list);
    auto track = playback_core::prepare_shared_track(std::get<playback_core::PlaybackSource>(sources.front()),
                                                     static_cast<std::uint32_t>(render_sample_rate));
    EXPECT_TRUE(track.has_value());
    std::vector<float> samples;
    if (!track) return samples;
    for (std::uint64_t k = 0; k < playback_core::track_frames(*track); ++k) {
        const filter_core::StereoFrame frame = playback_core::read_track_frame(*track, static_cast<double>(k));
        samples.push_back(frame.left);
        samples.push_back(frame.right);
    }
    return samples;
}

// The whole bounce of the project, at the level its plan estimates: what a
// player over a stream plays.
std::vector<float> estimated_render(const Project& project, PianoPatch patch) {
    const NoteRenderPlan plan = plan_note_render(project, patch, false);
    std::vector<float> samples(static_cast<std::size_t>(2 * plan.frames), 0.0f);
    EXPECT_TRUE(run_note_render(plan, samples, nullptr, nullptr, CancelToken()).has_value());
    return samples;
}

// One edit: a first render, what happens next, then the render of the
// edited project, all with one cache.
struct EditCase {
    const char* name;
    Project first;
    PianoPatch before;
    std::function<void(PlaybackTrackCache&)> between;
    Project edited;
    bool resumes;
};

void check_edits(std::span<const EditCase> cases) {
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackTrackCache cache;
        const Streamed first = render_streamed(c.first, c.before, cache);
        ASSERT_TRUE(first.outcome.has_value()) << first.outcome.error();
        if (c.between) {
            c.between(cache);
            if (::testing::Test::HasFatalFailure()) return;
        }
        const Streamed next = render_streamed(c.edited, PianoPatch::Acoustic, cache);
        ASSERT_TRUE(next.outcome.has_value()) << next.outcome.error();
        const std::shared_ptr<const ScoreResumeState> state = cache.resume_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->resumed_from > 0, c.resumes) << state->resumed_from;

        const auto whole = render_note_track(c.edited, PianoPatch::Acoustic, CancelToken(), false);
        ASSERT_TRUE(whole.has_value());
        ASSERT_EQ(next.outcome->front().kind, TrackKind::Score);
        expect_same(next.outcome->front().track.samples(), whole->samples());
        ASSERT_FALSE(next.offered.empty());
        expect_same(played_score(next.offered), estimated_render(c.edited, PianoPatch::Acoustic));
    }
}

// Edits after the first checkpoint: the render starts from one, and its
// trim may keep fewer or more frames than the last render's, or its length
// be another.
TEST(ScoreResume, AnEditRendersFromTheCheckpointBeforeItAndGivesTheWholeRender) {
    const Project base = dense_project(resume_seconds);
    const Project short_base = without_notes_from(base, 4.0);
    Project late_note = short_base;
    late_note.add_note_with(static_cast<std::uint64_t>(9.5 * 1920.0), static_cast<std::uint64_t>(10.0 * 1920.0), 64,
                            NoteHand::Right, 90);
    late_note.normalize();
    Project longer = base;
    longer.end_tick += static_cast<std::uint64_t>(3.0 * 1920.0);
    longer.add_note_with(base.end_tick, longer.end_tick, 70, NoteHand::Right, 100);
    longer.normalize();
    const EditCase cases[] = {
        {"an edit late in the piece", base, PianoPatch::Acoustic, {}, with_velocity_at(base, 8.5, 20), true},
        {"the last notes removed (the trim moves earlier)", base, PianoPatch::Acoustic, {},
         without_notes_from(base, 7.0), true},
        {"a note added in the silence after the last", short_base, PianoPatch::Acoustic, {}, late_note, true},
        {"a note added past the end (a longer score)", base, PianoPatch::Acoustic, {}, longer, true},
    };
    check_edits(cases);
}

// An edit before every checkpoint and a patch change render from the
// start; a render given up leaves what it rendered for the next edit.
TEST(ScoreResume, EditsBeforeTheCheckpointsAndAfterAGivenUpRenderGiveTheWholeRender) {
    const Project base = dense_project(resume_seconds);
    const Project given_up = with_velocity_at(base, 3.0, 127);
    const EditCase cases[] = {
        {"an edit before every checkpoint", base, PianoPatch::Acoustic, {}, with_velocity_at(base, 0.0, 20), false},
        {"another patch", base, PianoPatch::Synth, {}, base, false},
        {"a render given up, then another edit before where it came", base, PianoPatch::Acoustic,
         [&](PlaybackTrackCache& cache) { render_given_up(given_up, PianoPatch::Acoustic, cache, 0.6); },
         with_velocity_at(given_up, 5.5, 30), true},
    };
    check_edits(cases);
}

// An edit that ends the score earlier, its render given up as soon as its
// stream publishes the frames it copied from the last render: what a player
// reads of the published frames is what a whole render of the edited
// project gives (the last render's frames past the new trim's cut are not
// among them).
TEST(ScoreResume, AResumedStreamGivenUpPublishesOnlyTheWholeRendersFrames) {
    Project first = without_notes_from(dense_project(resume_seconds), 0.5);
    first.add_note_with(static_cast<std::uint64_t>(9.0 * 1920.0), static_cast<std::uint64_t>(9.5 * 1920.0), 64,
                        NoteHand::Right, 90);
    first.normalize();
    const Project edited = without_notes_from(first, 5.0);
    PlaybackTrackCache cache;
    ASSERT_TRUE(render_streamed(first, PianoPatch::Acoustic, cache).outcome.has_value());

    const CancelToken cancel;
    RenderHandOff hand_off;
    std::optional<std::vector<TrackBuffer>> list;
    std::jthread watcher;
    const auto offered = [&] {
        watcher = std::jthread([&] {
            list = hand_off.take();
            const auto& progress = list->front().progress;
            while (progress->ready_frames.load() == 0 && progress->state.load() == 0) {
                std::this_thread::yield();
            }
            cancel.cancel();
        });
    };
    // Given up or (on a machine that lags the render) finished: either way
    // the published frames are final.
    static_cast<void>(
        render_playback_tracks_streamed(edited, TrackSet{}, PianoPatch::Acoustic, cancel, &cache, hand_off, offered));
    watcher.join();
    ASSERT_TRUE(list && !list->empty() && list->front().progress);
    const std::shared_ptr<const ScoreResumeState> state = cache.resume_state();
    ASSERT_TRUE(state);
    EXPECT_GT(state->resumed_from, 0u);
    const std::uint64_t ready = list->front().progress->ready(list->front().track.frames());
    ASSERT_GT(ready, 0u);
    RecordProperty("published_frames", std::to_string(ready));
    const std::vector<float> played = played_score(*list);
    const std::vector<float> whole = estimated_render(edited, PianoPatch::Acoustic);
    ASSERT_GE(played.size(), 2 * ready);
    ASSERT_GE(whole.size(), 2 * ready);
    expect_same(std::span(played).first(2 * ready), std::span(whole).first(2 * ready));
}

// A project without notes has no score to resume: the render of one lets
// go of the last score's samples and checkpoints.
TEST(ScoreResume, AProjectWithoutNotesLetsTheResumeStateGo) {
    PlaybackTrackCache cache;
    std::weak_ptr<const pcm_core::ZeroedSamples> raw;
    {
        const Streamed first = render_streamed(dense_project(6.0), PianoPatch::Acoustic, cache);
        ASSERT_TRUE(first.outcome.has_value());
        ASSERT_TRUE(cache.resume_state());
        raw = cache.resume_state()->raw;
    }
    ASSERT_FALSE(raw.expired());
    Project empty = Project::create("Empty");
    empty.end_tick = 6 * 1920;
    const Streamed next = render_streamed(empty, PianoPatch::Acoustic, cache);
    ASSERT_TRUE(next.outcome.has_value()) << next.outcome.error();
    EXPECT_FALSE(cache.resume_state());
    EXPECT_TRUE(raw.expired()) << "the last score's samples are freed";
}

// The resume state a render leaves holds at most the bounded number of
// checkpoints, in frame order and counted in the render memory with the
// samples it keeps.
TEST(ScoreResume, TheKeptStateIsBoundedAndCounted) {
    PlaybackTrackCache cache;
    const Project base = dense_project(resume_seconds);
    const Streamed first = render_streamed(base, PianoPatch::Acoustic, cache);
    ASSERT_TRUE(first.outcome.has_value());
    const std::shared_ptr<const ScoreResumeState> state = cache.resume_state();
    ASSERT_TRUE(state && state->raw);
    const std::uint64_t frames = state->plan.frames;
    EXPECT_EQ(state->raw->size(), 2 * frames);
    EXPECT_LE(state->checkpoints.size(), max_score_checkpoints);
    EXPECT_LE(frames / score_checkpoint_spacing(frames), max_score_checkpoints);
    EXPECT_LE(frames / score_checkpoint_spacing(100 * frames), max_score_checkpoints);
    std::uint64_t checkpoint_bytes = 0;
    for (std::size_t i = 0; i < state->checkpoints.size(); ++i) {
        checkpoint_bytes += state->checkpoints[i]->bytes();
        if (i > 0) {
            EXPECT_GT(state->checkpoints[i]->frame(), state->checkpoints[i - 1]->frame());
        }
    }
    EXPECT_GE(state->checkpoints.size(), 4u) << "one every two seconds";
    RecordProperty("checkpoint_bytes", std::to_string(checkpoint_bytes));
    std::uint64_t listed = 0;
    for (const TrackBuffer& track : *first.outcome) {
        listed += (track.track.zeroed_samples() ? track.track.zeroed_samples()->size()
                                                : track.track.buffer().samples.capacity()) *
                  sizeof(float);
    }
    // The finished list, the kept samples before their level and the
    // checkpoints are alive (the offered list holds the kept samples too).
    EXPECT_GE(render_memory().live_bytes, listed + 2 * frames * sizeof(float) + checkpoint_bytes);
}

}  // namespace
}  // namespace lorvane_engine
