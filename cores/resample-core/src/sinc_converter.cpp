/*
 * Converts sample rates by windowed-sinc interpolation: each output frame is the dot product of
 * 256 input samples with a kernel chosen by the frame's sub-sample position. create prepares
 * either one finished kernel per position or the tabulated rows to interpolate between. process
 * takes a stream in fixed-size chunks, in order, and carries the end of the input, the input
 * position and the next output index from call to call. convert_range instead computes a range of
 * a whole clip and changes no member. Both hand their windows to run, which derives the position
 * from the absolute output index, so splitting the work causes no drift.
 */
#include "sinc_converter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>

#include <fmt/format.h>

#include "pcm_core/precondition.hpp"
#include "resample_core/resample_error.hpp"
#include "sinc_table.hpp"

namespace resample_core {
namespace {

// Input samples kept from one chunk to the next: a window of 256 taps that
// starts before the chunk reaches back at most 255 samples.
constexpr std::size_t history = sinc_taps - 1;
// Sub-sample positions up to which one folded kernel per position is built
// (2048 x 256 floats = 2 MiB).
constexpr std::uint64_t max_folded_phases = 2048;

// Eight floats; the dot products below are written on this type so that every
// build target does the same arithmetic in the same order.
typedef float Vec8 __attribute__((vector_size(32)));

// Vectors pass by reference: by value their calling convention would depend
// on the build target.
[[gnu::always_inline]] inline void load8(Vec8& v, const float* p) { std::memcpy(&v, p, sizeof v); }

// The grouping is part of the result: float addition is not associative, so another order of
// adding the lanes can change the last bits.
[[gnu::always_inline]] inline float lane_sum(const Vec8& v) {
    const float low = (v[0] + v[1]) + (v[2] + v[3]);
    const float high = (v[4] + v[5]) + (v[6] + v[7]);
    return low + high;
}

// y[c] = sum over the 256 taps of k[m] x[c][m], for C channels sharing the
// kernel. Four partial sums per channel keep the additions independent.
template <int C>
[[gnu::always_inline]] inline void dot256(const float* k, const float* const* x, float* y) {
    // Eight rounds of 32 taps, each round giving one 8-float vector to each partial sum. The tap
    // count must stay a multiple of 32, or the last loads would run past the kernel and the
    // window.
    Vec8 acc[C][4] = {};
    for (std::size_t i = 0; i < sinc_taps; i += 32) {
#pragma GCC unroll 4
        for (int s = 0; s < 4; ++s) {
            Vec8 kk;
            load8(kk, k + i + 8 * s);
#pragma GCC unroll 2
            for (int c = 0; c < C; ++c) {
                Vec8 xx;
                load8(xx, x[c] + i + 8 * s);
                acc[c][s] += kk * xx;
            }
        }
    }
    for (int c = 0; c < C; ++c) {
        const Vec8 total = (acc[c][0] + acc[c][1]) + (acc[c][2] + acc[c][3]);
        y[c] = lane_sum(total);
    }
}

// The same with two kernels at once (the two tabulated rows around a
// position).
template <int C>
[[gnu::always_inline]] inline void dot256_pair(const float* k0, const float* k1, const float* const* x, float* y0,
                                               float* y1) {
    // Two partial sums per kernel instead of four: with two kernels, stereo again keeps eight
    // running vectors, as in dot256.
    Vec8 acc0[C][2] = {};
    Vec8 acc1[C][2] = {};
    for (std::size_t i = 0; i < sinc_taps; i += 16) {
#pragma GCC unroll 2
        for (int s = 0; s < 2; ++s) {
            Vec8 a;
            Vec8 b;
            load8(a, k0 + i + 8 * s);
            load8(b, k1 + i + 8 * s);
#pragma GCC unroll 2
            for (int c = 0; c < C; ++c) {
                Vec8 xx;
                load8(xx, x[c] + i + 8 * s);
                acc0[c][s] += a * xx;
                acc1[c][s] += b * xx;
            }
        }
    }
    for (int c = 0; c < C; ++c) {
        const Vec8 total0 = acc0[c][0] + acc0[c][1];
        const Vec8 total1 = acc1[c][0] + acc1[c][1];
        y0[c] = lane_sum(total0);
        y1[c] = lane_sum(total1);
    }
}

// How the output position moves from one frame to the next: `whole` input
// samples plus `step` / `period` of a sample, starting at `phase` / `period`
// past the window's anchor.
struct Steps {
    std::uint64_t phase;
    // Both phase and step must be below period. Their sum then stays under twice the period, and
    // the loops need only one subtraction to wrap it.
    std::uint64_t step;
    std::uint64_t period;
    std::uint64_t whole;
};

// Outputs through folded kernels: kernel q serves sub-sample position q / period.
// x[c] points at the first window; y[c] receives count frames at the stride.
template <int C>
[[gnu::always_inline]] inline void folded_body(const float* kernels, Steps st, const float* const* x,
                                               std::size_t count, float* const* y, std::size_t stride) {
    std::size_t offset = 0;
    std::uint64_t q = st.phase;
    for (std::size_t i = 0; i < count; ++i) {
        const float* window[C];
        for (int c = 0; c < C; ++c) {
            window[c] = x[c] + offset;
        }
        float out[C];
        dot256<C>(kernels + q * sinc_taps, window, out);
        for (int c = 0; c < C; ++c) {
            y[c][i * stride] = out[c];
        }
        offset += st.whole;
        q += st.step;
        // Crossing a whole sample moves the window on by one. From 44100 to 48000 Hz, period is
        // 160, step 147 and whole 0: starting at phase 0, q runs 0, 147, 134 and the offset 0, 0,
        // 1, which puts frame 2 at 1 + 134/160 = 1.8375 input samples.
        if (q >= st.period) {
            q -= st.period;
            ++offset;
        }
    }
}

// Outputs interpolated between the two tabulated rows around each position;
// here the period is the target rate itself.
template <int C>
[[gnu::always_inline]] inline void interpolated_body(const float* table, Steps st, const float* const* x,
                                                     std::size_t count, float* const* y, std::size_t stride) {
    std::size_t offset = 0;
    std::uint64_t fraction = st.phase;
    const double period = static_cast<double>(st.period);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t scaled = fraction * sinc_positions;
        // The fraction is below the period, so row is at most sinc_positions - 1 and the row + 1
        // read below still exists.
        const std::uint64_t row = scaled / st.period;
        // The weight comes from an integer remainder, so rounding does not build up over a long
        // run of frames.
        const float weight = static_cast<float>(static_cast<double>(scaled % st.period) / period);
        const float* window[C];
        for (int c = 0; c < C; ++c) {
            window[c] = x[c] + offset;
        }
        float lower[C];
        float upper[C];
        dot256_pair<C>(table + row * sinc_taps, table + (row + 1) * sinc_taps, window, lower, upper);
        for (int c = 0; c < C; ++c) {
            y[c][i * stride] = (1.0f - weight) * lower[c] + weight * upper[c];
        }
        offset += st.whole;
        fraction += st.step;
        if (fraction >= st.period) {
            fraction -= st.period;
            ++offset;
        }
    }
}

// Entry points built for AVX2 and for the baseline; the loader picks one.
[[gnu::target_clones("avx2", "default")]] void folded_mono(const float* kernels, Steps st, const float* const* x,
                                                          std::size_t count, float* const* y, std::size_t stride) {
    // The body must be inlined here to gain from AVX2: the clones cover only this function, not
    // functions it calls.
    folded_body<1>(kernels, st, x, count, y, stride);
}

[[gnu::target_clones("avx2", "default")]] void folded_stereo(const float* kernels, Steps st, const float* const* x,
                                                            std::size_t count, float* const* y, std::size_t stride) {
    folded_body<2>(kernels, st, x, count, y, stride);
}

[[gnu::target_clones("avx2", "default")]] void interpolated_mono(const float* table, Steps st, const float* const* x,
                                                                std::size_t count, float* const* y,
                                                                std::size_t stride) {
    interpolated_body<1>(table, st, x, count, y, stride);
}

[[gnu::target_clones("avx2", "default")]] void interpolated_stereo(const float* table, Steps st,
                                                                  const float* const* x, std::size_t count,
                                                                  float* const* y, std::size_t stride) {
    interpolated_body<2>(table, st, x, count, y, stride);
}

}  // namespace

