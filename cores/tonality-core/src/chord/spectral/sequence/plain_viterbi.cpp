/*
 * Supplies run_trellis with a step that tries each predecessor for each current candidate, at a
 * cost of the product of the two list sizes per frame.
 */
#include "chord_transition.hpp"
#include "trellis.hpp"
#include "viterbi_decoder.hpp"

namespace tonality_core::detail {

std::vector<std::size_t> decode_chord_path_plain(std::span<const std::vector<ChordCandidate>> lists) {
    return run_trellis(lists, [](const std::vector<ChordCandidate>& previous_list, std::span<const float> previous,
                                 const std::vector<ChordCandidate>& list, std::span<float> delta,
                                 std::span<std::uint32_t> psi) {
        for (std::size_t j = 0; j < list.size(); ++j) {
            const float e = candidate_emission(list[j]);
            float best = kNoPath;
            std::uint32_t from = 0;
            for (std::size_t i = 0; i < previous_list.size(); ++i) {
                // A NaN value (NaN delta or emission) never passes the test.
                const float value = (previous[i] + e) + transition_bonus(previous_list[i], list[j]);
                // Strictly greater keeps the earliest of equal predecessors; with >= the last
                // would win and the paths could differ.
                if (value > best) {
                    best = value;
                    from = static_cast<std::uint32_t>(i);
                }
            }
            delta[j] = best;
            psi[j] = from;
        }
    });
}

}  // namespace tonality_core::detail
