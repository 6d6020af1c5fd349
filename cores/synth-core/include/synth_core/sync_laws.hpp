// The oscillator sync laws: per sample, the phase law advances a leader and
// a follower oscillator and splits the sample at a sync event into at most
// two linear phase segments; the wave law integrates the exact follower
// waveform (sine, saw, pulse, triangle) over them against polynomial
// kernels in closed form; the filter law turns the integrals into a
// band-limited output through a tent (two sample intervals) or a cubic
// B-spline (four) filter. Nothing allocates; one owner, one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "synth_core/compensated_phase.hpp"

namespace synth_core {

enum class SyncMode : std::uint8_t { Free = 0, Hard = 1, Reverse = 2, Soft = 3 };
enum class SyncWave : std::uint8_t { Sine = 0, Saw = 1, Pulse = 2, Triangle = 3 };

struct SyncPhaseState {
    CompensatedPhase leader;
    CompensatedPhase follower;
    float sample_rate = 48000.0f;  // positive and finite
    std::int8_t direction = 1;

    // Both accumulators at the given phases with the rate as their period.
    static SyncPhaseState create(float sample_rate, double leader_phase = 0.0, double follower_phase = 0.0);
};

struct SyncSettings {
    double sync_phase = 0.0;   // non-finite 0, wrapped into [0, 1)
    double soft_amount = 1.0;  // non-finite 1, clamped to [0, 1]
    SyncMode mode = SyncMode::Free;
};

struct SyncDrive {
    enum Source : std::uint64_t { None = 0, Trigger = 1, Leader = 2 };
    std::uint64_t source = None;
    double trigger_time = 0.0;  // valid when finite within [0, 1]
    double leader_hz = 440.0;   // non-finite 440, within +-0.45 x rate
    double follower_hz = 440.0;
};

struct PhaseSegment {
    double start = 0.0;
    double end = 0.0;
    double phase = 0.0;      // at the segment's start
    double increment = 0.0;  // cycles per sample, signed
};

struct SyncPhaseStep {
    std::uint64_t leader_wrapped = 0;
    double leader_wrap_time = 0.0;
    std::int8_t leader_direction = 0;
    std::uint64_t split = 0;
    double sync_time = 0.0;
    double phase_before_sync = 0.0;
    double phase_after_sync = 0.0;
    std::int8_t direction_before = 1;
    std::int8_t direction_after = 1;
    double leader_start = 0.0;
    double leader_end = 0.0;
    double follower_start = 0.0;
    double follower_end = 0.0;
    std::array<PhaseSegment, 2> segments{};
    std::uint64_t segment_count = 1;
};

struct SyncPhaseLaw {
    static SyncPhaseStep advance(SyncPhaseState& state, const SyncSettings& settings, const SyncDrive& drive);
};

// The uniform cubic B-spline over one sample interval, as coefficients of
// 1, t, t^2, t^3: K0 feeds the current sample, K3 the third from now.
inline constexpr SyncLaw::Cubics bspline_kernels = {
    1.0 / 6.0, -0.5, 0.5, -1.0 / 6.0,  //
    2.0 / 3.0, 0.0,  -1.0, 0.5,        //
    1.0 / 6.0, 0.5,  0.5, -0.5,        //
    0.0,       0.0,  0.0, 1.0 / 6.0,
};

struct SyncWaveLaw {
    // The waveform at phase p (pulse width w).
    static double value(SyncWave wave, double p, double w);
    // The halved integrals over [-1, 1] of cos(theta x), x sin(theta x),
    // x^2 cos(theta x) and x^3 sin(theta x) (series for small angles).
    static std::array<double, 4> moments(double theta);
    // The segment's ends and the times inside it where the waveform is not
    // smooth, ascending (2 to 7); the count.
    static std::size_t breakpoints(SyncWave wave, const PhaseSegment& segment, double width, double start_phase,
                                   std::array<double, 7>& times);
    // Integral over the sample of waveform(phase(t)) x (a t + b).
    static double integrate_linear(SyncWave wave, const SyncPhaseStep& step, double width, double offset, double b,
                                   double a);
    // The four integrals of waveform(phase(t)) x Kj(t) over the sample.
    static std::array<double, 4> integrate_cubic(SyncWave wave, const SyncPhaseStep& step,
                                                 const SyncLaw::Cubics& kernels, double width, double offset);
    // The four integrals of sin(2 pi phase(t)) x Kj(t) over one segment.
    static std::array<double, 4> integrate_segment(double start, double end, double mid_phase, double increment,
                                                   const SyncLaw::Cubics& kernels);
};

struct SyncShape {
    double pulse_width = 0.5;   // non-finite 0.5, clamped to [0.05, 0.95]
    double phase_offset = 0.0;  // non-finite 0, wrapped into [0, 1)
    SyncSettings settings{};
};

class SyncFilterLaw {
public:
    enum class Kind : std::uint8_t { Tent, Cubic };
    static SyncFilterLaw tent() { return SyncFilterLaw(Kind::Tent); }
    static SyncFilterLaw cubic() { return SyncFilterLaw(Kind::Cubic); }

    Kind kind() const { return kind_; }
    // Back to no history (tent) or zero sums (cubic).
    void reset();
    // The tent output of one waveform for this step (the history is kept
    // until remember()).
    double tent_sample(double width, double offset, const SyncPhaseStep& step, SyncWave wave) const;
    void remember(const SyncPhaseStep& step, double width, double offset);
    // The cubic output of waveform slot `slot` for this step; sums advance.
    double cubic_sample(std::size_t slot, double width, double offset, const SyncPhaseStep& step, SyncWave wave);
    void mark_initialised() { initialised_ = true; }
    // Same law only ("internal error: entered unreachable code: checkpoint construction law").
    void copy_from(const SyncFilterLaw& source);

private:
    explicit SyncFilterLaw(Kind kind) : kind_(kind) {}
    struct History {
        SyncPhaseStep step;
        double width = 0.5;
        double offset = 0.0;
    };
    Kind kind_;
    std::optional<History> history_;
    std::array<std::array<double, 3>, 4> sums_{};
    bool initialised_ = false;
};

struct SyncOscillatorLaw {
    struct Sample {
        SyncPhaseStep step;
        double y = 0.0;
        double naive = 0.0;
    };
    SyncFilterLaw filter = SyncFilterLaw::tent();
    SyncPhaseState phase{};
    SyncWave wave = SyncWave::Saw;

    Sample render_sample(const SyncShape& shape, const SyncDrive& drive);
    void copy_checkpoint(const SyncOscillatorLaw& source);
};

struct MultiWaveLaw {
    struct Sample {
        SyncPhaseStep step;
        std::array<double, 4> y{};      // sine, saw, pulse, triangle
        std::array<double, 4> naive{};
    };
    SyncFilterLaw filter = SyncFilterLaw::tent();
    SyncPhaseState phase{};

    Sample render_sample(const SyncShape& shape, const SyncDrive& drive);
    void copy_checkpoint(const MultiWaveLaw& source);
};

}  // namespace synth_core
