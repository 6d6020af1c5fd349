/*
 * Chooses one key for a whole piece from its key segments. A first pass adds up the segments per
 * key in a fixed table of 24 entries, and a second pass finds the heaviest entry and turns its
 * index back into mode and tonic. Without a usable segment there is no result.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "tonality_core/key_analysis.hpp"

namespace tonality_core {
namespace {

struct KeyAccumulator {
    double weight = 0.0;
    float confidence = 0.0F;
    std::size_t first_segment = 0;
    bool used = false;
};

// max(0, x) with NaN counted as 0.
float non_negative(float x) { return x > 0.0F ? x : 0.0F; }

}  // namespace

// Each key collects duration x confidence over its segments (64-bit sums);
// the largest total wins, equal totals going to the key met first.
std::optional<KeyEstimate> pick_global_key(std::span<const KeySegment> segments) {
    // Index: mode x 12 + tonic, i.e. major C..B, then minor C..B.
    std::array<KeyAccumulator, 24> keys{};
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const KeySegment& segment = segments[i];
        // This check also keeps the table index below 24.
        if ((segment.mode != KeyMode::Major && segment.mode != KeyMode::Minor) || segment.tonic >= 12) {
            continue;
        }
        // Reversed or NaN times give weight 0 and drop the segment.
        const float weight = non_negative(segment.end - segment.start) * non_negative(segment.confidence);
        if (!(weight > 0.0F) || !std::isfinite(weight)) {
            continue;
        }
        // Tonic 9 in minor lands at 12 + 9 = 21; the return statement undoes this mapping.
        KeyAccumulator& key = keys[static_cast<std::size_t>(segment.mode) * 12 + segment.tonic];
        if (!key.used) {
            key.used = true;
            key.first_segment = i;
            key.confidence = segment.confidence;
        } else {
            key.confidence = std::max(key.confidence, segment.confidence);
        }
        key.weight += static_cast<double>(weight);
    }

    const KeyAccumulator* winner = nullptr;
    std::size_t winner_index = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const KeyAccumulator& key = keys[k];
        if (!key.used) {
            continue;
        }
        // The table is ordered by key, not by time, so a tie has to compare first_segment
        // explicitly.
        if (winner == nullptr || key.weight > winner->weight ||
            (key.weight == winner->weight && key.first_segment < winner->first_segment)) {
            winner = &key;
            winner_index = k;
        }
    }
    if (winner == nullptr) {
        return std::nullopt;
    }
    // The confidence is the largest of any counted segment, not an average: 10 s at 0.3 (3.0)
    // beats 4 s at 0.5 (2.0) and reports 0.3.
    return KeyEstimate{
        .label = segments[winner->first_segment].label,
        .confidence = winner->confidence,
        .mode = winner_index < 12 ? KeyMode::Major : KeyMode::Minor,
        .tonic = static_cast<harmony_core::PitchClass>(winner_index % 12),
    };
}

}  // namespace tonality_core
