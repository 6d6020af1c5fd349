// The render of one track's instrument (or staged block) with its gain and
// compensation line, added into a destination; shared by the plain track
// path and the insert chains.
#pragma once

#include <cstddef>

#include "synth_core/engine.hpp"

namespace synth_core::detail {

void render_source(SynthEngine& engine, SynthInstrument& instrument, fx_core::SmoothedParameter& gain_smoother,
                   TrackAlignment& alignment, float* dest_left, float* dest_right, std::size_t n);
// The track's instrument, then its retiring instruments.
void render_track_source(SynthEngine& engine, EngineTrack& track, float* dest_left, float* dest_right, std::size_t n);

}  // namespace synth_core::detail
