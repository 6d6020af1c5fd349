/*
 * Builds the filter taps of the decimator and runs its cascade, which turns 32 samples into one
 * through four half-band stages and a final low-pass. Taps are windowed sinc values scaled to unit
 * gain for a constant signal, and the built kernels are only read while samples run. The history
 * lies in the state: a stage pushes its block into its rings and then filters a window that ends
 * at the newest pair, so calls must follow time order. The unchecked and the checked path share
 * these steps; the checked one also stops at the first stage that yields a non-finite value.
 */
#include "synth/phase_reconstruction/decimator/laws/decimator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp_core/cpu_features.hpp"
#include "synth/phase_reconstruction/interpolation/interpolation.hpp"

namespace synth_core::phase_reconstruction {

// Sums the power series of the modified Bessel function I0, getting each term from the one before
// by the factor (x * x / 4) / (j * j). For x = 2 the terms are 1, 1, 1/4, 1/36 and so on, which
// sum to about 2.2796. The loop ends once a term is below 2^-52 of the sum, or after 63 terms; x =
// 0 gives exactly 1.
double decimator_bessel_i0(double x) {
    const double quarter_square = (x * x) / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int j = 1; j <= 63; ++j) {
        const double jj = static_cast<double>(j) * static_cast<double>(j);
        term = (term * quarter_square) / jj;
        sum = sum + term;
        if (term < sum * 0x1p-52) {
            break;
        }
    }
    return sum;
}

namespace {

// Kaiser window with shape 10: it is 1 at offset 0 and falls to 1 / i0_beta at the ends, offset =
// ±half_length. Clamping at zero keeps the square root from a negative argument, which would give
// NaN. The caller passes i0_beta, I0(10), so that it is computed once.
double decimator_kaiser_window(double offset, double half_length, double i0_beta) {
    const double ratio = offset / half_length;
    const double inside = std::max(0.0, 1.0 - ratio * ratio);
    return decimator_bessel_i0(10.0 * std::sqrt(inside)) / i0_beta;
}

}  // namespace

DecimatorKernels DecimatorKernels::build_at_level(KernelSimdLevel level) {
    DecimatorKernels kernels{};
    const double i0_beta = decimator_bessel_i0(10.0);
    constexpr double pi = std::numbers::pi;

    double halfband_sum = 0.0;
    for (std::size_t i = 0; i < halfband_tap_count; ++i) {
        // The offsets from the centre are odd, starting at -31, so c is never 0 and the division
        // is defined. An ideal half-band filter is zero at the even offsets other than 0, which is
        // why the stages give taps only to the first sample of a pair and take a single second
        // sample as centre.
        const double c = 2.0 * static_cast<double>(i) - 31.0;
        const double ideal = std::sin(c * pi / 2.0) / (c * pi);
        kernels.halfband[i] = ideal * decimator_kaiser_window(c, 32.0, i0_beta);
        halfband_sum = halfband_sum + kernels.halfband[i];
    }
    // The taps are scaled to sum to 0.25. Each one weighs two samples, which gives 0.5, and the
    // centre adds another 0.5, so a constant signal passes with gain 1.
    const double halfband_scale = 0.25 / halfband_sum;
    for (double& tap : kernels.halfband) {
        tap = tap * halfband_scale;
    }

    double side_sum = 0.0;
    for (std::size_t i = 0; i < lowpass_side_tap_count; ++i) {
        const double o = static_cast<double>(i) - 64.0;
        const double ideal = std::sin(o * 1.36659280431156) / (o * pi);
        kernels.lowpass[i] = ideal * decimator_kaiser_window(o, 64.0, i0_beta);
        side_sum = side_sum + kernels.lowpass[i];
    }
    // The side formula would divide by zero at offset 0, so the centre uses its limit there,
    // 1.36659280431156 / pi = 0.435. The two constants belong together: changing one alone would
    // distort the filter.
    const double centre = 0.435 * decimator_kaiser_window(0.0, 64.0, i0_beta);
    // The side taps count twice because each serves a mirrored pair. Dividing them and the centre
    // by this total gives unit gain for a constant signal.
    const double total = 2.0 * side_sum + centre;
    for (double& tap : kernels.lowpass) {
        tap = tap / total;
    }
    kernels.lowpass_centre = centre / total;
    // The level is stored as requested, and the filters pass it through runnable_level when they
    // run. The avx2 flag is set from the processor whatever the level, and it steers the interval
    // version of the cascade.
    kernels.level = level;
    kernels.avx2 = dsp_core::simd_has_avx2();
    return kernels;
}

