// The decimator's bounds target: the checked decimator's cascade (four
// half-band stages and the final low-pass, the same taps and ring geometry,
// hence the same latency of 46 output samples) run on the enclosures of the
// 32 prefiltered sub-samples in outward-rounded interval arithmetic. The
// result encloses what the cascade would give in exact arithmetic from the
// exact sub-samples and the stored taps. Every sum is taken in ascending tap
// order one operation at a time; an exactly zero operand is skipped without
// rounding, so zeros stay exact.
//
// No allocation; the kernels are shared read-only, a state belongs to the
// thread that renders its voice.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "dsp_core/enclosure.hpp"
#include "synth/phase_reconstruction/decimator/laws/decimator.hpp"

namespace synth_core::phase_reconstruction {

struct HalfbandBoundsStage {
    std::array<dsp_core::Enclosure, 128> even_ring{};  // first samples of the last 64 pairs, twice
    std::array<dsp_core::Enclosure, 32> odd_ring{};    // second samples of the last 32 pairs
    std::uint64_t position = 0;                         // slot of the newest pair, 0..63
};

// All zero (every enclosure exactly [0, 0], every position 0) after a reset.
struct DecimatorBoundsState {
    std::array<HalfbandBoundsStage, 4> halfband_stages{};  // Halfband1..Halfband4
    std::array<dsp_core::Enclosure, 512> final_ring{};      // the last 256 final-stage inputs, twice
    std::uint64_t final_position = 0;                       // low 8 bits: slot of the newest
};

// The output enclosure, or the stage and the index among its values of the
// first enclosure with an infinite or NaN bound (0 for FinalReturn).
using DecimationBoundsOutcome = std::expected<dsp_core::Enclosure, DecimationFailure>;

class DecimatorBounds {
public:
    // Updates the state stage by stage: a failing Input block leaves it
    // untouched, a later failure leaves the stages up to the failing one
    // pushed (callers work on a copy). The wide form of the 16-, 8- and
    // 4-lane stages is taken when kernels.avx2 is set.
    [[nodiscard]] static DecimationBoundsOutcome target(DecimatorBoundsState& state, const DecimatorKernels& kernels,
                                                        std::span<const dsp_core::Enclosure, 32> input);
};

}  // namespace synth_core::phase_reconstruction
