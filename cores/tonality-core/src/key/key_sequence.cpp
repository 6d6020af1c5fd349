#include <limits>

#include "tonality_core/key_analysis.hpp"

namespace tonality_core {
namespace {

// Bonus for moving from key b to key c between windows: staying in a key
// pays, the parallel mode or a change of tonic costs, and entering or
// leaving "no key" costs a little.
float transition(const KeySegment& from, const KeySegment& to) {
    const bool from_none = from.mode == KeyMode::NoKey;
    const bool to_none = to.mode == KeyMode::NoKey;
    if (from_none || to_none) {
        return from_none && to_none ? 0.08F : -0.04F;
    }
    if (from.tonic == to.tonic) {
        return from.mode == to.mode ? 0.18F : -0.04F;
    }
    return -0.12F;
}

}  // namespace

// Viterbi: score(c) = max over b of score(b) + confidence(c) + T(b, c), the
// first b reaching the maximum kept as c's predecessor; the path ends at the
// last of the best final scores.
std::vector<std::size_t> smooth_key_sequence(std::span<const std::vector<KeySegment>> window_candidates) {
    const std::size_t count = window_candidates.size();
    if (count == 0) {
        return {};
    }
    constexpr float kNegInf = -std::numeric_limits<float>::infinity();
    std::vector<std::vector<std::size_t>> predecessors(count);
    std::vector<float> previous;
    previous.reserve(window_candidates[0].size());
    for (const KeySegment& candidate : window_candidates[0]) {
        previous.push_back(candidate.confidence);
    }
    std::vector<float> current;
    for (std::size_t w = 1; w < count; ++w) {
        const auto& before = window_candidates[w - 1];
        const auto& here = window_candidates[w];
        current.assign(here.size(), kNegInf);
        predecessors[w].assign(here.size(), 0);
        for (std::size_t c = 0; c < here.size(); ++c) {
            for (std::size_t b = 0; b < before.size(); ++b) {
                const float value = previous[b] + here[c].confidence + transition(before[b], here[c]);
                if (value > current[c]) {
                    current[c] = value;
                    predecessors[w][c] = b;
                }
            }
        }
        previous.swap(current);
    }

    std::vector<std::size_t> chosen(count, 0);
    float best = kNegInf;
    for (std::size_t c = 0; c < previous.size(); ++c) {
        if (previous[c] >= best) {
            best = previous[c];
            chosen[count - 1] = c;
        }
    }
    for (std::size_t w = count - 1; w > 0; --w) {
        const auto& links = predecessors[w];
        chosen[w - 1] = chosen[w] < links.size() ? links[chosen[w]] : 0;
    }
    return chosen;
}

}  // namespace tonality_core
