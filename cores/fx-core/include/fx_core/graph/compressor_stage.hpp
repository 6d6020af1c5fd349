// CompressorStage: the stereo compressor of the effect graph's compressor
// node and of every band of the multiband compressor. A sidechain (low cut
// and high cut, then a peak/RMS detector per channel) feeds three
// CompressorCores: one on the louder channel (linked) and one per channel,
// blended by the stereo link; reduction limit, gain hold and program release
// act inside the cores. The gains act on the caller's unfiltered signal; the
// cut filters shape only what the detector hears and what listen plays.
//
// Detector settings: cut-offs in Hz (0 = off; on at clamp(f, 10, 0.45 x
// rate)), RMS time 1 .. 80 ms (12 when not finite), blend and link 0 .. 1 (a
// non-finite value keeps the target), reduction limit 0 .. 72 dB, hold
// 0 .. 500 ms, program release 0 .. 1 (0 when not finite). Until the first
// processed frame, and again after reset(), changes take effect at once;
// afterwards the cuts, RMS time and blend glide over 12 ms, the link over
// 16 ms and listen over 8 ms.
//
// Nothing allocates or fails. One owner, one thread.
#pragma once

#include <array>
#include <optional>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/compressor_core.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"

namespace fx_core {

using filter_core::StereoFrame;

struct CompressorStageSettings {
    float low_cut = 0.0f;         // Hz, 0 = off
    float high_cut = 0.0f;        // Hz, 0 = off
    float rms_time = 12.0f;       // ms
    float peak_rms_blend = 0.0f;  // 0 = peak, 1 = RMS
    float reduction_limit = 0.0f; // dB, 0 = off
    float hold = 0.0f;            // ms
    float program_release = 0.0f; // 0 .. 1
    float stereo_link = 1.0f;     // 0 = independent channels, 1 = fully linked
    bool listen = false;

    friend bool operator==(const CompressorStageSettings&, const CompressorStageSettings&) = default;
};

struct SidechainFrame {
    StereoFrameF64 filtered;  // the sidechain after both cut filters
    float level_left = 0.0f;  // linear detector levels
    float level_right = 0.0f;
};

class SidechainLevelDetector {
public:
    // Mean squares 0, cut filters off, RMS coefficient at 12 ms, blend 0.
    explicit SidechainLevelDetector(double sample_rate_hz);

    // Non-finite samples become 0; low cut then high cut; per channel |x|
    // blended toward the RMS level sqrt(ms) by the blend.
    SidechainFrame process_frame(StereoFrame frame);

    std::array<double, 2> mean_square{};
    CutFilterPair cuts;
    double sample_rate_hz;
    SmoothedParameter rms_coefficient;
    SmoothedParameter blend;
};

struct CompressorStageOutput {
    StereoFrame gains;      // linear, makeup included
    StereoFrame sidechain;  // the filtered sidechain frame
    float listen = 0.0f;    // the listen amount
};

class CompressorStage {
public:
    // The three cores from the same six values at the rate; link 1, listen 0.
    CompressorStage(const CompressorSettings& compressor, float sample_rate_hz);

    // All three cores take the values (their reduction, hold and program
    // state stay).
    void apply_compressor_settings(const CompressorSettings& compressor);
    // Nothing happens for the record applied last.
    void apply_detector_settings(const CompressorStageSettings& settings);
    CompressorStageOutput process_frame(StereoFrame frame);
    // Signal state zero and every ramp at its target; the next settings
    // change jumps again.
    void reset();

    const CompressorCore& linked() const { return cores_[0]; }
    const CompressorCore& core(std::size_t index) const { return cores_[index]; }
    const SidechainLevelDetector& detector() const { return detector_; }
    const SmoothedParameter& link_ramp() const { return link_; }
    const SmoothedParameter& listen_ramp() const { return listen_; }
    bool processed() const { return processed_; }

private:
    SidechainLevelDetector detector_;
    std::array<CompressorCore, 3> cores_;  // linked, left, right
    SmoothedParameter link_;
    SmoothedParameter listen_;
    std::optional<CompressorStageSettings> applied_;
    bool processed_ = false;
};

}  // namespace fx_core
