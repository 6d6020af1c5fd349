/*
 * Lines tracks up in time by delaying each one until its latency matches a shared target.
 * plan_latency_target picks that target from the track latencies, then align_track_latency turns
 * one latency and the target into a ring layout, reserves its bytes and builds the delay line.
 * Audio then passes through process one stereo frame at a time. A whole-frame delay is a plain
 * ring read, while a fractional one runs a 64-tap kernel over the ring.
 */
#include "synth_core/latency.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "pcm_core/precondition.hpp"

namespace synth_core {

namespace {

bool silent(float left, float right) { return left == 0.0f && right == 0.0f; }

}  // namespace

LatencyDelay::LatencyDelay(const LineDescription& description)
    : ring_frames_(description.ring_frames),
      read_offset_(description.read_offset),
      fractional_(description.kind == LineKind::Fractional) {
    if (fractional_) {
        kernel_ = dsp_core::fractional_delay_kernel(description.fraction);
    }
    ring_.assign(static_cast<std::size_t>(ring_frames_), {0.0f, 0.0f});
}

std::array<float, 2> LatencyDelay::process(float left, float right) {
    // Needs at least one ring frame; align_track_latency builds no line for a zero delay. The slot
    // about to be overwritten holds the frame from ring_frames_ calls ago, which is the
    // whole-frame output.
    const std::uint64_t c = ring_frames_;
    const std::array<float, 2> stored = ring_[write_];
    ring_[write_] = {left, right};
    // Counts the frame entering and the one leaving, so non_silent_ tracks how many ring frames
    // are nonzero without a scan.
    non_silent_ += silent(left, right) ? 0 : 1;
    non_silent_ -= silent(stored[0], stored[1]) ? 0 : 1;
    const std::uint64_t w = write_;
    write_ = write_ + 1 == c ? 0 : write_ + 1;
    if (!fractional_) {
        return stored;
    }
    // Adding c before subtracting keeps the unsigned index from wrapping below zero.
    const std::uint64_t f = (c + w - read_offset_) % c;
    double sum_left = 0.0;
    double sum_right = 0.0;
    for (std::uint64_t k = 0; k < 32; ++k) {
        const std::uint64_t a = (f + c - (2 * k) % c) % c;
        const std::uint64_t b = (f + c - (2 * k + 1) % c) % c;
        sum_left += static_cast<double>(kernel_[2 * k]) * ring_[a][0] + static_cast<double>(kernel_[2 * k + 1]) * ring_[b][0];
        sum_right +=
            static_cast<double>(kernel_[2 * k]) * ring_[a][1] + static_cast<double>(kernel_[2 * k + 1]) * ring_[b][1];
    }
    return {static_cast<float>(sum_left), static_cast<float>(sum_right)};
}

float plan_latency_target(std::span<const float> latencies) {
    float largest = 0.0f;
    for (const float d : latencies) {
        pcm_core::require(std::isfinite(d) && d >= 0.0f && d <= 65536.0f,
                          fmt::format("invalid instrument latency: {}", d));
        largest = std::max(largest, d);
    }
    // If every gap to the largest is whole, no kernel is needed: 10.5 and 4.5 give target 10.5.
    // With 10 and 4.5 the target becomes 42, for delays of 32 and 37.5. An empty list yields 0.
    bool whole = true;
    for (const float d : latencies) {
        const float difference = largest - d;
        whole = whole && difference - std::trunc(difference) == 0.0f;
    }
    if (whole) {
        return largest;
    }
    float target = largest + 32.0f;
    // Float rounding can leave the gap just under 32, too short for the kernel, so step up one
    // value.
    if (std::isfinite(target) && target - largest < 32.0f) {
        target = std::nextafter(target, std::numeric_limits<float>::infinity());
    }
    return target;
}

std::expected<TrackAlignment, PreparationError> align_track_latency(const dsp_core::SynthesisMemoryBudget* budget,
                                                                    float latency, float target) {
    using dsp_core::SynthesisStorageError;
    if (!(std::isfinite(latency) && latency >= 0.0f && latency <= 65536.0f && std::isfinite(target) &&
          latency <= target)) {
        return std::unexpected(PreparationError::layout(SynthesisStorageError::InvalidShape));
    }
    TrackAlignment alignment;
    alignment.instrument_latency = latency;
    const float diff = target - latency;
    alignment.added_delay = diff;
    if (diff == 0.0f) {
        return alignment;
    }
    const double ceiling = std::ceil(static_cast<double>(diff));
    // Saturates because casting an out-of-range double to an integer is undefined.
    const std::uint64_t n = ceiling >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(ceiling);
    const float fraction = diff - std::trunc(diff);
    LineDescription description;
    description.source_latency = latency;
    description.delay = diff;
    if (fraction == 0.0f) {
        description.kind = LineKind::Whole;
        description.ring_frames = n;
    } else {
        // A smaller n would wrap the unsigned read_offset below.
        if (n < 32) {
            return std::unexpected(PreparationError::layout(SynthesisStorageError::InvalidShape));
        }
        description.kind = LineKind::Fractional;
        description.fraction = fraction;
        // The kernel delays by 31 + fraction, so the read starts n - 32
        // frames back: n - 1 + fraction is the whole delay.
        description.read_offset = n - 32;
        // A delay of 40.25 gives n = 41, offset 9 and 74 frames; the taps reach back 9 to 72
        // frames.
        description.ring_frames = n + 33;
    }
    // Keeps the multiplication by 8 bytes per stereo frame from overflowing.
    if (description.ring_frames > (std::uint64_t{1} << 60) - 1) {
        return std::unexpected(PreparationError::layout(SynthesisStorageError::CapacityOverflow));
    }
    description.ring_bytes = description.ring_frames * 8;
    // Reserving precedes building the line, so a refused budget returns before the ring is
    // allocated.
    if (budget != nullptr && description.ring_bytes != 0) {
        auto reservation = budget->reserve(description.ring_bytes, 1);
        if (!reservation) {
            return std::unexpected(PreparationError::from(reservation.error()));
        }
        alignment.reservation.emplace(std::move(*reservation));
    }
    alignment.kind = description.kind;
    alignment.line.emplace(description);
    return alignment;
}

}  // namespace synth_core
