/*
 * Checks how decoded packets become one block of interleaved float samples under limits on rate,
 * channels, frames, samples and duration, and how stream headers are parsed for the format and
 * length declared up front. A declaration is tested first by itself, then against the packets
 * appended to a decode state, and finishing the state yields the samples with their layout and
 * rate. Declared lengths also steer how much memory is reserved. Most tests are tables of rows
 * whose full error text is compared, so the wording, the numbers and the order of the checks are
 * all fixed here.
 */
#include "decode_state.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_headers.hpp"

namespace codec_core {
namespace {

// Used as a limit in seconds so large that multiplying it by a sample rate passes 64 bits.
const std::uint64_t kMax = AudioDecodeLimits::UNLIMITED.max_frames;

// Starts from no limits at all, so a row can fail only on the fields it sets itself.
AudioDecodeLimits limits_with(const std::function<void(AudioDecodeLimits&)>& change) {
    AudioDecodeLimits limits = AudioDecodeLimits::UNLIMITED;
    change(limits);
    return limits;
}

// Packets of packed f32 samples, all 0.25, read from one shared buffer.
// Packets whose checks fail are never converted, so their frame counts may
// be far larger than the buffer.
struct PacketSpec {
    std::uint32_t rate;
    std::uint64_t channels;
    std::uint64_t frames;
    std::uint64_t capacity = 0;  // 0: same as frames
};

// The view holds pointers into the two static objects, which is what keeps the returned packet
// valid after this function ends. A packet that passes its checks is really read, so its frames
// times channels must stay within the 65536 samples of the buffer.
DecodedPacket make_packet(const PacketSpec& shape) {
    static const std::vector<float> samples(1 << 16, 0.25f);
    static const void* const plane[] = {samples.data()};
    DecodedPacket packet;
    packet.sample_rate = shape.rate;
    // The capacity can be set below the frame count. A packet of 2^63 frames with capacity 1 gets
    // through the capacity checks and so reaches the multiplication of frames by channels.
    packet.frame_capacity = shape.capacity == 0 ? shape.frames : shape.capacity;
    packet.samples = SampleView{PcmSampleFormat::F32, shape.channels, shape.frames, false, plane};
    return packet;
}

constexpr std::nullopt_t none = std::nullopt;

// The closing false values mark the rate and channels as not read from a stream header, so a
// packet that disagrees with them is an error. from_stream_header turns that around.
DeclaredTrack track(std::optional<std::uint32_t> rate, std::optional<std::uint64_t> channels,
                    std::optional<std::uint64_t> total_frames, std::optional<std::uint64_t> frames_per_packet) {
    return DeclaredTrack{rate, channels, total_frames, frames_per_packet, std::nullopt, std::nullopt, false, false};
}

// `declared` with its rate and, where `channels_too`, its channel count read
// from the stream's own headers.
DeclaredTrack from_stream_header(DeclaredTrack declared, bool channels_too) {
    // With this flag the first packet may replace the declared rate. The channel count has its own
    // flag, since a container may give the channels while the rate comes from the stream.
    declared.rate_from_stream_header = true;
    declared.channels_from_stream_header = channels_too;
    return declared;
}

// Success becomes an empty string, so one comparison with a row's error column covers both passing
// and failing rows.
std::string error_text(const std::expected<void, AudioError>& result) {
    return result ? std::string() : to_string(result.error());
}

struct DeclaredRow {
    std::string name;
    DeclaredTrack track;
    AudioDecodeLimits limits;
    std::string error;  // empty: passes
};

// A check that needs two values runs only when both are declared: duration needs a rate, the
// sample count needs channels. The absent value is not replaced by a default here, unlike when a
// decode state finishes without packets.
TEST(DeclaredTrackChecks, TestOnlyWhatIsDeclared) {
    // A duration limit becomes a frame limit by multiplying with the rate: 44100 Hz for 1 second
    // allows 44100 frames, so 44101 fails and 44100 passes. Frames per packet are held to the same
    // ceilings as the total: at 100 Hz and 10 seconds, 1152 exceeds 1000. The product of 4
    // channels and 2^63 frames is 2^65, which the message must print without wrapping.
    const std::vector<DeclaredRow> rows = {
        {"nothing declared", {}, limits_with([](auto& l) { l.max_frames = 1; }), ""},
        {"rate below the range", track(4000, none, none, none), limits_with([](auto& l) { l.min_sample_rate = 8000; }),
         "invalid input: decoded sample rate 4000 Hz is outside 8000..=4294967295 Hz"},
        {"rate above the range", track(96000, none, none, none),
         limits_with([](auto& l) { l.min_sample_rate = 8000; l.max_sample_rate = 48000; }),
         "invalid input: decoded sample rate 96000 Hz is outside 8000..=48000 Hz"},
        {"rate at both ends passes", track(8000, none, none, none),
         limits_with([](auto& l) { l.min_sample_rate = 8000; l.max_sample_rate = 8000; }), ""},
        {"empty channel set", track(none, 0, none, none), AudioDecodeLimits::UNLIMITED,
         "invalid input: decoded audio contains no channels"},
        {"too many channels", track(none, 3, none, none), limits_with([](auto& l) { l.max_channels = 2; }),
         "audio decoded channel count exceeds its limit (3 > 2)"},
        {"total frames above max", track(none, none, 1001, none), limits_with([](auto& l) { l.max_frames = 1000; }),
         "audio decoded frame count exceeds its limit (1001 > 1000)"},
        {"total frames equal to max", track(none, none, 1000, none),
         limits_with([](auto& l) { l.max_frames = 1000; }), ""},
        {"duration one frame too long", track(44100, none, 44101, none),
         limits_with([](auto& l) { l.max_duration_seconds = 1; }),
         "audio decoded duration frame count exceeds its limit (44101 > 44100)"},
        {"duration exactly at the limit", track(44100, none, 44100, none),
         limits_with([](auto& l) { l.max_duration_seconds = 1; }), ""},
        {"no duration test without a declared rate", track(none, none, 1000000000, none),
         limits_with([](auto& l) { l.max_duration_seconds = 1; }), ""},
        {"sample product reported in 128 bits", track(none, 4, std::uint64_t{1} << 63, none),
         AudioDecodeLimits::UNLIMITED,
         "audio decoded sample count exceeds its limit (36893488147419103232 > 18446744073709551615)"},
        {"no sample test without declared channels", track(none, none, 1000, none),
         limits_with([](auto& l) { l.max_samples = 10; }), ""},
        {"frames per packet above max", track(none, none, none, 1152),
         limits_with([](auto& l) { l.max_frames = 1000; }),
         "audio decoded frame count exceeds its limit (1152 > 1000)"},
        {"frames per packet against duration", track(100, none, none, 1152),
         limits_with([](auto& l) { l.max_duration_seconds = 10; }),
         "audio decoded duration frame count exceeds its limit (1152 > 1000)"},
        {"frames per packet against samples", track(none, 2, none, 1152),
         limits_with([](auto& l) { l.max_samples = 2000; }),
         "audio decoded sample count exceeds its limit (2304 > 2000)"},
        {"rate is tested before channels", track(1, 9, none, none),
         limits_with([](auto& l) { l.min_sample_rate = 2; l.max_channels = 1; }),
         "invalid input: decoded sample rate 1 Hz is outside 2..=4294967295 Hz"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole message is compared, so a row that breaks two limits also shows which check
        // comes first.
        EXPECT_EQ(error_text(check_declared_track(row.track, row.limits)), row.error);
    }
}

struct PacketRow {
    std::string name;
    AudioDecodeLimits limits;
    DeclaredTrack declared;
    std::vector<PacketSpec> packets;
    std::string error;  // of the first failing packet; empty: all pass
};

// A packet is checked for its rate and channels, against the format known so far, for its
// capacity, and then with its frames added to the running totals. Limits are inclusive: a total
// equal to its limit passes.
TEST(DecodeState, ChecksEachPacketInOrder) {
    // The same text serves for a change between two packets and for a first packet that
    // contradicts a declaration it may not overrule.
    const std::string changed = "decode failed: decoded stream changed sample rate or channel count between packets";
    // When the first packet overrules a header, the declared length has to be tested again with
    // the new values. The 26460000 declared frames pass 560 seconds at 48000 Hz, which allows
    // 26880000, but fail at 44100 Hz, which allows 24696000. Likewise 1000 frames are 1000 samples
    // in mono but 2000 in stereo, above the limit of 1500.
    const std::vector<PacketRow> rows = {
        {"rate below the range", limits_with([](auto& l) { l.min_sample_rate = 8000; }), {}, {{4000, 1, 10}},
         "invalid input: decoded sample rate 4000 Hz is outside 8000..=4294967295 Hz"},
        {"no channels", AudioDecodeLimits::UNLIMITED, {}, {{44100, 0, 10}},
         "invalid input: decoded audio contains no channels"},
        {"too many channels", limits_with([](auto& l) { l.max_channels = 2; }), {}, {{44100, 3, 10}},
         "audio decoded channel count exceeds its limit (3 > 2)"},
        {"rate changes", AudioDecodeLimits::UNLIMITED, {}, {{44100, 2, 10}, {48000, 2, 10}}, changed},
        {"channel count changes", AudioDecodeLimits::UNLIMITED, {}, {{44100, 2, 10}, {44100, 1, 10}}, changed},
        {"first packet disagrees with the declared rate", AudioDecodeLimits::UNLIMITED, track(48000, none, none, none),
         {{44100, 2, 10}}, changed},
        {"first packet disagrees with the declared channels", AudioDecodeLimits::UNLIMITED, track(none, 1, none, none),
         {{44100, 2, 10}}, changed},
        // FFmpeg's decoders go by the frames, not by the stream headers read
        // before decoding: where the first packet differs from those, it holds.
        {"first packet overrules a rate read from a stream header", AudioDecodeLimits::UNLIMITED,
         from_stream_header(track(48000, 2, none, none), true), {{44100, 2, 10}, {44100, 2, 10}}, ""},
        {"first packet overrules channels read from a stream header", AudioDecodeLimits::UNLIMITED,
         from_stream_header(track(44100, 1, none, none), true), {{44100, 2, 10}, {44100, 2, 10}}, ""},
        {"after the first packet a change fails as ever", AudioDecodeLimits::UNLIMITED,
         from_stream_header(track(48000, 2, none, none), true), {{44100, 2, 10}, {48000, 2, 10}}, changed},
        {"a container's channel count is not overruled", AudioDecodeLimits::UNLIMITED,
         from_stream_header(track(48000, 1, none, none), false), {{44100, 2, 10}}, changed},
        // 26460000 frames: 551.25 s at 48 kHz, 600 s at 44.1 kHz.
        {"the declared length is tested again at the packet's rate",
         limits_with([](auto& l) { l.max_duration_seconds = 560; }),
         from_stream_header(track(48000, 1, 26460000, none), true), {{44100, 1, 10}},
         "audio decoded duration frame count exceeds its limit (26460000 > 24696000)"},
        {"and with the packet's channel count", limits_with([](auto& l) { l.max_samples = 1500; }),
         from_stream_header(track(44100, 1, 1000, none), true), {{44100, 2, 10}},
         "audio decoded sample count exceeds its limit (2000 > 1500)"},
        {"capacity times channels overflows", AudioDecodeLimits::UNLIMITED, {},
         {{44100, 2, 10, std::uint64_t{1} << 63}}, "invalid input: decoded packet capacity multiplication overflowed"},
        {"capacity above max frames", limits_with([](auto& l) { l.max_frames = 1000; }), {}, {{44100, 1, 10, 1024}},
         "audio decoded packet frame capacity exceeds its limit (1024 > 1000)"},
        {"capacity samples above max samples", limits_with([](auto& l) { l.max_samples = 2000; }), {},
         {{44100, 2, 10, 1024}}, "audio decoded packet sample capacity exceeds its limit (2048 > 2000)"},
        {"frames times channels overflows", AudioDecodeLimits::UNLIMITED, {}, {{44100, 2, std::uint64_t{1} << 63, 1}},
         "invalid input: decoded packet frame/channel multiplication overflowed"},
        {"total frames above max", limits_with([](auto& l) { l.max_frames = 1500; }), {},
         {{44100, 1, 1000}, {44100, 1, 1000}}, "audio decoded frame count exceeds its limit (2000 > 1500)"},
        {"total frames above the duration limit", limits_with([](auto& l) { l.max_duration_seconds = 1; }), {},
         {{1000, 1, 600}, {1000, 1, 600}}, "audio decoded duration frame count exceeds its limit (1200 > 1000)"},
        {"total samples above max", limits_with([](auto& l) { l.max_samples = 3000; }), {},
         {{44100, 2, 1000}, {44100, 2, 1000}}, "audio decoded sample count exceeds its limit (4000 > 3000)"},
        {"every total equal to its limit passes",
         limits_with([](auto& l) { l.max_frames = 2000; l.max_samples = 4000; l.max_duration_seconds = 2; }),
         track(1000, 2, none, none), {{1000, 2, 1000}, {1000, 2, 1000}}, ""},
        {"unlimited: rate x seconds passes 64 bits and never limits", AudioDecodeLimits::UNLIMITED, {},
         {{4294967295u, 2, 1000}, {4294967295u, 2, 1000}}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own state, because format and totals carry over from packet to
        // packet: two packets of 600 frames at 1000 Hz pass one by one, but their sum of 1200
        // exceeds one second.
        DecodeState state(row.limits, row.declared);
        std::string error;
        for (const auto& shape : row.packets) {
            error = error_text(state.append_decoded_packet(make_packet(shape)));
            // Stopping here keeps the text of the first failure; a later packet that passed would
            // overwrite it with an empty string.
            if (!error.empty()) {
                break;
            }
        }
        EXPECT_EQ(error, row.error);
    }
}

// A stream without packets still has to give a format. Declared values are used where present,
// otherwise stereo and 44100 Hz, and the result must obey the limits like any decoded format.
TEST(DecodeState, FinishesWithTheKnownOrDefaultFormat) {
    {
        SCOPED_TRACE("nothing declared, no packet: empty stereo at 44100 Hz");
        // Finishing is called on a temporary here and on a moved state elsewhere; no test touches
        // a state after it has been finished.
        auto result = DecodeState(AudioDecodeLimits::UNLIMITED, {}).finish_decoded_audio();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->layout, pcm_core::PcmLayout::stereo());
        EXPECT_EQ(result->sample_rate, 44100u);
        EXPECT_TRUE(result->samples.empty());
        EXPECT_FALSE(result->planar);
    }
    {
        SCOPED_TRACE("declared mono at 22050 Hz, no packet");
        // No packet confirms the declaration, yet it takes precedence over the defaults.
        auto result = DecodeState(AudioDecodeLimits::UNLIMITED, track(22050, 1, none, none))
                          .finish_decoded_audio();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->layout, pcm_core::PcmLayout::mono());
        EXPECT_EQ(result->sample_rate, 22050u);
    }
    {
        SCOPED_TRACE("the default two channels exceed max_channels 1");
        // Not one sample was decoded, but the assumed stereo layout alone breaks the limit.
        auto result = DecodeState(limits_with([](auto& l) { l.max_channels = 1; }), {}).finish_decoded_audio();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), "audio decoded channel count exceeds its limit (2 > 1)");
    }
    {
        SCOPED_TRACE("the default rate is tested against the range");
        auto limits = limits_with([](auto& l) { l.min_sample_rate = 48000; l.max_sample_rate = 96000; });
        auto result = DecodeState(limits, {}).finish_decoded_audio();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), "invalid input: decoded sample rate 44100 Hz is outside 48000..=96000 Hz");
    }
}

