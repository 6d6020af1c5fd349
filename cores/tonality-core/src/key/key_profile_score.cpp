#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "pcm_core/precondition.hpp"
#include "tonality_core/key_analysis.hpp"

namespace tonality_core {
namespace {

constexpr float kProfileTiny = 1.1920929e-7F;  // 2^-23

// Krumhansl-Kessler key profiles (probe-tone ratings), by interval above
// the tonic.
constexpr std::array<float, 12> kMajorProfile = {6.35F, 2.23F, 3.48F, 2.33F, 4.38F, 4.09F,
                                                 2.52F, 5.19F, 2.39F, 3.66F, 2.29F, 2.88F};
constexpr std::array<float, 12> kMinorProfile = {6.33F, 2.68F, 3.52F, 5.38F, 2.60F, 3.53F,
                                                 2.54F, 4.75F, 3.98F, 2.69F, 3.34F, 3.17F};

// Scale degrees with weights: tonic, third and fifth carry the key; the
// other degrees of the scale count a little.
constexpr std::array<std::pair<int, float>, 7> kMajorDegrees = {
    {{0, 1.0F}, {2, 0.20F}, {4, 0.90F}, {5, 0.18F}, {7, 0.95F}, {9, 0.16F}, {11, 0.14F}}};
constexpr std::array<std::pair<int, float>, 7> kMinorDegrees = {
    {{0, 1.0F}, {2, 0.18F}, {3, 0.90F}, {5, 0.18F}, {7, 0.95F}, {8, 0.14F}, {10, 0.16F}}};

// Keys in the fixed order C major, C minor, C# major, ..., B minor.
constexpr std::size_t kKeyCount = 24;
constexpr harmony_core::PitchClass tonic_of(std::size_t key) { return static_cast<harmony_core::PitchClass>(key / 2); }
constexpr KeyMode mode_of(std::size_t key) { return key % 2 == 0 ? KeyMode::Major : KeyMode::Minor; }

// Best and second-best over the keys, both starting at 0: a new best pushes
// the old best down; a score equal to the best leaves the earlier key best
// and becomes the second.
struct BestTwo {
    float best = 0.0F;
    float second = 0.0F;
    std::size_t best_key = 0;

    void offer(float score, std::size_t key) {
        if (score > best) {
            second = best;
            best = score;
            best_key = key;
        } else if (score > second) {
            second = score;
        }
    }
};

}  // namespace

float key_profile_score(std::span<const float, 12> profile, harmony_core::PitchClass tonic, KeyMode mode) {
    if (mode == KeyMode::NoKey) {
        return 0.0F;
    }
    pcm_core::require(tonic < 12, "key_profile_score: tonic out of range");
    const bool major = mode == KeyMode::Major;
    const auto& degrees = major ? kMajorDegrees : kMinorDegrees;
    const auto& key_profile = major ? kMajorProfile : kMinorProfile;

    float template_part = 0.0F;
    for (const auto& [interval, weight] : degrees) {
        template_part += weight * profile[(tonic + interval) % 12];
    }
    template_part *= 0.65F;

    // Cosine similarity of the profile and the key profile rotated onto the
    // tonic (q[(tonic + i) mod 12] = key_profile[i]).
    float dot = 0.0F;
    float profile_norm2 = 0.0F;
    float key_norm2 = 0.0F;
    for (std::size_t pc = 0; pc < 12; ++pc) {
        const float q = key_profile[(pc + 12 - tonic) % 12];
        dot += profile[pc] * q;
        profile_norm2 += profile[pc] * profile[pc];
        key_norm2 += q * q;
    }
    float profile_part = 0.0F;
    if (profile_norm2 > kProfileTiny && key_norm2 > kProfileTiny) {
        profile_part = dot / (std::sqrt(profile_norm2) * std::sqrt(key_norm2)) * 0.35F;
    }
    return template_part + profile_part;
}

std::vector<KeySegment> score_window_keys(std::span<const float, 12> profile, const KeyAnalysisSettings& settings,
                                          std::string_view label, float level, float strength) {
    std::vector<KeySegment> candidates;
    if (level < 0.03F || strength < settings.min_strength) {
        candidates.push_back({std::string(label), 0.0F, 0.0F, 0.0F, KeyMode::NoKey, 0});
        return candidates;
    }
    // Louder windows count more, quiet ones at least 0.15.
    const float weight = std::max(level, 0.15F);
    std::array<float, kKeyCount> scores{};
    BestTwo best;
    for (std::size_t key = 0; key < kKeyCount; ++key) {
        scores[key] = key_profile_score(profile, tonic_of(key), mode_of(key)) * weight;
        best.offer(scores[key], key);
    }
    const float level_factor = std::clamp(level, 0.0F, 1.0F);
    candidates.reserve(kKeyCount + 1);
    for (std::size_t key = 0; key < kKeyCount; ++key) {
        const float s = scores[key];
        const float margin = s > kProfileTiny ? std::min(1.0F, std::max(0.0F, s - best.second) / s) : 0.0F;
        candidates.push_back({std::string(label), 0.0F, 0.0F, margin * level_factor, mode_of(key), tonic_of(key)});
    }
    // No key is the likely answer when even the best key matches poorly.
    const float no_key_confidence = best.best < 0.08F ? 0.5F : 0.0F;
    candidates.push_back({std::string(label), 0.0F, 0.0F, no_key_confidence, KeyMode::NoKey, 0});
    return candidates;
}

KeyEstimate estimate_key_from_profile(std::span<const float, 12> profile, std::string_view label) {
    BestTwo best;
    for (std::size_t key = 0; key < kKeyCount; ++key) {
        best.offer(key_profile_score(profile, tonic_of(key), mode_of(key)), key);
    }
    if (best.best <= kProfileTiny) {
        return no_key_result(label);
    }
    return {
        .label = std::string(label),
        .confidence = std::min(1.0F, std::max(0.0F, best.best - best.second) / best.best),
        .mode = mode_of(best.best_key),
        .tonic = tonic_of(best.best_key),
    };
}

}  // namespace tonality_core
