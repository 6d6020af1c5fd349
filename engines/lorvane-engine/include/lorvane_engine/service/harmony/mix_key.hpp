// The key of the analysis mix: the mix's spectral feature frames, the key
// over sliding windows of their chroma, and the fallback to the mean chroma
// of the loud frames when no window settles on a key. Times in seconds,
// levels are frame RMS. Pure functions of their inputs that allocate only
// their results; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pcm_core/audio_buffer.hpp"
#include "spectrum_core/chroma.hpp"
#include "spectrum_core/feature_frame.hpp"
#include "spectrum_core/segment_features.hpp"
#include "tonality_core/key_analysis.hpp"

namespace lorvane_engine {

// Window length, minimum window level and minimum key confidence of a key
// segment (window_seconds, min_strength, min_confidence).
using KeyWindowSettings = tonality_core::KeyAnalysisSettings;

// The settings the harmony service always uses.
inline constexpr KeyWindowSettings mix_key_window_settings{4.0F, 0.005F, 0.1F};

// Source label of every key the harmony service finds.
inline constexpr std::string_view mix_key_label = "lorvane-mix";

// What the key analysis reads: the coarse frames (8192 samples, hop 2048),
// the per-segment features and the mix's duration. Borrowed views.
struct KeyFeatures {
    std::span<const spectrum_core::FeatureFrame> frames;
    std::span<const spectrum_core::SegmentFeatures> segments;
    float duration_seconds = 0.0F;
};

// One key window averaged: chroma normalised to sum 1 (unless silent),
// mean chroma clarity and mean level.
struct WindowChroma {
    spectrum_core::Chroma chroma{};
    float clarity = 0.0F;
    float level = 0.0F;
};

// The global key (mode NoKey when none) and the key segments over time.
struct MixKeyEstimate {
    tonality_core::KeyEstimate key;
    std::vector<tonality_core::KeySegment> segments;
};

// The feature frames of the mix's samples with the given frame size and hop
// at the mix's sample rate, or "analysis failed: {}" with the extractor's
// error.
[[nodiscard]] std::expected<std::vector<spectrum_core::FeatureFrame>, std::string> extract_mix_features(
    const pcm_core::AudioBuffer& mix, std::size_t frame_size, std::size_t hop);

// Key windows scored and decoded into key segments; a segment below
// max(min_confidence, 0.04) loses its key. The global key is the segments'
// best key by duration x confidence, else the key of the loud frames' mean
// chroma. No key (and no segments) for a duration that is not a positive
// finite number.
MixKeyEstimate analyze_mix_key(const KeyFeatures& features, const KeyWindowSettings& settings,
                               std::string_view label);

// Means over the segment records overlapping [start, end); without any,
// over the coarse frames timed inside it; all zeros when neither has one.
WindowChroma mean_chroma_in_window(const KeyFeatures& features, float start, float end);

// Mean chroma, normalised to sum 1, of the frames whose level reaches
// settings.min_strength; 12 zeros when none does.
spectrum_core::Chroma harmony_accumulate_chroma(std::span<const spectrum_core::FeatureFrame> frames,
                                                const KeyWindowSettings& settings);

}  // namespace lorvane_engine