TEST(DecodeState, AppendsPacketsInterleavedWithTheirLayout) {
    // Two planar s16 packets of three channels; each value is k / 8 of full scale.
    const std::vector<std::int16_t> a0 = {4096, 8192}, a1 = {-4096, -8192}, a2 = {0, 12288};
    // Full scale is 32768, so 16384 becomes 0.5 and 20480 becomes 0.625. All values are exact in a
    // float, which allows plain equality below.
    const std::vector<std::int16_t> b0 = {16384}, b1 = {-16384}, b2 = {20480};
    // One pointer per channel, in channel order. The arrays and the vectors behind them must stay
    // alive while the packets are appended.
    const void* first[] = {a0.data(), a1.data(), a2.data()};
    const void* second[] = {b0.data(), b1.data(), b2.data()};
    DecodeState state(AudioDecodeLimits::UNLIMITED, {});
    ASSERT_TRUE(state.append_decoded_packet({96000, 2, SampleView{PcmSampleFormat::S16, 3, 2, true, first}}));
    // The second packet is shorter than the first, so its samples have to be placed after two
    // frames of three channels, at index 6.
    ASSERT_TRUE(state.append_decoded_packet({96000, 1, SampleView{PcmSampleFormat::S16, 3, 1, true, second}}));
    // Frames are counted once for all channels: 2 + 1, not the 9 samples stored.
    EXPECT_EQ(state.frames(), 3u);
    auto result = std::move(state).finish_decoded_audio();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->layout, pcm_core::PcmLayout::multi(3));
    EXPECT_EQ(result->sample_rate, 96000u);
    EXPECT_FALSE(result->planar);
    // Each group of three is one frame across the channels. The first takes a0[0], a1[0] and
    // a2[0], the last takes the single value of b0, b1 and b2.
    EXPECT_EQ(result->samples,
              (std::vector<float>{0.125f, -0.125f, 0.0f, 0.25f, -0.25f, 0.375f, 0.5f, -0.5f, 0.625f}));
}