// Bad arguments and a failed allocation come back as text, not as exceptions. The chunk size given
// here is fixed for the converter's life: each process call reads exactly that many samples per
// channel.
std::expected<SincConverter, std::string> SincConverter::create(std::uint32_t source_rate, std::uint32_t target_rate,
                                                                std::size_t channels, std::size_t chunk_frames) {
    if (source_rate == 0 || target_rate == 0) {
        return std::unexpected(fmt::format("sample rates must be above 0 ({} Hz to {} Hz)", source_rate, target_rate));
    }
    if (channels == 0 || channels > max_channels) {
        return std::unexpected(fmt::format("the converter handles 1 or 2 channels, not {}", channels));
    }
    if (chunk_frames == 0) {
        return std::unexpected(std::string("the converter needs a chunk of at least one frame"));
    }
    SincConverter converter;
    converter.source_rate_ = source_rate;
    converter.target_rate_ = target_rate;
    // The number of distinct sub-sample positions, after which the pattern repeats. 44100 to 48000
    // Hz has a common divisor of 300 and 160 positions, so it is folded; 44100 to 47999 Hz has a
    // divisor of 7 and 6857 positions, above the limit, so it interpolates per frame.
    converter.phase_count_ = target_rate / std::gcd(source_rate, target_rate);
    converter.ratio_ = static_cast<double>(target_rate) / static_cast<double>(source_rate);
    converter.channels_ = channels;
    converter.chunk_frames_ = chunk_frames;
    try {
        // The table lives only inside this block; what the converter needs later is copied into
        // kernels_.
        const SincTable table(sinc_cutoff(converter.ratio_));
        converter.folded_ = converter.phase_count_ <= max_folded_phases;
        if (converter.folded_) {
            // Kernel q is the linear interpolation, tap by tap, between the
            // two tabulated rows around position q / phases.
            const std::uint64_t phases = converter.phase_count_;
            converter.kernels_.resize(phases * sinc_taps);
            for (std::uint64_t q = 0; q < phases; ++q) {
                // The same split into row and weight as in interpolated_body, done once per
                // position here instead of once per output frame. As q is below phases, the upper
                // row exists.
                const std::uint64_t scaled = q * sinc_positions;
                const float* lower = table.row(scaled / phases);
                const float* upper = table.row(scaled / phases + 1);
                const float weight =
                    static_cast<float>(static_cast<double>(scaled % phases) / static_cast<double>(phases));
                float* kernel = converter.kernels_.data() + q * sinc_taps;
                for (std::size_t m = 0; m < sinc_taps; ++m) {
                    kernel[m] = (1.0f - weight) * lower[m] + weight * upper[m];
                }
            }
        } else {
            // Copies sinc_positions + 1 rows in one stretch. The extra last row is the upper
            // neighbour of the highest positions.
            converter.kernels_.assign(table.row(0), table.row(sinc_positions) + sinc_taps);
        }
        // Each channel gets 510 samples: 255 of history, then room for the first 255 of the
        // current chunk. Starting from zeros makes the input before the first chunk count as
        // silence.
        converter.seam_.assign(channels * 2 * history, 0.0f);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("not enough memory for the converter's filter tables"));
    }
    return converter;
}

