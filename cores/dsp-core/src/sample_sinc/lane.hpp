// What the single and the batched sinc reads share: bringing huge positions
// into the sample and one voice's kernel sum.
#pragma once

#include <cstdint>
#include <span>

#include "dsp_core/sample_sinc.hpp"

namespace dsp_core::detail {

// A finite position of magnitude 2^63 or more: the loop's remainder (made
// non-negative), or -64 / length + 64 when clamping, so the whole window lies
// outside the sample. Other positions are returned unchanged.
double normalize_huge_sinc_position(double position, std::uint64_t length, bool loop);

// The stereo sum of one voice: row (t, r) blended with row r + 1 by the
// fraction weight and with block t + 1 by the bandwidth weight, tap by tap,
// then summed against both 64-sample windows in eight interleaved partial
// sums. Every kernel goes through this one routine, so a batch gives each
// voice exactly the single read's result.
StereoFrame sinc_lane_sum(const SincKernelTable& table, const SincRowSelection& selection, const float* left,
                          const float* right);

// The eight-voice preparation hook of the standard window on processors
// with AVX2: each voice's row selection and window start, the same as
// plan_sinc_read's; declines (false, nothing written) a batch with a
// position of magnitude 2^51 or more or a NaN position.
bool sinc_prepare8_avx2(const SincWindow& window, std::span<const SincReadRequest, 8> requests, bool loop,
                        SincRowSelection* selections, std::int64_t* window_starts);

// Preconditions of one read: non-empty left, right at least as long.
void require_sinc_channels(std::span<const float> left, std::span<const float> right);

}  // namespace dsp_core::detail