TEST(DecodeState, SizesTheFirstAllocationFromTheDeclarationAndGivesBackTheExcess) {
    {
        SCOPED_TRACE("declared length that the stream has");
        DecodeState state(AudioDecodeLimits::UNLIMITED, track(1000, 1, 200000, none));
        // 200 packets of 1000 frames match the declared 200000 exactly, so the first reservation
        // lasts for the whole stream.
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(state.append_decoded_packet(make_packet({1000, 1, 1000})));
        }
        auto result = std::move(state).finish_decoded_audio();
        ASSERT_TRUE(result.has_value());
        // Some 16774 samples of room stay unused: 200000 / 512 is 390 in integer division, plus
        // 16384. An excess this small is kept when finishing, unlike the one in the next case.
        EXPECT_EQ(result->samples.size(), 200000u);
        // One allocation with a small margin, rather than doubling to 262144.
        EXPECT_EQ(result->samples.capacity(), 200000u + 200000u / 512 + 16384);
    }
    {
        SCOPED_TRACE("declared length in seconds, far above what the stream holds");
        DeclaredTrack declared = track(none, none, none, none);
        // Seconds turn into samples only once a rate and channel count are known, here from the
        // first packet: 3600 x 44100 x 2 is 317520000 samples, against 2000 that arrive.
        declared.duration_seconds = 3600.0;
        DecodeState state(AudioDecodeLimits::UNLIMITED, declared);
        ASSERT_TRUE(state.append_decoded_packet(make_packet({44100, 2, 1000})));
        auto result = std::move(state).finish_decoded_audio();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->samples.size(), 2000u);
        // Capacity equal to size shows that the unused room was released and does not stay with
        // the result.
        EXPECT_EQ(result->samples.capacity(), 2000u);
    }
    {
        SCOPED_TRACE("a small file declaring a huge length reserves in proportion to its size");
        DeclaredTrack declared = track(1000, 1, 4000000000ull, none);
        declared.encoded_bytes = 4096;
        DecodeState state(AudioDecodeLimits::UNLIMITED, declared);
        ASSERT_TRUE(state.append_decoded_packet(make_packet({1000, 1, 1000})));
        // Looked at before finishing, which may release unused room. The declared 4000000000
        // samples are cut to 64 for each encoded byte, 262144 here.
        EXPECT_EQ(state.reserved_samples(), 4096u * 64);
    }
}