std::size_t SincConverter::max_output_frames() const {
    return static_cast<std::size_t>(static_cast<double>(chunk_frames_) * ratio_ * max_relative_ratio) + 10;
}

std::uint64_t SincConverter::first_output_at(std::int64_t position) const {
    // The first small chunks ask about positions at or before the start of the input, where output
    // 0 already qualifies.
    if (position <= 0) {
        return 0;
    }
    // Smallest j with j x source / target >= position.
    const u128 numerator = static_cast<u128>(position) * target_rate_ + (source_rate_ - 1);
    // From 44100 to 48000 Hz, position 128 gives (6,144,000 + 44,099) / 44,100 = 140: frame 140
    // lies at 128.625, frame 139 still at about 127.7.
    const u128 j = numerator / source_rate_;
    // The quotient can exceed 64 bits, so it saturates; a plain cast would wrap to a small index.
    return j > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(j);
}

// base[c][0] holds input position base_position, and the samples from the first frame's anchor -
// 127 to the last frame's anchor + 128 must all be readable; nothing is checked here.
void SincConverter::run(std::uint64_t first, std::size_t count, const float* const* base, std::int64_t base_position,
                        float* const* output, std::size_t stride) const {
    const u128 position = static_cast<u128>(first) * source_rate_;
    const auto anchor = static_cast<std::int64_t>(position / target_rate_);
    const auto fraction = static_cast<std::uint64_t>(position % target_rate_);
    // A base that starts after the first window would make this difference negative and wrap it to
    // a huge offset.
    const auto offset = static_cast<std::size_t>(anchor - static_cast<std::int64_t>(taps_before) - base_position);
    const float* x[max_channels] = {};
    for (std::size_t c = 0; c < channels_; ++c) {
        x[c] = base[c] + offset;
    }
    const std::uint64_t whole = source_rate_ / target_rate_;
    const std::uint64_t step = source_rate_ % target_rate_;
    if (folded_) {
        const std::uint64_t g = target_rate_ / phase_count_;
        // Both divisions are exact: g is the common divisor of the two rates, so it divides every
        // remainder modulo the target rate. For 44100 to 48000 Hz, step is 44100 / 300 = 147.
        const Steps st{fraction / g, step / g, phase_count_, whole};
        (channels_ == 1 ? folded_mono : folded_stereo)(kernels_.data(), st, x, count, output, stride);
    } else {
        const Steps st{fraction, step, target_rate_, whole};
        (channels_ == 1 ? interpolated_mono : interpolated_stereo)(kernels_.data(), st, x, count, output, stride);
    }
}

