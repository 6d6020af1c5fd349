// Segment features: feature frames summarised over time segments, one
// record per segment, from two frame sets of one signal: the main set (short
// frames) for every mean and the chroma set (long frames) for the chroma.
// Allocates the record list. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "spectrum_core/chroma.hpp"
#include "spectrum_core/feature_frame.hpp"

namespace spectrum_core {

// A time segment in seconds, [start, end).
struct Segment {
    float start_seconds = 0.0f;
    float end_seconds = 0.0f;
};

// Means are over the main set's frames whose time lies in the segment; 0
// when there are none.
struct SegmentFeatures {
    // Mean chroma of the chroma set's frames, normalised; zeros when none.
    Chroma chroma{};
    // Means of the vector block's last four values.
    struct VectorMeans {
        float onset = 0.0f;
        float rms_level = 0.0f;
        float low_band_share = 0.0f;
        float percussive = 0.0f;
    } vector_means;
    std::size_t index = 0;  // position in the segment list, skipped segments included
    // Means of the descriptor block's first four values.
    struct LevelMeans {
        float rms_level = 0.0f;
        float centroid_level = 0.0f;
        float low_band_share = 0.0f;
        float rolloff_level = 0.0f;
    } level_means;
    float tonalness = 0.0f;
    float tilt = 0.0f;
    float start_seconds = 0.0f;
    float end_seconds = 0.0f;
    // Means of these descriptor values; rms and tonalness fall back to the
    // chroma set's frames when the main set has none in the segment.
    struct DescriptorMeans {
        float rms = 0.0f;
        float onset = 0.0f;
        float low_band_share = 0.0f;
        float centroid_hz = 0.0f;
        float rolloff_hz = 0.0f;
        float tonalness = 0.0f;
        float percussive = 0.0f;
    } descriptor_means;
};

// A segment no longer than 1 ms is skipped; a frame belongs to a segment when
// start <= time_seconds < end.
std::vector<SegmentFeatures> collect_segment_features(std::span<const FeatureFrame> main,
                                                      std::span<const FeatureFrame> chroma_set,
                                                      std::span<const Segment> segments);

}  // namespace spectrum_core