struct ReserveRow {
    std::string name;
    std::size_t initial_capacity;
    std::uint64_t needed;
    std::uint32_t rate;
    std::uint64_t channels;
    AudioDecodeLimits limits;
    // Failing rows put 0 here, but the value is compared only after success.
    std::size_t capacity_after;  // when it succeeds
    std::string error;
    // Last and with a default, so that rows without a hint can leave it out.
    std::uint64_t size_hint = 0;
};

// The new capacity is the larger of the need and twice the old one, raised to the hint if that is
// larger still, and then cut to the ceiling. A need above the ceiling is an error, while a hint
// above it is merely shortened.
TEST(ReserveDecodedSamples, GrowsByDoublingUnderTheCeiling) {
    // The ceiling is the smaller of max samples and the allowed frames times channels: 100 Hz for
    // 1 second in stereo gives 200, so a need of 201 fails. With max frames 180, doubling 100
    // stops at 180. A float takes 4 bytes, so 2^61 of them make the 2^63 bytes named in the
    // message.
    const std::vector<ReserveRow> rows = {
        {"doubles", 100, 150, 1000, 1, AudioDecodeLimits::UNLIMITED, 200, ""},
        {"jumps to the need when doubling is short", 100, 500, 1000, 1, AudioDecodeLimits::UNLIMITED, 500, ""},
        {"first growth takes the need", 0, 64, 1000, 1, AudioDecodeLimits::UNLIMITED, 64, ""},
        {"enough room: unchanged", 300, 150, 1000, 1, AudioDecodeLimits::UNLIMITED, 300, ""},
        {"max frames caps the growth", 100, 150, 1000, 1, limits_with([](auto& l) { l.max_frames = 180; }), 180, ""},
        {"duration x channels caps the growth", 100, 150, 100, 2,
         limits_with([](auto& l) { l.max_duration_seconds = 1; }), 200, ""},
        {"max samples caps the growth", 100, 150, 1000, 2, limits_with([](auto& l) { l.max_samples = 170; }), 170,
         ""},
        {"need above the duration ceiling", 0, 201, 100, 2, limits_with([](auto& l) { l.max_duration_seconds = 1; }),
         0, "audio decoded sample capacity exceeds its limit (201 > 200)"},
        {"need above the sample ceiling", 0, 151, 1000, 1, limits_with([](auto& l) { l.max_samples = 150; }), 0,
         "audio decoded sample capacity exceeds its limit (151 > 150)"},
        {"rate x seconds past 64 bits counts as max frames", 0, 100, 4294967295u, 1,
         limits_with([](auto& l) { l.max_duration_seconds = kMax; l.max_frames = 99; }), 0,
         "audio decoded sample capacity exceeds its limit (100 > 99)"},
        // 2^61 floats are past what a vector may hold: an error value, no abort.
        {"memory that cannot be had", 0, std::uint64_t{1} << 61, 1000, 1, AudioDecodeLimits::UNLIMITED, 0,
         "audio allocation failed for decoded audio samples (9223372036854775808 bytes requested)"},
        {"a larger hint is taken", 0, 64, 1000, 1, AudioDecodeLimits::UNLIMITED, 5000, "", 5000},
        {"a smaller hint is ignored", 100, 150, 1000, 1, AudioDecodeLimits::UNLIMITED, 200, "", 120},
        {"the hint is capped at the ceiling", 0, 64, 1000, 1, limits_with([](auto& l) { l.max_frames = 3000; }),
         3000, "", 5000},
        {"a hint that cannot be had falls back to doubling", 100, 150, 1000, 1, AudioDecodeLimits::UNLIMITED, 200,
         "", std::uint64_t{1} << 61},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<float> samples;
        // The standard promises at least the requested capacity. The exact comparisons below rely
        // on a library that allocates just what reserve asks for.
        samples.reserve(row.initial_capacity);
        const auto result =
            reserve_decoded_samples(samples, row.needed, row.rate, row.channels, row.limits, row.size_hint);
        EXPECT_EQ(error_text(result), row.error);
        if (result) {
            EXPECT_EQ(samples.capacity(), row.capacity_after);
        }
    }
}

