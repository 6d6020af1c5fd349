// The decimator of the reconstructed sources: 32 sub-samples back to one
// output sample through four half-band stages and a 129-tap low-pass. The
// unchecked road stores non-finite samples as 0; the checked road stops at
// the first non-finite value and names its stage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "synth_core/kernel_level.hpp"
#include "synth_core/phase_failures.hpp"

namespace synth_core::phase_reconstruction {

inline constexpr std::size_t halfband_tap_count = 16;
inline constexpr std::size_t lowpass_side_tap_count = 64;
inline constexpr std::size_t final_window_length = 129;

struct DecimatorKernels {
    // c0..c15: c_i at the offsets +-(31 - 2i); the centre tap 0.5 is implied.
    std::array<double, halfband_tap_count> halfband;
    // l0..l63: l_i at the offsets +-(64 - i).
    std::array<double, lowpass_side_tap_count> lowpass;
    double lowpass_centre;
    KernelSimdLevel level;
    bool avx2;

    static DecimatorKernels build();
    // Test hook: the same taps with a chosen level byte.
    static DecimatorKernels build_at_level(KernelSimdLevel level);
};

// The zeroth-order modified Bessel function as the tap design sums it.
double decimator_bessel_i0(double x);

struct HalfbandStageState {
    double even_ring[128];  // first samples of the last 64 pairs, twice
    double odd_ring[32];    // second samples of the last 32 pairs
    std::uint8_t position;  // slot of the newest pair, 0..63
};

struct DecimatorState {
    HalfbandStageState halfband_stages[4];
    double final_ring[512];       // the last 256 final-stage inputs, twice
    std::uint8_t final_position;  // slot of the newest, 0..255
};

std::string_view to_string(DecimationStage stage);

struct DecimationFailure {
    DecimationStage stage;
    std::uint32_t index;  // of the first non-finite value among the stage's values
    friend bool operator==(const DecimationFailure&, const DecimationFailure&) = default;
};

using DecimationOutcome = std::expected<double, DecimationFailure>;

std::array<double, 16> decimate_halfband1(HalfbandStageState& state, const DecimatorKernels& kernels,
                                          std::span<const double, 32> input);
std::array<double, 8> decimate_halfband2(HalfbandStageState& state, const DecimatorKernels& kernels,
                                         std::span<const double, 16> input);
std::array<double, 4> decimate_halfband3(HalfbandStageState& state, const DecimatorKernels& kernels,
                                         std::span<const double, 8> input);
std::array<double, 2> decimate_halfband4(HalfbandStageState& state, const DecimatorKernels& kernels,
                                         std::span<const double, 4> input);

// Pushes one final-stage input (a non-finite one as 0).
void push_final_sample(DecimatorState& state, double value);
// The newest 129 final-stage inputs, oldest first.
std::span<const double, final_window_length> final_window(const DecimatorState& state);
double final_lowpass(KernelSimdLevel level, const DecimatorKernels& kernels,
                     std::span<const double, final_window_length> window);

// The unchecked road: non-finite samples count as 0; never fails.
double decimate_unchecked(DecimatorState& state, const DecimatorKernels& kernels,
                          std::span<const double, 32> input);
// The checked road: the output sample or the first non-finite value's stage
// and index. A failing Input block leaves the state untouched.
DecimationOutcome decimate_checked(DecimatorState& state, const DecimatorKernels& kernels,
                                   std::span<const double, 32> input);

// The baseline half-band kernel: output lane j (< lanes) of a block from the
// stage's window (at least j + 32 values) and the lane's centre sample.
double halfband_lanes(std::span<const double> window, std::size_t lanes, std::size_t j,
                      const std::array<double, halfband_tap_count>& taps, double centre);

// The vector forms: all `lanes` outputs (a multiple of 4, resp. 8) of a block
// from a window of lanes + 31 values and the lanes' centre samples.
void halfband_block_avx(const double* window, std::size_t lanes, const double* taps, const double* centres,
                        double* out);
void halfband_block_avx512(const double* window, std::size_t lanes, const double* taps,
                           const double* centres, double* out);
double final_lowpass_baseline(const DecimatorKernels& kernels, const double* window);
double final_lowpass_avx(const DecimatorKernels& kernels, const double* window);
double final_lowpass_avx512(const DecimatorKernels& kernels, const double* window);

}  // namespace synth_core::phase_reconstruction
