// The prepared sample's multi-level reads and the sample player.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "synth_core/prepared_sample.hpp"
#include "synth_core/sample_player.hpp"

namespace synth_core {
namespace {

using dsp_core::StereoFrame;

// A recording of n frames (two unrelated sines) with octave levels made by
// 2x decimation (pair averages), `levels` deep.
std::shared_ptr<const PreparedSample> make_octave_sample(std::size_t n, std::size_t levels, bool wrap) {
    auto frames = std::make_shared<SampleFrames>();
    frames->sample_rate = 44100;
    for (std::size_t i = 0; i < n; ++i) {
        frames->left.push_back(static_cast<float>(std::sin(0.05 * static_cast<double>(i))));
        frames->right.push_back(static_cast<float>(0.5 * std::cos(0.31 * static_cast<double>(i))));
    }
    std::vector<SampleLevel> ladder;
    const std::vector<float>* left = &frames->left;
    const std::vector<float>* right = &frames->right;
    for (std::size_t k = 1; k <= levels; ++k) {
        SampleLevel level;
        level.factor = std::ldexp(1.0, static_cast<int>(k));
        for (std::size_t i = 0; i + 1 < left->size(); i += 2) {
            level.left.push_back(0.5f * ((*left)[i] + (*left)[i + 1]));
            level.right.push_back(0.5f * ((*right)[i] + (*right)[i + 1]));
        }
        ladder.push_back(std::move(level));
        left = &ladder.back().left;
        right = &ladder.back().right;
    }
    return PreparedSample::make(std::move(frames), std::move(ladder), wrap);
}

// Frame i holds the value i on the left and -i on the right: reads at whole
// positions at rate 1 return the frame index.
std::shared_ptr<const PreparedSample> make_ramp_sample(std::size_t n, std::uint32_t rate = 1000) {
    auto frames = std::make_shared<SampleFrames>();
    frames->sample_rate = rate;
    for (std::size_t i = 0; i < n; ++i) {
        frames->left.push_back(static_cast<float>(i));
        frames->right.push_back(-static_cast<float>(i));
    }
    return PreparedSample::make(std::move(frames), {}, false);
}

StereoFrame blend_expected_levels(StereoFrame a, StereoFrame b, double w) {
    return {static_cast<float>(a.left * (1.0 - w) + b.left * w), static_cast<float>(a.right * (1.0 - w) + b.right * w)};
}

// Which level is read, at which position and bandwidth, checked against the
// sinc read of the level's own channels.
TEST(PreparedReads, RatesPickLevelsAndBandwidths) {
    const auto sample = make_octave_sample(2048, 2, false);
    const auto& w = sample->window;
    const auto& base = *sample->frames;
    const auto& l1 = sample->levels[0];
    const auto& l2 = sample->levels[1];
    const auto raw = [&](const std::vector<float>& l, const std::vector<float>& r, double p, double bw) {
        return w.read_stereo(l, r, false, p, bw);
    };
    for (const double p : {700.3, 1001.77}) {
        SCOPED_TRACE(p);
        struct Row {
            const char* name;
            double rate;
            StereoFrame expected;
        };
        const Row rows[] = {
            {"rate 1: level 0 alone", 1.0, raw(base.left, base.right, p, 1.0)},
            {"rate 0.5: level 0 alone", 0.5, raw(base.left, base.right, p, 0.5)},
            {"rate 1.5: levels 0 (1.5) and 1 (0.75) half and half", 1.5,
             blend_expected_levels(raw(base.left, base.right, p, 1.5), raw(l1.left, l1.right, p / 2, 0.75), 0.5)},
            {"rate 3: levels 1 (1.5) and 2 (0.75) half and half", 3.0,
             blend_expected_levels(raw(l1.left, l1.right, p / 2, 1.5), raw(l2.left, l2.right, p / 4, 0.75), 0.5)},
            {"rate 2.5: levels 1 and 2, a quarter", 2.5,
             blend_expected_levels(raw(l1.left, l1.right, p / 2, 1.25), raw(l2.left, l2.right, p / 4, 0.625), 0.25)},
            {"rate 4: the last level alone", 4.0, raw(l2.left, l2.right, p / 4, 1.0)},
            {"rate 20: the last level at bandwidth 2", 20.0, raw(l2.left, l2.right, p / 4, 2.0)},
            {"rate NaN reads as 0", std::numeric_limits<double>::quiet_NaN(), raw(base.left, base.right, p, 0.0)},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(read_prepared_frame(*sample, p, row.rate), row.expected);
            EXPECT_EQ(read_prepared_frame(*sample, p, -row.rate), row.expected);
        }
    }
    // Half and half of two levels really mixes them: it differs from both.
    const StereoFrame mixed = read_prepared_frame(*sample, 700.3, 1.5);
    EXPECT_NE(mixed, read_prepared_level(*sample, 0, 700.3, 1.5));
    EXPECT_NE(mixed, read_prepared_level(*sample, 1, 700.3, 1.5));

    // Positions outside the frames: clamped to the edge frames, or wrapped.
    const auto looped = make_octave_sample(2048, 2, true);
    EXPECT_EQ(read_prepared_level(*sample, 0, -5.5, 1.0), raw(base.left, base.right, 0.0, 1.0));
    EXPECT_EQ(read_prepared_level(*sample, 0, 5000.0, 1.0), raw(base.left, base.right, 2047.0, 1.0));
    EXPECT_EQ(read_prepared_level(*sample, 0, std::numeric_limits<double>::infinity(), 1.0),
              raw(base.left, base.right, 0.0, 1.0));
    const auto& lb = *looped->frames;
    EXPECT_EQ(read_prepared_level(*looped, 0, -5.5, 1.0), w.read_stereo(lb.left, lb.right, true, 2042.5, 1.0));
    EXPECT_EQ(read_prepared_level(*looped, 1, 4100.0, 1.0),
              w.read_stereo(looped->levels[0].left, looped->levels[0].right, true, 2.0, 1.0));
}

TEST(PreparedReads, FourAndEightLanesEqualSingleReads) {
    for (const bool wrap : {false, true}) {
        SCOPED_TRACE(wrap ? "wrap" : "clamp");
        const auto sample = make_octave_sample(1024, 3, wrap);
        const std::array<double, 8> positions{3.5, 500.25, 1023.9, -7.0, 250.0, 800.125, 10.0, 1e6};
        const std::array<std::array<double, 8>, 3> rate_sets{{
            {1.0, 0.5, 1.0, 0.25, 1.0, 0.0, 1.0, 0.75},      // no lane blends
            {1.5, -3.0, 1.0, 6.0, 2.5, 12.0, 0.3, 7.99},     // most lanes blend
            {std::numeric_limits<double>::infinity(), 1.25, 2.0, 4.0, 8.0, 16.0, -1.0, 1.01},
        }};
        for (const auto& rates : rate_sets) {
            const auto eight = read_prepared_frames8(*sample, positions, rates);
            const auto four = read_prepared_frames4(*sample, std::span<const double, 4>(positions.data() + 2, 4),
                                                    std::span<const double, 4>(rates.data() + 2, 4));
            for (std::size_t i = 0; i < 8; ++i) {
                SCOPED_TRACE(testing::Message() << "lane " << i << " rate " << rates[i]);
                const StereoFrame single = read_prepared_frame(*sample, positions[i], rates[i]);
                EXPECT_EQ(eight[i], single);
                if (i >= 2 && i < 6) {
                    EXPECT_EQ(four[i - 2], single);
                }
            }
        }
    }
}

PlayerFrame play_sample_player(SamplePlayer& player, const SamplePlayerControls& controls, double speed = 1.0,
                               bool gate = true, bool trigger = false) {
    return sample_player_render(player, controls, gate, trigger, speed, 0.0f);
}

TEST(SamplePlayer, RegionsOneShotsAndTheLoopCrossfade) {
    // Start 0.5, end 0.2 of 101 frames: the single frame 50, then finished.
    {
        SamplePlayer player(make_ramp_sample(101), 1.0);
        SamplePlayerControls controls;
        controls.region_start = 0.5f;
        controls.region_end = 0.2f;
        const PlayerFrame first = play_sample_player(player, controls);
        EXPECT_EQ(first.position, 50.0);
        EXPECT_EQ(first.left, 50.0f);
        EXPECT_EQ(first.right, -50.0f);
        EXPECT_FALSE(first.finished);
        const PlayerFrame second = play_sample_player(player, controls);
        EXPECT_TRUE(second.finished);
        EXPECT_EQ(second.left, 0.0f);
        EXPECT_EQ(player.region_start, 50u);
        EXPECT_EQ(player.region_end, 51u);
    }
    // One shot backwards over frames 25..74: it starts at the last frame,
    // plays 50 frames and reports finished once below the start.
    {
        SamplePlayer player(make_ramp_sample(100), 1.0);
        SamplePlayerControls controls;
        controls.region_start = 0.25f;
        controls.region_end = 0.75f;
        for (int i = 0; i < 50; ++i) {
            const PlayerFrame frame = play_sample_player(player, controls, -1.0);
            ASSERT_EQ(frame.position, 74.0 - i);
            ASSERT_EQ(frame.left, static_cast<float>(74 - i));
            ASSERT_FALSE(frame.finished);
        }
        EXPECT_TRUE(play_sample_player(player, controls, -1.0).finished);
    }
    // Forward loop over 64 frames with an overlap of 2 s (far above half the
    // region): the crossfade is 32 frames. At 40, u = 8/32 and the partner is
    // frame 8; linear shape: 40 x 0.75 + 8 x 0.25 = 32. Past the end the
    // cursor continues at 32, where the partner was heading.
    {
        SamplePlayer player(make_ramp_sample(64), 1.0);
        SamplePlayerControls controls;
        controls.mode = 1;
        controls.overlap_ms = 2000.0f;
        controls.overlap_shape = 0.0f;
        std::vector<double> positions;
        std::vector<float> left;
        for (int i = 0; i < 70; ++i) {
            const PlayerFrame frame = play_sample_player(player, controls);
            positions.push_back(frame.position);
            left.push_back(frame.left);
        }
        EXPECT_EQ(left[31], 31.0f);
        EXPECT_EQ(left[40], 32.0f);
        EXPECT_EQ(positions[63], 63.0);
        EXPECT_EQ(positions[64], 32.0);
        EXPECT_EQ(positions[65], 33.0);
        // Raised cosine at u = 0.5: half of each.
        controls.overlap_shape = 1.0f;
        player.position = 48.0;
        EXPECT_FLOAT_EQ(play_sample_player(player, controls).left, 0.5f * 48.0f + 0.5f * 16.0f);
    }
}

TEST(SamplePlayer, PingPongGatesTriggersAndFreeze) {
    // Ping-pong over 100 frames: 120 steps in, the cursor is at 2 x 99 - 120
    // = 78 and falling. A region change to 0..0.9 keeps it falling.
    {
        SamplePlayer player(make_ramp_sample(100), 1.0);
        SamplePlayerControls controls;
        controls.mode = 2;
        for (int i = 0; i < 120; ++i) {
            play_sample_player(player, controls);
        }
        EXPECT_EQ(play_sample_player(player, controls).position, 78.0);
        controls.region_end = 0.9f;
        const PlayerFrame changed = play_sample_player(player, controls);
        EXPECT_EQ(changed.position, 77.0);
        EXPECT_EQ(play_sample_player(player, controls).position, 76.0);
        EXPECT_EQ(play_sample_player(player, controls).position, 75.0);
        // A one-frame region holds the cursor.
        controls.region_start = 0.3f;
        controls.region_end = 0.3f;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(play_sample_player(player, controls).position, 30.0);
        }
    }
    // Gate and trigger edges.
    {
        SamplePlayer player(make_ramp_sample(100), 1.0);
        SamplePlayerControls controls;
        controls.mode = 1;
        EXPECT_FALSE(player.started);
        EXPECT_EQ(play_sample_player(player, controls, 1.0, false).left, 0.0f) << "silent before the first reset";
        EXPECT_EQ(play_sample_player(player, controls).position, 0.0) << "a rising gate starts";
        for (int i = 0; i < 9; ++i) {
            play_sample_player(player, controls);
        }
        EXPECT_EQ(play_sample_player(player, controls).position, 10.0) << "a held gate does nothing";
        play_sample_player(player, controls, 1.0, false);
        EXPECT_EQ(play_sample_player(player, controls).position, 0.0) << "a new rising gate restarts";
        controls.restart_on_note = false;
        play_sample_player(player, controls, 1.0, false);
        EXPECT_EQ(play_sample_player(player, controls).position, 2.0) << "without restart on note it keeps going";
        EXPECT_EQ(play_sample_player(player, controls, 1.0, true, true).position, 0.0)
            << "a rising trigger always restarts";
        EXPECT_EQ(play_sample_player(player, controls, 1.0, true, true).position, 1.0) << "a held trigger does nothing";
        controls.restart_on_note = true;
        player.resync = true;
        EXPECT_EQ(play_sample_player(player, controls).position, 0.0) << "resync counts as a note start";
        controls.freeze = true;
        EXPECT_EQ(play_sample_player(player, controls).left, 1.0f);
        EXPECT_EQ(play_sample_player(player, controls).left, 1.0f) << "frozen: sounding at a fixed cursor";
        controls.freeze = false;
        EXPECT_EQ(play_sample_player(player, controls).left, 1.0f) << "resumes from there";
        EXPECT_EQ(play_sample_player(player, controls).left, 2.0f);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        EXPECT_EQ(play_sample_player(player, controls, nan).left, 3.0f);
        EXPECT_EQ(play_sample_player(player, controls, nan).left, 3.0f)
            << "a speed that is not finite holds but sounds";
    }
    // Note start 0.5 and a displacement of a quarter span read 49.75 frames
    // ahead of the cursor; the rate ratio scales the speed.
    {
        SamplePlayer player(make_ramp_sample(200), 2.0);
        SamplePlayerControls controls;
        controls.note_start = 0.5f;
        const PlayerFrame frame = sample_player_render(player, controls, true, false, 1.0, 0.25f);
        EXPECT_EQ(frame.position, 99.5);
        EXPECT_NEAR(frame.left, 149.25f, 1e-3f);
        EXPECT_EQ(play_sample_player(player, controls).position, 101.5);
    }
}

TEST(PreparedSampleDeathTest, BuildersRefuseSamplesWithoutFrames) {
    EXPECT_DEATH((void)PreparedSample::make(std::make_shared<SampleFrames>(), {}, false),
                 "prepared sample has frames");
    auto frames = std::make_shared<SampleFrames>();
    frames->left = {1.0f, 2.0f};
    frames->right = {1.0f, 2.0f};
    std::vector<SampleLevel> backwards(2);
    backwards[0] = {{1.0f}, {1.0f}, 4.0};
    backwards[1] = {{1.0f}, {1.0f}, 2.0};
    EXPECT_DEATH((void)PreparedSample::make(frames, backwards, false), "prepared sample level factors increase");
}

}  // namespace
}  // namespace synth_core
