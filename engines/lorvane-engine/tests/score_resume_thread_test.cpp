// A score render resumed from the last one's samples and checkpoint while
// other threads use what it makes: a reader plays the published frames of
// its stream as it fills and gives it up, another looks at the cache's
// resume state meanwhile, and the next render starts from what the given-up
// one left. Small scores, so that ThreadSanitizer runs it in little time.
#include <atomic>
#include <bit>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/infra/sound/playback_render.hpp"
#include "lorvane_engine/infra/sound/session_player.hpp"

namespace lorvane_engine {
namespace {

// 20 short notes a second over `seconds` (the last two silent), the last
// quarter of them at `late_velocity`.
Project resume_thread_project(double seconds, std::uint8_t late_velocity) {
    Project project = Project::create("Threads");
    project.end_tick = static_cast<std::uint64_t>(seconds * 1920.0);
    const auto count = static_cast<std::uint64_t>((seconds - 2.0) * 20.0);
    for (std::uint64_t i = 0; i < count; ++i) {
        const bool late = 4 * i >= 3 * count;
        project.add_note_with(i * 96, i * 96 + 480, static_cast<std::uint8_t>(40 + (i * 5) % 40), NoteHand::Right,
                              late ? late_velocity : static_cast<std::uint8_t>(80));
    }
    project.normalize();
    return project;
}

TEST(ScoreResumeThreads, AReaderOfAResumedStreamAndTheNextRenderSeeFinalSamples) {
    constexpr double seconds = 6.0;
    PlaybackTrackCache cache;
    {
        RenderHandOff hand_off;
        ASSERT_TRUE(render_playback_tracks_streamed(resume_thread_project(seconds, 80), TrackSet{}, PianoPatch::Acoustic,
                                                    CancelToken(), &cache, hand_off, {})
                        .has_value());
    }

    // The edit's render: a reader plays every frame as it is published and
    // gives the render up past the middle; a third thread looks at the
    // resume state the while.
    const CancelToken cancel;
    RenderHandOff hand_off;
    std::vector<float> heard;
    std::optional<std::vector<TrackBuffer>> list;
    std::atomic<bool> done{false};
    std::jthread reader;
    std::jthread looker([&] {
        while (!done.load()) {
            if (const std::shared_ptr<const ScoreResumeState> state = cache.resume_state()) {
                EXPECT_LE(state->intact_frames, state->plan.frames);
            }
            std::this_thread::yield();
        }
    });
    const auto offered = [&] {
        reader = std::jthread([&] {
            list = hand_off.take();
            const stream_core::PlaybackTrackList sources = playback_sources(*list);
            auto track = playback_core::prepare_shared_track(std::get<playback_core::PlaybackSource>(sources.front()),
                                                             static_cast<std::uint32_t>(render_sample_rate));
            ASSERT_TRUE(track.has_value());
            const std::uint64_t frames = playback_core::track_frames(*track);
            std::uint64_t k = 0;
            while (k < frames / 2) {
                const std::uint64_t ready = playback_core::track_ready_frames(*track);
                for (; k < ready; ++k) {
                    const filter_core::StereoFrame frame = playback_core::read_track_frame(*track, static_cast<double>(k));
                    heard.push_back(frame.left);
                    heard.push_back(frame.right);
                }
                if (list->front().progress->state.load() != playback_core::RenderProgress::Rendering) break;
                std::this_thread::yield();
            }
            cancel.cancel();
        });
    };
    const Project edited = resume_thread_project(seconds, 50);
    static_cast<void>(
        render_playback_tracks_streamed(edited, TrackSet{}, PianoPatch::Acoustic, cancel, &cache, hand_off, offered));
    reader.join();
    ASSERT_TRUE(list.has_value());
    const std::shared_ptr<const ScoreResumeState> given_up = cache.resume_state();
    ASSERT_TRUE(given_up);
    EXPECT_GT(given_up->resumed_from, 0u);

    // The same edit once more, from what the given-up render left, to its
    // end: what the reader heard is what its stream plays.
    RenderHandOff next_hand_off;
    ASSERT_TRUE(render_playback_tracks_streamed(edited, TrackSet{}, PianoPatch::Acoustic, CancelToken(), &cache,
                                                next_hand_off, {})
                    .has_value());
    done.store(true);
    looker.join();
    std::optional<std::vector<TrackBuffer>> next = next_hand_off.take();
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(cache.resume_state()->resumed_from, 0u) << "resumed from the given-up render's checkpoint";
    const stream_core::PlaybackTrackList sources = playback_sources(*next);
    auto track = playback_core::prepare_shared_track(std::get<playback_core::PlaybackSource>(sources.front()),
                                                     static_cast<std::uint32_t>(render_sample_rate));
    ASSERT_TRUE(track.has_value());
    ASSERT_GT(heard.size(), 0u);
    for (std::size_t i = 0; i < heard.size() / 2; ++i) {
        const filter_core::StereoFrame frame = playback_core::read_track_frame(*track, static_cast<double>(i));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(frame.left), std::bit_cast<std::uint32_t>(heard[2 * i])) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(frame.right), std::bit_cast<std::uint32_t>(heard[2 * i + 1])) << i;
    }
}

}  // namespace
}  // namespace lorvane_engine
