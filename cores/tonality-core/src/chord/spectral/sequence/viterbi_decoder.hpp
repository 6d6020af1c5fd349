// Viterbi search for the best chord per frame over the frames' candidate
// lists: a path scores the emissions of its candidates plus the transition
// bonuses between them. delta_0(j) = emission_j; delta_t(j) = max over i of
// (delta_{t-1}(i) + emission_j) + T(i -> j), the smallest i winning ties
// and NaN predecessors never used (-inf and predecessor 0 when none is
// usable); the path ends at the largest final delta, the last index
// winning ties.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tonality_core/chord_candidate.hpp"

namespace tonality_core::detail {

// One index per frame into its list; empty for no lists or an empty list.
// Uses buckets per root, per chord state and for no chord, so that a frame
// of n candidates costs O(n) rather than O(n^2) transitions.
std::vector<std::size_t> decode_chord_path(std::span<const std::vector<ChordCandidate>> lists);

// The same search over every pair of candidates of consecutive frames: the
// reference that the bucket search must match on every path, ties included.
std::vector<std::size_t> decode_chord_path_plain(std::span<const std::vector<ChordCandidate>> lists);

}  // namespace tonality_core::detail
