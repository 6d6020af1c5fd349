// ChordSegment and ChordAnalysis: the output of the spectral chord
// analyzer, chord spans in time order with bass, scale degree, ranked
// alternatives and the id of the method that made them. Plain values; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harmony_core/chord_quality.hpp"
#include "harmony_core/pitch_class.hpp"
#include "tonality_core/chord_candidate.hpp"

namespace tonality_core {

// Method ids of the segments: without and with BTC model posteriors.
inline constexpr const char* kSpectralChordMethod = "chord-nnls-hmm-v3";
inline constexpr const char* kHybridChordMethod = "chord-btc-170-hybrid-v1";

struct ChordSegment {
    float start = 0.0F;  // seconds, 0 <= start <= end <= duration
    float end = 0.0F;    // seconds
    harmony_core::PitchClass root = 0;
    harmony_core::ChordQuality quality = harmony_core::ChordQuality::NoChord;  // NoChord: a span without a chord
    harmony_core::PitchClass bass = harmony_core::kNoBass;  // 0..11, or 12 for no bass (always with NoChord)
    float confidence = 0.0F;  // of the decoded candidate
    // Scale degree in the key segment that covers the chord, e.g. "57", "6m".
    std::optional<std::string> degree;
    // At most clamp(max_alternatives, 1, 8) chords, best emission first.
    std::vector<ChordCandidate> alternatives;
    std::string method;
};

struct ChordAnalysis {
    std::vector<ChordSegment> segments;  // time order, non-overlapping
    std::vector<ChordCandidate> preview;  // the first two candidates of each frame, in frame order
};

}  // namespace tonality_core
