// Chord candidates of the spectral analyzer: the score of each of the 252
// chord states (12 roots x 21 qualities) against a frame's chroma and bass,
// the frame's ranked candidate list with confidences and a no-chord
// alternative, and the prior that raises chords recurring confidently
// through the piece.
#pragma once

#include <span>
#include <vector>

#include "harmony_core/chord_quality.hpp"
#include "harmony_core/pitch_class.hpp"
#include "tonality_core/chord_analysis_settings.hpp"
#include "tonality_core/chord_candidate.hpp"
#include "tonality_core/key_analysis.hpp"
#include "tonality_core/spectral_frame.hpp"

namespace tonality_core::detail {

// Candidates per frame list: the 252 chord states and no chord.
inline constexpr std::size_t kChordStates = 12 * harmony_core::kChordQualityCount;
inline constexpr std::size_t kFrameCandidates = kChordStates + 1;

// Template match of (root, quality) with the frame's chroma and bass, >= 0
// (0 for NoChord and for a NaN score).
float candidate_score(const SpectralFrame& frame, harmony_core::PitchClass root, harmony_core::ChordQuality quality,
                      const ChordAnalysisSettings& settings);

// The 252 chords by descending score (stable; scores tripled at most when
// the best chord's tones carry the chroma) and no chord last, or the single
// no-chord candidate {0, 0} for a single-note, quiet or too thin frame.
// A key segment covering the frame's middle favours its scale's roots.
std::vector<ChordCandidate> frame_candidates(const SpectralFrame& frame, const ChordAnalysisSettings& settings,
                                             std::span<const KeySegment> key_segments);

// Chords that lead at least five frames with confidence > 0.82 and a clean
// chroma gain up to 0.08 in every frame, in proportion to the square root
// of their share among the chords of their root.
void apply_recurrence_prior(std::span<const SpectralFrame> frames, std::span<std::vector<ChordCandidate>> lists);

}  // namespace tonality_core::detail
