// The sample sources: the prepared sample's multi-level reads, the sample
// player, the grain windows, cache and cloud; the noise spectra (design,
// retune, process, reseed, the kernel variants) and the kernel widths.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "synth/noise/coefficients.hpp"
#include "synth_core/grain_cloud.hpp"
#include "synth_core/grain_window.hpp"
#include "synth_core/kernel_level.hpp"
#include "synth_core/noise.hpp"
#include "synth_core/prepared_sample.hpp"
#include "synth_core/sample_player.hpp"
#include "test_support/bit_patterns.hpp"

namespace synth_core {
namespace {

using dsp_core::StereoFrame;

// A recording of n frames (two unrelated sines) with octave levels made by
// 2x decimation (pair averages), `levels` deep.
std::shared_ptr<const PreparedSample> make_octave_sample(std::size_t n, std::size_t levels, bool wrap) {
    // Level k is built from level k-1, so each of its frames averages 2^k base frames: 2048 base
    // frames with 2 levels give channels of 1024 and 512 frames, with factors 2 and 4.
    auto frames = std::make_shared<SampleFrames>();
    frames->sample_rate = 44100;
    for (std::size_t i = 0; i < n; ++i) {
        frames->left.push_back(static_cast<float>(std::sin(0.05 * static_cast<double>(i))));
        frames->right.push_back(static_cast<float>(0.5 * std::cos(0.31 * static_cast<double>(i))));
    }
    std::vector<SampleLevel> ladder;
    // These point at the channels the next level is decimated from: the base frames first, then
    // the newest entry of the ladder.
    const std::vector<float>* left = &frames->left;
    const std::vector<float>* right = &frames->right;
    for (std::size_t k = 1; k <= levels; ++k) {
        SampleLevel level;
        level.factor = std::ldexp(1.0, static_cast<int>(k));
        // The condition i + 1 < size keeps both reads of the pair in range; with an odd number of
        // frames the last one has no partner and is left out.
        for (std::size_t i = 0; i + 1 < left->size(); i += 2) {
            level.left.push_back(0.5f * ((*left)[i] + (*left)[i + 1]));
            level.right.push_back(0.5f * ((*right)[i] + (*right)[i + 1]));
        }
        ladder.push_back(std::move(level));
        // The pointers are taken again after every push_back, because growing the vector moves its
        // elements and a pointer into the old storage would dangle. The loop body reads through
        // them before it pushes.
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
        // Small integers are exact in float, so a test can compare a sample with a frame number
        // without a tolerance. The opposite sign on the right shows up swapped channels.
        frames->left.push_back(static_cast<float>(i));
        frames->right.push_back(-static_cast<float>(i));
    }
    return PreparedSample::make(std::move(frames), {}, false);
}

// w is the weight of b. The sum is formed in double and rounded to float once at the end; the rows
// below compare with exact equality, so another order of rounding here could make them fail.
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
    // Reads a level's channels directly, without wrapping. p counts frames of that level, not of
    // the recording, which is why the rows pass p / 2 for the level of factor 2 and p / 4 for the
    // level of factor 4.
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
        // The bandwidth on a level is the rate divided by its factor, and the blend weight is
        // linear in the rate between two factors. Rate 2.5 lies between factors 2 and 4:
        // bandwidths 2.5 / 2 = 1.25 and 2.5 / 4 = 0.625, weight (2.5 - 2) / (4 - 2) = 0.25. Past
        // the last factor there is nothing to blend with, and the bandwidth stops at 2 although 20
        // / 4 is 5.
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
            // The sign of the rate gives the direction of play; level, weight and bandwidth follow
            // from its magnitude, so a reversed read returns the same frame.
            EXPECT_EQ(read_prepared_frame(*sample, p, -row.rate), row.expected);
        }
    }
    // Half and half of two levels really mixes them: it differs from both.
    const StereoFrame mixed = read_prepared_frame(*sample, 700.3, 1.5);
    EXPECT_NE(mixed, read_prepared_level(*sample, 0, 700.3, 1.5));
    EXPECT_NE(mixed, read_prepared_level(*sample, 1, 700.3, 1.5));

    // Positions outside the frames: clamped to the edge frames, or wrapped.
    const auto looped = make_octave_sample(2048, 2, true);
    // Without wrap, a finite position goes to the nearer edge, so -5.5 reads frame 0 and 5000
    // reads frame 2047. Infinity does not count as far right: it reads frame 0.
    EXPECT_EQ(read_prepared_level(*sample, 0, -5.5, 1.0), raw(base.left, base.right, 0.0, 1.0));
    EXPECT_EQ(read_prepared_level(*sample, 0, 5000.0, 1.0), raw(base.left, base.right, 2047.0, 1.0));
    EXPECT_EQ(read_prepared_level(*sample, 0, std::numeric_limits<double>::infinity(), 1.0),
              raw(base.left, base.right, 0.0, 1.0));
    const auto& lb = *looped->frames;
    // Wrapping adds or removes whole lengths: -5.5 + 2048 = 2042.5. For level 1 the position is
    // still given in base frames: 4100 - 2 x 2048 = 4, which is frame 2 at factor 2.
    EXPECT_EQ(read_prepared_level(*looped, 0, -5.5, 1.0), w.read_stereo(lb.left, lb.right, true, 2042.5, 1.0));
    EXPECT_EQ(read_prepared_level(*looped, 1, 4100.0, 1.0),
              w.read_stereo(looped->levels[0].left, looped->levels[0].right, true, 2.0, 1.0));
}

TEST(PreparedReads, FourAndEightLanesEqualSingleReads) {
    for (const bool wrap : {false, true}) {
        SCOPED_TRACE(wrap ? "wrap" : "clamp");
        const auto sample = make_octave_sample(1024, 3, wrap);
        // Besides ordinary positions, the lanes hold one just before the last frame (1023.9 of
        // 1024), one before the start and one far past the end, so edge handling is compared in
        // both wrap modes.
        const std::array<double, 8> positions{3.5, 500.25, 1023.9, -7.0, 250.0, 800.125, 10.0, 1e6};
        // The levels have factors 2, 4 and 8. The last row puts rates exactly on those factors,
        // where one level ends and the next begins, and adds an infinite rate, a rate past the
        // last factor and two just off a boundary or negative.
        const std::array<std::array<double, 8>, 3> rate_sets{{
            {1.0, 0.5, 1.0, 0.25, 1.0, 0.0, 1.0, 0.75},      // no lane blends
            {1.5, -3.0, 1.0, 6.0, 2.5, 12.0, 0.3, 7.99},     // most lanes blend
            {std::numeric_limits<double>::infinity(), 1.25, 2.0, 4.0, 8.0, 16.0, -1.0, 1.01},
        }};
        for (const auto& rates : rate_sets) {
            const auto eight = read_prepared_frames8(*sample, positions, rates);
            // The four-lane read gets lanes 2 to 5 of the same data, hence four[i - 2] below. A
            // lane thus sits in a different place with different neighbours, and its result must
            // not depend on either.
            const auto four = read_prepared_frames4(*sample, std::span<const double, 4>(positions.data() + 2, 4),
                                                    std::span<const double, 4>(rates.data() + 2, 4));
            for (std::size_t i = 0; i < 8; ++i) {
                SCOPED_TRACE(testing::Message() << "lane " << i << " rate " << rates[i]);
                // The single read is the reference, and the comparison is exact: a caller may
                // switch between one, four and eight lanes without changing the sound by a bit.
                const StereoFrame single = read_prepared_frame(*sample, positions[i], rates[i]);
                EXPECT_EQ(eight[i], single);
                if (i >= 2 && i < 6) {
                    EXPECT_EQ(four[i - 2], single);
                }
            }
        }
    }
}

