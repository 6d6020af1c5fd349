// Player tracks: the frame layouts of direct buffers, reads at fractional
// and invalid positions on both track kinds, preparation (shared buffer
// kept, other rates resampled, refused sources) and the error mapping of
// the audio foundations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "playback_core/audio_error_mapping.hpp"
#include "playback_core/player_track.hpp"
#include "test_support/allocation_counter.hpp"

namespace playback_core {
namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;

// Builds the immutable, shared buffer the cases read. `samples` holds whole frames one after
// another when `planar` is false, and one channel after another when it is true. The shared
// pointer matters: preparation is expected to keep this very buffer, and a resampled copy is kept
// for as long as its source buffer lives.
std::shared_ptr<const AudioBuffer> track_buffer(PcmLayout layout, bool planar, std::vector<float> samples,
                                                std::uint32_t rate = 48000) {
    return std::make_shared<const AudioBuffer>(AudioBuffer{layout, std::move(samples), rate, planar});
}

// Reads each row twice, first with the format and the raw samples, then through a prepared track,
// so a mismatch shows whether the layout arithmetic or the preparation is at fault.
TEST(PlayerTrack, FrameLayoutsFoldEveryChannelCount) {
    struct Case {
        const char* name;
        std::shared_ptr<const AudioBuffer> buffer;
        FrameLayout layout;
        std::uint64_t frames;
        // Index of the frame to read; the rows choose one past frame 0, so that a wrong stride or
        // channel offset gives a different value.
        std::uint64_t frame;
        StereoFrame expected;
    };
    // Frame counts are the samples divided by the channels, rounded down: 7 samples over three
    // channels give 2 frames, and frame 1 is (2, 7, 4), so left is (2 + 4) / 2 = 3 and right is 7.
    // In the four-channel planar row each channel has 2 samples, so frame 1 is s[1], s[3], s[5],
    // s[7] = 1, 2, 3, 6, which folds to (1 + 3) / 2 = 2 and (2 + 6) / 2 = 4.
    const Case cases[] = {
        {"mono plays the sample on both sides", track_buffer(PcmLayout::mono(), false, {0.1f, 0.2f, 0.3f}),
         FrameLayout::Mono, 3, 1, {0.2f, 0.2f}},
        {"multi of one channel is mono", track_buffer(PcmLayout::multi(1), false, {0.1f, 0.2f}), FrameLayout::Mono, 2,
         1, {0.2f, 0.2f}},
        {"stereo interleaved", track_buffer(PcmLayout::stereo(), false, {1, 2, 3, 4, 5, 6}),
         FrameLayout::StereoInterleaved, 3, 2, {5, 6}},
        {"stereo planar of 10 samples: frame 2 is (s[2], s[7])",
         track_buffer(PcmLayout::stereo(), true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), FrameLayout::StereoPlanar, 5, 2,
         {2, 7}},
        {"multi of two channels is stereo", track_buffer(PcmLayout::multi(2), false, {1, 2, 3, 4}),
         FrameLayout::StereoInterleaved, 2, 1, {3, 4}},
        {"four interleaved: L = (c0 + c2) / 2, R = (c1 + c3) / 2",
         track_buffer(PcmLayout::multi(4), false, {0, 0, 0, 0, 1, 2, 3, 6}), FrameLayout::MultiInterleaved, 2, 1,
         {2, 4}},
        {"three interleaved: L = (c0 + c2) / 2, R = c1, partial frame unread",
         track_buffer(PcmLayout::multi(3), false, {1, 5, 3, 2, 7, 4, 9}), FrameLayout::MultiInterleaved, 2, 1,
         {3, 7}},
        {"four planar", track_buffer(PcmLayout::multi(4), true, {0, 1, 0, 2, 0, 3, 0, 6}), FrameLayout::MultiPlanar,
         2, 1, {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DirectFrameFormat format = direct_frame_format(*c.buffer);
        EXPECT_EQ(format.layout, c.layout);
        EXPECT_EQ(format.frames, c.frames);
        EXPECT_EQ(read_direct_frame(format, c.buffer->samples.data(), c.frame), c.expected);
        // The same through preparation at the buffer's own rate, read in place.
        auto track = prepare_shared_track({"track", c.buffer, nullptr}, 48000);
        // The assertions stop the test here because the lines below dereference the result and
        // take the DirectTrack alternative out of it.
        ASSERT_TRUE(track.has_value());
        ASSERT_TRUE(std::holds_alternative<DirectTrack>(*track));
        // Comparing addresses, not samples, shows that the track shares the caller's buffer and
        // made no copy.
        EXPECT_EQ(std::get<DirectTrack>(*track).buffer.get(), c.buffer.get());
        EXPECT_EQ(track_frames(*track), c.frames);
        // A prepared track is read at a fractional position; a whole number must give the stored
        // frame exactly, with no trace of interpolation.
        EXPECT_EQ(read_track_frame(*track, static_cast<double>(c.frame)), c.expected);
    }
}

// Puts the same five frames into a direct track and a resampled one, so that both kinds must
// follow one rule for positions. The right channel is the left negated, which would expose swapped
// or doubled channels.
TEST(PlayerTrack, ReadsInterpolateAndGiveSilenceOutsideBothKinds) {
    const std::vector<float> values{0.0f, 0.0f, 1.0f, 2.0f, 4.0f};
    // Planar order: the five left samples first, then the five negated ones as the right channel.
    std::vector<float> planar = values;
    for (float v : values) {
        planar.push_back(-v);
    }
    // The format is taken from a second buffer with the same layout and sample count, so its
    // layout and frame count fit the first one as well.
    const PlayerTrack direct = DirectTrack{track_buffer(PcmLayout::stereo(), true, planar),
                                           direct_frame_format(*track_buffer(PcmLayout::stereo(), true, planar)), nullptr};
    std::vector<float> negated;
    for (float v : values) {
        negated.push_back(-v);
    }
    const PlayerTrack resampled =
        ResampledTrack{std::make_shared<const ResampledChannels>(ResampledChannels{values, negated}), "track"};
    // One channel kept (a mono source): the right reads the left.
    const PlayerTrack resampled_mono =
        ResampledTrack{std::make_shared<const ResampledChannels>(ResampledChannels{values, {}}), "track"};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double position;
        float expected;
    };
    // At 2.25 the read is 1.0 + 0.25 x (2.0 - 1.0) = 1.25. At 4.5 there is no frame 5 to blend
    // with, so frame 4 is given as it is; from 5.0 on, and for negative or non-finite positions,
    // the result is silence.
    const Case cases[] = {
        {"2.25 between 1.0 and 2.0", 2.25, 1.25f},
        {"a whole frame", 3.0, 2.0f},
        {"4.5 on 5 frames reads frame 4", 4.5, 4.0f},
        {"5.0 is past the end", 5.0, 0.0f},
        {"-0.5", -0.5, 0.0f},
        {"-0 counts as 0", -0.0, 0.0f},
        {"NaN", nan, 0.0f},
        {"infinity", inf, 0.0f},
        {"far beyond", 1e300, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const PlayerTrack* track : {&direct, &resampled}) {
            const StereoFrame frame = read_track_frame(*track, c.position);
            EXPECT_EQ(frame.left, c.expected);
            // Where silence is expected this compares with -0.0f, which equals 0.0f under ==, so
            // the same line serves the silent rows.
            EXPECT_EQ(frame.right, -c.expected);
        }
        const StereoFrame mono = read_track_frame(resampled_mono, c.position);
        EXPECT_EQ(mono.left, c.expected);
        EXPECT_EQ(mono.right, c.expected);
    }
}

// A curve of the kind a render levels with: not linear, so that shaping
// after combining channels or interpolating would differ.
float test_curve(float x, float gain) {
    // The gain comes first, so the knee below is met at |x| = 0.5 / gain, about 0.294 for the gain
    // of 1.7 used here.
    const float y = x * gain;
    // Up to 0.5 the value passes unchanged; above it the tanh bends it towards 0.75. For y = 0.75
    // the result is 0.5 + 0.25 x tanh(1), about 0.69. Both pieces meet at 0.5 with slope 1, and
    // copysign makes the negative side mirror the positive one.
    return std::abs(y) > 0.5f ? std::copysign(0.5f + 0.25f * std::tanh((std::abs(y) - 0.5f) / 0.25f), y) : y;
}

// A source whose samples are stored before their curve plays, in place and
// resampled, bit for bit what the same samples stored shaped play, in
// every layout, at whole and fractional positions; over zeroed storage too.
TEST(PlayerTrack, AShapedSourcePlaysWhatItsShapedSamplesPlay) {
    // With samples of up to 0.9 the gain of 1.7 gives peaks near 1.53, well past the knee, so the
    // curved part is exercised and not just the straight one.
    const SampleShaping shaping{test_curve, 1.7f};
    std::vector<float> stored;
    // 96 samples divide into whole frames for each layout below: 96 mono, 48 stereo or 24
    // four-channel frames.
    for (int i = 0; i < 96; ++i) {
        stored.push_back(0.9f * std::sin(0.37f * static_cast<float>(i)) + (i == 40 ? -0.0f : 0.0f));
    }
    std::vector<float> shaped = stored;
    for (float& x : shaped) x = shaping(x);
    // Compares bit patterns because == would accept -0.0f for 0.0f and would reject a NaN that is
    // the same on both sides.
    const auto same = [](const StereoFrame& a, const StereoFrame& b) {
        return std::bit_cast<std::uint32_t>(a.left) == std::bit_cast<std::uint32_t>(b.left) &&
               std::bit_cast<std::uint32_t>(a.right) == std::bit_cast<std::uint32_t>(b.right);
    };
    struct Layout {
        const char* name;
        PcmLayout layout;
        bool planar;
    };
    const Layout layouts[] = {{"mono", PcmLayout::mono(), false},
                              {"stereo interleaved", PcmLayout::stereo(), false},
                              {"stereo planar", PcmLayout::stereo(), true},
                              {"four interleaved", PcmLayout::multi(4), false},
                              {"four planar", PcmLayout::multi(4), true}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        // The buffers are at 48000, so the first rate reads them in place and the second goes
        // through the resampler. Both paths must apply the curve at the same point, before
        // channels are folded or frames blended.
        for (const std::uint32_t rate : {48000u, 44100u}) {
            SCOPED_TRACE(rate);
            auto plain = prepare_shared_track({"plain", track_buffer(l.layout, l.planar, shaped), nullptr}, rate);
            auto curved = prepare_shared_track(
                {"curved", track_buffer(l.layout, l.planar, stored), nullptr, nullptr, shaping}, rate);
            ASSERT_TRUE(plain.has_value() && curved.has_value());
            ASSERT_EQ(track_frames(*plain), track_frames(*curved));
            // 0.375 is exact in binary, so the positions carry no rounding drift. Eight steps make
            // three frames, so the walk meets whole frames and every eighth between them.
            for (double p = 0.0; p < static_cast<double>(track_frames(*plain)); p += 0.375) {
                ASSERT_TRUE(same(read_track_frame(*plain, p), read_track_frame(*curved, p))) << p;
            }
        }
    }
    auto zeroed = pcm_core::ZeroedSamples::allocate(stored.size());
    ASSERT_TRUE(zeroed.has_value());
    std::copy(stored.begin(), stored.end(), zeroed->span().begin());
    const auto filling = std::make_shared<const pcm_core::ZeroedSamples>(std::move(*zeroed));
    // The buffer has no samples and only supplies layout and rate; the samples come from the
    // zeroed storage passed next to it.
    const auto shape = track_buffer(PcmLayout::stereo(), false, {});
    const auto progress = std::make_shared<RenderProgress>();
    // Progress counts frames, not samples: 96 stereo samples are 48 frames, so the whole source is
    // published although the render is not yet finished.
    progress->publish(stored.size() / 2);
    auto direct = prepare_shared_track({"filling", shape, progress, filling, shaping}, 48000);
    auto plain = prepare_shared_track({"plain", track_buffer(PcmLayout::stereo(), false, shaped), nullptr}, 48000);
    ASSERT_TRUE(direct.has_value() && plain.has_value());
    ASSERT_TRUE(std::holds_alternative<DirectTrack>(*direct));
    for (double p = 0.0; p < static_cast<double>(stored.size() / 2); p += 0.25) {
        ASSERT_TRUE(same(read_track_frame(*plain, p), read_track_frame(*direct, p))) << p;
    }
    // The render has to be finished before the same source is prepared at another rate, because
    // resampling works on the complete samples.
    progress->finish(RenderProgress::Complete);
    auto resampled = prepare_shared_track({"filling", shape, progress, filling, shaping}, 44100);
    auto plain_resampled =
        prepare_shared_track({"plain", track_buffer(PcmLayout::stereo(), false, shaped), nullptr}, 44100);
    ASSERT_TRUE(resampled.has_value() && plain_resampled.has_value());
    for (double p = 0.0; p < static_cast<double>(track_frames(*plain_resampled)); p += 0.25) {
        ASSERT_TRUE(same(read_track_frame(*plain_resampled, p), read_track_frame(*resampled, p))) << p;
    }
}

TEST(PlayerTrack, PreparationResamplesOtherRatesAndRefusesBrokenSources) {
    // A tenth of a second at 44.1 kHz. 441 Hz has a period of exactly 100 source frames, which
    // makes the expected wave easy to compute at either rate.
    std::vector<float> tone(4410);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i) / 44100.0));
    }
    auto source = track_buffer(PcmLayout::mono(), false, tone, 44100);
    auto resampled = prepare_shared_track({"keyboard", source, nullptr}, 48000);
    ASSERT_TRUE(resampled.has_value());
    ASSERT_TRUE(std::holds_alternative<ResampledTrack>(*resampled));
    // A reference into `resampled`, used again further down to recognise the shared copy, so
    // `resampled` must stay alive and unchanged until then.
    const auto& copy = std::get<ResampledTrack>(*resampled);
    EXPECT_EQ(copy.name, "keyboard");
    EXPECT_EQ(copy.channels->left.size(), 4800u);  // ceil(4410 x 48000 / 44100)
    EXPECT_TRUE(copy.channels->right.empty()) << "a mono source is resampled and kept as one channel";
    // Frame 2400 is 0.05 s in, half way through the copy and so away from any effect at its ends.
    // The wave there is 0.5 x sin(2 pi x 22.05), about 0.155.
    const StereoFrame middle = read_track_frame(*resampled, 2400.0);
    EXPECT_EQ(middle.left, copy.channels->left[2400]);
    EXPECT_EQ(middle.right, middle.left);
    // 441 Hz at 48 kHz: a period of 108.84 frames, the same wave.
    EXPECT_NEAR(copy.channels->left[2400], 0.5 * std::sin(2.0 * M_PI * 441.0 * 2400.0 / 48000.0), 0.01);
    // The same source at its own rate is still read in place, so the choice depends on the
    // requested rate and not on an earlier resampling.
    EXPECT_TRUE(std::holds_alternative<DirectTrack>(*prepare_shared_track({"keyboard", source, nullptr}, 44100)));

    struct Refused {
        const char* name;
        std::shared_ptr<const AudioBuffer> buffer;
        // Position of the expected alternative in the error's variant. Reordering the alternatives
        // breaks these numbers even when the texts stay the same.
        std::size_t variant;
        const char* text;
    };
    const Refused refused[] = {
        {"rate 0", track_buffer(PcmLayout::stereo(), false, {0, 0}, 0), 6, "unsupported sample rate: 0"},
        {"no channels", track_buffer(PcmLayout::multi(0), false, {}, 48000), 5,
         "unsupported channel layout: playback needs at least one source channel"},
        {"no buffer", nullptr, 3, "invalid input: playback source has no buffer"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        auto track = prepare_shared_track({"backing", c.buffer, nullptr}, 48000);
        // error() may only be read when there is no value, hence the assertion before it.
        ASSERT_FALSE(track.has_value());
        EXPECT_EQ(track.error().value.index(), c.variant);
        EXPECT_EQ(sync_core::to_string(track.error()), c.text);
    }

    // The copy is made once for its source and rate: a later player shares
    // it; it goes with its source.
    auto again = prepare_shared_track({"keyboard", source, nullptr}, 48000);
    ASSERT_TRUE(again.has_value());
    // Compares the shared pointers: both tracks must hold one set of channels, not two equal ones.
    EXPECT_EQ(std::get<ResampledTrack>(*again).channels, copy.channels);
    EXPECT_EQ(kept_resampled_copies(), 1u);

    // Needs a buffer of its own. Preparing `source` again would find the kept copy and would not
    // have to allocate the channels.
    auto unshared = track_buffer(PcmLayout::mono(), false, tone, 44100);
    // Arms the failure for the next allocation, so nothing that allocates may be put between this
    // line and the preparation under test.
    test_support::fail_next_allocation();
    auto starved = prepare_shared_track({"keyboard", unshared, nullptr}, 48000);
    // The failure must come back as an error value. The size is the resampled channel's: 4800
    // frames of 4 bytes are 19200 bytes.
    ASSERT_FALSE(starved.has_value());
    EXPECT_EQ(sync_core::to_string(starved.error()),
              "audio allocation failed for left playback channel (19200 bytes requested)");
    {
        auto brief = track_buffer(PcmLayout::mono(), false, tone, 44100);
        auto track = prepare_shared_track({"keyboard", brief, nullptr}, 48000);
        ASSERT_TRUE(track.has_value());
        // One copy for `source` and one for `brief`. `unshared` is still alive too, so a count of
        // 2 also shows that the starved attempt left no entry behind.
        EXPECT_EQ(kept_resampled_copies(), 2u);
    }
    EXPECT_EQ(kept_resampled_copies(), 1u) << "a copy goes with its source";
}