DecimatorKernels DecimatorKernels::build() {
    return build_at_level(processor_kernel_level(false));
}

std::string_view to_string(DecimationStage stage) {
    switch (stage) {
    case DecimationStage::Input:
        return "Input";
    case DecimationStage::Halfband1:
        return "Halfband1";
    case DecimationStage::Halfband2:
        return "Halfband2";
    case DecimationStage::Halfband3:
        return "Halfband3";
    case DecimationStage::Halfband4:
        return "Halfband4";
    case DecimationStage::FinalReturn:
        return "FinalReturn";
    }
    // Reached only by a value that is none of the enumerators.
    return "Input";
}

namespace {

// Used on values before they enter a ring. A stored NaN or infinity would otherwise spoil each
// output whose window still reaches it, over several blocks.
double finite_or_zero(double value) {
    return std::isfinite(value) ? value : 0.0;
}

// Pushes the block's pairs, then forms the block's outputs with the form the
// level selects (Halfband3 has no 512-bit form, Halfband4 no vector form).
template <std::size_t Lanes>
std::array<double, Lanes> run_halfband_stage(HalfbandStageState& state, const DecimatorKernels& kernels,
                                             std::span<const double, 2 * Lanes> input) {
    for (std::size_t pair = 0; pair < Lanes; ++pair) {
        state.position = static_cast<std::uint8_t>((state.position + 1u) % 64u);
        const double first = finite_or_zero(input[2 * pair]);
        state.even_ring[state.position] = first;
        // The same sample is kept 64 slots on, so that the window below is contiguous wherever it
        // starts, as the vector loads need.
        state.even_ring[state.position + 64u] = first;
        state.odd_ring[state.position % 32u] = finite_or_zero(input[2 * pair + 1]);
    }
    const std::size_t p = state.position;
    // With Lanes = 4 and p = 10, start is (74 - 34) % 64 = 40, and the 35 values run from slot 40
    // to slot 74, the second copy of slot 10.
    const std::size_t start = (p + 64u - (Lanes + 30u)) % 64u;
    const double* window = state.even_ring + start;
    std::array<double, Lanes> centres;
    for (std::size_t j = 0; j < Lanes; ++j) {
        // Output j belongs to pair n, whose 32 window values are the first samples of pairs n - 31
        // to n. Their middle falls between pairs n - 16 and n - 15, where the second sample of
        // pair n - 16 lies. For Lanes = 4, p = 10 and j = 3, n is 74 and the slot is (74 + 48) %
        // 32 = 26.
        const std::size_t n = p + 64u - (Lanes - 1u) + j;
        centres[j] = state.odd_ring[(n + 64u - 16u) % 32u];
    }
    std::array<double, Lanes> out;
    KernelSimdLevel run = runnable_level(kernels.level, false);
    // The vector forms write four or eight outputs a step, so a block with fewer lanes would be
    // overrun in both centres and out. Two lanes therefore take the scalar form, and four lanes
    // drop from the 512-bit form to the 256-bit one.
    if constexpr (Lanes < 4) {
        run = KernelSimdLevel::Portable;
    } else if constexpr (Lanes < 8) {
        if (run == KernelSimdLevel::Wide512) {
            run = runnable_level(KernelSimdLevel::Wide256, false);
        }
    }
    switch (run) {
    case KernelSimdLevel::Wide512:
        halfband_block_avx512(window, Lanes, kernels.halfband.data(), centres.data(), out.data());
        break;
    case KernelSimdLevel::Wide256:
        halfband_block_avx(window, Lanes, kernels.halfband.data(), centres.data(), out.data());
        break;
    case KernelSimdLevel::Portable: {
        const std::span<const double> span(window, Lanes + 31u);
        for (std::size_t j = 0; j < Lanes; ++j) {
            out[j] = halfband_lanes(span, Lanes, j, kernels.halfband, centres[j]);
        }
        break;
    }
    }
    return out;
}

template <std::size_t N>
std::int64_t first_non_finite(const std::array<double, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!std::isfinite(values[i])) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

}  // namespace

std::array<double, 16> decimate_halfband1(HalfbandStageState& state, const DecimatorKernels& kernels,
                                          std::span<const double, 32> input) {
    return run_halfband_stage<16>(state, kernels, input);
}
std::array<double, 8> decimate_halfband2(HalfbandStageState& state, const DecimatorKernels& kernels,
                                         std::span<const double, 16> input) {
    return run_halfband_stage<8>(state, kernels, input);
}
std::array<double, 4> decimate_halfband3(HalfbandStageState& state, const DecimatorKernels& kernels,
                                         std::span<const double, 8> input) {
    return run_halfband_stage<4>(state, kernels, input);
}
std::array<double, 2> decimate_halfband4(HalfbandStageState& state, const DecimatorKernels& kernels,
                                         std::span<const double, 4> input) {
    return run_halfband_stage<2>(state, kernels, input);
}