// Takes speed before gate and trigger, unlike sample_player_render, so that the common calls stay
// short. The gate is high by default, so the first call on a new player is a rising gate and
// starts it. The last argument passed on, the displacement, is 0.
PlayerFrame play_sample_player(SamplePlayer& player, const SamplePlayerControls& controls, double speed = 1.0,
                               bool gate = true, bool trigger = false) {
    return sample_player_render(player, controls, gate, trigger, speed, 0.0f);
}

TEST(SamplePlayer, RegionsOneShotsAndTheLoopCrossfade) {
    // Start 0.5, end 0.2 of 101 frames: the single frame 50, then finished.
    {
        SamplePlayer player(make_ramp_sample(101), 1.0);
        SamplePlayerControls controls;
        // The end lies before the start, and the region is then widened to one frame rather than
        // left empty: 0.5 x 101 = 50.5 gives start 50, and the end becomes 51.
        controls.region_start = 0.5f;
        controls.region_end = 0.2f;
        const PlayerFrame first = play_sample_player(player, controls);
        EXPECT_EQ(first.position, 50.0);
        EXPECT_EQ(first.left, 50.0f);
        EXPECT_EQ(first.right, -50.0f);
        EXPECT_FALSE(first.finished);
        // One step of speed 1 moves the cursor from 50 to 51, which is outside the region, so the
        // second call is silent and finished.
        const PlayerFrame second = play_sample_player(player, controls);
        EXPECT_TRUE(second.finished);
        EXPECT_EQ(second.left, 0.0f);
        EXPECT_EQ(player.region_start, 50u);
        // region_end is exclusive: 50 and 51 describe the single frame 50.
        EXPECT_EQ(player.region_end, 51u);
    }
    // One shot backwards over frames 25..74: it starts at the last frame,
    // plays 50 frames and reports finished once below the start.
    {
        SamplePlayer player(make_ramp_sample(100), 1.0);
        SamplePlayerControls controls;
        // 0.25 x 100 = 25 and 0.75 x 100 = 75, with 75 excluded. Playing backwards, the cursor
        // reads 74 on the first call and 25 on the fiftieth; the next one would be 24, below the
        // start.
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
        // The ramp's rate is 1000 Hz, so 2000 ms would be 2000 frames, and the limit of half the
        // region, 64 / 2 = 32, takes effect. The 70 calls below go past the end once, after frame
        // 63.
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
        // Frame 31 is the last one before the crossfade, which covers 32 to 63, so it still sounds
        // unmixed.
        EXPECT_EQ(left[31], 31.0f);
        EXPECT_EQ(left[40], 32.0f);
        EXPECT_EQ(positions[63], 63.0);
        // At frame 63 the partner is at 63 - 32 = 31. The cursor therefore jumps to 32, not to 0:
        // restarting at 0 would repeat the 32 frames that were just faded in.
        EXPECT_EQ(positions[64], 32.0);
        EXPECT_EQ(positions[65], 33.0);
        // Raised cosine at u = 0.5: half of each.
        controls.overlap_shape = 1.0f;
        // A call reads at the cursor and advances afterwards, so a position written here is the
        // one heard next. u = (48 - 32) / 32 = 0.5 and the partner is 48 - 32 = 16, which makes 24
        // + 8 = 32.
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
        // This is the 121st call, so it reads step 120. The turning frame 99 sounds once: step 99
        // reads 99 and step 100 reads 98.
        EXPECT_EQ(play_sample_player(player, controls).position, 78.0);
        controls.region_end = 0.9f;
        const PlayerFrame changed = play_sample_player(player, controls);
        // The cursor still lies inside the shortened region, so it neither jumps nor turns; it
        // goes on from 78 to 77.
        EXPECT_EQ(changed.position, 77.0);
        EXPECT_EQ(play_sample_player(player, controls).position, 76.0);
        EXPECT_EQ(play_sample_player(player, controls).position, 75.0);
        // A one-frame region holds the cursor.
        controls.region_start = 0.3f;
        // Equal start and end leave one frame, 0.3 x 100 = 30. The cursor had reached the
        // seventies, outside the new region, so it is brought to 30, and with no room to bounce it
        // stays there on every call.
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
        // The call before had the gate low, so this one sees the gate rise. Restarts follow edges,
        // which means the player compares each gate and trigger with those of the previous call.
        EXPECT_EQ(play_sample_player(player, controls).position, 0.0) << "a rising gate starts";
        for (int i = 0; i < 9; ++i) {
            play_sample_player(player, controls);
        }
        // The restart read position 0 and the nine calls of the loop read 1 to 9, so this call
        // reads 10.
        EXPECT_EQ(play_sample_player(player, controls).position, 10.0) << "a held gate does nothing";
        play_sample_player(player, controls, 1.0, false);
        EXPECT_EQ(play_sample_player(player, controls).position, 0.0) << "a new rising gate restarts";
        controls.restart_on_note = false;
        play_sample_player(player, controls, 1.0, false);
        // A low gate does not stop the cursor: the restart read 0, the call with the gate low read
        // 1, and this one reads 2 because restart_on_note is off.
        EXPECT_EQ(play_sample_player(player, controls).position, 2.0) << "without restart on note it keeps going";
        // restart_on_note is still off here, so the restart comes from the trigger's edge alone.
        // The next call keeps the trigger high and just moves on to 1.
        EXPECT_EQ(play_sample_player(player, controls, 1.0, true, true).position, 0.0)
            << "a rising trigger always restarts";
        EXPECT_EQ(play_sample_player(player, controls, 1.0, true, true).position, 1.0) << "a held trigger does nothing";
        // resync makes the next call behave like the start of a note although the gate is already
        // high. Note starts move the cursor only with restart_on_note set, so the flag is switched
        // on again first.
        controls.restart_on_note = true;
        player.resync = true;
        EXPECT_EQ(play_sample_player(player, controls).position, 0.0) << "resync counts as a note start";
        controls.freeze = true;
        // The restart above read frame 0 and advanced to 1. Freezing holds the cursor at 1 while
        // the frame is still read, so the output stays at 1 rather than going silent.
        EXPECT_EQ(play_sample_player(player, controls).left, 1.0f);
        EXPECT_EQ(play_sample_player(player, controls).left, 1.0f) << "frozen: sounding at a fixed cursor";
        controls.freeze = false;
        // The first call after the freeze reads frame 1 once more, because the cursor moves after
        // the read; the call after it reaches 2.
        EXPECT_EQ(play_sample_player(player, controls).left, 1.0f) << "resumes from there";
        EXPECT_EQ(play_sample_player(player, controls).left, 2.0f);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // This call reads frame 3, where the last advance left the cursor. A NaN speed adds
        // nothing to the position, so the next call reads 3 again and the cursor itself does not
        // become NaN.
        EXPECT_EQ(play_sample_player(player, controls, nan).left, 3.0f);
        EXPECT_EQ(play_sample_player(player, controls, nan).left, 3.0f)
            << "a speed that is not finite holds but sounds";
    }
    // Note start 0.5 and a displacement of a quarter span read 49.75 frames
    // ahead of the cursor; the rate ratio scales the speed.
    {
        // The second constructor argument is the rate ratio: at speed 1 the cursor moves 2 frames
        // per call, hence 99.5 + 2 = 101.5 at the end.
        SamplePlayer player(make_ramp_sample(200), 2.0);
        SamplePlayerControls controls;
        controls.note_start = 0.5f;
        const PlayerFrame frame = sample_player_render(player, controls, true, false, 1.0, 0.25f);
        // The note start is scaled by the span of 199 frames, not by the count of 200: 0.5 x 199 =
        // 99.5. The reported position is the cursor without the displacement.
        EXPECT_EQ(frame.position, 99.5);
        // The read is at 99.5 + 0.25 x 199 = 149.25. That lies between two frames and is
        // interpolated, so the ramp's value is met within a tolerance and not exactly.
        EXPECT_NEAR(frame.left, 149.25f, 1e-3f);
        EXPECT_EQ(play_sample_player(player, controls).position, 101.5);
    }
}

