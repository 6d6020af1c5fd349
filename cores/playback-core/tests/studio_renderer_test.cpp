// The studio renderer: construction from a transport record (gains, rate,
// ramp, strips, start playhead), and the render block's transport (end
// behaviours, loop wrap and fades, seeks), gain smoothing, clipping,
// sanitising and buffer lengths, with no allocation on the rendering side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "playback_core/studio_renderer.hpp"
#include "test_support/allocation_counter.hpp"

namespace playback_core {
namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;
using sync_core::EndBehaviour;
using sync_core::FrameRange;

// Stands for an unusable number in gains, ramp times and samples. NaN is unequal to itself, so the
// tests compare with the replacement value and never with this one.
constexpr float studio_nan = std::numeric_limits<float>::quiet_NaN();

// Joins the channels into one planar buffer, left half then right half, so both vectors must have
// the same length. Preparing at the buffer's own rate keeps the samples unresampled, which lets
// the tests expect exact values.
PlayerTrack studio_stereo_track(std::vector<float> left, std::vector<float> right, std::uint32_t rate = 48000) {
    std::vector<float> planar = std::move(left);
    planar.insert(planar.end(), right.begin(), right.end());
    auto buffer = std::make_shared<const AudioBuffer>(AudioBuffer{PcmLayout::stereo(), std::move(planar), rate, true});
    auto track = prepare_shared_track({"track", buffer, nullptr}, rate);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. The line after it relies on the track being there.
    EXPECT_TRUE(track.has_value());
    return std::move(*track);
}

// The mono counterpart: the same sample is heard on both sides, so most tests below need to look
// only at the left one.
PlayerTrack studio_mono_track(std::vector<float> values, std::uint32_t rate = 48000) {
    auto buffer = std::make_shared<const AudioBuffer>(AudioBuffer{PcmLayout::mono(), std::move(values), rate, false});
    auto track = prepare_shared_track({"track", buffer, nullptr}, rate);
    EXPECT_TRUE(track.has_value());
    return std::move(*track);
}

// Frame k is 0.25 + k / 10000: every frame tells where it was read.
float studio_ramp_value(std::size_t k) { return 0.25f + static_cast<float>(k) / 10000.0f; }

// The ramp passes 1.0 after frame 7500 (0.25 + 0.75), so later frames are clipped at unit gain and
// no longer tell where they were read.
std::vector<float> studio_ramp(std::size_t frames) {
    std::vector<float> v(frames);
    for (std::size_t k = 0; k < frames; ++k) {
        v[k] = studio_ramp_value(k);
    }
    return v;
}

// A record with defaults for all but the playing flag and the end behaviour; tests change single
// fields on top of it.
TransportSettings studio_record(std::uint8_t playing, EndBehaviour end = EndBehaviour::rewind()) {
    TransportSettings record;
    record.playing = playing;
    record.end_behaviour = end;
    return record;
}

struct StudioBlock {
    std::vector<float> left;
    std::vector<float> right;
};

// Renders one block into buffers filled with 9.0f. That lies outside the clipping range of +-1, so
// a frame the renderer failed to write cannot pass for output.
StudioBlock studio_render(StudioRenderer& r, std::size_t frames) {
    StudioBlock block{std::vector<float>(frames, 9.0f), std::vector<float>(frames, 9.0f)};
    render_studio_block(r, block.left, block.right);
    return block;
}

// Checks that unusable record values are replaced or clamped, both when the renderer is built and
// when a record is applied to it later.
TEST(StudioRendererBuild, RecordValuesAreMadeSafe) {
    std::vector<PlayerTrack> tracks;
    for (int t = 0; t < 4; ++t) {
        tracks.push_back(studio_mono_track(std::vector<float>(1000, 0.1f)));
    }
    TransportSettings record;
    // Three gains for four tracks: 0.5 is kept, NaN becomes 1, 7 is capped at 4, and the fourth
    // track, which has no entry, gets 1.
    record.channel_gains = {0.5f, studio_nan, 7.0f};
    BuiltRenderer built = build_renderer(48000, std::move(tracks), record, 5000);
    const StudioRenderer& r = built.renderer;
    const float expected_gains[] = {0.5f, 1.0f, 4.0f, 1.0f};
    ASSERT_EQ(r.channel_gains.size(), 4u);
    // One-pole smoothing with a time constant of 15 ms: 0.015 x 48000 = 720 frames, which makes
    // the coefficient about 0.00139 per frame.
    const float coefficient = static_cast<float>(1.0 - std::exp(-1.0 / 720.0));
    for (std::size_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(r.channel_gains[t].current, expected_gains[t]);
        // Current and target start equal, so playback begins at the set level and does not glide
        // to it from some default.
        EXPECT_EQ(r.channel_gains[t].target, expected_gains[t]);
        EXPECT_EQ(r.channel_gains[t].coefficient, coefficient);
    }
    EXPECT_EQ(r.longest_frames, 1000u);
    EXPECT_EQ(r.position, 999.0);  // the start frame clamped to the last frame
    EXPECT_EQ(r.shared->position_frames.load(), 999u);
    // The start frame is set directly and not left as a pending seek, which the first block would
    // otherwise carry out again.
    EXPECT_EQ(r.shared->seek_request.load(), sync_core::no_seek_request);
    EXPECT_FALSE(r.playing);
    EXPECT_EQ(built.control.sample_rate, 48000u);
    EXPECT_EQ(r.strips.size(), 4u);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        double rate;
        float ramp_seconds;
        float master;
        std::uint32_t sample_rate;
        double expected_rate;
        double expected_ramp_frames;
        float expected_master;
    };
    // The rate is held to 0.25..2 and falls back to 1 when it is not finite. Ramp frames are
    // seconds times sample rate, 0.004 x 44100 = 176.4, with the seconds held to 0..0.1 and NaN
    // giving 0. The master gain is held to 0..4; a NaN or infinite one becomes 1.
    const Case cases[] = {
        {"fast rate, 4 ms ramp", 3.0, 0.004f, -1.0f, 44100, 2.0, 176.4, 0.0f},
        {"slow rate, ramp capped at 0.1 s", 0.1, 0.5f, inf, 44100, 0.25, 4410.0, 1.0f},
        {"NaN rate, NaN ramp", nan, studio_nan, studio_nan, 44100, 1.0, 0.0, 1.0f},
        {"infinite rate, negative ramp", -std::numeric_limits<double>::infinity(), -1.0f, 9.0f, 48000, 1.0, 0.0,
         4.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportSettings row;
        row.rate = c.rate;
        row.ramp_seconds = c.ramp_seconds;
        row.master_gain = c.master;
        BuiltRenderer one = build_renderer(c.sample_rate, {}, row, 0);
        EXPECT_EQ(one.renderer.rate, c.expected_rate);
        // Compared with a tolerance because 0.004f is not exactly 0.004, and the product in double
        // shows the difference.
        EXPECT_NEAR(one.renderer.ramp_frames, c.expected_ramp_frames, 1e-4);
        EXPECT_EQ(one.renderer.master_gain.current, c.expected_master);
        EXPECT_EQ(one.renderer.master_gain.target, c.expected_master);
        // The same record applied later gives the same values.
        StudioRenderer& later = one.renderer;
        // Moves the values away from the built ones first; otherwise the checks below would pass
        // even if applying the record did nothing.
        later.rate = 1.5;
        later.ramp_frames = 3.0;
        apply_transport_record(later, row);
        EXPECT_EQ(later.rate, c.expected_rate);
        EXPECT_NEAR(later.ramp_frames, c.expected_ramp_frames, 1e-4);
        // Only the target is checked after a later record, as the current gain moves to it during
        // rendering.
        EXPECT_EQ(later.master_gain.target, c.expected_master);
        // No tracks: no material, playhead 0, no gains, no strips.
        EXPECT_EQ(later.longest_frames, 0u);
        EXPECT_EQ(later.position, 0.0);
        EXPECT_TRUE(later.channel_gains.empty());
        EXPECT_TRUE(later.strips.empty());
    }
}

TEST(StudioRendererBuild, StripsForTheFirst64TracksAtSupportedRates) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::size_t tracks;
        std::size_t present_strips;
    };
    // The first row goes past the limit of 64 strips; the second uses a rate at which no strip can
    // be made.
    const Case cases[] = {
        {"70 tracks at 48 kHz", 48000, 70, 64},
        {"4 tracks at 4 kHz", 4000, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PlayerTrack> tracks;
        // A level of 0.01 keeps the sum of 70 tracks at 0.7, below clipping, so a missing track
        // would show in the output.
        for (std::size_t t = 0; t < c.tracks; ++t) {
            tracks.push_back(studio_mono_track(std::vector<float>(64, 0.01f), c.rate));
        }
        BuiltRenderer built = build_renderer(c.rate, std::move(tracks), studio_record(1), 0);
        StudioRenderer& r = built.renderer;
        EXPECT_EQ(r.channel_gains.size(), c.tracks);
        // The list has an entry for each track up to 64 even where no strip exists; such an entry
        // is an empty optional, so code that uses a strip has to check it first.
        EXPECT_EQ(r.strips.size(), std::min<std::size_t>(c.tracks, 64));
        std::size_t present = 0;
        for (const auto& strip : r.strips) {
            present += strip.has_value() ? 1 : 0;
        }
        EXPECT_EQ(present, c.present_strips);
        // Every track plays, with or without a strip.
        const StudioBlock block = studio_render(r, 4);
        // The tolerance allows for rounding while up to 70 small floats are added, and is far
        // smaller than the 0.01 one track contributes.
        EXPECT_NEAR(block.left[0], 0.01f * static_cast<float>(c.tracks), 1e-5f);
    }
}

