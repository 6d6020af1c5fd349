// The kernel table, the row selection, window assembly, the portable kernels
// and the single-frame read.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/sample_sinc.hpp"
#include "kaiser_series.hpp"
#include "pcm_core/precondition.hpp"
#include "sample_sinc/lane.hpp"
#include "dsp_core/saturating_cast.hpp"

namespace dsp_core {

namespace {

// Reads a stereo sample at a fractional position by weighting 64 neighbouring samples per channel
// with a Kaiser-windowed sinc whose band narrows as the rate ratio goes from 1 to 2.
// plan_sinc_read turns the position and ratio into a table row, two blend weights and a window
// start; assemble_sinc_window gathers the samples only when that window crosses an end; the kernel
// then ends in sinc_lane_sum. That sum checks no bounds, so the clamped row selection and 64
// readable samples per channel must be in place before it. The table is built once and shared
// read-only between windows.
constexpr double sinc_table_beta = 8.6;
constexpr double sinc_table_half_width = 32.0;

// sin(pi y) / (pi y); exactly 0 at the non-zero integers, so that the
// full-band rows at fraction 0 and 1 are unit impulses.
double sinc_table_sinc(double y) {
    if (y == 0.0) {
        return 1.0;
    }
    // The sine of the rounded pi is about 1.2e-16 rather than 0 at y = 1, so integers are answered
    // without calling it.
    if (y == std::floor(y)) {
        return 0.0;
    }
    const double a = y * 3.141592653589793;
    return std::sin(a) / a;
}

StereoFrame sinc_portable_single(const SincKernelTable& table, const SincRowSelection& selection, const float* left,
                                 const float* right) {
    return detail::sinc_lane_sum(table, selection, left, right);
}

template <int Lanes>
void sinc_portable_lanes(const SincKernelTable& table, const SincRowSelection* selections,
                         const float* const* left, const float* const* right, StereoFrame* out) {
    // While one voice is summed, the next voice's two kernel rows (512
    // bytes, usually outside the first-level cache) are fetched.
    for (int i = 0; i < Lanes; ++i) {
        if (i + 1 < Lanes) {
            const char* next = reinterpret_cast<const char*>(table.row(selections[i + 1].t, selections[i + 1].r));
            // Rows r and r + 1 lie back to back, so one run of eight 64-byte steps covers both.
            // The rows of block t + 1 are not fetched here.
            for (int line = 0; line < 2 * sinc_taps * 4; line += 64) {
                __builtin_prefetch(next + line);
            }
        }
        out[i] = detail::sinc_lane_sum(table, selections[i], left[i], right[i]);
    }
}

}  // namespace

namespace detail {

double normalize_huge_sinc_position(double position, std::uint64_t length, bool loop) {
    // NaN and infinities pass through; plan_sinc_read turns NaN into position 0 and saturates an
    // infinity.
    if (!std::isfinite(position) || std::fabs(position) < 9.223372036854776e18) {
        return position;
    }
    const double n = static_cast<double>(length);
    if (loop) {
        // The remainder takes the sign of the position: -2^63 with length 1000 gives -808, which
        // becomes 192.
        double m = std::fmod(position, n);
        if (m < 0.0) {
            m += n;
        }
        return m;
    }
    // The window starts 31 samples earlier, so -64 covers -95 to -32 and n + 64 starts at n + 33.
    // Clamping then yields only the first or only the last sample.
    return position < 0.0 ? -64.0 : n + 64.0;
}

StereoFrame sinc_lane_sum(const SincKernelTable& table, const SincRowSelection& selection, const float* left,
                          const float* right) {
    const float fw = static_cast<float>(selection.fraction_weight);
    const float bw = static_cast<float>(selection.bandwidth_weight);
    const float* a = table.row(selection.t, selection.r);
    const float* b = a + sinc_taps;
    float taps[sinc_taps];
    // The last block has no successor to blend with, so its weight is ignored. With a zero weight
    // the blend would return lo anyway, and two row reads are saved.
    if (selection.t + 1 < sinc_bandwidth_blocks && bw != 0.0f) {
        const float* c = table.row(selection.t + 1, selection.r);
        const float* d = c + sinc_taps;
        for (int j = 0; j < sinc_taps; ++j) {
            const float lo = a[j] + fw * (b[j] - a[j]);
            const float hi = c[j] + fw * (d[j] - c[j]);
            taps[j] = lo + bw * (hi - lo);
        }
    } else {
        for (int j = 0; j < sinc_taps; ++j) {
            taps[j] = a[j] + fw * (b[j] - a[j]);
        }
    }
    // Float addition is not associative: the eight partial sums and the fixed pairing in reduce
    // decide the low bits, so changing either changes results.
    float sum_left[8] = {};
    float sum_right[8] = {};
    for (int j = 0; j < sinc_taps; j += 8) {
        for (int m = 0; m < 8; ++m) {
            sum_left[m] += taps[j + m] * left[j + m];
            sum_right[m] += taps[j + m] * right[j + m];
        }
    }
    const auto reduce = [](const float* s) {
        return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    };
    return StereoFrame{reduce(sum_left), reduce(sum_right)};
}

void require_sinc_channels(std::span<const float> left, std::span<const float> right) {
    pcm_core::require(!left.empty(), "sinc read requires a non-empty left channel");
    pcm_core::require(right.size() >= left.size(), "sinc read requires a right channel as long as the left");
}

}  // namespace detail

SincKernelTable SincKernelTable::build() {
    SincKernelTable table;
    table.taps.resize(static_cast<std::size_t>(sinc_bandwidth_blocks) * sinc_rows_per_block * sinc_taps);
    const double denominator = detail::kaiser_bessel_series(sinc_table_beta * 0.5);
    double window[sinc_taps];
    double h[sinc_taps];
    // The Kaiser window depends only on the fraction, so with r outermost it is computed once and
    // reused for the blocks, although the storage order is block, row, tap.
    for (int r = 0; r < sinc_rows_per_block; ++r) {
        // Tap 31 is the sample at floor(position), matching the start n - 31. Row 256 has centre
        // 31.5, midway between taps 31 and 32; the last row must reach 32 because sinc_lane_sum
        // reads row r + 1.
        const double centre = 31.0 + static_cast<double>(r) / sinc_fraction_steps;
        for (int j = 0; j < sinc_taps; ++j) {
            const double u = (j - centre) / sinc_table_half_width;
            const double y = std::sqrt(std::max(1.0 - u * u, 0.0)) * sinc_table_beta * 0.5;
            window[j] = detail::kaiser_bessel_series(y) / denominator;
        }
        for (int t = 0; t < sinc_bandwidth_blocks; ++t) {
            // The sinc is stretched by q, from 1 (full band) in block 0 to 2 (half the band) in
            // block 31.
            const double q = 1.0 + static_cast<double>(t) / 31.0;
            double total = 0.0;
            for (int j = 0; j < sinc_taps; ++j) {
                h[j] = sinc_table_sinc((j - centre) / q) / q * window[j];
                total += h[j];
            }
            float* row = table.taps.data() + (static_cast<std::size_t>(t) * sinc_rows_per_block + r) * sinc_taps;
            for (int j = 0; j < sinc_taps; ++j) {
                // Dividing by the sum gives each row unit gain up to float rounding, so a constant
                // signal keeps its level at any fraction.
                row[j] = static_cast<float>(h[j] / total);
            }
        }
    }
    return table;
}

std::shared_ptr<const SincKernelTable> shared_sinc_kernel_table() {
    static const std::shared_ptr<const SincKernelTable> table =
        std::make_shared<const SincKernelTable>(SincKernelTable::build());
    return table;
}

// Position 10.3 with ratio 1.5 gives fr = 153.6, so r = 153 with weight 0.6; b = 0.5 gives t = 16
// with weight 0; the window starts at 10 - 31 = -21.
SincReadPlan plan_sinc_read(double position, double rate_ratio, std::uint64_t length, bool loop) {
    const double p = detail::normalize_huge_sinc_position(position, length, loop);
    // floor(position), saturating (NaN gives 0).
    const std::int64_t n = detail::saturating_cast<std::int64_t>(std::floor(p));
    double frac = p - static_cast<double>(n);
    // The negated test also catches NaN and the infinite difference left by an infinite position.
    if (!(frac >= 0.0 && frac < 1.0)) {
        frac = 0.0;
    }
    double b = 0.0;
    // NaN would pass through max and clamp and make the int conversion below undefined.
    if (!std::isnan(rate_ratio)) {
        b = std::clamp(std::max(rate_ratio, 1.0) - 1.0, 0.0, 1.0);
    }
    const double fr = frac * sinc_fraction_steps;
    const double bb = b * sinc_bandwidth_blocks;
    SincReadPlan plan;
    plan.selection.r = std::clamp(static_cast<int>(fr), 0, sinc_fraction_steps - 1);
    // A ratio of 2 or more gives bb = 32, which is clamped to block 31 with weight 1.
    plan.selection.t = std::clamp(static_cast<int>(bb), 0, sinc_bandwidth_blocks - 1);
    plan.selection.fraction_weight = fr - plan.selection.r;
    plan.selection.bandwidth_weight = bb - plan.selection.t;
    // Only the minimum can overflow: doubles just above -2^63 are 1024 apart, so the next possible
    // n has ample room for the 31.
    plan.window_start = n == std::numeric_limits<std::int64_t>::min() ? n : n - 31;
    return plan;
}

void assemble_sinc_window(std::span<const float> channel, std::uint64_t length, std::int64_t start, bool loop,
                          float* out) {
    pcm_core::require(length > 0 && channel.size() >= length, "sinc window requires a non-empty channel");
    const auto len = static_cast<std::int64_t>(length);
    if (loop) {
        // With length 10 and start -21, s becomes 9: one sample is copied from the end, then whole
        // passes of 10 until 64 are gathered.
        std::int64_t s = start % len;
        if (s < 0) {
            s += len;
        }
        std::int64_t gathered = std::min<std::int64_t>(sinc_taps, len - s);
        std::copy_n(channel.data() + s, gathered, out);
        while (gathered < sinc_taps) {
            const std::int64_t n = std::min<std::int64_t>(sinc_taps - gathered, len);
            std::copy_n(channel.data(), n, out + gathered);
            gathered += n;
        }
        return;
    }
    // A position of +infinity saturates n, and start + i would overflow below. The window lies
    // past the end, so it is filled with the last sample.
    if (start > std::numeric_limits<std::int64_t>::max() - sinc_taps) {
        std::fill_n(out, sinc_taps, channel[length - 1]);
        return;
    }
    for (int i = 0; i < sinc_taps; ++i) {
        out[i] = channel[static_cast<std::size_t>(std::clamp<std::int64_t>(start + i, 0, len - 1))];
    }
}

SincWindow SincWindow::standard() {
    SincWindow window;
    window.table = shared_sinc_kernel_table();
    window.single_kernel = sinc_portable_single;
    window.kernel4 = sinc_portable_lanes<4>;
    window.kernel8 = sinc_portable_lanes<8>;
    if (cpu_features().avx2) {
        window.prepare8 = detail::sinc_prepare8_avx2;
    }
    return window;
}

StereoFrame SincWindow::read_stereo(std::span<const float> left, std::span<const float> right, bool loop,
                                    double position, double rate_ratio) const {
    detail::require_sinc_channels(left, right);
    const std::uint64_t length = left.size();
    const SincReadPlan plan = plan_sinc_read(position, rate_ratio, length, loop);
    const std::int64_t start = plan.window_start;
    // The sign is tested before the cast, because -21 cast to unsigned plus 64 wraps to 43 and
    // would pass as in range.
    if (start >= 0 && static_cast<std::uint64_t>(start) + sinc_taps <= length) {
        return single_kernel(*table, plan.selection, left.data() + start, right.data() + start);
    }
    float scratch[2 * sinc_taps];
    assemble_sinc_window(left, length, start, loop, scratch);
    assemble_sinc_window(right, length, start, loop, scratch + sinc_taps);
    return single_kernel(*table, plan.selection, scratch, scratch + sinc_taps);
}

}  // namespace dsp_core