// A 64-byte MPEG audio frame start: the header bytes 1..3 after 0xFF, the
// channel mode in the fourth (0xC0 mono), and `tag` with a 4-byte flags
// word and a frame count written at `at`.
std::vector<std::uint8_t> mpeg_frame(std::uint8_t second, std::uint8_t third, std::uint8_t fourth,
                                     const char* tag = nullptr, std::size_t at = 0, std::uint32_t flags = 1,
                                     std::uint32_t frames = 0) {
    // Bytes not set below stay zero, so a frame built without a tag holds nothing that could be
    // taken for one.
    std::vector<std::uint8_t> bytes(kMpegAudioHeadBytes, 0);
    bytes[0] = 0xFF;
    bytes[1] = second;
    bytes[2] = third;
    bytes[3] = fourth;
    // Writes the most significant byte first, as these tags store their numbers: 100 becomes 0, 0,
    // 0, 100.
    const auto put = [&](std::size_t where, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[where + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        }
    };
    if (tag != nullptr) {
        std::copy(tag, tag + 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
        // The two kinds of tag keep the frame count in different places. VBRI has it 14 bytes
        // after the tag's start and no flags are written for it; Xing and Info have the flags at 4
        // and the count at 8.
        if (std::string(tag) == "VBRI") {
            put(at + 14, frames);
        } else {
            put(at + 4, flags);
            put(at + 8, frames);
        }
    }
    return bytes;
}

// Where the tag is looked for depends on version and channel mode, as it follows the 4 header
// bytes and the side information: 36 for MPEG-1 stereo, 21 for MPEG-1 mono and MPEG-2 stereo, 13
// for MPEG-2 mono. A tag at another offset is ignored, but the header still gives rate and
// channels.
TEST(StreamHeaders, MpegAudioFrameHeaders) {
    // 0xFB: MPEG-1 layer III; 0xF3: MPEG-2 layer III; 0xE3: MPEG-2.5 layer
    // III; 0xFD: MPEG-1 layer II; 0xEB: the reserved version. The third
    // byte holds the bitrate index (high nibble) and the rate index (bits
    // 2..3).
    const struct {
        const char* name;
        std::vector<std::uint8_t> frame;
        // Two kinds of absence differ here: no value at all means the bytes are not a valid
        // header, while an empty total inside a value means a valid header of unknown length. The
        // total is the tag's count times the samples in a frame, so 100 MPEG-1 frames give 115200.
        // Flags 0xE have the lowest bit clear, so the count of 100 is not used.
        std::optional<StreamHeader> expected;
    } rows[] = {
        {"MPEG-1 stereo Xing frame", mpeg_frame(0xFB, 0x90, 0x00, "Xing", 36, 0xF, 100), {{44100, 2, 100 * 1152}}},
        {"MPEG-1 mono Info frame", mpeg_frame(0xFB, 0x94, 0xC0, "Info", 21, 1, 7), {{48000, 1, 7 * 1152}}},
        {"MPEG-2 mono Info frame, 576 samples a frame", mpeg_frame(0xF3, 0x90, 0xC0, "Info", 13, 1, 10),
         {{22050, 1, 10 * 576}}},
        {"MPEG-2.5 stereo Xing frame", mpeg_frame(0xE3, 0x98, 0x40, "Xing", 21, 1, 3), {{8000, 2, 3 * 576}}},
        {"VBRI frame", mpeg_frame(0xFB, 0x98, 0x00, "VBRI", 36, 0, 9), {{32000, 2, 9 * 1152}}},
        {"Xing frame without a frame count", mpeg_frame(0xFB, 0x90, 0x00, "Xing", 36, 0xE, 100), {{44100, 2, {}}}},
        {"Xing tag where a mono frame has none", mpeg_frame(0xFB, 0x90, 0xC0, "Xing", 36, 1, 100), {{44100, 1, {}}}},
        {"plain audio frame", mpeg_frame(0xFB, 0x90, 0x00), {{44100, 2, {}}}},
        {"layer II frames carry no Xing count", mpeg_frame(0xFD, 0x90, 0x00, "Xing", 36, 1, 100), {{44100, 2, {}}}},
        {"no sync", mpeg_frame(0x7B, 0x90, 0x00), std::nullopt},
        {"reserved version", mpeg_frame(0xEB, 0x90, 0x00), std::nullopt},
        {"reserved layer", mpeg_frame(0xF9, 0x90, 0x00), std::nullopt},
        {"bitrate index 15", mpeg_frame(0xFB, 0xF0, 0x00), std::nullopt},
        {"rate index 3", mpeg_frame(0xFB, 0x9C, 0x00), std::nullopt},
        {"three bytes", std::vector<std::uint8_t>{0xFF, 0xFB, 0x90}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto header = mpeg_audio_header(row.frame);
        // Must stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(header.has_value(), row.expected.has_value());
        if (header) {
            EXPECT_EQ(header->sample_rate, row.expected->sample_rate);
            EXPECT_EQ(header->channels, row.expected->channels);
            EXPECT_EQ(header->total_frames, row.expected->total_frames);
        }
    }
}

// Frame sizes: 144000 x kbit/s / rate + padding bytes (layer III of MPEG-2
// and 2.5: half of that), layer I (12000 x kbit/s / rate + padding) x 4.
TEST(StreamHeaders, MpegAudioFrameSizesAndTheNextFrame) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> frame;
        // 0 stands for a size that cannot be told, either because the header is invalid or because
        // it declares free format.
        std::uint32_t bytes;
    } sizes[] = {
        {"MPEG-1 layer III, 192 kbit/s at 44.1 kHz: 626.9", mpeg_frame(0xFB, 0xB0, 0x00), 626},
        {"the same with padding", mpeg_frame(0xFB, 0xB2, 0x00), 627},
        {"MPEG-1 layer III, 128 kbit/s at 48 kHz", mpeg_frame(0xFB, 0x94, 0x00), 384},
        {"MPEG-2 layer III, 80 kbit/s at 16 kHz: half of 720", mpeg_frame(0xF3, 0x98, 0xC4), 360},
        {"MPEG-2.5 layer III, 80 kbit/s at 8 kHz: half of 1440", mpeg_frame(0xE3, 0x98, 0x40), 720},
        {"MPEG-1 layer II, 160 kbit/s at 44.1 kHz: 522.4", mpeg_frame(0xFD, 0x90, 0x00), 522},
        {"MPEG-1 layer I, 288 kbit/s at 44.1 kHz: 78.4 slots of 4", mpeg_frame(0xFF, 0x90, 0x00), 312},
        {"layer I padding is one slot", mpeg_frame(0xFF, 0x92, 0x00), 316},
        {"free format: the header gives no size", mpeg_frame(0xFB, 0x00, 0x00), 0},
        {"no header", mpeg_frame(0x7B, 0x90, 0x00), 0},
    };
    for (const auto& row : sizes) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mpeg_audio_frame_bytes(row.frame), row.bytes);
    }

    // MPEG-1 layer III, 44.1 kHz, stereo. Most failing pairs below start from it, and several of
    // them differ from it in a single property.
    const std::vector<std::uint8_t> info = mpeg_frame(0xFB, 0xB0, 0x00, "Info", 36, 1, 100);
    const struct {
        const char* name;
        std::vector<std::uint8_t> first;
        std::vector<std::uint8_t> next;
        // Version, layer, rate and mono against two channels must agree. Bitrate, padding and the
        // kind of stereo may change from frame to frame: 0x00 followed by 0x44 still continues.
        // Free format on either side is refused, even with identical headers.
        bool continues;
    } pairs[] = {
        {"a stereo Info frame before joint-stereo audio", info, mpeg_frame(0xFB, 0x90, 0x44), true},
        {"the same header again, another bitrate and padding", mpeg_frame(0xF3, 0x98, 0xC4),
         mpeg_frame(0xF3, 0x5A, 0xC0), true},
        {"mono after stereo", info, mpeg_frame(0xFB, 0x90, 0xC0), false},
        {"another rate", info, mpeg_frame(0xFB, 0x94, 0x00), false},
        {"another layer", info, mpeg_frame(0xFD, 0x90, 0x00), false},
        {"another version", info, mpeg_frame(0xF3, 0x90, 0x00), false},
        {"free format next", info, mpeg_frame(0xFB, 0x00, 0x00), false},
        {"free format first", mpeg_frame(0xFB, 0x00, 0x00), mpeg_frame(0xFB, 0x00, 0x00), false},
        {"no header next", info, std::vector<std::uint8_t>(4, 0), false},
        {"three bytes next", info, std::vector<std::uint8_t>{0xFF, 0xFB, 0x90}, false},
    };
    for (const auto& row : pairs) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(continues_mpeg_audio_stream(row.first, row.next), row.continues);
    }
}

