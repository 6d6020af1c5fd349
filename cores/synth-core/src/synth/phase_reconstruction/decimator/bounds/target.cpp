/*
 * Turns 32 input intervals into one output interval: four half-band stages cut the block from 32
 * values to 16, 8, 4 and 2, and a final low-pass forms one value from its ring after the last two
 * are pushed. A stage pushes its whole block into its own rings before it reads its window, so
 * blocks must arrive in time order. Results are checked for infinite or NaN bounds before the next
 * stage sees them, so the rings take in only finite bounds and a failure names the stage where
 * they were first lost.
 */
#include "synth/phase_reconstruction/decimator/bounds/target.hpp"

#include <cmath>

#include "dsp_core/enclosure/packed.hpp"
#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

namespace {

using dsp_core::Enclosure;

bool bounds_finite(const Enclosure& e) {
    return std::isfinite(e.lower) && std::isfinite(e.upper);
}

// Gives the lowest index whose enclosure has an infinite or NaN bound, or -1 when none has; the
// result is signed to carry that -1.
template <std::size_t N>
std::int64_t first_unbounded(const std::array<Enclosure, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!bounds_finite(values[i])) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

// acc (+) (w (x) (a (+) b)) for one lane, the scalar rule of the packed
// symmetric accumulate.
void bounds_lane_accumulate(Enclosure& acc, const Enclosure& a, const Enclosure& b, double w) {
    dsp_core::packed_symmetric_accumulate(false, std::span<const Enclosure>(&a, 1), std::span<const Enclosure>(&b, 1),
                                          std::span<Enclosure>(&acc, 1), w);
}

// Pushes the block's N pairs, then forms output j (of pair n = position -
// (N - 1) + j) from the newest N + 31 first samples w: the sum over taps k
// of c_k (x) (w[j + k] (+) w[j + 31 - k]) in ascending k, then (+) 0.5 (x)
// the second sample of pair n - 16. The 2-lane stage runs lane by lane.
template <std::size_t N>
std::array<Enclosure, N> bounds_halfband_stage(HalfbandBoundsStage& stage, const DecimatorKernels& kernels,
                                               std::span<const Enclosure, 2 * N> input) {
    pcm_core::require(stage.position < 64, "half-band bounds position below 64");
    for (std::size_t pair = 0; pair < N; ++pair) {
        stage.position = (stage.position + 1) % 64;
        stage.even_ring[stage.position] = input[2 * pair];
        // The second copy, 64 slots on, lets a window that crosses slot 63 be read as one unbroken
        // run. Both copies must be written together, or such a window would mix old and new
        // samples.
        stage.even_ring[stage.position + 64] = input[2 * pair];
        // An output's centre lies 16 pairs back, so the 16-lane block needs pairs p - 31 to p,
        // exactly the 32 slots kept here.
        stage.odd_ring[stage.position % 32] = input[2 * pair + 1];
    }
    const bool wide = N >= 4 && kernels.avx2;
    const std::size_t p = stage.position;
    // The window ends at the newest pair. With N = 16 and p = 5, start is (69 - 46) % 64 = 23 and
    // the 47 values run from slot 23 to slot 69, which is the second copy of slot 5.
    const std::size_t start = (p + 64 - (N + 30)) % 64;
    pcm_core::require(start + N + 31 <= stage.even_ring.size(), "half-band bounds window inside the ring");
    const Enclosure* w = stage.even_ring.data() + start;

    std::array<Enclosure, N> acc{};
    for (std::size_t k = 0; k < halfband_tap_count; ++k) {
        const double c = kernels.halfband[k];
        if (c == 0.0) {
            continue;
        }
        // One call adds tap k to all N outputs. Lane j reads w[k + j] and w[31 - k + j], so both
        // spans run forward even though the two values are mirrored around the centre.
        dsp_core::packed_symmetric_accumulate(wide, std::span<const Enclosure>(w + k, N),
                                              std::span<const Enclosure>(w + 31 - k, N), std::span<Enclosure>(acc), c);
    }
    std::array<Enclosure, N> centres;
    for (std::size_t j = 0; j < N; ++j) {
        // For N = 16, p = 5 and j = 0, n is 54 and the slot is (54 + 48) % 32 = 6, where pair 38
        // lies, 16 before pair 54.
        const std::size_t n = p + 64 - (N - 1) + j;
        centres[j] = stage.odd_ring[(n + 64 - 16) % 32];
    }
    // 0.5 (x) centre is the symmetric rule with an exactly zero partner.
    const std::array<Enclosure, N> none{};
    dsp_core::packed_symmetric_accumulate(wide, std::span<const Enclosure>(centres), std::span<const Enclosure>(none),
                                          std::span<Enclosure>(acc), 0.5);
    return acc;
}

void bounds_push_final(DecimatorBoundsState& state, const Enclosure& value) {
    state.final_position = (state.final_position + 1) % 256;
    state.final_ring[state.final_position] = value;
    state.final_ring[state.final_position + 256] = value;
}

// y = the sum over i = 0..63 of l_i (x) (x_i (+) x_(128 - i)) in ascending i,
// then (+) centre (x) x_64, over the newest 129 inputs x_0..x_128.
Enclosure bounds_final_lowpass(const DecimatorBoundsState& state, const DecimatorKernels& kernels) {
    // The window starts 128 slots before the newest input. At final_position 10, start is 138 and
    // the window ends at 266, the second copy of slot 10, so x[128] is the newest input and x[64]
    // the centre.
    const std::size_t start = (state.final_position % 256 + 256 - (final_window_length - 1)) % 256;
    pcm_core::require(start + final_window_length <= state.final_ring.size(), "final bounds window inside the ring");
    const Enclosure* x = state.final_ring.data() + start;
    Enclosure acc{0.0, 0.0};
    for (std::size_t i = 0; i < lowpass_side_tap_count; ++i) {
        if (kernels.lowpass[i] != 0.0) {
            bounds_lane_accumulate(acc, x[i], x[128 - i], kernels.lowpass[i]);
        }
    }
    if (kernels.lowpass_centre != 0.0) {
        bounds_lane_accumulate(acc, x[64], Enclosure{0.0, 0.0}, kernels.lowpass_centre);
    }
    return acc;
}

}  // namespace

