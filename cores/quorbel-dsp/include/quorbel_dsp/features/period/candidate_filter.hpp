// Merging of the autocorrelation and comb-filter candidates of the legacy
// tempo estimate: octave corrections against the comb's leaders, clusters
// of candidates within 2 BPM, consensus boosts and an order that favours
// the reasonable range 60..180 BPM. Best first; never fails. Any thread.
#pragma once

#include <vector>

#include "quorbel_dsp/features/period/bpm_candidate.hpp"
#include "quorbel_dsp/features/period/bpm_estimate.hpp"

namespace quorbel {

// Both lists best first; `octave_tolerance_cents` is 50 in the legacy
// estimate.
std::vector<BpmEstimate> merge_bpm_candidates(std::vector<BpmCandidate> autocorrelation, std::vector<BpmCandidate> comb,
                                              float octave_tolerance_cents);

}  // namespace quorbel
