// analyze_chords: the spectral chord analyzer. From a recording's samples
// (and, when the BTC chord model ran, its validated posterior frames) to
// chord segments with bass, scale degree, alternatives and method id: an
// STFT front end with a harmonic mask and tuning, pitch evidence per frame
// (about every 0.1 s), chord candidates over 12 roots x 21 qualities plus
// no chord, an optional fusion with the posteriors, a Viterbi search and
// segment clean-up.
//
// Keeps no state; allocates its working lists (about 3 kB of candidates per
// frame; spectra are computed frame by frame, not kept). Runs on the
// caller's thread; several calls may run at once on separate inputs.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "harmony_core/chord_quality.hpp"
#include "harmony_core/pitch_class.hpp"
#include "spectrum_core/stft_error.hpp"
#include "tonality_core/chord_analysis_settings.hpp"
#include "tonality_core/chord_segment.hpp"
#include "tonality_core/key_analysis.hpp"
#include "tonality_core/posterior_frame.hpp"
#include "tonality_core/spectral_input.hpp"

namespace tonality_core {

// Empty segments and preview for a duration <= 0, no samples or no frame;
// fails only when a frame's spectrum fails. key_segments and
// posterior_frames may be empty.
[[nodiscard]] std::expected<ChordAnalysis, spectrum_core::StftError> analyze_chords(
    const SpectralInput& input, const ChordAnalysisSettings& settings, std::span<const KeySegment> key_segments,
    std::span<const PosteriorFrame> posterior_frames);

// Degree digit of the root in the segment's key followed by a quality
// suffix ("m", "dim", "m7b5", "7sus4", "7", "maj7" or none): G7 in C major
// "57", Am7 in C major "6m", D in G major "5". None for NoChord, a segment
// without a key, or a root off the key's scale.
std::optional<std::string> scale_degree_label(harmony_core::PitchClass root, harmony_core::ChordQuality quality,
                                              const KeySegment& segment);

}  // namespace tonality_core
