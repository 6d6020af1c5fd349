#include "tonality_core/chord_from_pitch_classes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tonality_core/chord_template.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;

constexpr float kTiny = 1.1920929e-7F;  // 2^-23, the floor of sums and ratios

// Weighted template match minus 0.35 per unit of weight outside the chord
// minus 0.012 per tone beyond the triad:
//   B / max(C, 2^-23) + max(total - D, 0) x (-0.35) - (a - 3) x 0.012
// with B = sum of weight x profile at the tones, C = sum of the weights,
// D = sum of the profile at the tones, a = tone count.
float chord_score(std::span<const float, 12> profile, float total, std::uint8_t root, ChordQuality quality) {
    const std::span<const ChordTone> tones = chord_template(quality);
    float weighted = 0.0F;
    float weight_sum = 0.0F;
    float inside = 0.0F;
    for (const ChordTone& tone : tones) {
        const float value = profile[(root + tone.interval) % 12];
        weighted += tone.weight * value;
        weight_sum += tone.weight;
        inside += value;
    }
    const auto extra_tones = static_cast<float>(tones.size() - 3);
    float score = weighted / std::max(weight_sum, kTiny);
    score += std::max(total - inside, 0.0F) * -0.35F;
    score -= extra_tones * 0.012F;
    return score;
}

}  // namespace

PitchClassChord chord_from_pitch_classes(std::span<const float, 12> profile, float min_score) {
    float total = 0.0F;
    for (const float value : profile) {
        total += value;
    }

    // Best and runner-up of the 252 states in the order root 0..11, quality
    // 0..20: the same as the first two of a stable descending sort (a later
    // equal score becomes the runner-up, never the best). NaN scores never
    // win.
    float best = -std::numeric_limits<float>::infinity();
    float second = -std::numeric_limits<float>::infinity();
    std::uint8_t best_root = 0;
    auto best_quality = ChordQuality::Major;
    for (std::uint8_t root = 0; root < 12; ++root) {
        for (std::uint8_t code = 0; code < harmony_core::kChordQualityCount; ++code) {
            const auto quality = static_cast<ChordQuality>(code);
            const float score = chord_score(profile, total, root, quality);
            if (score > best) {
                second = best;
                best = score;
                best_root = root;
                best_quality = quality;
            } else if (score > second) {
                second = score;
            }
        }
    }

    // A best score that is not at least the minimum (NaN included) is no chord.
    if (!(best >= min_score)) {
        return {best_root, ChordQuality::NoChord, 0.0F};
    }

    // Confidence: a level term min(s / 2t, 1) times a separation term that
    // mixes the margin over the runner-up relative to the threshold t (30 %)
    // and relative to the score itself (70 %).
    float confidence = 0.0F;
    if (best > 0.0F && std::isfinite(best)) {
        const float threshold = std::max(min_score, 0.001F);
        const float margin = std::max(best - second, 0.0F);
        const float relative = best <= kTiny ? 0.0F : std::min(margin / best, 1.0F) * 0.7F;
        confidence = std::min(best / (2.0F * threshold), 1.0F) * (std::min(margin / threshold, 1.0F) * 0.3F + relative);
    }
    return {best_root, best_quality, confidence};
}

}  // namespace tonality_core
