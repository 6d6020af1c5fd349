// ResonanceKernel: the effect kind "resonance". It finds narrow, prominent
// peaks of the stereo signal in a detection band (ResonanceAnalyzer) and
// cuts up to four of them with dynamic notches whose depth follows how far
// each peak stands out; a peak cuts only once it has been tracked for the
// peak persistence. The signal path is four state-variable notches per
// channel and adds no latency. "Difference listen" plays what is removed.
//
// Settings (the graph's units and ranges; its smoothed values arrive every
// frame): detection low 90 .. 10000 Hz, detection high 300 .. 12500 Hz (held
// to 0.42 x rate, the low end at least a semitone below), maximum cut
// 0 .. 18 dB, prominence 3 .. 30 dB, detector floor -75 .. -12 dBFS, notch Q
// 3 .. 26, persistence 0 .. 100 ms, attack 1 .. 120 ms, release 8 .. 1200 ms,
// parallel mix 0 .. 1, difference listen 0 or 1.
//
// Construction allocates (the analyzer); everything else never allocates.
// One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "filter_core/svf_section.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/resonance/analyzer.hpp"
#include "fx_core/resonance/peaks.hpp"

namespace fx_core {

struct ResonanceSettings {
    double detection_low_hz = 1400.0;
    double detection_high_hz = 5800.0;
    double max_cut_db = 10.0;
    double peak_prominence_db = 9.0;
    double detector_floor_dbfs = -48.0;
    double notch_q = 14.0;
    double peak_persistence_ms = 18.0;
    double attack_ms = 7.0;
    double release_ms = 100.0;
    double parallel_mix = 1.0;
    double difference_listen = 0.0;

    // The eleven values in this order (the graph's descriptor order); any
    // other count stops the program ("resonance descriptor shape").
    static ResonanceSettings from_parameters(std::span<const double> values);
    friend bool operator==(const ResonanceSettings&, const ResonanceSettings&) = default;
};

// One dynamic notch slot: a state-variable band filter per channel whose
// band output, times the depth, is taken from the signal.
struct ResonanceNotch {
    explicit ResonanceNotch(float sample_rate_hz) : left(sample_rate_hz), right(sample_rate_hz) {}

    filter_core::SvfSection left;
    filter_core::SvfSection right;
    double frequency_hz = 0.0;
    double target_frequency_hz = 0.0;  // 0: the slot is empty
    double depth = 0.0;                // 0 .. 1; the gain at the notch is 1 - depth
    double target_depth = 0.0;
    double persistence_ms = 0.0;       // how long the slot's peak has been tracked
    bool tracked = false;              // found in the latest analysis
    bool hold = false;                 // released fast to make room
};

class ResonanceKernel {
public:
    ResonanceKernel(const ResonanceAnalysisConfig& config, const ResonanceSettings& settings);

    // Derives only what changed; nothing when all eleven equal the last call.
    void apply_settings(const ResonanceSettings& settings);
    filter_core::StereoFrame process_frame(filter_core::StereoFrame frame);
    // Clears the analysis and the notches; the listen value jumps to its
    // target.
    void reset();
    // The sixteen notch filter states are exactly zero.
    bool is_silent() const;

    const ResonanceAnalyzer& analyzer() const { return analyzer_; }
    const std::array<ResonanceNotch, 4>& notches() const { return notches_; }
    const ResonanceSearchSettings& search_settings() const { return search_; }
    double attack_coefficient() const { return attack_coefficient_; }
    double release_coefficient() const { return release_coefficient_; }
    double listen() const { return listen_.current; }

private:
    void take_peaks(ResonancePeakList peaks);

    ResonanceAnalyzer analyzer_;
    std::array<ResonanceNotch, 4> notches_;
    ResonanceSearchSettings search_;
    double attack_coefficient_ = 0.0;
    double release_coefficient_ = 0.0;
    double fast_release_coefficient_;  // 2.5 ms
    double glide_coefficient_;         // 7 ms, the notch frequency's glide
    double parallel_mix_ = 1.0;
    SmoothedParameter listen_;         // 4 ms
    double peak_persistence_ms_ = 0.0;
    std::uint32_t frame_counter_ = 0;  // notch coefficients are set every 8th frame
    ResonanceSettings last_;
    double sample_rate_hz_;
};

}  // namespace fx_core