// One track of 1,000 frames from frame 990, blocks of 16: the end arrives
// at output frame 10; a record with playing set afterwards restarts at 0
// under Rewind and leaves the block silent under Hold.
TEST(StudioRenderBlock, EndOfMaterialUnderRewindAndHold) {
    for (const EndBehaviour end : {EndBehaviour::rewind(), EndBehaviour::hold()}) {
        const bool rewind = end == EndBehaviour::rewind();
        SCOPED_TRACE(rewind ? "Rewind" : "Hold");
        std::vector<PlayerTrack> tracks;
        tracks.push_back(studio_mono_track(studio_ramp(1000)));
        BuiltRenderer built = build_renderer(48000, std::move(tracks), studio_record(1, end), 990);
        StudioRenderer& r = built.renderer;
        const StudioBlock first = studio_render(r, 16);
        for (std::size_t i = 0; i < 16; ++i) {
            SCOPED_TRACE(i);
            // Frames 990 to 999 fill the first ten places, and the rest of the block must be
            // written as zeros, not left alone.
            EXPECT_EQ(first.left[i], i < 10 ? studio_ramp_value(990 + i) : 0.0f);
        }
        // Running off the end leaves the playhead at 1000, one past the last frame, unlike a seek,
        // which stops at 999.
        EXPECT_EQ(r.shared->position_frames.load(), 1000u);
        EXPECT_EQ(r.shared->playing.load(), 0);
        EXPECT_EQ(r.shared->ended.load(), 1);

        // The renderer cleared its own playing state at the end. Posting a record with playing set
        // is how the control side asks for a new start, and the end behaviour decides whether that
        // has any effect.
        built.control.transport.post_latest_state(studio_record(1, end));
        const StudioBlock again = studio_render(r, 4);
        if (rewind) {
            EXPECT_EQ(again.left[0], studio_ramp_value(0));
            EXPECT_EQ(again.left[3], studio_ramp_value(3));
            // Four frames played from 0, so the restart and its first block happen in the same
            // call, and the ended flag is taken back.
            EXPECT_EQ(r.shared->position_frames.load(), 4u);
            EXPECT_EQ(r.shared->ended.load(), 0);
        } else {
            EXPECT_EQ(again.left, std::vector<float>(4, 0.0f));
            EXPECT_EQ(r.shared->ended.load(), 1);
            EXPECT_EQ(r.shared->position_frames.load(), 1000u);
        }
    }
}

