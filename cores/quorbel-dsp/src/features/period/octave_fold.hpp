// The octave folds of the multi-resolution tempo analysis: a fused top
// tempo of 170 BPM or more folds to its half (70..120 BPM) when all three
// resolutions support the half with at least 45% of the top's support; a
// top of 80 BPM or less then doubles (into 70..180 BPM) when two
// resolutions support the double with at least 55%. Writes the DEBUG fold
// lines when a track id is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quorbel_dsp/features/period/tempogram_candidate.hpp"

namespace quorbel::detail {

struct TempoHypothesis {
    float bpm = 0.0f;
    float score = 0.0f;
};

TempoHypothesis fold_octaves(TempoHypothesis top, std::span<const TempogramCandidate> hop_256,
                             std::span<const TempogramCandidate> hop_512, std::span<const TempogramCandidate> hop_1024,
                             float tolerance, std::optional<std::uint32_t> debug_track_id);

}  // namespace quorbel::detail