TEST(PreparedSampleDeathTest, BuildersRefuseSamplesWithoutFrames) {
    // EXPECT_DEATH runs the statement in a child process and matches its error output against the
    // text, so a change to the wording of the check has to be made here too.
    EXPECT_DEATH((void)PreparedSample::make(std::make_shared<SampleFrames>(), {}, false),
                 "prepared sample has frames");
    auto frames = std::make_shared<SampleFrames>();
    frames->left = {1.0f, 2.0f};
    frames->right = {1.0f, 2.0f};
    std::vector<SampleLevel> backwards(2);
    // Each entry is left, right, factor. The recording has frames and both levels have one each,
    // so the order of the factors, 4 before 2, is what the second check has to stop at.
    backwards[0] = {{1.0f}, {1.0f}, 4.0};
    backwards[1] = {{1.0f}, {1.0f}, 2.0};
    EXPECT_DEATH((void)PreparedSample::make(frames, backwards, false), "prepared sample level factors increase");
}

}  // namespace
}  // namespace synth_core

namespace {

using namespace synth_core;

constexpr float sources_nan = std::numeric_limits<float>::quiet_NaN();

// |H| of the cascade at f Hz.
double noise_cascade_magnitude(const PhysicalNoiseFilter& filter, double f) {
    // z1 is one sample of delay at f, the unit circle point exp(-j 2 pi f / rate). Evaluating the
    // coefficients there gives the steady-state response without running any signal through the
    // filter or touching its state.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / filter.sample_rate);
    std::complex<double> h = 1.0;
    for (std::size_t i = 0; i < filter.band_count; ++i) {
        const NoiseSection& s = filter.sections[i];
        // The leading denominator coefficient is 1 and is not stored. Sections in series multiply,
        // so the product starts at 1, and sections past band_count are left out.
        h *= (s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1);
    }
    return std::abs(h);
}

// Band centres, prototypes and section coefficients (not the states), bit for bit.
bool same_noise_coefficients(const PhysicalNoiseFilter& a, const PhysicalNoiseFilter& b) {
    // The five coefficients are copied out because a section also holds its states s1 and s2,
    // which may differ between two filters that are otherwise equal.
    const auto coefficients = [](const NoiseSection& s) { return std::array{s.a1, s.a2, s.b0, s.b1, s.b2}; };
    // The loop covers the unused sections as well, so stale coefficients past the band count also
    // make two filters unequal.
    for (std::size_t i = 0; i < max_noise_bands; ++i) {
        const auto ca = coefficients(a.sections[i]);
        const auto cb = coefficients(b.sections[i]);
        // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while two NaNs
        // with the same bits count as equal.
        if (std::memcmp(ca.data(), cb.data(), sizeof(ca)) != 0) {
            return false;
        }
    }
    return std::memcmp(a.centres.data(), b.centres.data(), sizeof(a.centres)) == 0 &&
           std::memcmp(a.prototypes.data(), b.prototypes.data(), sizeof(a.prototypes)) == 0;
}

TEST(NoiseSpectrum, DesignClampsBandCountRateAndControls) {
    struct Row {
        const char* name;
        std::uint8_t bands;
        float rate;
        NoiseSpectrumControls controls;
        std::uint64_t want_bands;
        double want_rate;
        NoiseSpectrumControls want;
    };
    // Frequencies are limited to 0.45 of the sample rate, 3600 Hz at 8000 Hz. In the fifth row
    // tilt 9 is limited to 6, low 0.2 is raised to 1, the NaN high edge becomes the default 20000
    // and is then cut to 3600, and the NaN reference becomes 1000. In the last row the rate is
    // raised to 8000 first, so its limit is 3600 as well, and the edges 3000 and 50 change places.
    const Row rows[] = {
        {"count 0 gives one band", 0, 48000.0f, {}, 1, 48000.0, {-3.0103f, 20.0f, 20000.0f, 1000.0f}},
        {"count 200 gives 32", 200, 48000.0f, {}, 32, 48000.0, {-3.0103f, 20.0f, 20000.0f, 1000.0f}},
        {"NaN rate and controls", 8, sources_nan, {sources_nan, sources_nan, sources_nan, sources_nan}, 8, 48000.0,
         {-3.0103f, 20.0f, 20000.0f, 1000.0f}},
        {"rate above the range", 8, 2e6f, {}, 8, 1536000.0, {-3.0103f, 20.0f, 20000.0f, 1000.0f}},
        {"8 kHz limits to 3600 Hz", 4, 8000.0f, {9.0f, 0.2f, sources_nan, sources_nan}, 4, 8000.0,
         {6.0f, 1.0f, 3600.0f, 1000.0f}},
        {"rate below the range, swapped band", 4, 100.0f, {-9.0f, 3000.0f, 50.0f, 1e9f}, 4, 8000.0,
         {-6.0f, 50.0f, 3000.0f, 3600.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PhysicalNoiseFilter f = NoiseSpectrum::design(row.bands, row.controls, row.rate);
        EXPECT_EQ(f.band_count, row.want_bands);
        EXPECT_EQ(f.sample_rate, row.want_rate);
        EXPECT_EQ(f.controls, row.want);
        // Bands run from low / 32 to 32 x high; nothing past the count.
        const double step = std::log(1024.0 * row.want.high_hz / row.want.low_hz) / static_cast<double>(row.want_bands);
        EXPECT_NEAR(f.centres[0], row.want.low_hz / 32.0 * std::exp(step / 2.0), 1e-9 * f.centres[0]);
        EXPECT_NEAR(f.centres[row.want_bands - 1], 32.0 * row.want.high_hz * std::exp(-step / 2.0),
                    1e-9 * f.centres[row.want_bands - 1]);
        for (std::size_t i = row.want_bands; i < max_noise_bands; ++i) {
            EXPECT_EQ(f.centres[i], 0.0);
        }
    }
}

TEST(NoiseSpectrum, TiltZeroPassesTheInputAndInputsAreLimited) {
    // A tilt of 0 makes every section flat, so the output shows the input as the filter took it.
    // That is what lets the limits below be read straight from the return value.
    PhysicalNoiseFilter f = NoiseSpectrum::design(32, {0.0f, 30.0f, 15000.0f, 500.0f}, 44100.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        const float x = dist(rng);
        ASSERT_SAME_BITS(x, f.process(x));
    }
    // Finite inputs are held to plus or minus 1e6, but NaN and infinity become 0 and not the
    // limit.
    EXPECT_EQ(f.process(1e9f), 1e6f);
    EXPECT_EQ(f.process(-1e9f), -1e6f);
    EXPECT_EQ(f.process(sources_nan), 0.0f);
    EXPECT_EQ(f.process(std::numeric_limits<float>::infinity()), 0.0f);
}

// The cascade's slope inside the band range follows the tilt, and its gain
// at the reference frequency is 1.
TEST(NoiseSpectrum, ResponseFollowsTheTiltWithUnityAtTheReference) {
    for (const float tilt : {-6.0f, -3.0103f, 3.0f, 6.0f}) {
        // Both a coarse and a fine spacing are tried: over this range 12 bands lie about 1.66
        // octaves apart and 32 bands about 0.62, and the ripple between bands must stay inside the
        // tolerance in both cases.
        for (const std::uint8_t bands : {std::uint8_t{12}, std::uint8_t{32}}) {
            SCOPED_TRACE(testing::Message() << "tilt " << tilt << " bands " << int(bands));
            const PhysicalNoiseFilter f = NoiseSpectrum::design(bands, {tilt, 20.0f, 20000.0f, 1000.0f}, 48000.0f);
            EXPECT_NEAR(noise_cascade_magnitude(f, 1000.0), 1.0, 1e-6);
            for (const double lo : {100.0, 400.0, 2000.0}) {
                // The tilt is in dB per octave, so the ratio of the gains at 2 x lo and lo, in dB,
                // is the tilt itself. For -3.0103 the power halves with each octave.
                const double db = 20.0 * std::log10(noise_cascade_magnitude(f, 2.0 * lo) / noise_cascade_magnitude(f, lo));
                EXPECT_NEAR(db, tilt, 0.25) << "octave from " << lo << " Hz";
            }
        }
    }
}

TEST(NoiseRetuner, RetunesOnlyWhatChangedAndKeepsTheState) {
    const NoiseSpectrumControls base{-3.0103f, 40.0f, 12000.0f, 800.0f};
    PhysicalNoiseFilter f = NoiseSpectrum::design(20, base, 48000.0f);
    // Running a signal first fills the section states; with states of zero, the checks that a
    // retune keeps them would pass even if it cleared them.
    for (int i = 0; i < 50; ++i) {
        f.process(i % 2 == 0 ? 0.5f : -0.25f);
    }
    const PhysicalNoiseFilter before = f;

    // Controls that resolve to the stored ones (NaN tilt is -3.0103) change no bit.
    NoiseRetuner::retune(f, {sources_nan, 40.0f, 12000.0f, 800.0f});
    // This compares whole sections, states included, so a retune that changes nothing must not
    // even rewrite a state.
    EXPECT_EQ(std::memcmp(&before.sections, &f.sections, sizeof(f.sections)), 0);
    EXPECT_TRUE(same_noise_coefficients(before, f));

    // Only the tilt: the bands and prototypes stay, the sections follow the
    // design of the new tilt, the state is kept.
    NoiseRetuner::retune(f, {2.0f, 40.0f, 12000.0f, 800.0f});
    const PhysicalNoiseFilter fresh_tilt = NoiseSpectrum::design(20, {2.0f, 40.0f, 12000.0f, 800.0f}, 48000.0f);
    // Centres and prototypes depend on the band edges and the rate, not on the tilt, so they must
    // be the very same bits as before.
    EXPECT_EQ(std::memcmp(before.centres.data(), f.centres.data(), sizeof(f.centres)), 0);
    EXPECT_EQ(std::memcmp(before.prototypes.data(), f.prototypes.data(), sizeof(f.prototypes)), 0);
    EXPECT_EQ(before.log_step, f.log_step);
    EXPECT_TRUE(same_noise_coefficients(fresh_tilt, f));
    // Guards the check above: had the new tilt produced the old coefficients, matching the fresh
    // design would prove nothing.
    EXPECT_FALSE(same_noise_coefficients(before, f));
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_SAME_BITS(before.sections[i].s1, f.sections[i].s1);
    }

    // The band range: everything follows a fresh design, states kept.
    NoiseRetuner::retune(f, {2.0f, 80.0f, 12000.0f, 800.0f});
    // Moving the low edge from 40 to 80 Hz shifts every centre, so centres and prototypes are
    // compared with a fresh design here, not with the earlier filter.
    const PhysicalNoiseFilter fresh_range = NoiseSpectrum::design(20, {2.0f, 80.0f, 12000.0f, 800.0f}, 48000.0f);
    EXPECT_TRUE(same_noise_coefficients(fresh_range, f));
    // The states still come from the signal at the top of the test, two retunes earlier. Keeping
    // them lets the sound carry on through a change of controls, where a fresh design would start
    // from zero.
    EXPECT_SAME_BITS(before.sections[3].s2, f.sections[3].s2);
}

TEST(PhysicalNoiseFilter, NonFiniteOutputClearsTheCascade) {
    PhysicalNoiseFilter f = NoiseSpectrum::design(6, {}, 48000.0f);
    // These samples leave non-zero states behind, so the zeros checked below come from the
    // clearing.
    for (int i = 0; i < 10; ++i) {
        f.process(0.5f);
    }
    // Section 5 is the last of the six. Multiplying its large input by 1e308 exceeds the range of
    // a double, so the overflow appears at the very end of the cascade, after the earlier sections
    // have already updated their states.
    f.sections[5].b0 = 1e308;
    EXPECT_EQ(f.process(1e6f), 0.0f);
    // A state left at infinity or NaN would spoil every later sample, so one bad output resets all
    // the sections, not just the one that overflowed.
    for (const NoiseSection& s : f.sections) {
        EXPECT_EQ(s.s1, 0.0);
        EXPECT_EQ(s.s2, 0.0);
    }
}

TEST(NoiseSource, ReseedGivesSplitMix64WordsAndClearsTheFilter) {
    NoiseSource source{{}, NoiseSpectrum::design(4, {}, 48000.0f)};
    for (int i = 0; i < 10; ++i) {
        std::get<PhysicalNoiseFilter>(source.shaping).process(0.75f);
    }
    source.reseed(0);
    // These are the first four outputs of SplitMix64 started from 0. Seed 0 thus still gives four
    // non-zero words, which matters because a generator of the xorshift kind would stay at zero if
    // all its words were zero.
    const std::array<std::uint64_t, 4> zero_words{0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull,
                                                  0x06c45d188009454full, 0xf88bb8a8724c81ecull};
    EXPECT_EQ(source.generator, zero_words);
    for (const NoiseSection& s : std::get<PhysicalNoiseFilter>(source.shaping).sections) {
        EXPECT_EQ(s.s1, 0.0);
        EXPECT_EQ(s.s2, 0.0);
    }
    // Reseeding with the same number gives the same words whatever the source did before, and
    // another seed gives different ones.
    source.reseed(16777215);
    const auto again = source.generator;
    source.reseed(16777215);
    EXPECT_EQ(source.generator, again);
    EXPECT_NE(source.generator, zero_words);

    NoiseSource shelved{{}, TiltShelves{3, {}}};
    // Three shelves are in use but there are four state entries. Filling all four shows how far
    // the reset reaches.
    std::get<TiltShelves>(shelved.shaping).states = {1, 2, 3, 4};
    shelved.reseed(0);
    const auto& states = std::get<TiltShelves>(shelved.shaping).states;
    EXPECT_EQ(states[0] + states[1] + states[2], 0u);
    EXPECT_EQ(states[3], 4u) << "shelves past the count are not touched";
}

TEST(NoiseKernels, VariantChoiceFollowsBandCountAndProcessor) {
    using noise_kernels::select_noise_kernel;
    // The flags are, in order, AVX, AVX2 and AVX-512F.
    const dsp_core::CpuFeatures none{}, avx{true, false, false}, all{true, true, true};
    EXPECT_EQ(select_noise_kernel(3, all), KernelSimdLevel::Portable);
    // A 256-bit register holds four doubles and a 512-bit one holds eight. A variant is chosen
    // once the bands fill at least one of its registers, so 7 bands still use the 256-bit one.
    EXPECT_EQ(select_noise_kernel(4, all), KernelSimdLevel::Wide256);
    EXPECT_EQ(select_noise_kernel(7, all), KernelSimdLevel::Wide256);
    EXPECT_EQ(select_noise_kernel(8, all), KernelSimdLevel::Wide512);
    // AVX alone is enough for the 256-bit noise kernel; the modulation kernels further down ask
    // for AVX2 at the same width.
    EXPECT_EQ(select_noise_kernel(32, avx), KernelSimdLevel::Wide256);
    EXPECT_EQ(select_noise_kernel(32, none), KernelSimdLevel::Portable);
}

// Each wide variant, forced, gives the portable kernel's bits on random
// descriptions, with prototypes computed and read back. A variant the
// processor lacks is skipped.
class NoiseKernelVariant : public testing::TestWithParam<KernelSimdLevel> {};

TEST_P(NoiseKernelVariant, GivesThePortableCoefficientsBitForBit) {
    const dsp_core::CpuFeatures& cpu = dsp_core::cpu_features();
    // The variant is passed to run() directly, past the selection that looks at the processor, so
    // this check has to come first: executing an unsupported instruction would end the whole test
    // program.
    if ((GetParam() == KernelSimdLevel::Wide256 && !cpu.avx) ||
        (GetParam() == KernelSimdLevel::Wide512 && !cpu.avx512f)) {
        GTEST_SKIP() << "this processor lacks the instruction set of the variant";
    }
    std::mt19937 rng(35);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int trial = 0; trial < 60; ++trial) {
        // Bands run from 1 to 32 and start over, so every count occurs, including those that do
        // not divide evenly into lanes of four or eight and leave a remainder.
        const auto bands = static_cast<std::uint8_t>(1 + trial % 32);
        // The low edge can come out above the high edge; the design step swaps the two, as the
        // clamping test shows.
        const NoiseSpectrumControls controls{-6.0f + 12.0f * unit(rng), 1.0f + 2000.0f * unit(rng),
                                             100.0f + 20000.0f * unit(rng), 1.0f + 20000.0f * unit(rng)};
        // Every third trial uses the lowest rate. In the others the product of two random numbers
        // favours low rates while still reaching up to about 1.5 MHz.
        const float rate = trial % 3 == 0 ? 8000.0f : 8000.0f + 1.5e6f * unit(rng) * unit(rng);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " bands " << int(bands) << " rate " << rate);
        PhysicalNoiseFilter portable = NoiseSpectrum::design(bands, controls, rate);
        // Both filters start as the same design, so a later difference can come only from the
        // kernels.
        PhysicalNoiseFilter wide = portable;
        // The order matters: the first pass has the kernel compute and store the prototypes, and
        // the second has it read them back with new values of w and g.
        for (const bool prototypes : {true, false}) {
            const double w = 0.5 + unit(rng);
            const double g = unit(rng);
            for (PhysicalNoiseFilter* f : {&portable, &wide}) {
                // The arguments point into the filter itself, so the kernel overwrites its
                // coefficients in place and each filter needs its own set.
                const noise_kernels::NoiseKernelArgs args{f->sample_rate, w, g, f->centres.data(), f->prototypes.data(),
                                                          f->sections.data(), f->band_count, prototypes};
                noise_kernels::run(f == &portable ? KernelSimdLevel::Portable : GetParam(), args);
            }
            ASSERT_TRUE(same_noise_coefficients(portable, wide)) << "prototypes " << prototypes;
        }
        // w = 1 exactly: flat sections in every lane.
        for (PhysicalNoiseFilter* f : {&portable, &wide}) {
            const noise_kernels::NoiseKernelArgs args{f->sample_rate, 1.0, 0.25, f->centres.data(), f->prototypes.data(),
                                                      f->sections.data(), f->band_count, false};
            noise_kernels::run(f == &portable ? KernelSimdLevel::Portable : GetParam(), args);
        }
        ASSERT_TRUE(same_noise_coefficients(portable, wide)) << "flat";
        // The first section has b0 = 1 although g is 0.25: with w exactly 1 the gain has no effect
        // on it.
        EXPECT_EQ(wide.sections[0].b0, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Wide, NoiseKernelVariant,
                         testing::Values(KernelSimdLevel::Wide256, KernelSimdLevel::Wide512),
                         [](const testing::TestParamInfo<KernelSimdLevel>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return info.param == KernelSimdLevel::Wide256 ? std::string("Bits256")
                                                                           : std::string("Bits512");
                         });

TEST(KernelSimdLevel, ModulationWidthFromTheWidestExtent) {
    struct Row {
        const char* name;
        std::vector<std::uint64_t> extents;
        dsp_core::CpuFeatures cpu;
        KernelSimdLevel want;
    };
    const dsp_core::CpuFeatures avx2{true, true, false}, all{true, true, true}, avx512_only{true, false, true};
    // The largest extent decides, not the first or the sum: {2, 8} counts as 8. Both wide variants
    // need AVX2, so a processor with AVX-512F but without AVX2 gets the portable one, and eight
    // lanes without AVX-512F fall back to 256 bits.
    const Row rows[] = {
        {"no entries", {}, all, KernelSimdLevel::Portable},
        {"extent 3", {1, 3}, all, KernelSimdLevel::Portable},
        {"extent 4 with AVX2", {4, 2}, avx2, KernelSimdLevel::Wide256},
        {"extent 7 with everything", {7}, all, KernelSimdLevel::Wide256},
        {"extent 8 with AVX2 but no AVX-512F", {2, 8}, avx2, KernelSimdLevel::Wide256},
        {"extent 8 with both", {8}, all, KernelSimdLevel::Wide512},
        {"extent 8 with AVX-512F but no AVX2", {16}, avx512_only, KernelSimdLevel::Portable},
        {"extent 5 without AVX2", {5}, dsp_core::CpuFeatures{true, false, false}, KernelSimdLevel::Portable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(select_modulation_simd_level(row.extents, row.cpu), row.want);
    }
}

// Values worked out with /usr/bin/python3 from the window formulas (x =
// age / (n - 1), the skew to the peak, then the shape).
TEST(GrainWindow, ValuesByShapeWithSilentEnds) {
    struct Row {
        const char* name;
        GrainWindowShape shape;
        float width, peak;
        std::uint64_t age;
        double want;
    };
    // The length is 11, so x is the age in tenths. Triangle at age 1: 2 x 0.1 = 0.2. With the peak
    // at 0.3, age 7 is first mapped to 0.5 + 0.5 x (0.7 - 0.3) / (1 - 0.3) = 0.7857, and the
    // triangle gives 2 x (1 - 0.7857) = 0.4286. The Tukey width is the share of the grain spent in
    // both tapers: at 0.5 each taper takes a quarter, so age 1 is 0.4 of the way up.
    const Row rows[] = {
        {"Hann", GrainWindowShape::Hann, 0.5f, 0.5f, 1, 0.09549150281252627},
        {"triangle", GrainWindowShape::Triangle, 0.5f, 0.5f, 1, 0.19999999999999996},
        {"Gaussian", GrainWindowShape::Gaussian, 0.5f, 0.5f, 1, 0.1650374005669429},
        {"Tukey taper", GrainWindowShape::Tukey, 0.5f, 0.5f, 1, 0.3454915028125263},
        {"Hann after a peak at 0.3", GrainWindowShape::Hann, 0.8f, 0.3f, 7, 0.38873954419890533},
        {"triangle after a peak at 0.3", GrainWindowShape::Triangle, 0.8f, 0.3f, 7, 0.42857143586995683},
        {"Gaussian width 0.8 after 0.3", GrainWindowShape::Gaussian, 0.8f, 0.3f, 7, 0.5846985986827716},
        {"Tukey width 0.8 after 0.3", GrainWindowShape::Tukey, 0.8f, 0.3f, 7, 0.5559822398317192},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GrainWindow w = make_grain_window(row.width, row.peak, row.shape, 11);
        EXPECT_NEAR(grain_window_value(w, row.age), row.want, 1e-14);
        // Ages run from 0 to 10. Both ends are exactly 0, which keeps a grain from starting or
        // stopping with a click, and an age past the end also reads 0 and not a value from beyond
        // the curve.
        EXPECT_EQ(grain_window_value(w, 0), 0.0);
        EXPECT_EQ(grain_window_value(w, 10), 0.0);
        EXPECT_EQ(grain_window_value(w, 11), 0.0);
        // Age 5 is the middle, which is the top of the window only when the peak is at 0.5.
        if (row.peak == 0.5f) {
            EXPECT_NEAR(grain_window_value(w, 5), 1.0, 1e-15);
        }
    }
    // The shortest grain (1 ms at 8000 Hz): 8 samples, silent first and last.
    const GrainWindow shortest = make_grain_window(0.5f, 0.5f, GrainWindowShape::Hann, 8);
    EXPECT_EQ(grain_window_value(shortest, 0), 0.0);
    EXPECT_EQ(grain_window_value(shortest, 7), 0.0);
    EXPECT_GT(grain_window_value(shortest, 1), 0.0);

    // Peak at 0.05: every shape reaches 1 at 5 % of the grain and falls from there.
    for (const GrainWindowShape shape : {GrainWindowShape::Hann, GrainWindowShape::Triangle,
                                         GrainWindowShape::Gaussian, GrainWindowShape::Tukey}) {
        SCOPED_TRACE(static_cast<int>(shape));
        const GrainWindow w = make_grain_window(0.5f, 0.05f, shape, 201);
        // 0.05 x 200 = 10, so age 10 is the peak. The peak is passed as a float, and 0.05 is not
        // exact there, which is why this tolerance is wider than the one in the table above.
        EXPECT_NEAR(grain_window_value(w, 10), 1.0, 1e-6);
        for (std::uint64_t a = 10; a < 199; ++a) {
            // The small allowance covers rounding where neighbouring values are meant to be equal,
            // such as on the flat top of the Tukey shape.
            ASSERT_LE(grain_window_value(w, a + 1), grain_window_value(w, a) + 1e-15) << a;
        }
    }
    // A Gaussian of width 1 is broad but still starts and ends at 0.
    const GrainWindow broad = make_grain_window(1.0f, 0.5f, GrainWindowShape::Gaussian, 1001);
    EXPECT_LT(grain_window_value(broad, 1), 0.01);
    EXPECT_LT(grain_window_value(broad, 999), 0.01);
    EXPECT_GT(grain_window_value(broad, 250), 0.5);
}

TEST(GrainWindowCache, BindsPreparedTablesAndMemoStamps) {
    // Eight slots, two descriptor entries, 64 value entries and the index mask 63. Two descriptors
    // are few enough for the third window below to force an eviction.
    const GrainStorageLayout layout{8, 2, 64, 63};
    auto table = std::make_shared<const PreparedGrainWindow>(prepare_grain_window(0.5f, 0.5f,
                                                                                  GrainWindowShape::Gaussian, 100));
    GrainWindowCache cache(layout, GrainWindowBinding{0, table, {}});

    // The bound table's exact descriptor reads the table; ages past it are computed.
    const GrainWindow prepared = cache.bind(0.5f, 0.5f, GrainWindowShape::Gaussian, 100, 10.0);
    // Stamp 0 means not memoised: a window read from the bound table needs no entry among the
    // memoised values.
    EXPECT_TRUE(prepared.prepared);
    EXPECT_EQ(prepared.memo_stamp, 0u);
    // The table belongs to a window of 100 samples, so the ages 105, 112 and 119 lie past it and
    // must give the same result as the plain formula.
    for (std::uint64_t a = 0; a < 120; a += 7) {
        EXPECT_EQ(cache.value(prepared, a), grain_window_value(prepared, a)) << a;
    }

    // Other windows get stamps: equal descriptors share one, a third window
    // evicts round-robin, triangles are never memoised.
    const GrainWindow a = cache.bind(0.5f, 0.5f, GrainWindowShape::Gaussian, 101, 10.0);
    const GrainWindow b = cache.bind(0.5f, 0.5f, GrainWindowShape::Hann, 100, 10.0);
    const GrainWindow a_again = cache.bind(0.5f, 0.5f, GrainWindowShape::Gaussian, 101, 10.0);
    // Window a is one sample longer than the bound table. A table is used only for exactly its own
    // descriptor, since the nearest one would give slightly wrong values.
    EXPECT_FALSE(a.prepared);
    EXPECT_EQ(a.memo_stamp, 1u);
    EXPECT_EQ(b.memo_stamp, 2u);
    EXPECT_EQ(a_again.memo_stamp, 1u);
    EXPECT_EQ(cache.bind(0.5f, 0.5f, GrainWindowShape::Triangle, 100, 10.0).memo_stamp, 0u);
    const GrainWindow c = cache.bind(0.7f, 0.5f, GrainWindowShape::Hann, 100, 10.0);
    EXPECT_EQ(c.memo_stamp, 3u);
    // With two entries, the third window takes entry 0, where a was. Stamps keep counting up and
    // are not tied to an entry, so entry 0 now carries stamp 3.
    EXPECT_EQ(cache.descriptors()[0].stamp, 3u);
    // The same descriptor gets a new stamp after its eviction, not its old 1, so from here on it
    // no longer shares memoised values with the window a bound earlier.
    EXPECT_EQ(cache.bind(0.5f, 0.5f, GrainWindowShape::Gaussian, 101, 10.0).memo_stamp, 4u) << "a was evicted";

    // Memoised values equal computed ones, also when two stamps share
    // entries, and ages beyond the value table (unmasked) are computed.
    EXPECT_TRUE(a.masked_index) << "64 >= 10 x 2";
    // The first pass fills entries and the second can read them back. Reading a and b in turn at
    // the same age makes them compete for entries, and with ages up to 100 in a table of 64 a
    // masked index also repeats within one window. A hit must therefore belong to the right window
    // and age.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint64_t age = 0; age < 101; ++age) {
            ASSERT_EQ(cache.value(a, age), grain_window_value(a, age)) << age;
            ASSERT_EQ(cache.value(b, age), grain_window_value(b, age)) << age;
        }
    }
    const GrainWindow wide_launch = cache.bind(0.5f, 0.5f, GrainWindowShape::Hann, 100, 40.0);
    EXPECT_FALSE(wide_launch.masked_index) << "64 < 40 x 2";
    // The index is not masked for this window, so age 80 would fall outside the 64 entries; the
    // value is computed instead of read.
    EXPECT_EQ(cache.value(wide_launch, 80), grain_window_value(wide_launch, 80));

    // The last stamp is handed out once, then memoising stops.
    cache.set_stamp_counter(0xFFFFFFFFu);
    // The counter has 32 bits and goes from its largest value to 0, which is also the stamp for
    // not memoised. Starting again at 1 would let values stored long ago pass as those of a new
    // window.
    EXPECT_EQ(cache.bind(0.9f, 0.5f, GrainWindowShape::Hann, 50, 10.0).memo_stamp, 0xFFFFFFFFu);
    EXPECT_EQ(cache.stamp_counter(), 0u);
    // The peak differs from the window just bound, so this bind needs a new stamp and cannot share
    // the last one.
    EXPECT_EQ(cache.bind(0.9f, 0.6f, GrainWindowShape::Hann, 50, 10.0).memo_stamp, 0u);

    // Without descriptor entries nothing is memoised; unbound, nothing is prepared.
    GrainWindowCache plain(GrainStorageLayout{4, 0, 0, 0}, GrainWindowBinding{});
    const GrainWindow unmemoised = plain.bind(0.5f, 0.5f, GrainWindowShape::Gaussian, 100, 10.0);
    EXPECT_FALSE(unmemoised.prepared);
    EXPECT_EQ(unmemoised.memo_stamp, 0u);
    // Callers need not check how a window was bound: value() gives the right result with no table
    // and no entries too.
    EXPECT_EQ(plain.value(unmemoised, 30), grain_window_value(unmemoised, 30));
}

// A 220 Hz sine of 0.2 s at the given rate, without levels.
std::shared_ptr<const PreparedSample> grain_test_sample(std::uint32_t rate) {
    auto frames = std::make_shared<SampleFrames>();
    frames->sample_rate = rate;
    // rate / 5 frames last 0.2 s, 9600 at 48000 Hz. The right channel is half the left, so the
    // channels can be told apart.
    for (std::uint32_t i = 0; i < rate / 5; ++i) {
        const auto v = static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / rate));
        frames->left.push_back(v);
        frames->right.push_back(0.5f * v);
    }
    return PreparedSample::make(frames, {}, false);
}