// The cast to eight bits wraps the position from 255 to 0, which matches the 256 slots of the
// ring. The sample is stored twice for the same reason as in the half-band rings.
void push_final_sample(DecimatorState& state, double value) {
    state.final_position = static_cast<std::uint8_t>(state.final_position + 1u);
    const double stored = finite_or_zero(value);
    state.final_ring[state.final_position] = stored;
    state.final_ring[state.final_position + 256u] = stored;
}

// Returns a view into the ring, oldest sample first, without copying. At final_position 200 it
// covers slots 72 to 200; at 10 it covers 138 to 266, running on into the second copy.
std::span<const double, final_window_length> final_window(const DecimatorState& state) {
    const std::size_t start = (state.final_position + 256u - (final_window_length - 1u)) % 256u;
    return std::span<const double, final_window_length>(state.final_ring + start, final_window_length);
}

// The form is chosen by the level argument, not by kernels.level, so a caller can run the same
// taps through another form.
double final_lowpass(KernelSimdLevel level, const DecimatorKernels& kernels,
                     std::span<const double, final_window_length> window) {
    switch (runnable_level(level, false)) {
    case KernelSimdLevel::Wide512:
        return final_lowpass_avx512(kernels, window.data());
    case KernelSimdLevel::Wide256:
        return final_lowpass_avx(kernels, window.data());
    case KernelSimdLevel::Portable:
        break;
    }
    return final_lowpass_baseline(kernels, window.data());
}

// Advances every ring by one block and returns one sample. Non-finite values are not reported:
// they turn into zeros as they are pushed.
double decimate_unchecked(DecimatorState& state, const DecimatorKernels& kernels,
                          std::span<const double, 32> input) {
    const auto first = decimate_halfband1(state.halfband_stages[0], kernels, input);
    const auto second = decimate_halfband2(state.halfband_stages[1], kernels, first);
    const auto third = decimate_halfband3(state.halfband_stages[2], kernels, second);
    const auto fourth = decimate_halfband4(state.halfband_stages[3], kernels, third);
    push_final_sample(state, fourth[0]);
    push_final_sample(state, fourth[1]);
    return final_lowpass(kernels.level, kernels, final_window(state));
}

DecimationOutcome decimate_checked(DecimatorState& state, const DecimatorKernels& kernels,
                                   std::span<const double, 32> input) {
    // The whole input is tested before the first push, so a rejected block leaves the state
    // unchanged. A failure found later leaves the rings already advanced, and the same state
    // cannot simply be given the block again.
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (!std::isfinite(input[i])) {
            return std::unexpected(DecimationFailure{DecimationStage::Input, static_cast<std::uint32_t>(i)});
        }
    }
    const auto fail_at = [](DecimationStage stage, std::int64_t index) {
        return std::unexpected(DecimationFailure{stage, static_cast<std::uint32_t>(index)});
    };
    const auto first = decimate_halfband1(state.halfband_stages[0], kernels, input);
    // Finite inputs can still fail here by overflow: two paired samples of 1.5e308 add up to
    // infinity. The test must come before the next stage, whose push would turn the bad value into
    // zero and hide it.
    if (const std::int64_t bad = first_non_finite(first); bad >= 0) {
        return fail_at(DecimationStage::Halfband1, bad);
    }
    const auto second = decimate_halfband2(state.halfband_stages[1], kernels, first);
    if (const std::int64_t bad = first_non_finite(second); bad >= 0) {
        return fail_at(DecimationStage::Halfband2, bad);
    }
    const auto third = decimate_halfband3(state.halfband_stages[2], kernels, second);
    if (const std::int64_t bad = first_non_finite(third); bad >= 0) {
        return fail_at(DecimationStage::Halfband3, bad);
    }
    const auto fourth = decimate_halfband4(state.halfband_stages[3], kernels, third);
    if (const std::int64_t bad = first_non_finite(fourth); bad >= 0) {
        return fail_at(DecimationStage::Halfband4, bad);
    }
    push_final_sample(state, fourth[0]);
    push_final_sample(state, fourth[1]);
    const double sample = final_lowpass(kernels.level, kernels, final_window(state));
    if (!std::isfinite(sample)) {
        return fail_at(DecimationStage::FinalReturn, 0);
    }
    return sample;
}

}  // namespace synth_core::phase_reconstruction
