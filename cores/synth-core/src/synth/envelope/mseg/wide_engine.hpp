// The wide segment engine: the function generator's engine for the binary64
// render path. Rows and controls are binary64; each segment's curve is
// carried in double-double arithmetic on values scaled by 2^512 and
// rounded once per sample to binary64, correctly also into the subnormals.
// Curvatures up to 2^-8 in magnitude use a series that avoids the
// cancellation of exp(c x) - 1 for tiny c. Nothing allocates after
// construction; one owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "synth/modular/nodes/precise.hpp"
#include "synth_core/envelope.hpp"

namespace synth_core {

struct WideMsegSegment {
    double duration_ms = 100.0;
    double target = 0.0;
    double curvature = 0.0;

    WideMsegSegment clamped() const;
    friend bool operator==(const WideMsegSegment&, const WideMsegSegment&) = default;
};

struct MsegCurve {
    std::array<modular::DoubleDouble, 12> series{};  // a0 .. a11, for |c| <= 2^-8
    modular::DoubleDouble progress{};
    double start = 0.0;
    double target = 0.0;
    double growth = 0.0;     // M
    double increment = 0.0;  // N
    std::uint64_t count = 0;
    std::uint64_t length = 1;  // L' >= 1
    double curvature = 0.0;

    // The value after the next sample.
    double step();
};

// A curve from s to t over max(length, 1) samples with curvature c.
void solve_mseg_curve(MsegCurve& curve, std::uint64_t length, double s, double t, double c);

struct WideMsegEngine {
    std::vector<WideMsegSegment> segments;
    double sample_rate = 48000.0;
    double value = 0.0;
    std::uint64_t elapsed = 0;
    std::uint64_t length = 0;
    MsegCurve curve;
    MsegControlsOf<double> controls;
    MsegState state = MsegState::Idle;
    std::uint8_t index = 0;
    std::uint8_t mode = 0;
    bool previous_gate = false;
    bool previous_trigger = false;
    bool previous_reset = false;
    bool released = false;

    static WideMsegEngine create(std::uint8_t mode, std::vector<WideMsegSegment> rows, float sample_rate,
                                 const MsegControlsOf<double>& requested);
    // 0 for d = 0, else max(ceil(d x m x r / 1000), 1), saturating.
    std::uint64_t segment_length(std::size_t k) const;
    void set_controls(const MsegControlsOf<double>& requested);
    bool set_segment(std::size_t k, const WideMsegSegment& row);
    MsegReport tick(const MsegFlags& flags);
    // The start edge: from segment 0 (from the initial level when the
    // controls ask for it).
    void restart();
    void copy_checkpoint(const WideMsegEngine& source);

    std::size_t segment_count() const { return segments.size(); }
    double row_target(std::size_t k) const { return segments[k].target; }
    void enter_segment(std::size_t k);
    void resolve(std::uint64_t samples);
    double step_curve() { return curve.step(); }
    void zero_curve() { curve = MsegCurve{}; }
};

}  // namespace synth_core
