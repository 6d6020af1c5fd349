/*
 * Runs moment vectors through an eight-age weighted sum twice, once in plain doubles and once in
 * enclosures. The plain path steps a ring history one sub-interval at a time, while the enclosure
 * path lays history and block out as one time line and adds a whole weight at once. The block
 * entry runs the plain path first, so its failure is reported ahead of any enclosure failure. Both
 * rings must enter at the same position, and both leave at it.
 */
#include "synth/phase_reconstruction/prefilter/filters/filter.hpp"

#include <cmath>
#include <span>

#include "dsp_core/enclosure/packed.hpp"
#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

namespace {

bool prefilter_enclosure_finite(const Enclosure& e) {
    return std::isfinite(e.lower) && std::isfinite(e.upper);
}

// Sub-interval n - 7 .. n - 1 of a block lies in the history for n < 7;
// the stream holds them in time order, the block's 32 after them.
constexpr std::size_t prefilter_stream_length = (prefilter_ages - 1) + mixture_slot_count;

}  // namespace

std::expected<double, double> MomentPrefilter::filter_step(
    PrefilterHistory& history, const std::array<double, prefilter_ages * prefilter_moments>& weights,
    const std::array<double, prefilter_moments>& moments) {
    pcm_core::require(history.position < prefilter_ages, "prefilter history position below 8");
    double y = 0.0;
    for (std::size_t i = 0; i < prefilter_ages; ++i) {
        // Age 0 is the new vector, not yet in the ring. With position 2, age 3 reads slot (2 + 8 -
        // 3) mod 8 = 7. The slot at position itself is eight steps old and not read, so it can be
        // overwritten below.
        const std::array<double, prefilter_moments>& m =
            i == 0 ? moments : history.slots[(history.position + prefilter_ages - i) % prefilter_ages];
        for (std::size_t j = 0; j < prefilter_moments; ++j) {
            y = y + weights[i * prefilter_moments + j] * m[j];
        }
    }
    // Tested before the ring is written, so a failed step leaves the history as it was.
    if (!std::isfinite(y)) {
        return std::unexpected(y);
    }
    history.slots[history.position] = moments;
    history.position = (history.position + 1) % prefilter_ages;
    return y;
}

std::expected<PrefilterEnclosureBlock, std::uint64_t> PrefilterSection::filter_enclosures(
    const PrefilterEnclosureHistory& history, const PrefilterKernels& kernels, const IntervalMoments& block) {
    pcm_core::require(history.position < prefilter_ages, "prefilter history position below 8");
    PrefilterEnclosureBlock out{};
    out.enclosures.fill(Enclosure{0.0, 0.0});

    // streams[j][t] is moment j of sub-interval t - 7, so age i of
    // sub-intervals 0..31 is the contiguous run from 7 - i.
    std::array<std::array<Enclosure, prefilter_stream_length>, prefilter_moments> streams;
    for (std::size_t j = 0; j < prefilter_moments; ++j) {
        // One step back lands at index 6 and seven steps back at index 0, just ahead of the
        // block's first sub-interval at index 7.
        for (std::size_t back = 1; back < prefilter_ages; ++back) {
            streams[j][prefilter_ages - 1 - back] =
                history.slots[(history.position + prefilter_ages - back) % prefilter_ages][j];
        }
        for (std::size_t n = 0; n < mixture_slot_count; ++n) {
            streams[j][prefilter_ages - 1 + n] = block.slots[n].moments[j];
        }
    }
    for (std::size_t i = 0; i < prefilter_ages; ++i) {
        for (std::size_t j = 0; j < prefilter_moments; ++j) {
            const Enclosure w = kernels.enclosure_weights[i * prefilter_moments + j];
            if (w.is_exact_zero()) {
                continue;
            }
            // Sample n takes age i from index 7 - i + n. Age 7 of sample 0 is index 0, and age 0
            // of sample 31 is index 38, the last one.
            dsp_core::packed_scale_accumulate(
                kernels.avx2,
                std::span<const Enclosure>(streams[j].data() + (prefilter_ages - 1 - i), mixture_slot_count),
                std::span<Enclosure>(out.enclosures), w);
        }
    }
    for (std::size_t n = 0; n < mixture_slot_count; ++n) {
        bool finite = prefilter_enclosure_finite(out.enclosures[n]);
        // The sample's own moments need their own test: at age 0 only moment 0 has a nonzero
        // weight, so a non-finite moment 1 to 7 would not show in this sample but would still
        // enter later ones or the returned history.
        for (const Enclosure& m : block.slots[n].moments) {
            finite = finite && prefilter_enclosure_finite(m);
        }
        if (!finite) {
            return std::unexpected(static_cast<std::uint64_t>(n));
        }
    }
    out.history.position = history.position;
    // The block's last eight vectors replace the whole ring, oldest first. With position 3, slot 3
    // gets sub-interval 24 and slot 2 gets sub-interval 31, which is one step back for the next
    // block.
    for (std::size_t q = 0; q < prefilter_ages; ++q) {
        out.history.slots[(history.position + q) % prefilter_ages] =
            block.slots[mixture_slot_count - prefilter_ages + q].moments;
    }
    return out;
}

std::expected<PrefilterOutput, PrefilterFailure> MomentPrefilter::filter_block(
    const PrefilterKernels& kernels, const PrefilterHistory& history, const IntervalMoments& block,
    const PrefilterEnclosureHistory& enclosure_history) {
    PrefilterOutput out{};
    out.history = history;
    for (std::size_t n = 0; n < mixture_slot_count; ++n) {
        const auto sample = filter_step(out.history, kernels.weights, block.slots[n].midpoints);
        if (!sample) {
            return std::unexpected(PrefilterFailure{PrefilterFailureKind::Plain, n});
        }
        out.samples[n] = *sample;
    }
    // Unequal positions mean the two rings are not aligned in time, so the enclosures would not
    // belong to the plain samples.
    if (enclosure_history.position != history.position) {
        return std::unexpected(PrefilterFailure{PrefilterFailureKind::Enclosure, 0});
    }
    auto enclosed = PrefilterSection::filter_enclosures(enclosure_history, kernels, block);
    if (!enclosed) {
        return std::unexpected(PrefilterFailure{PrefilterFailureKind::Enclosure, enclosed.error()});
    }
    out.enclosures = enclosed->enclosures;
    out.enclosure_history = enclosed->history;
    return out;
}

}  // namespace synth_core::phase_reconstruction