// A source whose samples are in zeroed storage (a render filling them) is
// read from there in place at its own rate: its frames are the storage's,
// those never written read 0. At another rate it is resampled once its
// render is done, as a buffer holding the same samples would be.
TEST(PlayerTrack, SamplesInZeroedStorageAreReadInPlaceOrResampledOnceDone) {
    auto made = pcm_core::ZeroedSamples::allocate(2 * 4410);
    ASSERT_TRUE(made.has_value());
    // The test keeps a non-const handle so that it can fill the storage after it is shared.
    auto zeroed = std::make_shared<pcm_core::ZeroedSamples>(std::move(*made));
    std::vector<float> same(2 * 4410, 0.0f);
    // Writes 3000 of the 4410 frames. i / 2 is the frame index, so both samples of a frame take
    // the same sine value with opposite signs; `same` mirrors the result and stays 0 after that.
    for (std::size_t i = 0; i < 2 * 3000; ++i) {
        const auto x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i / 2) / 44100.0));
        zeroed->span()[i] = i % 2 == 0 ? x : -x;
        same[i] = zeroed->span()[i];
    }
    const auto shape = track_buffer(PcmLayout::stereo(), false, {}, 44100);
    auto progress = std::make_shared<RenderProgress>();
    progress->publish(3000);

    auto direct = prepare_shared_track({"score", shape, progress, zeroed}, 44100);
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(std::holds_alternative<DirectTrack>(*direct));
    EXPECT_EQ(track_frames(*direct), 4410u);
    // The two counts differ on purpose: the track's length comes from the storage (8820 samples /
    // 2), the ready part from what the render has published.
    EXPECT_EQ(track_ready_frames(*direct), 3000u);
    // 2999 is the last frame written. 3000 and 4409 lie past the published count but inside the
    // storage, so they read as 0 and not as an error.
    for (const std::uint64_t frame : {0u, 1u, 1234u, 2999u, 3000u, 4409u}) {
        SCOPED_TRACE(frame);
        const StereoFrame read = read_track_frame(*direct, static_cast<double>(frame));
        EXPECT_EQ(read.left, same[2 * frame]);
        EXPECT_EQ(read.right, same[2 * frame + 1]);
    }

    progress->finish(RenderProgress::Complete);
    auto resampled = prepare_shared_track({"score", shape, progress, zeroed}, 48000);
    ASSERT_TRUE(resampled.has_value());
    ASSERT_TRUE(std::holds_alternative<ResampledTrack>(*resampled));
    auto reference = prepare_shared_track({"score", track_buffer(PcmLayout::stereo(), false, same, 44100), nullptr}, 48000);
    ASSERT_TRUE(reference.has_value());
    // These references point into channels owned by the two tracks above, which therefore have to
    // outlive the comparison.
    const ResampledChannels& got = *std::get<ResampledTrack>(*resampled).channels;
    const ResampledChannels& want = *std::get<ResampledTrack>(*reference).channels;
    // Exact equality: the origin of the samples must make no difference to the resampler's input,
    // including the zero tail.
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.right, want.right);
}

