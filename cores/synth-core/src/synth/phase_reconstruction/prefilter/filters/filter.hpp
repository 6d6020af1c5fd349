// The moment prefilter: each output interval's 32 sub-interval moment
// vectors become 32 prefiltered sub-samples, sample n being the B-spline
// weighted sum over sub-intervals n - 7..n. Two paths run side by side: the
// plain path in binary64, which the checked decimator reduces to the output
// sample, and the enclosure path in outward-rounded interval arithmetic,
// which the decimator's bounds target carries to the output's proven bound.
// Both keep the moments of the last eight sub-intervals; a block of 32 = 4 x
// 8 sub-intervals leaves their positions where they were.
//
// The block entry works on copies and returns the new histories, so that a
// caller commits them only when its whole output interval succeeds. No
// allocation; the kernels are shared read-only, a history belongs to the
// thread that renders its voice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "dsp_core/enclosure.hpp"
#include "synth/phase_reconstruction/integration/mixture/integrator/records.hpp"
#include "synth/phase_reconstruction/prefilter/filters/kernel.hpp"

namespace synth_core::phase_reconstruction {

// Plain path: slot (position - i) mod 8 holds the moments of the
// sub-interval i steps back; position (0..7) is where the next one goes.
struct PrefilterHistory {
    std::array<std::array<double, prefilter_moments>, prefilter_ages> slots{};
    std::uint64_t position = 0;
};

// Enclosure path, with the same layout.
struct PrefilterEnclosureHistory {
    std::array<std::array<Enclosure, prefilter_moments>, prefilter_ages> slots{};
    std::uint64_t position = 0;
};

struct PrefilterOutput {
    std::array<Enclosure, mixture_slot_count> enclosures;
    std::array<double, mixture_slot_count> samples;
    PrefilterHistory history;
    PrefilterEnclosureHistory enclosure_history;
};

enum class PrefilterFailureKind : std::uint8_t {
    Plain = 0,      // the plain sample of the sub-interval is not finite
    Enclosure = 1,  // a non-finite bound at the sub-interval, or the positions disagree (index 0)
};

struct PrefilterFailure {
    PrefilterFailureKind kind = PrefilterFailureKind::Plain;
    std::uint64_t index = 0;  // sub-interval, 0..31
    friend bool operator==(const PrefilterFailure&, const PrefilterFailure&) = default;
};

// The enclosure path's result: the new history and the 32 sample enclosures.
struct PrefilterEnclosureBlock {
    PrefilterEnclosureHistory history;
    std::array<Enclosure, mixture_slot_count> enclosures;
};

class MomentPrefilter {
public:
    // One sub-interval of the plain path: y = the 64 products weights[i][j] x
    // m_i[j] added one after another (i outer, j inner) from 0, m_0 the given
    // moments and m_i the history's sub-interval i steps back. A finite y
    // stores the moments and advances the position; a non-finite y is
    // returned as the failure with the history unchanged. A position above 7
    // stops the program.
    static std::expected<double, double> filter_step(
        PrefilterHistory& history, const std::array<double, prefilter_ages * prefilter_moments>& weights,
        const std::array<double, prefilter_moments>& moments);

    // One output interval: the plain path over the blocks' f64 moments (its
    // midpoints), then the enclosure path over its moment enclosures. Leaves
    // both histories untouched.
    [[nodiscard]] static std::expected<PrefilterOutput, PrefilterFailure> filter_block(
        const PrefilterKernels& kernels, const PrefilterHistory& history, const IntervalMoments& block,
        const PrefilterEnclosureHistory& enclosure_history);
};

class PrefilterSection {
public:
    // The enclosure path: weight by weight over all 32 sub-intervals with
    // the packed scale-accumulate (skipping the 14 exactly zero weights),
    // then the finiteness test in sub-interval order; a failure is the index
    // of the first sub-interval whose moment enclosures or sample enclosure
    // has a non-finite bound. A position above 7 stops the program.
    [[nodiscard]] static std::expected<PrefilterEnclosureBlock, std::uint64_t> filter_enclosures(
        const PrefilterEnclosureHistory& history, const PrefilterKernels& kernels, const IntervalMoments& block);
};

}  // namespace synth_core::phase_reconstruction