TEST(StudioRenderBlock, LoopWrapsWithFadesAtItsEdges) {
    std::vector<PlayerTrack> tracks;
    tracks.push_back(studio_mono_track(studio_ramp(1000)));
    TransportSettings record = studio_record(1);
    // The end is exclusive: 199 is the last frame heard and 200 wraps to 100.
    record.loop = FrameRange{100, 200};
    BuiltRenderer built = build_renderer(48000, std::move(tracks), record, 0);
    StudioRenderer& r = built.renderer;

    // From 199.5 the read stops at frame 199, then the loop goes on at 100.5.
    r.position = 199.5;
    const StudioBlock wrap = studio_render(r, 2);
    EXPECT_EQ(wrap.left[0], studio_ramp_value(199));
    EXPECT_FLOAT_EQ(wrap.left[1], (studio_ramp_value(100) + studio_ramp_value(101)) / 2.0f);

    // A 10-frame ramp: 0 one frame before the loop end and at its start,
    // smoothstep(0.5) half way in, full level after 10 frames.
    r.ramp_frames = 10.0;
    r.position = 195.0;
    // The fade-out level is smoothstep((200 - p - 1) / 10): position 198 gives smoothstep(0.1) = 3
    // x 0.01 - 2 x 0.001 = 0.028 and 199 gives 0. After the wrap it is smoothstep((p - 100) / 10),
    // so 105 gives 0.5 and 110 is at full level again.
    const StudioBlock faded = studio_render(r, 20);  // 195..199, then 100..114
    EXPECT_EQ(faded.left[4], 0.0f);                  // position 199
    EXPECT_NEAR(faded.left[3], studio_ramp_value(198) * 0.028f, 1e-6f);  // smoothstep(0.1)
    EXPECT_EQ(faded.left[5], 0.0f);                                      // position 100
    EXPECT_FLOAT_EQ(faded.left[10], studio_ramp_value(105) * 0.5f);
    EXPECT_EQ(faded.left[15], studio_ramp_value(110));
    EXPECT_EQ(faded.left[19], studio_ramp_value(114));
}

