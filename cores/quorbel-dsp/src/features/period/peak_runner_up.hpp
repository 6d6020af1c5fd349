// The runner-up a tempo confidence is measured against: the best score
// outside the chosen tempo's own peak. A clean take's winning tempo sits on
// a lobe of neighbouring hypotheses a BPM or so apart; measuring the winner
// against such a neighbour says nothing about how clearly the tempo stands
// out, so the neighbours on its lobe are no competitors. Half and double
// tempos and every other distinct peak are, even where the scores fall all
// the way to them. Pure.
#pragma once

#include <optional>
#include <span>

#include "features/period/octave_fold.hpp"

namespace quorbel::detail {

// The runner-up of the final tempo `bpm` among `hypotheses` (any order).
// The chosen entry is the one nearest to `bpm` closer than `same_tempo`
// (the lower BPM on ties); its peak is that entry and the entries met
// walking the hypotheses in BPM order from it, up and down, while the score
// does not rise. A walk never passes an entry whose BPM lies a factor of
// sqrt(2) or more from the chosen entry's: such an entry is always a
// competitor. Gives the entry of the largest positive score off that peak
// (the lower BPM on ties), none when every entry lies on it; with no chosen
// entry, the best of all. NaN scores end a walk and never win.
[[nodiscard]] std::optional<TempoHypothesis> rival_outside_peak(std::span<const TempoHypothesis> hypotheses,
                                                                float bpm, float same_tempo);

// The rival's score, 0 without one.
[[nodiscard]] float runner_up_outside_peak(std::span<const TempoHypothesis> hypotheses, float bpm,
                                           float same_tempo);

}  // namespace quorbel::detail