GrainCloud make_grain_test_cloud(std::uint64_t slots, double rate, std::uint32_t seed_base = 7) {
    // Four descriptors and 256 value entries, with 255 as the matching index mask; the number of
    // slots is left to the test.
    const GrainStorageLayout layout{slots, 4, 256, 255};
    // The recording stays at 48000 Hz whatever rate the cloud runs at, so a cloud at 8000 Hz plays
    // it across a rate difference.
    return GrainCloud(grain_test_sample(48000), layout, build_grain_slots(slots), seed_base, GrainWindowBinding{},
                      rate);
}

TEST(GrainCloud, DefaultsLaunchEvery1200SamplesGrainsOf4800) {
    GrainCloud cloud = make_grain_test_cloud(8, 48000.0);
    const GrainControls defaults{};
    std::vector<std::size_t> launches;
    std::uint64_t most_active = 0;
    bool sounded = false;
    for (std::size_t i = 0; i < 6500; ++i) {
        // The count is read before the call, so a change means that this very sample launched a
        // grain, and i is its exact position.
        const std::uint64_t before = cloud.stats.launched;
        const CloudFrame f = grain_cloud_render(cloud, defaults, true, false, 1.0);
        if (cloud.stats.launched != before) {
            launches.push_back(i);
        }
        if (i == 0) {
            EXPECT_EQ(f.left, 0.0f) << "a grain starts silent";
        }
        sounded = sounded || std::abs(f.left) > 0.1f;
        most_active = std::max(most_active, f.active);
        ASSERT_TRUE(std::isfinite(f.left) && std::isfinite(f.right));
    }
    // The first grain starts with the gate and does not wait for an interval to pass. The defaults
    // thus amount to 48000 / 1200 = 40 grains per second, each 100 ms long.
    EXPECT_EQ(launches, (std::vector<std::size_t>{0, 1200, 2400, 3600, 4800, 6000}));
    EXPECT_EQ(cloud.slots[0].window.length, 4800u);
    // 4800 / 1200 = 4 grains overlap. The grain from 0 has ended when the one at 4800 starts, so
    // there are never five.
    EXPECT_EQ(most_active, 4u);
    // The grains launched at 0 and 1200 end at 4800 and 6000; the third would end at 7200, after
    // the 6500 samples rendered here.
    EXPECT_EQ(cloud.stats.completed, 2u);
    EXPECT_TRUE(sounded);

    // The shortest grain: 1 ms at 8000 Hz lasts 8 samples.
    GrainCloud slow = make_grain_test_cloud(8, 8000.0);
    GrainControls shortest{};
    // 0.2 ms is raised to the minimum of 1 ms, which is 8 samples at 8000 Hz.
    shortest.duration_ms = 0.2f;
    grain_cloud_render(slow, shortest, true, false, 1.0);
    EXPECT_EQ(slow.slots[0].window.length, 8u);
    for (int i = 0; i < 7; ++i) {
        grain_cloud_render(slow, shortest, true, false, 1.0);
    }
    // One call above and seven in the loop make 8 samples. The slot is already free after the call
    // that plays the last sample, not one call later.
    EXPECT_EQ(slow.stats.active, 0u);
}

