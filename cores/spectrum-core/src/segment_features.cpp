#include "spectrum_core/segment_features.hpp"

namespace spectrum_core {
namespace {

// Sums in frame order over the frames of one set that fall in a segment.
// A value that stands in both blocks of a frame has equal copies, so one sum
// serves every mean of it.
struct SetSums {
    std::size_t count = 0;
    Chroma chroma{};
    float onset = 0.0f;
    float rms_level = 0.0f;
    float low_band_share = 0.0f;
    float percussive = 0.0f;
    float centroid_level = 0.0f;
    float rolloff_level = 0.0f;
    float tonalness = 0.0f;
    float tilt = 0.0f;
    float rms = 0.0f;
    float centroid_hz = 0.0f;
    float rolloff_hz = 0.0f;

    // The sums of a set with no frame in the segment are divided by 1.
    float divisor() const { return count == 0 ? 1.0f : static_cast<float>(count); }
};

SetSums sum_frames(std::span<const FeatureFrame> frames, float start, float end) {
    SetSums sums;
    for (const FeatureFrame& frame : frames) {
        const float t = frame.time_seconds();
        if (!(start <= t && t < end)) {
            continue;
        }
        ++sums.count;
        const auto chroma = frame.chroma();
        for (std::size_t i = 0; i < kPitchClassCount; ++i) {
            sums.chroma[i] += chroma[i];
        }
        sums.onset += frame.onset();
        sums.rms_level += frame.rms_level();
        sums.low_band_share += frame.low_band_share();
        sums.percussive += frame.percussive();
        sums.centroid_level += frame.centroid_level();
        sums.rolloff_level += frame.rolloff_level();
        sums.tonalness += frame.tonalness();
        sums.tilt += frame.tilt();
        sums.rms += frame.rms();
        sums.centroid_hz += frame.centroid_hz();
        sums.rolloff_hz += frame.rolloff_hz();
    }
    return sums;
}

}  // namespace

std::vector<SegmentFeatures> collect_segment_features(std::span<const FeatureFrame> main,
                                                      std::span<const FeatureFrame> chroma_set,
                                                      std::span<const Segment> segments) {
    std::vector<SegmentFeatures> records;
    records.reserve(segments.size());
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const Segment& segment = segments[index];
        if (segment.end_seconds - segment.start_seconds <= 0.001f) {
            continue;
        }
        const SetSums m = sum_frames(main, segment.start_seconds, segment.end_seconds);
        const SetSums c = sum_frames(chroma_set, segment.start_seconds, segment.end_seconds);
        const float mn = m.divisor();
        const float cn = c.divisor();

        SegmentFeatures record;
        Chroma mean_chroma{};
        for (std::size_t i = 0; i < kPitchClassCount; ++i) {
            mean_chroma[i] = c.chroma[i] / cn;
        }
        record.chroma = normalize_chroma(mean_chroma);
        record.vector_means = {m.onset / mn, m.rms_level / mn, m.low_band_share / mn, m.percussive / mn};
        record.index = index;
        record.level_means = {m.rms_level / mn, m.centroid_level / mn, m.low_band_share / mn, m.rolloff_level / mn};
        record.tonalness = m.tonalness / mn;
        record.tilt = m.tilt / mn;
        record.start_seconds = segment.start_seconds;
        record.end_seconds = segment.end_seconds;
        // Without main-set frames the level and tonalness of the long frames
        // still describe the segment.
        const bool main_empty = m.count == 0;
        record.descriptor_means = {
            main_empty ? c.rms / cn : m.rms / mn,
            m.onset / mn,
            m.low_band_share / mn,
            m.centroid_hz / mn,
            m.rolloff_hz / mn,
            main_empty ? c.tonalness / cn : m.tonalness / mn,
            m.percussive / mn,
        };
        records.push_back(record);
    }
    return records;
}

}  // namespace spectrum_core