std::size_t SincConverter::process(std::span<const float* const> input, std::span<float* const> output,
                                   std::size_t stride, std::size_t capacity) {
    pcm_core::require(input.size() == channels_ && output.size() == channels_,
                      "sinc converter fed with the wrong number of channels");
    // A window that starts on the last history sample needs 255 more, so this much of the chunk is
    // enough. With a shorter chunk the rest of the seam is stale, but no completed frame reaches
    // it.
    const std::size_t head = std::min(chunk_frames_, history);
    const float* seam[max_channels] = {};
    for (std::size_t c = 0; c < channels_; ++c) {
        float* s = seam_.data() + c * 2 * history;
        std::copy(input[c], input[c] + head, s + history);
        seam[c] = s;
    }

    const std::int64_t end = consumed_ + static_cast<std::int64_t>(chunk_frames_);
    const std::uint64_t first = next_output_;
    // Output j is complete once its last tap, anchor + 128, has arrived.
    const std::uint64_t ready_end = std::max(first, first_output_at(end - static_cast<std::int64_t>(taps_after)));
    // Windows that start before this chunk (anchor - 127 < consumed) read the seam.
    const std::uint64_t seam_end = first_output_at(consumed_ + static_cast<std::int64_t>(taps_before));
    // The maximum taken for ready_end keeps this subtraction from wrapping. A first chunk of 4096
    // frames from 44100 to 48000 Hz completes 4319 frames: 139 through the seam, 4180 straight
    // from the chunk.
    const std::uint64_t limit = first + std::min<std::uint64_t>(capacity, ready_end - first);

    float* out[max_channels] = {};
    std::uint64_t j = first;
    // With chunks of 255 frames or fewer, the completed frames end before seam_end, so all of them
    // come from the seam.
    const std::uint64_t seam_stop = std::clamp(seam_end, j, limit);
    if (seam_stop > j) {
        for (std::size_t c = 0; c < channels_; ++c) {
            out[c] = output[c];
        }
        // The seam's first sample is input position consumed_ - 255, which is negative on the
        // first call and falls on the initial zeros.
        run(j, static_cast<std::size_t>(seam_stop - j), seam, consumed_ - static_cast<std::int64_t>(history), out,
            stride);
        j = seam_stop;
    }
    if (limit > j) {
        for (std::size_t c = 0; c < channels_; ++c) {
            out[c] = output[c] + static_cast<std::size_t>(j - first) * stride;
        }
        run(j, static_cast<std::size_t>(limit - j), input.data(), consumed_, out, stride);
    }

    // Keep the last 255 samples of everything fed so far.
    for (std::size_t c = 0; c < channels_; ++c) {
        float* s = seam_.data() + c * 2 * history;
        // This must follow both runs, which still read the old history. A chunk of 100 moves the
        // newest 155 samples to the front and puts its own 100 behind them; the forward copy is
        // fine with the overlap because it moves data down.
        if (chunk_frames_ >= history) {
            std::copy(input[c] + (chunk_frames_ - history), input[c] + chunk_frames_, s);
        } else {
            std::copy(s + chunk_frames_, s + history, s);
            std::copy(input[c], input[c] + chunk_frames_, s + (history - chunk_frames_));
        }
    }
    consumed_ = end;
    // Moves past every completed frame, even those that capacity cut off. They are not offered
    // again, so callers size their output by max_output_frames.
    next_output_ = ready_end;
    return static_cast<std::size_t>(limit - first);
}

