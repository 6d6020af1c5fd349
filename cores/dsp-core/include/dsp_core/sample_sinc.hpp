// Windowed-sinc reads of a stereo recording at a fractional position, one
// frame at a time or in batches of four or eight voices.
//
// A read takes the 64 samples around the position (window sample 31 is
// floor(position)), picks a row of the kernel table from the fractional part
// and from the read-rate ratio, and sums the window against that row. Ratios
// above 1 (reading faster than the source) narrow the kernel's pass band so
// that the read does not alias; at ratio 1 and below it interpolates only.
//
// The kernel table: 32 bandwidth blocks of 513 rows of 64 taps. Row r of
// block t is the Kaiser-windowed (beta 8.6, half-width 32) sinc
//     h(x) = sinc(x / q) / q,   x = j - (31 + r / 512),   q = 1 + t / 31,
// normalised to unit gain, so block 0 interpolates at the full band and
// block 31 passes half of it (ratio 2). The kernels blend rows r and r + 1
// by the fraction weight and blocks t and t + 1 by the bandwidth weight (the
// top block alone at t = 31), tap by tap in 32-bit floats; the read at ratio
// 1 + b thus uses the pass band of ratio min(1 + 32 b / 31, 2). At an integer
// position and ratio 1 the read returns the sample itself.
//
// Nothing here allocates once the table exists; windows that need assembling
// go into scratch on the caller's stack. Reentrant; a SincWindow and its table
// are read-only and may be shared by any number of voices and threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dsp_core {

inline constexpr int sinc_taps = 64;
inline constexpr int sinc_fraction_steps = 512;
inline constexpr int sinc_rows_per_block = sinc_fraction_steps + 1;
inline constexpr int sinc_bandwidth_blocks = 32;

struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;
    bool operator==(const StereoFrame&) const = default;
};

// Row (t, r) starts at element (t * 513 + r) * 64.
struct SincKernelTable {
    std::vector<float> taps;
    const float* row(int t, int r) const {
        return taps.data() + (static_cast<std::size_t>(t) * sinc_rows_per_block + static_cast<std::size_t>(r)) *
                                 sinc_taps;
    }
    // The table described above; about 4 MiB.
    static SincKernelTable build();
};

// The process-wide table, built on first use (thread-safe).
std::shared_ptr<const SincKernelTable> shared_sinc_kernel_table();

struct SincRowSelection {
    int t = 0;                       // bandwidth block 0..31
    int r = 0;                       // fraction row 0..511
    double fraction_weight = 0.0;    // [0, 1): toward row r + 1
    double bandwidth_weight = 0.0;   // [0, 1]: toward block t + 1
    bool operator==(const SincRowSelection&) const = default;
};

// One voice of a batch: the channels (right at least as long as left), the
// position in samples of the left channel and the read-rate ratio.
struct SincReadRequest {
    std::span<const float> left;
    std::span<const float> right;
    double position = 0.0;
    double rate_ratio = 1.0;
};

// The row, weights and window start of one read. Positions of magnitude 2^63
// and above are first brought into the sample (the loop's remainder, or just
// outside either end when clamping); window_start = floor(position) - 31.
struct SincReadPlan {
    SincRowSelection selection;
    std::int64_t window_start = 0;
};
SincReadPlan plan_sinc_read(double position, double rate_ratio, std::uint64_t length, bool loop);

// The 64 window samples of one channel starting at `start`: clamped to the
// edge samples, or (loop) wrapped round the whole channel. Precondition: the
// channel is not empty.
void assemble_sinc_window(std::span<const float> channel, std::uint64_t length, std::int64_t start, bool loop,
                          float* out);

class SincWindow;

using SincSingleKernel = StereoFrame (*)(const SincKernelTable& table, const SincRowSelection& selection,
                                         const float* left, const float* right);
using SincKernel4 = void (*)(const SincKernelTable& table, const SincRowSelection* selections,
                             const float* const* left, const float* const* right, StereoFrame* out);
using SincKernel8 = SincKernel4;
// May fill the eight selections and window starts itself; returns whether it did.
using SincPrepareHook8 = bool (*)(const SincWindow& window, std::span<const SincReadRequest, 8> requests, bool loop,
                                  SincRowSelection* selections, std::int64_t* window_starts);

// The table and the kernels that every read of one prepared sample uses.
class SincWindow {
public:
    // The shared table with the portable kernels and no preparation hook.
    static SincWindow standard();

    // One stereo frame. Preconditions: left not empty, right at least as long,
    // position finite.
    StereoFrame read_stereo(std::span<const float> left, std::span<const float> right, bool loop, double position,
                            double rate_ratio) const;

    std::shared_ptr<const SincKernelTable> table;
    SincSingleKernel single_kernel = nullptr;
    SincKernel4 kernel4 = nullptr;
    SincKernel8 kernel8 = nullptr;
    SincPrepareHook8 prepare8 = nullptr;
};

// Eight (four) voices in one kernel call; only voices whose window is not
// wholly inside their sample get an assembled window. The loop flag holds for
// the whole batch. Preconditions as for read_stereo, per voice.
void sample_sinc_read_batch(std::span<StereoFrame, 8> out, const SincWindow& window,
                            std::span<const SincReadRequest, 8> requests, bool loop);
void sample_sinc_read_batch_addressed(std::span<StereoFrame, 4> out, const SincWindow& window,
                                      std::span<const SincReadRequest, 4> requests, bool loop);

}  // namespace dsp_core
