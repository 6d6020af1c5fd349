// PatternDelayKernel: the studio pattern delay. One stereo pair of lines
// read by eight taps A .. H, each at its own multiple of a base time that is
// free ("Base time") or a note division at the running tempo; each tap has a
// level and a pan. One chosen tap feeds back through a low cut and a high
// cut, crossfeed and a soft limiter; the wet sum passes the wet stage (low
// cut, high cut, width), is ducked by the input, trimmed and mixed with the
// dry signal. Tap delays and the feedback tap choice change by 24 ms
// crossfades between two read positions.
//
// The kernel reads its settings every frame (the effect graph stores the
// smoothed values there); coefficients are derived again every
// floor(rate / 2000) frames, only for settings that changed. A tempo that is
// not a positive finite number counts as 120 BPM.
//
// The constructor allocates the lines; nothing else allocates. One owner,
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/spatial/delay_crossfade.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"
#include "fx_core/spatial/tap_pattern.hpp"

namespace fx_core {

using filter_core::StereoFrame;
using filter_core::StereoFrameF64;

struct PatternTapSettings {
    double time_factor;  // x base time, 0.125 .. 4
    double level;        // 0 .. 1
    double pan;          // -1 .. 1
};

// The parameters in the effect graph's order (38 values; the taps last).
struct PatternDelaySettings {
    double dry_wet = 0.3;
    double base_time_ms = 360.0;          // 20 .. 1500
    double timing_division = 0.0;         // 0 free, 1 .. 7 "1/4" .. "1/16"
    double feedback = 0.28;               // 0 .. 0.94
    double feedback_tap = 2.0;            // 0 .. 7 = A .. H
    double crossfeed = 0.25;
    double feedback_low_cut_hz = 90.0;    // 0 = off
    double feedback_high_cut_hz = 6600.0;  // 0 = off
    double wet_low_cut_hz = 70.0;         // 0 = off
    double wet_high_cut_hz = 0.0;         // 0 = off
    double ducking_depth_db = 3.0;        // 0 .. 24
    double ducking_recovery_ms = 190.0;   // 30 .. 1800
    double stereo_width = 1.0;            // 0 .. 2
    double wet_trim_db = -1.5;            // -18 .. 6
    std::array<PatternTapSettings, 8> taps{{{0.5, 0.84, -0.6},
                                            {0.75, 0.39, 0.65},
                                            {1.0, 0.53, 0.0},
                                            {1.5, 0.26, 0.8},
                                            {2.0, 0.0, -0.7},
                                            {2.5, 0.0, 0.65},
                                            {3.0, 0.0, -0.45},
                                            {4.0, 0.0, 0.35}}};

    // Thirty-eight values in the order above; any other count stops the
    // program.
    static PatternDelaySettings from_parameters(std::span<const double> values);
};

// Beats per repeat of the timing divisions 1 .. 7 ("1/4", "1/8D", "1/4T",
// "1/8", "1/16D", "1/8T", "1/16"); entry 0 ("Free time") is unused.
inline constexpr std::array<double, 8> kPatternDivisionBeats = {0.0,   1.0,   0.75,      2.0 / 3.0,
                                                                0.5,   0.375, 1.0 / 3.0, 0.25};

class PatternDelayKernel {
public:
    static constexpr double kHistoryMs = 6000.0;  // four times the longest base time
    [[nodiscard]] static std::expected<HistoryLinePlan, StorageError> line_plan(double sample_rate_hz) {
        return stereo_history_plan(kHistoryMs, sample_rate_hz);
    }

    PatternDelayKernel(std::uint64_t line_length, double sample_rate_hz, const PatternDelaySettings& settings);

    // Stores the settings; the kernel reads them on the next frame.
    void apply_settings(const PatternDelaySettings& settings) { settings_ = settings; }
    StereoFrame process_frame(float left, float right, double tempo_bpm);

    // Back to the state before the first frame, without reallocating.
    void reset();
    // Both lines hold only zeros and every cut filter state is zero.
    bool is_silent() const;

    // Both lines' cubic reads at one tap's crossfaded delay.
    static StereoFrame read_history(const SpatialBuffer& left, const SpatialBuffer& right, const CrossfadedDelay& tap);
    // Both lines' linear reads of the chosen feedback tap, mixed between the
    // old and the new choice while that crossfade runs.
    static StereoFrameF64 read_pattern(const SpatialBuffer& left, const SpatialBuffer& right,
                                       const Crossfaded<std::uint64_t>& choice, const TapPattern& pattern);

    // The base time of a frame in ms (20 .. 1500).
    static double base_time_ms(const PatternDelaySettings& settings, double tempo_bpm);

    const PatternDelaySettings& settings() const { return settings_; }

private:
    void refresh();

    std::array<DelayCrossfade, 8> tap_fades_;
    TapPattern pattern_;  // this frame's taps
    std::array<double, 8> remembered_{};
    SpatialBuffer left_;
    SpatialBuffer right_;
    SmoothstepCrossfade<std::uint64_t> choice_fade_;
    PatternDelaySettings settings_;
    double sample_rate_hz_;
    CutFilterPair feedback_cuts_;
    std::uint64_t countdown_ = 0;
    CutFilterPair wet_;
    float envelope_ = 0.0f;
    float attack_;
    float release_;
    float ducking_term_ = 0.0f;
    float trim_gain_ = 1.0f;
    bool first_frame_done_ = false;
};

// y within 1, else sign(y) (2 - 1/|y|): never beyond 2 in magnitude.
float soft_limit(float y);

}  // namespace fx_core