TEST(StudioRenderBlock, SeekClampsToTheLastFrameAndResetsTheStrips) {
    std::vector<PlayerTrack> tracks;
    tracks.push_back(studio_mono_track(studio_ramp(1000)));
    BuiltRenderer built = build_renderer(48000, std::move(tracks), studio_record(1), 0);
    StudioRenderer& r = built.renderer;
    // The neutral settings are changed to a 6 dB shelf with bypass off, so the first band really
    // filters and builds up a memory that a reset can be seen to clear.
    fx_core::TrackEffectsSettings bright = fx_core::TrackEffectsSettings::neutral();
    bright.low_shelf_gain = 6.0f;
    bright.bypass = false;
    ASSERT_TRUE(r.strips[0]->apply_settings(bright).has_value());
    // Plays enough signal through the strip to fill the filter's memory; the check after it makes
    // sure there is something to reset.
    studio_render(r, 256);
    EXPECT_FALSE(r.strips[0]->bands()[0].is_silent());

    built.control.transport.post_latest_state(studio_record(0));  // paused: the strips stand still
    // The seek is asked for while paused and must be carried out in that block all the same, with
    // the playhead published even though nothing plays.
    r.shared->request_seek(5000);
    const StudioBlock paused = studio_render(r, 8);
    EXPECT_EQ(paused.left, std::vector<float>(8, 0.0f));
    EXPECT_EQ(r.position, 999.0);
    EXPECT_EQ(r.shared->position_frames.load(), 999u);
    // A paused block does not run the strips, so the cleared memory must come from the seek.
    // Without the reset, the tail of the old place would be heard at the new one.
    EXPECT_TRUE(r.strips[0]->bands()[0].is_silent());

    // The largest frame number there is must leave the playhead on the last frame and not wrap
    // round to a small one.
    r.shared->request_seek(std::numeric_limits<std::uint64_t>::max());
    studio_render(r, 8);
    EXPECT_EQ(r.position, 999.0);
}

TEST(StudioRenderBlock, GainStepIsSmoothedOver15Milliseconds) {
    std::vector<PlayerTrack> tracks;
    // A constant 1.0 makes each output sample equal to the gain at that frame. Two seconds of
    // material cover the 72,000 frames rendered below without reaching the end.
    tracks.push_back(studio_mono_track(std::vector<float>(96000, 1.0f)));
    BuiltRenderer built = build_renderer(48000, std::move(tracks), studio_record(1), 0);
    StudioRenderer& r = built.renderer;
    // Omitting the gains would mean unit gain, so the mute has to be an explicit 0.
    TransportSettings silent = studio_record(1);
    silent.channel_gains = {0.0f};
    built.control.transport.post_latest_state(silent);
    const StudioBlock block = studio_render(r, 4800);
    float previous = 1.0f;
    float largest_step = 0.0f;
    for (float v : block.left) {
        // For an exponential the first step is the largest: 1.0 x 0.00139, just under the limit
        // checked below. A jump would give 1.0, and a ramp that is not smoothed per frame would
        // show larger stairs.
        largest_step = std::max(largest_step, previous - v);
        EXPECT_LE(v, previous);
        previous = v;
    }
    EXPECT_LE(largest_step, 0.0014f);
    // 4.6 time constants of 15 ms: about 69 ms.
    EXPECT_GT(block.left[48 * 68], 0.01f);
    // The gain after t ms is exp(-t / 15): 0.0107 at 68 ms and 0.0094 at 70 ms, so the two checks
    // enclose the crossing of 0.01.
    EXPECT_LT(block.left[48 * 70], 0.01f);
    // Within 1.5 s the gain reaches an exact 0 (it does not stop on a
    // subnormal), and so does the muted track's output.
    const StudioBlock later = studio_render(r, 67200);
    // 72,000 frames are 100 time constants, where a plain exponential would stand at about 4e-44,
    // a subnormal float. Equality with 0 therefore requires the smoothing to settle on its target.
    EXPECT_EQ(r.channel_gains[0].current, 0.0f);
    EXPECT_EQ(later.left.back(), 0.0f);
    EXPECT_EQ(later.right.back(), 0.0f);
}