TEST(GrainCloud, FullSlotsDropAndTriggersLaunchWithoutDensity) {
    GrainCloud cloud = make_grain_test_cloud(2, 48000.0);
    GrainControls dense{};
    // One launch per 48 samples means 10 attempts in 480 samples, at 0, 48 and so on to 432.
    // Grains keep the default length of 4800 samples, so neither of the two slots becomes free in
    // that time.
    dense.density = 1000.0f;
    std::size_t dropped_frames = 0;
    for (int i = 0; i < 480; ++i) {
        const CloudFrame f = grain_cloud_render(cloud, dense, true, false, 1.0);
        dropped_frames += f.dropped ? 1 : 0;
        ASSERT_LE(f.active, 2u);
    }
    EXPECT_EQ(cloud.stats.active, 2u);
    EXPECT_EQ(cloud.stats.launched, 2u);
    EXPECT_EQ(cloud.stats.dropped, 8u) << "one launch per 48 samples, all but two dropped";
    // A drop is reported on the frame where it happens and also counted in the totals, and the two
    // must agree. Running grains are not cut off to make room for a new one.
    EXPECT_EQ(dropped_frames, 8u);

    GrainCloud triggered = make_grain_test_cloud(4, 48000.0);
    GrainControls still{};
    still.density = 0.0f;
    // The gate is low here, so the trigger launches a grain by itself.
    grain_cloud_render(triggered, still, false, true, 1.0);
    EXPECT_EQ(triggered.stats.launched, 1u);
    for (int i = 0; i < 100; ++i) {
        // The gate is high for the first 50 calls and then low, while the trigger stays high
        // throughout. With a density of 0 even the rising gate launches nothing.
        grain_cloud_render(triggered, still, i < 50, true, 1.0);
    }
    EXPECT_EQ(triggered.stats.launched, 1u) << "a held trigger and a gate without density launch nothing";
    // The trigger has to go low for one call before it can rise again; the next call then launches
    // the second grain.
    grain_cloud_render(triggered, still, false, false, 1.0);
    grain_cloud_render(triggered, still, false, true, 1.0);
    EXPECT_EQ(triggered.stats.launched, 2u);
}

