// Key analysis: the musical key of a recording as key segments over time and
// as one key for the whole piece, and the key of a single pitch-class
// profile. Pure operations in 32-bit floats (the global key sums in 64-bit);
// nothing fails: a missing key is KeyMode::NoKey. The list-returning
// operations allocate their results; any thread may call them.
//
// The caller's order: no_key_result when the duration is not a positive
// finite number; key_analysis_windows; per window its profile, level and
// strength and score_window_keys; smooth_key_sequence; build_key_segments;
// blank (NoKey, confidence 0) every segment whose confidence is below
// max(min_confidence, 0.04); pick_global_key, falling back to
// estimate_key_from_profile over a profile of the transcribed notes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harmony_core/pitch_class.hpp"

namespace tonality_core {

// Stored as a byte: 0 major, 1 minor, 2 no key (the tonic then means nothing).
enum class KeyMode : std::uint8_t { Major = 0, Minor = 1, NoKey = 2 };

// 12 non-negative values, index 0 = C (means over a window, not sums).
using PitchClassProfile = std::array<float, 12>;

struct KeyAnalysisSettings {
    float window_seconds = 4.0F;   // clamped to 4..12 when used
    float min_strength = 0.005F;   // windows weaker than this get no key
    float min_confidence = 0.1F;   // caller's floor for segment confidences
};

struct KeySegment {
    std::string label;        // the caller's source label, copied
    float start = 0.0F;       // seconds (0 in a window candidate)
    float end = 0.0F;         // seconds (0 in a window candidate)
    float confidence = 0.0F;  // 0..1
    KeyMode mode = KeyMode::NoKey;
    harmony_core::PitchClass tonic = 0;
};

struct KeyEstimate {
    std::string label;
    float confidence = 0.0F;  // 0..1
    KeyMode mode = KeyMode::NoKey;
    harmony_core::PitchClass tonic = 0;
};

struct KeyWindow {
    float start = 0.0F;  // seconds
    float end = 0.0F;    // seconds
};

// Overlapping windows of length clamp(window_seconds, 4, 12) with a hop of
// half that; one window (0, duration) when the duration is not longer.
// A non-finite duration gives no windows.
std::vector<KeyWindow> key_analysis_windows(const KeyAnalysisSettings& settings, float duration_seconds);

// 0.65 x scale-degree template match + 0.35 x cosine similarity with the
// Krumhansl-Kessler profile of the key; NoKey gives 0. tonic 0..11.
float key_profile_score(std::span<const float, 12> profile, harmony_core::PitchClass tonic, KeyMode mode);

// A window's candidates: 24 keys in the order C major, C minor, C# major,
// ..., B minor, then no key (25 entries), or the single no-key candidate
// when the window is too quiet (level < 0.03) or weak (strength <
// min_strength). Times are 0; only the best key has a confidence above 0.
std::vector<KeySegment> score_window_keys(std::span<const float, 12> profile, const KeyAnalysisSettings& settings,
                                          std::string_view label, float level, float strength);

// Viterbi choice of one candidate per window (index into that window's
// list), favouring staying in a key. Empty for no windows.
std::vector<std::size_t> smooth_key_sequence(std::span<const std::vector<KeySegment>> window_candidates);

// Merges consecutive windows with the same key into segments. windows,
// window_candidates and chosen must have one entry per window (precondition);
// a chosen index outside its list skips that window.
std::vector<KeySegment> build_key_segments(std::span<const KeyWindow> windows,
                                           std::span<const std::vector<KeySegment>> window_candidates,
                                           std::span<const std::size_t> chosen, std::string_view label);

// The key with the largest duration x confidence over the segments; none
// when no segment carries a key.
std::optional<KeyEstimate> pick_global_key(std::span<const KeySegment> segments);

// NoKey, tonic 0, confidence 0, the label copied.
KeyEstimate no_key_result(std::string_view label);

// Best of the 24 keys for one profile; confidence = min(1, (best - second) /
// best); NoKey (tonic 0, confidence 0) when the best score is at most 2^-23.
KeyEstimate estimate_key_from_profile(std::span<const float, 12> profile, std::string_view label);

}  // namespace tonality_core
