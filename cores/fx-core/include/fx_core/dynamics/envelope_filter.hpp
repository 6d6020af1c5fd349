// EnvelopeFilterKernel: the effect kind "envelope filter". A resonant
// state-variable filter per channel whose cutoff follows the level of a
// band-limited sidechain copy of the input, sweeping up (or down) by up to
// "Sweep span" octaves from the base cutoff. The response morphs from
// low-pass (-1) through a normalized band-pass (0) to high-pass (+1); below
// "Low-end protection" the input stays dry; the sidechain can be auditioned.
//
// Settings (the graph's units and ranges): base cutoff 45 .. 1800 Hz, sweep
// span 0 .. 5 oct, resonance Q 0.5 .. 7.5, dry/wet 0 .. 1, morph -1 .. 1,
// sweep direction 0 (up) or 1 (down), low-end protection 0 .. 380 Hz (0 =
// off), wet trim dB, sensitivity -54 .. 0 dBFS (the level that sweeps half
// way), attack 0.5 .. 100 ms, release 18 .. 850 ms, envelope shape 0 .. 1,
// stereo link 0 .. 1, sidechain low and high cut 0 (off) .. 1200 / 12000 Hz,
// peak/RMS blend 0 .. 1, RMS average 2 .. 100 ms, listen to sidechain 0 or 1.
//
// Nothing allocates. One owner, one thread.
#pragma once

#include <span>

#include "filter_core/stereo_frame.hpp"
#include "filter_core/svf_section.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"

namespace fx_core {

struct EnvelopeFilterSettings {
    double base_cutoff_hz = 115.0;
    double sweep_span_oct = 3.75;
    double resonance_q = 1.9;
    double dry_wet = 0.84;
    double filter_morph = -0.3;
    double sweep_direction = 0.0;
    double low_end_protection_hz = 145.0;
    double wet_trim_db = -1.0;
    double sensitivity_dbfs = -24.0;
    double attack_ms = 3.2;
    double release_ms = 160.0;
    double envelope_shape = 0.6;
    double stereo_link = 1.0;
    double sidechain_low_cut_hz = 45.0;
    double sidechain_high_cut_hz = 3600.0;
    double peak_rms_blend = 0.26;
    double rms_average_ms = 16.0;
    double listen_to_sidechain = 0.0;

    // The eighteen values in this order (the graph's descriptor order); any
    // other count stops the program ("envelope filter descriptor shape").
    static EnvelopeFilterSettings from_parameters(std::span<const double> values);
    friend bool operator==(const EnvelopeFilterSettings&, const EnvelopeFilterSettings&) = default;
};

class EnvelopeFilterKernel {
public:
    EnvelopeFilterKernel(const EnvelopeFilterSettings& settings, float sample_rate_hz);

    // Derives only what changed (the sidechain cuts glide); nothing when all
    // eighteen equal the stored values.
    void apply_settings(const EnvelopeFilterSettings& settings);
    filter_core::StereoFrame process_frame(filter_core::StereoFrame frame);
    // Detector, filter and sidechain states and the cutoffs to zero; the
    // direction, listen and sidechain switch glides at their targets.
    void reset();
    // Given the node's current "Dry/wet", "Listen to sidechain" and
    // "Low-end protection" parameter values: whether every state that could
    // still reach the output is exactly zero.
    bool is_silent(double dry_wet, double listen_to_sidechain, double low_end_protection_hz) const;

    double base_cutoff_hz() const { return base_cutoff_hz_; }
    double top_cutoff_hz() const { return top_cutoff_hz_; }
    float cutoff_left_hz() const { return cutoff_left_; }
    float cutoff_right_hz() const { return cutoff_right_; }
    double listen() const { return listen_.current; }
    double direction() const { return direction_.current; }
    // The share of the protection's high-pass in the difference,
    // min(protection / 20 Hz, 1).
    double low_end_blend() const;

private:
    struct Detector {
        double peak = 0.0;
        double mean_square = 0.0;
        double envelope = 0.0;
    };
    void set_cutoff_range();
    bool sidechain_silent() const;

    EnvelopeFilterSettings settings_;
    filter_core::SvfSection protection_left_;
    filter_core::SvfSection protection_right_;
    filter_core::SvfSection swept_left_;
    filter_core::SvfSection swept_right_;
    Detector detector_left_;
    Detector detector_right_;
    double base_cutoff_hz_ = 0.0;
    double top_cutoff_hz_ = 0.0;
    double sweep_octaves_ = 0.0;  // log2(top / base)
    CutFilterPair sidechain_;
    double peak_decay_;  // 8 ms
    double attack_coefficient_ = 0.0;
    double release_coefficient_ = 0.0;
    double rms_coefficient_ = 0.0;
    double wet_trim_ = 1.0;
    double sensitivity_ = 1.0;
    SmoothedParameter direction_;  // 5 ms
    SmoothedParameter listen_;     // 4 ms
    float cutoff_left_ = 0.0f;
    float cutoff_right_ = 0.0f;
    float sample_rate_hz_;
};

}  // namespace fx_core