// STREAMINFO: block sizes and frame sizes (10 bytes), then rate (20 bits),
// channels - 1 (3), bits - 1 (5), total samples (36), then the MD5.
std::vector<std::uint8_t> stream_info(std::uint32_t rate, unsigned channels, std::uint64_t total) {
    std::vector<std::uint8_t> bytes(34, 0);
    // Four fields share one 64-bit word, the rate in the top 20 bits and the total in the low 36.
    // The caller keeps the rate below 2^20, the channels within 1 to 8 and the total below 2^36,
    // otherwise a field would run into its neighbour. The 15 stands for 16 bits per sample.
    const std::uint64_t packed = std::uint64_t{rate} << 44 | std::uint64_t{channels - 1} << 41 |
                                 std::uint64_t{15} << 36 | total;
    for (int i = 0; i < 8; ++i) {
        // The word goes into bytes 10 to 17, most significant byte first.
        bytes[10 + i] = static_cast<std::uint8_t>(packed >> (56 - 8 * i));
    }
    return bytes;
}

// A RIFF WAVE header of the given chunks (id, declared size, payload
// bytes actually present; an odd size is followed by its pad byte).
std::vector<std::uint8_t> riff(std::initializer_list<std::tuple<const char*, std::uint32_t, std::size_t>> chunks,
                               const char* form = "WAVE") {
    // The overall RIFF size stays 0 in all heads built here, so the expected ends rest on the
    // chunk sizes alone.
    std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    bytes.insert(bytes.end(), form, form + 4);
    for (const auto& [id, size, present] : chunks) {
        bytes.insert(bytes.end(), id, id + 4);
        for (int i = 0; i < 4; ++i) {
            // RIFF stores sizes with the least significant byte first, the reverse of the FLAC and
            // MPEG helpers.
            bytes.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        }
        // The pad byte is written only after a complete odd payload: 5 of 5 bytes take up 6, while
        // a payload cut short ends the head without padding.
        bytes.insert(bytes.end(), present + (present == size ? (size & 1u) : 0u), 0);
    }
    return bytes;
}

