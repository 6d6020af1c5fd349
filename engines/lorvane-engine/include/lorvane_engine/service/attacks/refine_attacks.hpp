// Attack refinement of the Basic Pitch notes: a note that follows a note of
// the same pitch closely and shows no clear attack of its own in the onset
// activations is merged into the earlier note. Plain data; never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pitch_core/basic_pitch_activations.hpp"
#include "pitch_core/transcribed_note.hpp"

namespace lorvane_engine {

struct AttackPeak {
    std::size_t frame = 0;
    float activation = 0.0F;
};

// The frame in first..last (inclusive) with the largest onset activation of
// `pitch`, in total order, a tie going to the later frame.
AttackPeak attacks_peak_frame(std::uint8_t pitch, std::size_t first, std::size_t last,
                              const pitch_core::Activations& activations);

std::vector<pitch_core::TranscribedNote> refine_attacks(std::vector<pitch_core::TranscribedNote> notes,
                                                        const pitch_core::Activations& activations);

}  // namespace lorvane_engine
