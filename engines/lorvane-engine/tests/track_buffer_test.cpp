/*
 * Checks how a list of tracks is searched by kind: the level shown at a given time and the track
 * chosen for display both come from the first match in list order. Generated ramps of different
 * lengths make it visible which track was picked. A last case checks that a TrackSet refuses a
 * kind it has no slot for.
 */
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "lorvane_engine/infra/tracks/track_buffer.hpp"

namespace lorvane_engine {
namespace {

// A mono track at 1000 Hz whose frame i holds i / frames, so bin levels
// rise with time.
AudioTrack ramp(std::size_t frames) {
    pcm_core::AudioBuffer buffer;
    buffer.layout = pcm_core::PcmLayout::mono();
    buffer.sample_rate = 1000;
    for (std::size_t i = 0; i < frames; ++i) {
        // Counting from i + 1 keeps frame 0 above zero, so its level differs from the 0 that
        // stands for no level.
        buffer.samples.push_back(static_cast<float>(i + 1) / static_cast<float>(frames));
    }
    return build_track_buffer(std::move(buffer));
}

TEST(TrackBuffers, LevelAtReadsTheBinOfTheFirstTrackOfTheKind) {
    // The two Score tracks start at different levels, 0.001 and 0.1, so reading the wrong one
    // shows.
    const std::vector<TrackBuffer> tracks{{TrackKind::Score, ramp(1000)}, {TrackKind::Click, ramp(10)},
                                          {TrackKind::Score, ramp(10)}};
    ASSERT_EQ(tracks[0].track.waveform().size(), 1000u);
    struct Row {
        const char* name;
        TrackKind kind;
        double seconds;
        float level;
    };
    // The track lasts 1 s and has 1000 bins: 0.5 s falls in bin 500, which holds 501 / 1000. The
    // duration itself is already outside.
    const Row rows[] = {
        {"start is the first bin", TrackKind::Score, 0.0, 0.001f},
        {"half way", TrackKind::Score, 0.5, 0.501f},
        {"negative time counts as bin 0", TrackKind::Score, -3.0, 0.001f},
        {"at the duration", TrackKind::Score, 1.0, 0.0f},
        {"past the end", TrackKind::Score, 1e300, 0.0f},
        {"absent kind", TrackKind::Original, 0.0, 0.0f},
        {"another kind's own track", TrackKind::Click, 0.0, 0.1f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FLOAT_EQ(track_level_at(tracks, row.kind, row.seconds), row.level);
    }
    // An empty track has one bin and divides by a millisecond.
    const std::vector<TrackBuffer> empty{{TrackKind::Click, ramp(0)}};
    EXPECT_EQ(empty[0].track.waveform().size(), 1u);
    EXPECT_FLOAT_EQ(track_level_at(empty, TrackKind::Click, 0.0009), empty[0].track.waveform()[0]);
    EXPECT_FLOAT_EQ(track_level_at(empty, TrackKind::Click, 0.001), 0.0f);
}

TEST(TrackBuffers, DisplayTrackIsTheFirstOriginalOrScore) {
    const AudioTrack a = ramp(5);
    const AudioTrack b = ramp(7);
    EXPECT_FALSE(display_track(std::vector<TrackBuffer>{{TrackKind::Keyboard, a}, {TrackKind::Click, b}}));
    // List order decides, not kind: Score stands before Original here, so the 7-frame track is
    // returned.
    auto shown = display_track(std::vector<TrackBuffer>{{TrackKind::Click, a}, {TrackKind::Score, b},
                                                        {TrackKind::Original, a}});
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->buffer().samples.size(), 7u);
}

TEST(TrackBuffersDeathTest, ATrackSetHasNoRenderSlots) {
    TrackSet set;
    // The call ends the process, so the death test runs it in a child process and matches the
    // message there.
    EXPECT_DEATH(set.set(TrackKind::Score, ramp(3)), "track kind has a slot in a track set");
}

}  // namespace
}  // namespace lorvane_engine
