// From the decoded chord path to the analyzer's segments: one provisional
// segment per frame, then the merge of touching equal chords and the
// removal of chords too short to stand.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tonality_core/chord_analysis_settings.hpp"
#include "tonality_core/chord_segment.hpp"
#include "tonality_core/key_analysis.hpp"
#include "tonality_core/spectral_frame.hpp"

namespace tonality_core::detail {

// One segment per frame whose path index lies inside its list: from the
// frame's time (0 for the first) to the next frame's time (the duration
// for the last), with the decoded chord, its bass, degree and up to
// `alternatives` chord alternatives by descending emission.
std::vector<ChordSegment> provisional_segments(std::span<const SpectralFrame> frames,
                                               std::span<const std::vector<ChordCandidate>> lists,
                                               std::span<const std::size_t> path, float duration,
                                               std::span<const KeySegment> key_segments, std::size_t alternatives,
                                               const std::string& method);

// Times clamped to 0..duration; a segment that repeats the last one's root,
// quality and bass after a gap of at most 0.15 s extends it (larger
// confidence kept).
std::vector<ChordSegment> merge_segments(std::vector<ChordSegment> segments, float duration);

// A chord shorter than x seconds (after the first segment) becomes no chord
// (root 0, bass 12, confidence 0); no-chord segments that touch exactly
// and agree in root and bass join.
std::vector<ChordSegment> drop_short_chords(std::vector<ChordSegment> segments, float x);

}  // namespace tonality_core::detail