// Where the header says the samples end: past the chunks before the data
// chunk, odd ones with their pad byte, whether or not the data is there.
TEST(StreamHeaders, WavDataEnd) {
    // Ends are offsets from the start of the head: 12 bytes of RIFF header, 8 + 16 for the format
    // chunk, 8 for the data chunk's header and its 1000 declared bytes give 1044. The odd list
    // takes 8 + 5 + 1 = 14.
    const struct {
        const char* name;
        std::vector<std::uint8_t> head;
        // No value means the header does not tell. Data sizes 0 and 0xFFFFFFFF count as not filled
        // in, whereas 0xFFFFFFFE is taken as a real size and puts the end past 32 bits.
        std::optional<std::uint64_t> expected;
    } rows[] = {
        {"format then data", riff({{"fmt ", 16, 16}, {"data", 1000, 1000}}), 12 + 24 + 8 + 1000},
        {"data cut short", riff({{"fmt ", 16, 16}, {"data", 1000, 10}}), 12 + 24 + 8 + 1000},
        {"an odd list before the data", riff({{"fmt ", 16, 16}, {"LIST", 5, 5}, {"data", 8, 8}}),
         12 + 24 + 14 + 8 + 8},
        {"data size 0", riff({{"fmt ", 16, 16}, {"data", 0, 0}}), std::nullopt},
        {"data size never written", riff({{"fmt ", 16, 16}, {"data", 0xFFFFFFFFu, 4}}), std::nullopt},
        {"head ends before the data chunk", riff({{"fmt ", 16, 16}, {"LIST", 100000, 20}}), std::nullopt},
        {"not WAVE", riff({{"data", 8, 8}}, "AVI "), std::nullopt},
        {"too short", {'R', 'I', 'F', 'F'}, std::nullopt},
        // Hostile headers: the walk stays in 64 bits and inside the head.
        {"data before the format", riff({{"data", 6, 6}, {"fmt ", 16, 16}}), 12 + 8 + 6},
        {"the largest data size written", riff({{"fmt ", 16, 16}, {"data", 0xFFFFFFFEu, 0}}),
         12 + 24 + 8 + std::uint64_t{0xFFFFFFFEu}},
        {"a chunk claiming the largest odd size", riff({{"fmt ", 16, 16}, {"LIST", 0xFFFFFFFFu, 0}, {"data", 8, 8}}),
         std::nullopt},
        {"a chunk header cut by the head's end", [] {
             auto head = riff({{"fmt ", 16, 16}});
             // Adds the chunk id and two of its four size bytes. The walk must stop for want of a
             // full 8-byte chunk header instead of reading on past the end.
             head.insert(head.end(), {'d', 'a', 't', 'a', 8, 0});
             return head;
         }(), std::nullopt},
        {"thousands of empty chunks, no data", [] {
             auto head = riff({});
             // An empty chunk still moves the walk on by its 8-byte header, so it ends after 64012
             // bytes without having found a data chunk.
             for (int i = 0; i < 8000; ++i) {
                 head.insert(head.end(), {'j', 'u', 'n', 'k', 0, 0, 0, 0});
             }
             return head;
         }(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The LIST chunk of size 0xFFFFFFFF shows why the offsets need 64 bits. With its pad byte
        // the next chunk would start at 44 + 2^32; in 32 bits that wraps to 44, exactly where the
        // data chunk stands, and a false end would be reported.
        EXPECT_EQ(wav_data_end(row.head), row.expected);
    }
    // An RF64 file keeps its sizes in a ds64 chunk, its data size 0xFFFFFFFF:
    // not a RIFF WAVE header, nothing said.
    std::vector<std::uint8_t> rf64 = riff({{"ds64", 28, 28}, {"fmt ", 16, 16}, {"data", 0xFFFFFFFFu, 4}});
    // Replaces just the leading id; the WAVE form and the chunks stay as riff built them.
    std::copy_n("RF64", 4, rf64.begin());
    EXPECT_EQ(wav_data_end(rf64), std::nullopt);
}

TEST(StreamHeaders, FlacStreamInfoAndId3Tags) {
    // The marker is followed by a metadata block header: 0x80 for a last block of type 0, then the
    // length 34 in three bytes. The parser has to accept the block both with these 8 bytes in
    // front and bare.
    std::vector<std::uint8_t> marked = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    // All 36 bits of the total are set, so a parser that kept only 32 of them would fail.
    const std::vector<std::uint8_t> info = stream_info(96000, 6, (std::uint64_t{1} << 36) - 1);
    marked.insert(marked.end(), info.begin(), info.end());
    const struct {
        const char* name;
        std::vector<std::uint8_t> extradata;
        // A total of 0 means an unknown length and leaves the inner count empty, but a rate of 0
        // makes the whole block invalid.
        std::optional<StreamHeader> expected;
    } rows[] = {
        {"44.1 kHz stereo", stream_info(44100, 2, 26460000), {{44100, 2, 26460000}}},
        {"largest count after the marker", marked, {{96000, 6, (std::uint64_t{1} << 36) - 1}}},
        {"unknown length", stream_info(655350, 8, 0), {{655350, 8, {}}}},
        {"rate 0", stream_info(0, 2, 1000), std::nullopt},
        {"one byte short", std::vector<std::uint8_t>(33, 0x11), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto header = flac_stream_info(row.extradata);
        // Blocks shorter than 34 bytes must be refused whatever they contain, which the row of 33
        // bytes covers.
        ASSERT_EQ(header.has_value(), row.expected.has_value());
        if (header) {
            EXPECT_EQ(header->sample_rate, row.expected->sample_rate);
            EXPECT_EQ(header->channels, row.expected->channels);
            EXPECT_EQ(header->total_frames, row.expected->total_frames);
        }
    }

    // ID3v2: ten header bytes, the size in four 7-bit bytes, and in version
    // 2.4 a footer of ten when flag 0x10 is set.
    const struct {
        const char* name;
        std::vector<std::uint8_t> head;
        // The length of the whole tag, header and footer included, or 0 where no valid tag starts.
        // The size bytes carry 7 bits each: 0x02, 0x01 is 2 x 128 + 1 = 257, plus 10 for the
        // header. Four times 0x7F gives 2^28 - 1, and a top bit that is set makes the size
        // invalid.
        std::uint64_t bytes;
    } tags[] = {
        {"v2.4, 257 bytes", {'I', 'D', '3', 4, 0, 0, 0, 0, 0x02, 0x01}, 10u + 257u},
        {"v2.4 with a footer, the largest size", {'I', 'D', '3', 4, 0, 0x10, 0x7F, 0x7F, 0x7F, 0x7F},
         20u + 0x0FFFFFFFu},
        {"v2.3 has no footer, whatever flag 0x10 says", {'I', 'D', '3', 3, 0, 0x10, 0, 0, 0x02, 0x01}, 10u + 257u},
        {"v2.2 has no footer either", {'I', 'D', '3', 2, 0, 0x10, 0, 0, 0, 0x10}, 10u + 16u},
        {"a size byte with its top bit set", {'I', 'D', '3', 4, 0, 0, 0, 0, 0x80, 0}, 0u},
        {"version 0xFF", {'I', 'D', '3', 0xFF, 0, 0, 0, 0, 0, 0}, 0u},
        {"a frame header, no tag", {0xFF, 0xFB, 0x90, 0, 0, 0, 0, 0, 0, 0}, 0u},
        {"nine bytes", {'I', 'D', '3', 4, 0, 0, 0, 0, 0}, 0u},
    };
    for (const auto& row : tags) {
        SCOPED_TRACE(row.name);
        // The heads hold at most the ten header bytes, so the length is worked out from those
        // without the tag's body being present.
        EXPECT_EQ(id3v2_tag_bytes(row.head), row.bytes);
    }
}

}  // namespace
}  // namespace codec_core
