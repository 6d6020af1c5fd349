// Read-only views into a mixture plan's bank.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::wavetable {

struct WavetableView {
    // Frame `frame` of level `level` as its cell table; none when the plan's
    // rate is not a positive finite number or the level or frame lies past
    // the bank's.
    static std::optional<std::span<const dsp_core::FrameCell>> frame_at(const WavetableMixturePlan& plan,
                                                                        std::uint64_t level, std::uint64_t frame);
};

}  // namespace synth_core::wavetable
