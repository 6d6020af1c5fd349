// The baseline half-band and final low-pass kernels. Their partial sums,
// one per residue of the tap index, fix the order every vector form keeps.
#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/decimator/laws/decimator.hpp"

namespace synth_core::phase_reconstruction {

// Forms output j from the 32 values that start at window[j]. The taps are symmetric, so one
// product serves w[k] and w[31 - k]; tap 5, for instance, adds taps[5] * (w[5] + w[26]) to s1, as
// 5 % 4 = 1. The loop reads four taps a step, so the tap count must be a multiple of four.
double halfband_lanes(std::span<const double> window, std::size_t lanes, std::size_t j,
                      const std::array<double, halfband_tap_count>& taps, double centre) {
    pcm_core::require(j < lanes, "half-band lane must lie inside its block");
    pcm_core::require(window.size() >= j + 32u, "half-band window must hold the lane's 32 values");
    const double* w = window.data() + j;
    const auto term = [&](std::size_t k) { return taps[k] * (w[k] + w[31u - k]); };
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    for (std::size_t k = 0; k < halfband_tap_count; k += 4) {
        s0 = s0 + term(k);
        s1 = s1 + term(k + 1);
        s2 = s2 + term(k + 2);
        s3 = s3 + term(k + 3);
    }
    const double total = ((s0 + s1) + s2) + s3;
    return 0.5 * centre + total;
}

// The window must hold 129 values, which is not checked here. Index 10 pairs window[10] with
// window[118] and adds to partial[2].
double final_lowpass_baseline(const DecimatorKernels& kernels, const double* window) {
    double partial[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < lowpass_side_tap_count; ++i) {
        const double pair = window[i] + window[128u - i];
        partial[i % 8u] = partial[i % 8u] + kernels.lowpass[i] * pair;
    }
    // The order of these additions matters, because floating-point addition is not associative and
    // another order could round differently from the vector forms.
    double total = partial[0];
    for (std::size_t r = 1; r < 8; ++r) {
        total = total + partial[r];
    }
    return total + kernels.lowpass_centre * window[64];
}

}  // namespace synth_core::phase_reconstruction
