/*
 * Runs one detector and three compressor cores to produce a gain for each channel. The detector
 * filters the input and measures a peak/RMS level per channel; core 0 follows the louder channel,
 * while cores 1 and 2 follow left and right. The link ramp blends their reductions in dB. New
 * detector settings move the ramp targets, which snap until the first frame has been processed and
 * glide after that.
 */
#include "fx_core/graph/compressor_stage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "filter_core/state_flush.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

// A settled ramp would not move: the step is skipped.
void advance_ramp(SmoothedParameter& ramp) {
    if (ramp.current != ramp.target) {
        ramp.step();
    }
}

// round(samples) halves away from zero, saturating to the u64 range.
std::uint64_t hold_samples(float rate, float hold_ms) {
    return saturate_to_u64(std::round(static_cast<double>(rate) * static_cast<double>(hold_ms) / 1000.0));
}


}  // namespace

SidechainLevelDetector::SidechainLevelDetector(double rate) : cuts(rate), sample_rate_hz(rate) {
    const double k = SmoothedParameter::smoothing_coefficient(12.0, rate);
    const double rms = 1.0 - std::exp(-1.0 / (0.012 * rate));
    // Current and target start equal, so the ramp is settled at a 12 ms RMS time; the blend
    // likewise starts at pure peak.
    rms_coefficient = {rms, rms, k};
    blend = {0.0, 0.0, k};
}

SidechainFrame SidechainLevelDetector::process_frame(StereoFrame frame) {
    // A non-finite sample would otherwise stay in the filter state and in mean_square for good.
    StereoFrameF64 x{finite_or_zero(frame.left), finite_or_zero(frame.right)};
    if (!cuts.low_cut.idle()) {
        x = cuts.low_cut.process(x, true);
    }
    if (!cuts.high_cut.idle()) {
        x = cuts.high_cut.process(x, false);
    }
    advance_ramp(rms_coefficient);
    advance_ramp(blend);
    const double c = rms_coefficient.current;
    const double b = blend.current;
    const double samples[2] = {x.left, x.right};
    float levels[2];
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const double s = samples[ch];
        double& ms = mean_square[ch];
        // The mean is kept up to date even at blend 0, so turning the blend up starts from a
        // current RMS value rather than a stale one.
        ms = filter_core::flush_below(ms + c * (s * s - ms), 1e-24);
        const double peak = std::fabs(s);
        // For a steady full-scale sine the mean square is near 0.5 and the RMS near 0.707; at a
        // peak of 1.0 and blend 0.5 the level is about 0.854.
        levels[ch] = static_cast<float>(b == 0.0 ? peak : peak + b * (std::sqrt(ms) - peak));
    }
    return {x, levels[0], levels[1]};
}

CompressorStage::CompressorStage(const CompressorSettings& compressor, float rate)
    : detector_(rate),
      cores_{CompressorCore(compressor, rate), CompressorCore(compressor, rate), CompressorCore(compressor, rate)},
      link_{1.0, 1.0, SmoothedParameter::smoothing_coefficient(16.0, rate)},
      listen_{0.0, 0.0, SmoothedParameter::smoothing_coefficient(8.0, rate)} {}

void CompressorStage::apply_compressor_settings(const CompressorSettings& compressor) {
    for (CompressorCore& core : cores_) {
        core.apply_settings(compressor);
    }
}

