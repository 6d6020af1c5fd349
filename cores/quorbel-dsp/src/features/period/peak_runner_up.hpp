// The runner-up a tempo confidence is measured against: the best score
// outside the chosen tempo's own peak. A clean take's winning tempo sits on
// a lobe of neighbouring hypotheses a BPM or so apart; measuring the winner
// against such a neighbour says nothing about how clearly the tempo stands
// out, so the neighbours on its lobe are no competitors. Half and double
// tempos and every other distinct peak are. Pure.
#pragma once

#include <span>

#include "features/period/octave_fold.hpp"

namespace quorbel::detail {

// The runner-up of the final tempo `bpm` among `hypotheses` (any order).
// The chosen entry is the one nearest to `bpm` closer than `same_tempo`
// (the lower BPM on ties); its peak is that entry and the entries met
// walking the hypotheses in BPM order from it, up and down, while the score
// does not rise. Gives the largest score of the entries off that peak, 0
// when every entry lies on it; with no chosen entry, the largest score of
// all. NaN scores end a walk and never win.
[[nodiscard]] float runner_up_outside_peak(std::span<const TempoHypothesis> hypotheses, float bpm,
                                           float same_tempo);

}  // namespace quorbel::detail
