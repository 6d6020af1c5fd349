// The Basic Pitch decoder settings of the analysis, derived from the user's
// sensitivity (meant to lie in 0..1). Pure; any thread.
#pragma once

#include "pitch_core/basic_pitch_decoder.hpp"

namespace pitch_core {

// With s' = clamp(sensitivity, 0, 1) - 0.5: onset threshold 0.5 - 0.26 s',
// frame threshold 0.3 - 0.16 s', onset notes longer than 6 frames, second-pass
// notes longer than 8, pitches 21..108, inferred onsets when s' >= 0.08, the
// second pass when s' >= 0.22. At sensitivity 0.5: 0.5, 0.3, both passes off.
BasicPitchConfig basic_pitch_config_for_sensitivity(float sensitivity);

}  // namespace pitch_core
