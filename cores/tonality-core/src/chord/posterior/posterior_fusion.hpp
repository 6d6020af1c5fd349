// Fusion of the BTC chord model's posteriors into one spectral frame's
// chord candidates: the mean posterior over the frame's time span shifts
// each candidate's score by the log evidence of its root (and of no chord),
// by how well the model agrees on its chord kind, and scales its
// confidence by the root evidence. Allocates nothing.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "tonality_core/chord_candidate.hpp"
#include "tonality_core/posterior_frame.hpp"

namespace tonality_core::detail {

// candidates: changed in place (scores and confidences only). posteriors:
// validated, in time order. chroma: the spectral frame's; t0, t1 its span
// in seconds. Nothing changes without posteriors, without a chord
// candidate, or where the model sees almost no chord presence.
void fuse_btc_posteriors(std::span<ChordCandidate> candidates, std::span<const PosteriorFrame> posteriors,
                         const std::array<float, 12>& chroma, float t0, float t1);

}  // namespace tonality_core::detail