// Single blocks of three stereo tracks, 48 kHz, playing from frame 0.
TEST(StudioRenderBlock, MixClipsSanitisesAndKeepsToTheShorterBuffer) {
    struct Case {
        const char* name;
        float track_left;   // every frame of each track
        float track_right;
        // Only this one sample of one track can differ from the constant level, so a row can place
        // a NaN in a single channel of a single frame.
        float nan_frame_left;  // frame 3 of track 0, left
        std::uint8_t playing;
        double rate;
        std::size_t left_length;
        std::size_t right_length;
        float expected_left;  // frames 0..2 and 4
        float expected_right;
        float expected_left_3;
    };
    // The sums are taken before clipping: three tracks at 1.0 make 3.0 and come out as 1.0, three
    // at 0.1 make 0.3. With a NaN in one track the whole left sum of frame 3 becomes 0, not the
    // 0.2 of the other two, while the right stays at 0.6.
    const Case cases[] = {
        {"three full-scale tracks clip to +-1", 1.0f, -1.0f, 1.0f, 1, 1.0, 8, 8, 1.0f, -1.0f, 1.0f},
        {"a NaN zeroes only its channel", 0.1f, 0.2f, studio_nan, 1, 1.0, 8, 8, 0.3f, 0.6f, 0.0f},
        {"paused: zeros", 0.1f, 0.2f, 0.1f, 0, 1.0, 8, 8, 0.0f, 0.0f, 0.0f},
        {"512 and 500 frames render 500", 0.1f, 0.2f, 0.1f, 1, 1.0, 512, 500, 0.3f, 0.6f, 0.3f},
        {"rate 0.5 on constant tracks", 0.1f, 0.2f, 0.1f, 1, 0.5, 8, 8, 0.3f, 0.6f, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PlayerTrack> tracks;
        for (int t = 0; t < 3; ++t) {
            // 600 frames are more than the longest block here, so no row runs into the end of its
            // material.
            std::vector<float> left(600, c.track_left);
            if (t == 0) {
                left[3] = c.nan_frame_left;
            }
            tracks.push_back(studio_stereo_track(std::move(left), std::vector<float>(600, c.track_right)));
        }
        TransportSettings record = studio_record(c.playing);
        record.rate = c.rate;
        BuiltRenderer built = build_renderer(48000, std::move(tracks), record, 0);
        StudioRenderer& r = built.renderer;
        // 7.0f lies outside the clipping range, so a frame beyond the rendered length can be
        // recognised as untouched.
        std::vector<float> left(c.left_length, 7.0f);
        std::vector<float> right(c.right_length, 7.0f);
        // Called directly, not through studio_render, because that helper gives both sides the
        // same length.
        render_studio_block(r, left, right);
        const std::size_t n = std::min(c.left_length, c.right_length);
        for (std::size_t i : {0u, 1u, 2u, 4u}) {
            SCOPED_TRACE(i);
            // The NaN frame at rate 0.5 is heard at output frames 6 and 7.
            const bool nan_frame = c.rate == 1.0 ? i == 3 : (i == 6 || i == 7);
            if (!nan_frame) {
                EXPECT_FLOAT_EQ(left[i], c.expected_left);
                EXPECT_FLOAT_EQ(right[i], c.expected_right);
            }
        }
        // Frame 3 of the output is source frame 3 only at rate 1, so its own expectation applies
        // only there.
        if (c.rate == 1.0) {
            EXPECT_FLOAT_EQ(left[3], c.expected_left_3);
            EXPECT_FLOAT_EQ(right[3], c.expected_right);
        }
        // In the 512 and 500 row the last 12 left frames must keep their fill: the renderer writes
        // nothing past the shorter side.
        for (std::size_t i = n; i < c.left_length; ++i) {
            ASSERT_EQ(left[i], 7.0f) << i;
        }
        // The playhead moves by the frames rendered times the rate: 500 for the uneven buffers, 8
        // x 0.5 = 4 at half speed, and 0 while paused.
        const double advanced = c.playing ? static_cast<double>(n) * c.rate : 0.0;
        EXPECT_EQ(r.position, advanced);
    }
}

TEST(StudioRenderBlock, SlowRateInterpolatesAndInvalidLoopsAreIgnored) {
    // Rate 0.5: every source frame is heard for two output frames, the
    // second half way to the next frame.
    std::vector<PlayerTrack> tracks;
    tracks.push_back(studio_mono_track(studio_ramp(100)));
    TransportSettings slow = studio_record(1);
    slow.rate = 0.5;
    // From frame 10 at rate 0.5 the six outputs are read at 10, 10.5, 11, 11.5, 12 and 12.5.
    BuiltRenderer built = build_renderer(48000, std::move(tracks), slow, 10);
    const StudioBlock block = studio_render(built.renderer, 6);
    for (std::size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(block.left[2 * j], studio_ramp_value(10 + j));
        EXPECT_FLOAT_EQ(block.left[2 * j + 1], (studio_ramp_value(10 + j) + studio_ramp_value(11 + j)) / 2.0f);
    }

    struct LoopCase {
        const char* name;
        FrameRange loop;
    };
    // The first loop has its end before its start; the second starts at 150 in material of 120
    // frames. Neither may cause a wrap or a jump.
    for (const LoopCase c : {LoopCase{"start after end", {300, 200}}, LoopCase{"start beyond the material", {150, 400}}}) {
        SCOPED_TRACE(c.name);
        std::vector<PlayerTrack> one;
        one.push_back(studio_mono_track(studio_ramp(120)));
        TransportSettings record = studio_record(1);
        record.loop = c.loop;
        // 0.004 s is 192 frames, longer than the material. If an ignored loop still brought its
        // fades along, the levels would differ from the plain ramp compared below.
        record.ramp_seconds = 0.004f;
        BuiltRenderer looped = build_renderer(48000, std::move(one), record, 0);
        // 120 frames of material and 8 more, so the block also shows the ordinary end being
        // reached instead of a loop.
        const StudioBlock whole = studio_render(looped.renderer, 128);
        for (std::size_t i = 0; i < 120; ++i) {
            ASSERT_EQ(whole.left[i], studio_ramp_value(i)) << i;
        }
        EXPECT_EQ(whole.left[120], 0.0f);
        EXPECT_EQ(looped.renderer.shared->ended.load(), 1);
    }
}

// The transport the application never uses: Wrap, StopAt with its fade,
// skip ranges (to their end, or to the loop start when they cover the loop's
// end). One block from `start` on 1,000 frames; each expected frame is a
// source frame times a factor (0: silence).
TEST(StudioRenderBlock, WrapStopAtAndSkipRanges) {
    // With a factor of 0 the frame number is not used; the test then expects plain silence.
    struct Heard {
        std::size_t frame;
        float factor;
    };
    struct Case {
        const char* name;
        std::optional<FrameRange> loop;
        std::optional<FrameRange> skip;
        EndBehaviour end;
        double start;
        double ramp_frames;
        std::vector<Heard> expected;
        // The playhead after the block, which is the next frame to play: after 997, 998, 999, 0, 1
        // it is 2.
        std::uint64_t position_after;
        bool ended;
    };
    const float ss09 = 0.972f;  // smoothstep(0.9); the fade is smoothstep((500 - p - 1) / 10)
    // Ranges exclude their end, so the jump from 199 lands on 300. In the last row the skip would
    // end at 250, past the loop end of 200; the playhead goes to 100 instead, and one silent frame
    // is put out in between.
    const std::vector<Case> cases = {
        {"Wrap goes on at 0", std::nullopt, std::nullopt, EndBehaviour::wrap(), 997, 0.0,
         {{997, 1}, {998, 1}, {999, 1}, {0, 1}, {1, 1}}, 2, false},
        {"StopAt fades out and ends at its frame", std::nullopt, std::nullopt, EndBehaviour::stop_at(500), 490, 10.0,
         {{490, ss09}, {491, 0.896f}, {492, 0.784f}, {493, 0.648f}, {494, 0.5f}, {495, 0.352f}, {496, 0.216f},
          {497, 0.104f}, {498, 0.028f}, {499, 0}, {0, 0}, {0, 0}},
         500, true},
        {"a skip range is jumped to its end", std::nullopt, FrameRange{200, 300}, EndBehaviour::rewind(), 198, 0.0,
         {{198, 1}, {199, 1}, {300, 1}, {301, 1}}, 302, false},
        {"a skip range over the loop's end goes to the loop start, silent once", FrameRange{100, 200},
         FrameRange{150, 250}, EndBehaviour::rewind(), 148, 0.0, {{148, 1}, {149, 1}, {0, 0}, {100, 1}, {101, 1}}, 102,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PlayerTrack> tracks;
        tracks.push_back(studio_mono_track(studio_ramp(1000)));
        TransportSettings record = studio_record(1, c.end);
        record.loop = c.loop;
        record.skip = c.skip;
        BuiltRenderer built = build_renderer(48000, std::move(tracks), record, 0);
        StudioRenderer& r = built.renderer;
        // Start and ramp are written straight into the renderer after it is built, so the ramp can
        // be given in frames.
        r.position = c.start;
        r.ramp_frames = c.ramp_frames;
        // A fast-moving gain would blur the factors: the gains stand at 1.
        const StudioBlock block = studio_render(r, c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(i);
            const Heard h = c.expected[i];
            EXPECT_NEAR(block.left[i], h.factor == 0 ? 0.0f : studio_ramp_value(h.frame) * h.factor, 1e-3f);
        }
        EXPECT_EQ(r.shared->position_frames.load(), c.position_after);
        EXPECT_EQ(r.shared->ended.load(), c.ended ? 1 : 0);
    }
}

// Record intake, a parked return, seeks and rendering never allocate or
// free on the rendering thread.
TEST(StudioRenderBlock, RenderingNeitherAllocatesNorFrees) {
    std::vector<PlayerTrack> tracks;
    for (int t = 0; t < 5; ++t) {
        tracks.push_back(studio_stereo_track(studio_ramp(4096), studio_ramp(4096)));
    }
    BuiltRenderer built = build_renderer(48000, std::move(tracks), studio_record(1), 0);
    StudioRenderer& r = built.renderer;
    // Made before any counting starts, so that the output buffers do not appear in the totals.
    std::vector<float> left(256);
    std::vector<float> right(256);
    test_support::AllocationCounts counts;
    for (int round = 0; round < 12; ++round) {
        TransportSettings record = studio_record(1);
        record.channel_gains = {0.5f, 0.25f, 1.0f, 1.0f, 0.75f};
        record.loop = FrameRange{100, 3000};
        record.ramp_seconds = 0.004f;
        // Each round has its own rate, so the renderer's rate tells which record it took last.
        record.rate = 0.75 + 0.01 * round;
        // Without draining the return ring fills after 8 blocks; the box of
        // the ninth is parked until the ring has room again.
        TransportSettings* box = new TransportSettings(std::move(record));
        // Puts the new box in the slot and gets back the one still waiting there, if the renderer
        // never took it. That box is owned by this side again and is deleted here; deleting null
        // is harmless.
        delete built.control.transport.ring().exchange_slot(box);
        r.shared->request_seek(static_cast<std::uint64_t>(round) * 200);
        // Opened after the box is made and the seek is posted, so only the render call is counted,
        // not the work of the control side.
        test_support::AllocationScope scope;
        render_studio_block(r, left, right);
        const auto block_counts = scope.counts();
        counts.allocations += block_counts.allocations;
        counts.frees += block_counts.frees;
    }
    EXPECT_TRUE(r.transport.has_parked());
    // Zero frees as well as zero allocations: a used box must travel back to the control side and
    // not be deleted by the renderer, even when the ring has no room.
    EXPECT_EQ(counts, test_support::AllocationCounts{});
    EXPECT_EQ(r.rate, 0.75 + 0.01 * 8);  // records 9 to 12 wait behind the parked box
    // Frees the returned boxes on the control side and makes room, so the next block can hand over
    // the parked box and take a record again.
    built.control.transport.drain_returned_boxes();
    render_studio_block(r, left, right);
    EXPECT_FALSE(r.transport.has_parked());
    // The renderer goes straight from round 8 to round 11. The records of rounds 9 and 10 were
    // replaced in the slot before it could take them, so just the latest state counts.
    EXPECT_EQ(r.rate, 0.75 + 0.01 * 11);
}

}  // namespace
}  // namespace playback_core

