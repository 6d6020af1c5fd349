// The frame of both chord path searches: the first frame's deltas, the
// recursion delegated to a step, the final choice and the backtracking.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tonality_core/chord_candidate.hpp"

namespace tonality_core::detail {

inline constexpr float kNoPath = -std::numeric_limits<float>::infinity();

// step(previous list, previous deltas, list, deltas out, backpointers out)
// fills delta_t and psi_t of one frame (outputs sized to the list).
template <typename Step>
std::vector<std::size_t> run_trellis(std::span<const std::vector<ChordCandidate>> lists, Step&& step) {
    if (lists.empty()) {
        return {};
    }
    for (const auto& list : lists) {
        if (list.empty()) {
            return {};
        }
    }
    std::vector<float> previous(lists[0].size());
    for (std::size_t j = 0; j < lists[0].size(); ++j) {
        previous[j] = candidate_emission(lists[0][j]);
    }
    // Backpointers of frames 1..n-1 back to back.
    std::vector<std::size_t> offsets(lists.size(), 0);
    std::size_t total = 0;
    for (std::size_t t = 1; t < lists.size(); ++t) {
        offsets[t] = total;
        total += lists[t].size();
    }
    std::vector<std::uint32_t> psi(total);
    std::vector<float> current;
    for (std::size_t t = 1; t < lists.size(); ++t) {
        current.assign(lists[t].size(), kNoPath);
        step(lists[t - 1], std::span<const float>(previous), lists[t], std::span<float>(current),
             std::span<std::uint32_t>(psi.data() + offsets[t], lists[t].size()));
        previous.swap(current);
    }
    std::size_t final_index = 0;
    float best = kNoPath;
    for (std::size_t j = 0; j < previous.size(); ++j) {
        if (previous[j] >= best) {
            best = previous[j];
            final_index = j;
        }
    }
    std::vector<std::size_t> path(lists.size());
    path.back() = final_index;
    for (std::size_t t = lists.size() - 1; t > 0; --t) {
        path[t - 1] = psi[offsets[t] + path[t]];
    }
    return path;
}

}  // namespace tonality_core::detail