// Changes no member, so ranges can run side by side if each caller has its own window and its own
// part of the output. output points at the place of frame first, and the result is interleaved
// even for a planar clip.
void SincConverter::convert_range(std::uint64_t first, std::size_t count, std::span<const float> clip,
                                  std::size_t frames, bool planar, float* output, std::vector<float>& window) const {
    // An empty range has no last frame, and first + count - 1 below could wrap.
    if (count == 0) {
        return;
    }
    const auto anchor_of = [&](std::uint64_t j) {
        return static_cast<std::int64_t>(static_cast<u128>(j) * source_rate_ / target_rate_);
    };
    const std::int64_t lo = anchor_of(first) - static_cast<std::int64_t>(taps_before);
    // One past the last sample read. A single frame with anchor 1000 needs 873 to 1128, so hi is
    // 1129 and the length 256.
    const std::int64_t hi = anchor_of(first + count - 1) + static_cast<std::int64_t>(taps_after) + 1;
    const float* x[max_channels] = {};
    float* y[max_channels] = {};
    const auto clip_frames = static_cast<std::int64_t>(frames);
    for (std::size_t c = 0; c < channels_; ++c) {
        y[c] = output + c;
    }
    // Interleaved stereo cannot be read in place, because the kernels need one channel's samples
    // side by side.
    if (lo >= 0 && hi <= clip_frames && (planar || channels_ == 1)) {
        // Windows inside the clip read it where it is.
        for (std::size_t c = 0; c < channels_; ++c) {
            x[c] = clip.data() + c * frames;
        }
        run(first, count, x, 0, y, channels_);
        return;
    }
    const auto length = static_cast<std::size_t>(hi - lo);
    // Zeros stand in for samples before and after the clip; the loop below overwrites only the
    // part that overlaps it.
    window.assign(channels_ * length, 0.0f);
    const std::int64_t from = std::max<std::int64_t>(lo, 0);
    const std::int64_t to = std::min<std::int64_t>(hi, clip_frames);
    for (std::size_t c = 0; c < channels_; ++c) {
        float* own = window.data() + c * length;
        for (std::int64_t p = from; p < to; ++p) {
            const auto at = static_cast<std::size_t>(p);
            own[p - lo] = planar ? clip[c * frames + at] : clip[at * channels_ + c];
        }
        x[c] = own;
    }
    // With lo as the base position, the first window starts at index 0 of the gathered samples.
    run(first, count, x, lo, y, channels_);
}

}  // namespace resample_core