namespace playback_core {
namespace {

// A mono ramp whose render has published `ready` of its frames.
struct FillingTrack {
    // Shared with the source below, so what the test publishes here reaches the track inside the
    // renderer.
    std::shared_ptr<RenderProgress> progress = std::make_shared<RenderProgress>();
    PlayerTrack track;
};

// The whole ramp is in the buffer from the start; only the published count says how much may be
// played. The tests thereby see the waiting itself and never read unfinished samples.
FillingTrack studio_filling_track(std::size_t frames) {
    FillingTrack filling;
    auto buffer = std::make_shared<const AudioBuffer>(AudioBuffer{PcmLayout::mono(), studio_ramp(frames), 48000, false});
    auto track = prepare_shared_track({"track", buffer, filling.progress}, 48000);
    EXPECT_TRUE(track.has_value());
    filling.track = std::move(*track);
    return filling;
}

TEST(StudioRendererHold, APlayheadAtTheRenderedEndWaitsSilentlyAndPlaysOnOnceTheRenderIsAhead) {
    FillingTrack filling = studio_filling_track(96000);
    std::vector<PlayerTrack> tracks;
    // Copies the track, which still refers to the same progress, so `filling` can go on steering
    // it.
    tracks.push_back(filling.track);
    BuiltRenderer built = build_renderer(48000, std::move(tracks), studio_record(1), 0);
    StudioRenderer& r = built.renderer;

    filling.progress->publish(1000);
    StudioBlock block = studio_render(r, 512);
    EXPECT_EQ(block.left[511], studio_ramp_value(511)) << "the block lies inside the rendered part";
    EXPECT_FALSE(r.shared->holding.load());
    // This block needs frames 512 to 1023 and only 1000 are published. It waits as a whole, with
    // the playhead left at 512, and does not play the 488 frames that are ready.
    block = studio_render(r, 512);
    EXPECT_TRUE(r.shared->holding.load()) << "frames 512..1024 are not all rendered";
    EXPECT_EQ(r.shared->position_frames.load(), 512u);
    EXPECT_EQ(r.shared->playing.load(), 1) << "holding is still playing";
    EXPECT_TRUE(std::all_of(block.left.begin(), block.left.end(), [](float x) { return x == 0.0f; }));

    // One more block's worth is not enough: a held playhead waits for half a
    // second of material (24,000 frames) ahead of it.
    filling.progress->publish(2000);
    // 2000 published frames are 1488 ahead of the playhead. That would fill this block, but
    // resuming on so little would soon stop again.
    studio_render(r, 512);
    EXPECT_TRUE(r.shared->holding.load());
    // Exactly the half second ahead of frame 512, so the limit itself is already enough to go on.
    filling.progress->publish(512 + 24000);
    block = studio_render(r, 512);
    EXPECT_FALSE(r.shared->holding.load());
    EXPECT_EQ(block.left[0], studio_ramp_value(512)) << "it plays on from where it stopped, nothing skipped";

    // A loop inside the rendered part never waits; a seek past it does.
    TransportSettings looped = studio_record(1);
    // The loop ends at 2048, far inside the 24,512 published frames. Twenty blocks of 512 go round
    // it five times, although the count does not move.
    looped.loop = FrameRange{0, 2048};
    apply_transport_record(r, looped);
    for (int i = 0; i < 20; ++i) {
        studio_render(r, 512);
        EXPECT_FALSE(r.shared->holding.load());
    }
    // Takes the loop away again before the seek, so the playhead can stay at 60000, outside the
    // old loop.
    apply_transport_record(r, studio_record(1));
    r.shared->request_seek(60000);
    studio_render(r, 512);
    EXPECT_TRUE(r.shared->holding.load());
    // The seek is carried out even though the target is not rendered: the playhead waits at the
    // new place, not at the old one.
    EXPECT_EQ(r.shared->position_frames.load(), 60000u);

    // A finished render releases the hold, whatever the count says.
    filling.progress->finish(RenderProgress::Complete);
    // The published count is still 24,512, far below 60000, so only the finished state can have
    // let this block play.
    block = studio_render(r, 512);
    EXPECT_FALSE(r.shared->holding.load());
    EXPECT_EQ(r.shared->position_frames.load(), 60512u);
    EXPECT_EQ(block.left[0], 1.0f) << "frame 60000 (6.25) clipped";
}

}  // namespace
}  // namespace playback_core
