/*
 * Checks collect_segment_features against means worked out by hand. frame_at builds frames whose
 * features are multiples of one value, and two frame sets with different values are passed in, so
 * an expected number also shows which set it was taken from. The cases cover ordinary averaging,
 * skipped segments, segments with frames in just one set or in neither, and empty or reversed
 * segment lists.
 */
#include <vector>

#include <gtest/gtest.h>

#include "spectrum_core/segment_features.hpp"

namespace spectrum_core {
namespace {

// A frame whose values are all derived from one number, so means are easy
// to work out by hand.
FeatureFrame frame_at(float time, float v, std::size_t pitch_class) {
    FeatureFrame f;
    f.set_time_seconds(time);
    f.set_onset(v);
    // Each level has its own power-of-two divisor, so a mix-up of two fields changes a result, and
    // the quotients and their means stay exact in float, which EXPECT_EQ needs.
    f.set_rms_level(v / 2);
    f.set_low_band_share(v / 4);
    f.set_percussive(v / 8);
    f.set_centroid_level(v / 16);
    f.set_rolloff_level(v / 32);
    f.set_tonalness(v / 64);
    f.set_tilt(v / 128);
    f.set_rms(v * 2);
    f.set_centroid_hz(v * 1000);
    f.set_rolloff_hz(v * 2000);
    // Flux and tuning do not follow v; no expectation below reads them.
    f.set_flux(99.0f);
    f.set_tuning_cents(33.0f);
    std::array<float, 12> chroma{};
    // The index is not checked: pitch_class must be below 12.
    chroma[pitch_class] = 1.0f;
    f.set_chroma(chroma);
    return f;
}

TEST(SegmentFeatures, MeansSkipsAndFallbacks) {
    const std::vector<FeatureFrame> main = {frame_at(0.0f, 1.0f, 0), frame_at(0.1f, 3.0f, 0),
                                            frame_at(0.2f, 5.0f, 0), frame_at(0.3f, 7.0f, 0)};
    // Values far from the main set's: a first-segment onset taken from here would be 15, not 2.
    const std::vector<FeatureFrame> chroma_set = {frame_at(0.0f, 10.0f, 2), frame_at(0.15f, 20.0f, 7),
                                                  frame_at(0.35f, 40.0f, 4)};
    const std::vector<Segment> segments = {
        {0.0f, 0.2f},     // main frames 0.0 and 0.1; chroma frames 0.0 and 0.15
        {0.2f, 0.2005f},  // too short: skipped, still counted
        {0.32f, 0.4f},    // no main frame, one chroma frame
        {0.5f, 0.6f},     // nothing at all
    };
    const auto records = collect_segment_features(main, chroma_set, segments);
    // Four segments give three records, because the 0.5 ms one is dropped. The assert also guards
    // the indexing up to records[2].
    ASSERT_EQ(records.size(), 3u);

    const SegmentFeatures& first = records[0];
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(first.start_seconds, 0.0f);
    EXPECT_EQ(first.end_seconds, 0.2f);
    // Mean of 1 and 3 is 2; the end is exclusive, so 0.2 stays out.
    EXPECT_EQ(first.vector_means.onset, 2.0f);
    EXPECT_EQ(first.vector_means.rms_level, 1.0f);
    EXPECT_EQ(first.vector_means.low_band_share, 0.5f);
    EXPECT_EQ(first.vector_means.percussive, 0.25f);
    EXPECT_EQ(first.level_means.rms_level, 1.0f);
    EXPECT_EQ(first.level_means.centroid_level, 2.0f / 16);
    EXPECT_EQ(first.level_means.low_band_share, 0.5f);
    EXPECT_EQ(first.level_means.rolloff_level, 2.0f / 32);
    EXPECT_EQ(first.tonalness, 2.0f / 64);
    EXPECT_EQ(first.tilt, 2.0f / 128);
    EXPECT_EQ(first.descriptor_means.rms, 4.0f);
    EXPECT_EQ(first.descriptor_means.onset, 2.0f);
    EXPECT_EQ(first.descriptor_means.low_band_share, 0.5f);
    EXPECT_EQ(first.descriptor_means.centroid_hz, 2000.0f);
    EXPECT_EQ(first.descriptor_means.rolloff_hz, 4000.0f);
    EXPECT_EQ(first.descriptor_means.tonalness, 2.0f / 64);
    EXPECT_EQ(first.descriptor_means.percussive, 0.25f);
    // Chroma from the chroma set only: half D, half G.
    Chroma chroma{};
    chroma[2] = 0.5f;
    chroma[7] = 0.5f;
    EXPECT_EQ(first.chroma, chroma);

    const SegmentFeatures& lonely = records[1];
    // The index is the position in the input list, so the skipped segment leaves a gap: 0, 2, 3.
    EXPECT_EQ(lonely.index, 2u);
    Chroma e{};
    e[4] = 1.0f;
    EXPECT_EQ(lonely.chroma, e);
    // With no main frame, these two means fall back to the chroma frame of value 40: rms 40 * 2 =
    // 80 and tonalness 40 / 64. The other means checked here stay 0.
    EXPECT_EQ(lonely.descriptor_means.rms, 80.0f);
    EXPECT_EQ(lonely.descriptor_means.tonalness, 40.0f / 64);
    EXPECT_EQ(lonely.tonalness, 0.0f);
    EXPECT_EQ(lonely.vector_means.onset, 0.0f);
    EXPECT_EQ(lonely.level_means.rms_level, 0.0f);
    EXPECT_EQ(lonely.descriptor_means.onset, 0.0f);
    EXPECT_EQ(lonely.descriptor_means.centroid_hz, 0.0f);

    // Long enough to be kept although no frame falls inside; its means are 0, not the NaN of a
    // division by zero frames.
    const SegmentFeatures& empty = records[2];
    EXPECT_EQ(empty.index, 3u);
    EXPECT_EQ(empty.chroma, Chroma{});
    EXPECT_EQ(empty.descriptor_means.rms, 0.0f);
    EXPECT_EQ(empty.descriptor_means.tonalness, 0.0f);
    EXPECT_EQ(empty.vector_means.onset, 0.0f);
}

TEST(SegmentFeatures, NoSegmentsOrReversedSegments) {
    const std::vector<FeatureFrame> frames = {frame_at(0.0f, 1.0f, 0)};
    EXPECT_TRUE(collect_segment_features(frames, frames, {}).empty());
    // The end lies before the start, so the segment yields no record.
    const std::vector<Segment> reversed = {{1.0f, 0.5f}};
    EXPECT_TRUE(collect_segment_features(frames, frames, reversed).empty());
}

}  // namespace
}  // namespace spectrum_core
