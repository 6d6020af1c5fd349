// track_beats_hmm: beats on a tempo-locked lattice. Positions j = 0..K lie
// one beat period P = 60 / BPM apart from the first onset, K = ceil(span /
// P); a five-state Viterbi pass with a shared Gaussian emission (25 ms
// standard deviation on the distance to the nearest onset) decodes them,
// and every position whose emission exceeds 0.1 (an onset within about
// 53.7 ms) becomes a beat at the lattice time. Times in seconds. Allocates
// the lattice (about 25 bytes per position); any thread.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"

namespace quorbel {

// Onsets ascending. BPM outside (1e-10, 300] (or NaN) and an empty or
// non-finite onset list fail with InvalidInput; an onset span above
// kMaxBeatSpanSeconds fails with ProcessingError "Cannot compute emissions:
// invalid time range".
[[nodiscard]] std::expected<std::vector<float>, AnalysisError> track_beats_hmm(std::span<const float> onset_times,
                                                                               float bpm);

}  // namespace quorbel