void CompressorStage::apply_detector_settings(const CompressorStageSettings& s) {
    // Repeated identical settings stop here, before the cutoffs and ramp targets are touched.
    if (applied_ && *applied_ == s) {
        return;
    }
    applied_ = s;
    detector_.cuts.set_cutoffs(s.low_cut, s.high_cut, processed_);
    const float rms_ms = clamped_or(s.rms_time, 12.0f, 1.0f, 80.0f);
    // The target is a coefficient, not a time: 12 ms at 48 kHz is 576 samples, giving about
    // 0.0017.
    detector_.rms_coefficient.target =
        1.0 - std::exp(-1.0 / (static_cast<double>(rms_ms) / 1000.0 * detector_.sample_rate_hz));
    // A non-finite blend or link leaves the earlier target in place.
    if (std::isfinite(s.peak_rms_blend)) {
        detector_.blend.target = std::clamp(static_cast<double>(s.peak_rms_blend), 0.0, 1.0);
    }
    if (std::isfinite(s.stereo_link)) {
        link_.target = std::clamp(static_cast<double>(s.stereo_link), 0.0, 1.0);
    }
    listen_.target = s.listen ? 1.0 : 0.0;
    // Nothing has been heard yet, so the ramps jump to their targets instead of gliding in from
    // the constructor's defaults.
    if (!processed_) {
        detector_.rms_coefficient.snap();
        detector_.blend.snap();
        link_.snap();
        listen_.snap();
    }
    const float hold = clamped_or(s.hold, 0.0f, 0.0f, 500.0f);
    const float limit = clamped_or(s.reduction_limit, 0.0f, 0.0f, 72.0f);
    const float program = clamped_or(s.program_release, 0.0f, 0.0f, 1.0f);
    for (CompressorCore& core : cores_) {
        core.hold_samples = hold_samples(core.sample_rate_hz, hold);
        // A shortened hold takes effect at once, even for a hold already counting down.
        core.hold_remaining = std::min(core.hold_remaining, core.hold_samples);
        core.reduction_limit_db = limit;
        core.program_release = program;
    }
}

CompressorStageOutput CompressorStage::process_frame(StereoFrame frame) {
    processed_ = true;
    const SidechainFrame side = detector_.process_frame(frame);
    const double link_before = link_.current;
    advance_ramp(link_);
    const double link = link_.current;
    CompressorCore& linked = cores_[0];
    // While fully linked the channel cores are not stepped, so their state is stale. The copy
    // comes before the linked core's step, so that all three cores take this frame from the same
    // state.
    if (link_before == 1.0 && link < 0.99999997) {
        // Unlinking starts the channel cores from the linked state.
        for (std::size_t ch = 1; ch < 3; ++ch) {
            cores_[ch].gain_db = linked.gain_db;
            cores_[ch].program_depth = linked.program_depth;
            cores_[ch].hold_remaining = linked.hold_remaining;
        }
    }
    // Fully linked, the linked core's own gain, 10^(reduction/20) x makeup,
    // is both channels' gain.
    const float linked_gain = linked.gain_step(peak_level_db(side.level_left, side.level_right));
    StereoFrame gains{linked_gain, linked_gain};
    if (link != 1.0) {
        // The returned gains are dropped because the blend below works on gain_db, without makeup.
        // The 0.0f stands in for the other channel and never wins the peak.
        cores_[1].gain_step(peak_level_db(side.level_left, 0.0f));
        cores_[2].gain_step(peak_level_db(side.level_right, 0.0f));
        const float own_left = cores_[1].gain_db;
        const float own_right = cores_[2].gain_db;
        // With own -2 dB, linked -6 dB and link 0.5 the reduction is -4 dB; makeup is applied
        // once, after the blend.
        const auto reduction_left = static_cast<float>(own_left + link * (linked.gain_db - own_left));
        const auto reduction_right = static_cast<float>(own_right + link * (linked.gain_db - own_right));
        gains = {std::pow(10.0f, reduction_left / 20.0f) * linked.makeup_gain,
                 std::pow(10.0f, reduction_right / 20.0f) * linked.makeup_gain};
    }
    advance_ramp(listen_);
    // Ends a fade-out in an exact zero, which the kernel's listen tests need before they drop the
    // sidechain from the output and from the silence test.
    if (listen_.target == 0.0 && listen_.current < 1e-8) {
        listen_.current = 0.0;
    }
    return {gains, {static_cast<float>(side.filtered.left), static_cast<float>(side.filtered.right)},
            static_cast<float>(listen_.current)};
}

// Clears the audio history but keeps the settings: ramps land on their current targets, and
// applied_ stays, so sending the same detector settings again is still a no-op.
void CompressorStage::reset() {
    processed_ = false;
    for (CompressorCore& core : cores_) {
        core.clear_state();
    }
    detector_.rms_coefficient.snap();
    detector_.blend.snap();
    link_.snap();
    listen_.snap();
    detector_.cuts.reset();
    detector_.mean_square = {0.0, 0.0};
}

}  // namespace fx_core
