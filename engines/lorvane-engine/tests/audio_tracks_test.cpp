/*
 * Builds tracks from synthetic sample buffers and checks what they report: duration, peak
 * waveform, shared sample storage, and the slots of the session that holds them. `buffer_of`
 * supplies the input and `build_track_buffer` turns it into the track under test. Durations and
 * peaks are compared with EXPECT_EQ, so the arithmetic must give the exact value, not a near one.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/infra/tracks/audio_tracks.hpp"

namespace lorvane_engine {
namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;

// `samples` counts interleaved values over the channels, so one stereo second at 44100 needs
// 88200. The ramp repeats after 100 values; index 999 holds 0.99.
AudioBuffer buffer_of(PcmLayout layout, std::size_t samples, std::uint32_t rate = 44100) {
    AudioBuffer b;
    b.layout = layout;
    b.samples.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) b.samples[i] = static_cast<float>(i % 100) / 100.0f;
    b.sample_rate = rate;
    return b;
}

TEST(AudioTrack, DurationCountsWholeFrames) {
    struct Row {
        const char* name;
        PcmLayout layout;
        std::size_t samples;
        double seconds;
    };
    const std::vector<Row> rows = {
        {"stereo 88200", PcmLayout::stereo(), 88200, 1.0},
        {"mono 44101", PcmLayout::mono(), 44101, 44101.0 / 44100.0},
        {"stereo 88201 drops the half frame", PcmLayout::stereo(), 88201, 1.0},
        {"six channels", PcmLayout::multi(6), 6 * 22050 + 5, 0.5},
        {"empty", PcmLayout::mono(), 0, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Six channels with 6 * 22050 + 5 values make 22050 whole frames, and 22050 / 44100 is
        // 0.5; the five values left over do not count.
        EXPECT_EQ(build_track_buffer(buffer_of(row.layout, row.samples)).duration(), row.seconds);
    }
}

TEST(AudioTrack, WaveformHasOneBinPerFrameUpTo1400) {
    EXPECT_EQ(build_track_buffer(buffer_of(PcmLayout::mono(), 1000)).waveform().size(), 1000u);
    EXPECT_EQ(build_track_buffer(buffer_of(PcmLayout::stereo(), 2 * 44100)).waveform().size(), 1400u);
    EXPECT_EQ(build_track_buffer(buffer_of(PcmLayout::mono(), 0)).waveform().size(), 1u);
    EXPECT_EQ(build_track_buffer(buffer_of(PcmLayout::stereo(), 88201)).waveform().size(), 1400u);

    // Peaks over all channels of a bin: one loud sample per bin of 10 frames.
    AudioBuffer b = buffer_of(PcmLayout::stereo(), 2 * 14000);
    std::fill(b.samples.begin(), b.samples.end(), 0.0f);
    // The offset bin % 20 moves through both channels and the ten frames of a bin; bin 1399 writes
    // index 27999, the last sample. The values are negative, so a peak has to be a magnitude.
    for (std::size_t bin = 0; bin < 1400; ++bin) b.samples[bin * 20 + (bin % 20)] = -static_cast<float>(bin) / 1400.0f;
    const AudioTrack track = build_track_buffer(std::move(b));
    ASSERT_EQ(track.waveform().size(), 1400u);
    for (std::size_t bin = 0; bin < 1400; ++bin) {
        ASSERT_EQ(track.waveform()[bin], static_cast<float>(bin) / 1400.0f) << bin;
    }
}

TEST(AudioTrackDeathTest, NoChannelsStopsTheProgram) {
    EXPECT_DEATH((void)build_track_buffer(buffer_of(PcmLayout::multi(0), 4)), "audio has channels");
}

TEST(AudioTrack, PlaybackSourceSharesTheSamples) {
    std::shared_ptr<const AudioBuffer> source;
    const float* samples = nullptr;
    {
        AudioTracks session;
        session.set(TrackKind::Original, build_track_buffer(buffer_of(PcmLayout::stereo(), 1000)));
        samples = session.get(TrackKind::Original)->buffer().samples.data();
        source = session.get(TrackKind::Original)->playback_source();
        EXPECT_EQ(source->samples.data(), samples);  // no copy
        const AudioTracks copy = session;
        EXPECT_EQ(copy.get(TrackKind::Original)->buffer().samples.data(), samples);
        session = AudioTracks{};  // the session replaces its tracks
    }
    // The session and its copy are both destroyed by now, so `source` alone must keep the samples
    // alive.
    ASSERT_EQ(source->samples.size(), 1000u);
    EXPECT_EQ(source->samples[999], 0.99f);
}

TEST(AudioTracks, GetAndPreferredFollowTheSlots) {
    const auto track = [] { return build_track_buffer(buffer_of(PcmLayout::mono(), 10)); };
    AudioTracks tracks;
    EXPECT_EQ(tracks.preferred(), nullptr);

    tracks.set(TrackKind::Backing, track());
    EXPECT_EQ(tracks.preferred(), nullptr);  // the backing is never preferred
    EXPECT_NE(tracks.get(2), nullptr);

    tracks.set(TrackKind::Keyboard, track());
    // Original, Keyboard and Backing answer to indexes 0, 1 and 2; Keyboard is preferred just
    // while Original is empty.
    EXPECT_EQ(tracks.preferred(), tracks.get(1));

    tracks.set(TrackKind::Original, track());
    EXPECT_EQ(tracks.preferred(), tracks.get(0));
    EXPECT_EQ(tracks.get(3), nullptr);
    EXPECT_EQ(tracks.get(255), nullptr);

    AudioTracks original_only;
    original_only.set(TrackKind::Original, track());
    EXPECT_EQ(original_only.get(1), nullptr);
    EXPECT_EQ(original_only.get(2), nullptr);
    // Setting nullopt empties a slot again.
    original_only.set(TrackKind::Original, std::nullopt);
    EXPECT_EQ(original_only.get(0), nullptr);
}

}  // namespace
}  // namespace lorvane_engine