TEST(PlayerTrack, AudioErrorsKeepTheirKindAndText) {
    // The cast comes before the shift because shifting an int by 100 bits is undefined. 2^100 does
    // not fit in 64 bits, so a narrowing of the byte count during mapping would change the text.
    const auto huge = static_cast<resample_core::u128>(1) << 100;
    const resample_core::ResampleError resample_errors[] = {
        resample_core::unsupported_sample_rate(0),
        resample_core::unsupported_channel_layout("playback needs at least one source channel"),
        resample_core::resample_failed("resampler produced 3 of 4 required frames"),
        resample_core::allocation_failed("right playback channel", huge),
        {resample_core::ResampleError::BackendUnavailable{"no converter"}},
    };
    // Matched to resample_errors by index; a new error needs its variant at the same place here.
    const std::size_t resample_variants[] = {6, 5, 7, 8, 9};
    for (std::size_t i = 0; i < std::size(resample_errors); ++i) {
        // The expected text is what the source library prints, so the mapped error must reproduce
        // it without a prefix or a rewording.
        const std::string text = resample_core::to_string(resample_errors[i]);
        SCOPED_TRACE(text);
        const PlaybackError mapped = to_playback_error(resample_errors[i]);
        EXPECT_EQ(mapped.value.index(), resample_variants[i]);
        EXPECT_EQ(sync_core::to_string(mapped), text);
    }
    struct AudioCase {
        codec_core::AudioError error;
        std::size_t variant;
        const char* text;
    };
    // Here the texts are written out because they are not all kept as they were: a decode error
    // has no kind of its own and becomes an invalid input with "decode failed: " in front.
    const AudioCase audio_cases[] = {
        {codec_core::invalid_input("empty"), 3, "invalid input: empty"},
        {codec_core::io_error("No such file or directory"), 4, "io error: No such file or directory"},
        {{codec_core::AudioError::UnsupportedChannelLayout{"too many"}}, 5, "unsupported channel layout: too many"},
        {codec_core::allocation_failed("decoded samples", 64), 8,
         "audio allocation failed for decoded samples (64 bytes requested)"},
        {{codec_core::AudioError::BackendUnavailable{"no FFmpeg"}}, 9, "backend unavailable: no FFmpeg"},
        {codec_core::decode_error("bad header"), 3, "invalid input: decode failed: bad header"},
    };
    for (const AudioCase& c : audio_cases) {
        SCOPED_TRACE(c.text);
        const PlaybackError mapped = to_playback_error(c.error);
        EXPECT_EQ(mapped.value.index(), c.variant);
        EXPECT_EQ(sync_core::to_string(mapped), c.text);
    }
}

}  // namespace
}  // namespace playback_core
