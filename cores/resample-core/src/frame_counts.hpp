// Output frame counts of the two resamplers and the playback tail-flush test.
// Products of frame counts and rates are formed in 128 bits, so none of these
// overflow; callers decide what a count too large for 64 bits means.
#pragma once

#include <cstdint>

#include "resample_core/resample_error.hpp"

namespace resample_core {

// frames x target / source rounded to the nearest integer, halves up:
// floor((frames x target + floor(source / 2)) / source). source > 0.
u128 whole_clip_frame_count(std::uint64_t frames, std::uint32_t source_rate, std::uint32_t target_rate);

// frames x target / source rounded up: (frames x target + source - 1) / source.
// source > 0.
u128 playback_frame_count(std::uint64_t frames, std::uint32_t source_rate, std::uint32_t target_rate);

// Whether one more converter call over zeros may supply missing playback
// frames: next_output_frames (floor(4096 x ratio) + 10, the expected output of
// that call) lies in 1..196,618, the ratio and its reciprocal are finite and
// non-zero, and the look-ahead ceil(1 / ratio) + 258 fits in one 4096-frame
// chunk.
bool can_flush_tail(std::uint64_t next_output_frames, double ratio);

}  // namespace resample_core