std::vector<float> grain_note(GrainCloud& cloud, const GrainControls& c, std::size_t frames) {
    std::vector<float> out;
    // One call with the gate low makes the first call of the loop a rising gate, which starts a
    // new note even on a cloud that is still sounding. The output of this call is not kept.
    grain_cloud_render(cloud, c, false, false, 1.0);
    for (std::size_t i = 0; i < frames; ++i) {
        const CloudFrame f = grain_cloud_render(cloud, c, true, false, 1.0);
        // Left and right alternate, so 3000 frames give 6000 values, and one vector comparison
        // covers both channels.
        out.push_back(f.left);
        out.push_back(f.right);
    }
    return out;
}

TEST(GrainCloud, EqualSeedsRepeatAndCheckpointsContinueAlike) {
    GrainControls c{};
    c.density = 400.0f;
    c.duration_ms = 20.0f;
    // Every spread is on, so launch time, length, position, pitch, direction, pan and gain all
    // draw on the random numbers, and a difference in any draw would show in the output.
    c.duration_spread = 1.0f;
    c.launch_spread = 1.0f;
    c.position_spread = 1.0f;
    c.pitch_spread = 1200.0f;
    c.reverse_probability = 0.5f;
    c.pan_spread = 1.0f;
    c.gain_spread = 12.0f;
    c.seed = 99;
    GrainCloud cloud = make_grain_test_cloud(16, 48000.0);
    const std::vector<float> first = grain_note(cloud, c, 3000);
    EXPECT_GT(cloud.stats.cleared + cloud.stats.active, 0u);
    // The second note runs on the same cloud without rebuilding it. It repeats the first because
    // the note start brings the random sequence back to the seed and clears the grains still
    // sounding, which the cleared count below confirms.
    const std::vector<float> second = grain_note(cloud, c, 3000);
    EXPECT_EQ(first, second);
    EXPECT_GT(cloud.stats.cleared, 0u);
    c.seed = 100;
    EXPECT_NE(grain_note(cloud, c, 3000), first);

    // A twin continues exactly like the original.
    GrainCloud twin = make_grain_test_cloud(16, 48000.0, 1234);
    // The twin was built with seed base 1234 and not 7, so equal output afterwards means the
    // checkpoint carries everything that decides the coming grains.
    GrainCloud::copy_checkpoint(twin, cloud);
    for (int i = 0; i < 2000; ++i) {
        const CloudFrame a = grain_cloud_render(cloud, c, true, false, 1.0);
        // The gate is held high from the note before. If the checkpoint left out the previous
        // gate, the twin would see a rising edge here and start a new note.
        const CloudFrame b = grain_cloud_render(twin, c, true, false, 1.0);
        ASSERT_EQ(a.left, b.left) << i;
        ASSERT_EQ(a.active, b.active) << i;
    }
}