DecimationBoundsOutcome DecimatorBounds::target(DecimatorBoundsState& state, const DecimatorKernels& kernels,
                                                std::span<const Enclosure, 32> input) {
    const auto fail_at = [](DecimationStage stage, std::int64_t index) {
        return std::unexpected(DecimationFailure{stage, static_cast<std::uint32_t>(index)});
    };
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (!bounds_finite(input[i])) {
            return fail_at(DecimationStage::Input, static_cast<std::int64_t>(i));
        }
    }
    const auto first = bounds_halfband_stage<16>(state.halfband_stages[0], kernels, input);
    // The index counts this stage's own outputs, not the 32 inputs. Returning here keeps an
    // unbounded value out of the next stage's rings, where it would reach the outputs of later
    // blocks too.
    if (const std::int64_t bad = first_unbounded(first); bad >= 0) {
        return fail_at(DecimationStage::Halfband1, bad);
    }
    const auto second =
        bounds_halfband_stage<8>(state.halfband_stages[1], kernels, std::span<const Enclosure, 16>(first));
    if (const std::int64_t bad = first_unbounded(second); bad >= 0) {
        return fail_at(DecimationStage::Halfband2, bad);
    }
    const auto third =
        bounds_halfband_stage<4>(state.halfband_stages[2], kernels, std::span<const Enclosure, 8>(second));
    if (const std::int64_t bad = first_unbounded(third); bad >= 0) {
        return fail_at(DecimationStage::Halfband3, bad);
    }
    const auto fourth =
        bounds_halfband_stage<2>(state.halfband_stages[3], kernels, std::span<const Enclosure, 4>(third));
    if (const std::int64_t bad = first_unbounded(fourth); bad >= 0) {
        return fail_at(DecimationStage::Halfband4, bad);
    }
    // The earlier value goes in first, since the ring holds its inputs in time order. Two pushes
    // for one low-pass result make the last halving of the rate, from 2 values to 1.
    bounds_push_final(state, fourth[0]);
    bounds_push_final(state, fourth[1]);
    const Enclosure y = bounds_final_lowpass(state, kernels);
    if (!bounds_finite(y)) {
        return fail_at(DecimationStage::FinalReturn, 0);
    }
    return y;
}

}  // namespace synth_core::phase_reconstruction
