/*
 * Merges the onset positions of four detectors into weighted candidates. The positions are pooled
 * with their detector index and weight, sorted, and cut into clusters wherever the gap exceeds the
 * tolerance. Each cluster becomes one candidate with a mean position, a confidence and a count of
 * distinct detectors. Positions are in samples, so lists measured in frames must be converted
 * before they are passed in.
 */
#include "quorbel_dsp/features/onset/consensus.hpp"

#include <algorithm>
#include <bitset>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kConsensusTarget = "quorbel_dsp::features::onset::consensus";

using detail::log;

// One vote from one detector. The detector index matches both the weights array and the order of
// the lists in vote_onsets.
struct Entry {
    std::size_t position;
    std::size_t detector;
    float weight;
};

}  // namespace

std::expected<std::vector<OnsetCandidate>, AnalysisError> vote_onsets(OnsetConsensus onsets,
                                                                      const std::array<float, 4>& weights,
                                                                      std::uint32_t tolerance_ms,
                                                                      std::uint32_t sample_rate) {
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Sample rate must be > 0"));
    }
    if (tolerance_ms == 0) {
        return std::unexpected(AnalysisError::invalid_input("Tolerance must be > 0"));
    }
    if (std::any_of(weights.begin(), weights.end(), [](float w) { return w < 0.0f; })) {
        return std::unexpected(AnalysisError::invalid_input("Weights must be non-negative"));
    }
    log(LogLevel::Debug, kConsensusTarget, "Voting on onsets: energy_flux={}, spectral_flux={}, hfc={}, hpss={}, tolerance={}ms",
        onsets.energy_flux.size(), onsets.spectral_flux.size(), onsets.hfc.size(), onsets.hpss.size(), tolerance_ms);

    // Converts milliseconds to samples: 250 ms at 8000 Hz is 2000 samples.
    const std::size_t tolerance =
        detail::saturating_count((static_cast<float>(tolerance_ms) / 1000.0f) * static_cast<float>(sample_rate));
    const std::array<const std::vector<std::size_t>*, 4> lists = {&onsets.energy_flux, &onsets.spectral_flux,
                                                                  &onsets.hfc, &onsets.hpss};
    std::vector<Entry> entries;
    for (std::size_t d = 0; d < lists.size(); ++d) {
        for (const std::size_t position : *lists[d]) {
            entries.push_back({position, d, weights[d]});
        }
    }
    if (entries.empty()) {
        return std::vector<OnsetCandidate>{};
    }
    // Clustering subtracts neighbouring unsigned positions, so they must be in rising order or the
    // difference would wrap.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.position < b.position; });

    // Sorted entries chain: an entry joins the open cluster when it lies
    // within the tolerance of the entry before it (the cluster's largest
    // member, and no earlier cluster can be closer), else opens a new one.
    const float total = weights[0] + weights[1] + weights[2] + weights[3];
    std::vector<OnsetCandidate> candidates;
    std::size_t begin = 0;
    while (begin < entries.size()) {
        std::size_t end = begin + 1;
        // The gap is measured from the previous entry, so a cluster can span more than the
        // tolerance. With tolerance 100, positions 1000, 1080 and 1160 join, while 1300 starts a
        // new cluster.
        while (end < entries.size() && entries[end].position - entries[end - 1].position <= tolerance) {
            ++end;
        }
        // The mean of up to a few thousand positions: sum in 128 bits so
        // large positions cannot wrap.
        unsigned __int128 sum = 0;
        float weight_sum = 0.0f;
        // A bit per detector, so two hits from the same one count once in method_count although
        // both add to weight_sum.
        std::bitset<4> detectors;
        for (std::size_t i = begin; i < end; ++i) {
            sum += entries[i].position;
            weight_sum += entries[i].weight;
            detectors.set(entries[i].detector);
        }
        OnsetCandidate candidate;
        // The cluster holds at least one entry, so the divisor is not zero. The division rounds
        // down.
        candidate.position = static_cast<std::size_t>(sum / (end - begin));
        // Repeated hits can push the weight sum past the total, hence the cap at 1. With four
        // weights of 0.25, one hit from each of two detectors gives 0.5. If all weights are zero
        // the confidence is 0.
        candidate.confidence = total > 0.0f ? std::fmax(std::fmin(1.0f, weight_sum / total), 0.0f) : 0.0f;
        candidate.method_count = static_cast<std::uint32_t>(detectors.count());
        candidate.time_seconds = static_cast<float>(candidate.position) / static_cast<float>(sample_rate);
        candidates.push_back(candidate);
        begin = end;
    }
    // Clusters were built in time order; from here on the list is ranked by confidence, so callers
    // that need time order must sort again.
    detail::stable_sort_best_first(candidates, [](const OnsetCandidate& c) { return c.confidence; });
    log(LogLevel::Debug, kConsensusTarget, "Consensus voting produced {} onset candidates", candidates.size());
    return candidates;
}

}  // namespace quorbel
