// Latency alignment: every track is delayed to a common target latency by a
// latency line, by whole frames or by a fractional amount through a 64-tap
// interpolation kernel.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "dsp_core/fractional_delay.hpp"
#include "dsp_core/memory.hpp"
#include "synth_core/errors.hpp"

namespace synth_core {

enum class LineKind : std::uint32_t { Whole = 0, Fractional = 1, None = 2 };

struct LineDescription {
    LineKind kind = LineKind::None;
    float fraction = 0.0f;
    std::uint64_t ring_frames = 0;
    std::uint64_t ring_bytes = 0;
    std::uint64_t read_offset = 0;
    float source_latency = 0.0f;
    float delay = 0.0f;
};

class LatencyDelay {
public:
    explicit LatencyDelay(const LineDescription& description);

    // One stereo frame in, one out.
    std::array<float, 2> process(float left, float right);
    std::uint64_t ring_frames() const { return ring_frames_; }
    std::uint64_t read_offset() const { return read_offset_; }
    bool fractional() const { return fractional_; }
    // Frames in the ring with a non-zero channel.
    std::uint64_t non_silent_frames() const { return non_silent_; }

private:
    std::vector<std::array<float, 2>> ring_;
    std::uint64_t ring_frames_;
    std::uint64_t write_ = 0;
    std::uint64_t non_silent_ = 0;
    std::uint64_t read_offset_ = 0;
    bool fractional_ = false;
    std::array<float, dsp_core::fractional_delay_taps> kernel_{};
};

struct TrackAlignment {
    std::optional<LatencyDelay> line;
    LineKind kind = LineKind::None;
    float instrument_latency = 0.0f;
    float added_delay = 0.0f;
    std::optional<dsp_core::SynthesisReservation> reservation;

    std::uint64_t ring_frames() const { return line ? line->ring_frames() : 0; }
    bool holds_sound() const { return line && line->non_silent_frames() != 0; }
};

// The common target of the instruments' latencies (each finite, 0..65536, or
// the precondition "invalid instrument latency: {}" fails).
float plan_latency_target(std::span<const float> latencies);

// A line from latency d to target e; Layout(InvalidShape) for a d outside
// 0..65536, e below d or a fractional delay under 32 frames,
// Layout(CapacityOverflow) for a ring beyond 2^60 - 1 frames, or the budget's
// refusal.
[[nodiscard]] std::expected<TrackAlignment, PreparationError> align_track_latency(
    const dsp_core::SynthesisMemoryBudget* budget, float latency, float target);

}  // namespace synth_core