TEST(GrainCloud, ReflectOnOneFrameAndReversedGrains) {
    GrainCloud cloud = make_grain_test_cloud(8, 48000.0);
    GrainControls c{};
    c.region_start = 0.5f;
    c.region_end = 0.2f;
    // Boundary 2 reflects at the region's ends. The region has shrunk to one frame because its end
    // lies before its start, so the reflection has no length to work with, yet it must still give
    // a valid position.
    c.boundary = 2;
    c.density = 500.0f;
    c.reverse_probability = 1.0f;
    // 0.5 x 9600 = 4800, the one frame the region holds.
    const double frame = std::floor(0.5 * static_cast<double>(cloud.sample->frame_count()));
    for (int i = 0; i < 1000; ++i) {
        grain_cloud_render(cloud, c, true, false, 1.5);
        for (const GrainSlot& g : cloud.slots) {
            if (g.active) {
                // Despite a speed of 1.5, no active grain may leave the frame. The rate factor
                // below is negative for each grain because the reverse probability is 1.
                ASSERT_EQ(g.position, frame) << i;
                ASSERT_LT(g.rate_factor, 0.0) << i;
            }
        }
    }
    // The checks in the loop cover active slots and would pass if no grain had ever been launched,
    // so this makes sure that some were.
    EXPECT_GT(cloud.stats.launched, 5u);
}

}  // namespace
