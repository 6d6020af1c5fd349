// Clean-up steps of the spectral chord analyzer: smoothing of the frame
// evidence across neighbouring frames, and stabilisation of the bass of
// chord segments so that passing bass notes do not become slash chords.
#pragma once

#include <span>
#include <vector>

#include "tonality_core/chord_segment.hpp"
#include "tonality_core/spectral_frame.hpp"

namespace tonality_core::detail {

// Each frame's chroma and bass become the mean of the frames within
// round(5 x smoothing) (1..10) frames, each weighted by (cosine similarity
// of its chroma with the frame's)^8; clarity follows the new chroma, and a
// single-note flag survives only where the window shows fewer than 3
// dominant pitch classes. time, end and level stay.
void smooth_evidence(float smoothing, std::vector<SpectralFrame>& frames);

// Within each run of one chord (same root and quality, touching or
// overlapping segments), a bass held shorter than the run's hold length is
// replaced by the held bass before it (or the first held one, or 12). x is
// the shortest chord segment in seconds, 0.18..0.45.
void stabilize_bass(std::span<ChordSegment> segments, float x);

}  // namespace tonality_core::detail
