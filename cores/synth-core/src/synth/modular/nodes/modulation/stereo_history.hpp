// The stereo output history of a voice whose return is not the
// reconstruction return: the oversampled frame decimated per channel, with
// one decimator for both channels while they have always been equal.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "fx_core/oversample/oversampler.hpp"

namespace synth_core::modular {

struct LegacyStereoHistory {
    fx_core::HalfbandOversampler first;   // left, and both while shared
    fx_core::HalfbandOversampler second;  // right
    std::uint64_t samples_per_frame = 1;  // 1 to 4
    bool shared = true;
};

// A history for `samples_per_frame` (1, 2 or 4) oversampled samples per
// output frame, shared until the channels first differ.
LegacyStereoHistory make_legacy_stereo_history(std::uint64_t samples_per_frame);

// The frame's left and right output samples times `gain`.
std::pair<float, float> legacy_stereo_history(LegacyStereoHistory& history, std::span<const float> left,
                                              std::span<const float> right, float gain);

}  // namespace synth_core::modular
