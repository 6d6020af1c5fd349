/*
 * Attenuates signal that falls below a threshold, with hysteresis, hold and lookahead. A filtered
 * sidechain is measured per channel and drives three gates: left, right and one fed by the louder
 * of the two. The audio and the sidechain pass together through a LookaheadLine, so the gates
 * react before the matching audio comes out. process_frame updates detectors, gates, delay line
 * and listen glide before any early return, which keeps their state continuous whatever the mix
 * is. apply_settings derives coefficients from changed values, and reset clears the signal state.
 */
#include "fx_core/gate/expander.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "filter_core/state_flush.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

enum ExpanderSlot : std::size_t {
    kExpanderThreshold,
    kExpanderRatio,
    kExpanderKnee,
    kExpanderMaxAttenuation,
    kExpanderHysteresis,
    kExpanderAttack,
    kExpanderHold,
    kExpanderRelease,
    kExpanderPeakDecay,
    kExpanderBlend,
    kExpanderRmsTime,
    kExpanderLowCut,
    kExpanderHighCut,
    kExpanderLink,
    kExpanderListen,
    kExpanderDryWet,
};

std::span<const double> expander_values(std::span<const double> values) {
    return descriptor_values(values, ExpanderKernel::kParameterCount, "expander descriptor shape");
}

// t ms at rate r: -expm1(-1000 / (t r)); exactly 0 ms is instant.
double time_coefficient_or_instant(double ms, double rate) { return ms == 0.0 ? 1.0 : time_coefficient(ms, rate); }

// round(ms x 0.001 x rate) samples, halves away from zero, negative and NaN
// as 0, saturating.
std::uint64_t expander_hold_samples(double ms, double rate) { return saturate_to_u64(std::round(ms * 0.001 * rate)); }

}  // namespace

std::uint64_t ExpanderKernel::lookahead_frames(std::uint8_t choice) {
    // Fixed frame counts whatever the sample rate; at 48 kHz they are 0, 2, 5 and 10 ms.
    constexpr std::uint64_t kFrames[4] = {0, 96, 240, 480};
    if (choice > 3) {
        fail_precondition("expander lookahead choice must be 0 ..= 3");
    }
    return kFrames[choice];
}

ExpanderKernel::ExpanderKernel(std::span<const double> raw, std::uint8_t choice, float rate)
    : line_(lookahead_frames(choice)), sample_rate_hz_(rate), cuts_(rate) {
    const std::span<const double> v = expander_values(raw);
    cuts_.set_cutoffs(v[kExpanderLowCut], v[kExpanderHighCut], false);
    listen_.coefficient = SmoothedParameter::smoothing_coefficient(4.0, sample_rate_hz_);
    // The target is set and snapped, so processing starts at the chosen listen value without a
    // fade.
    listen_.target = finite_or(v[kExpanderListen], 0.0);
    listen_.snap();
    // Everything but the cut-offs, just taken without glide, derives from
    // "changed" values.
    std::fill(values_.begin(), values_.end(), std::nan(""));
    // Storing the cut-offs here keeps apply_settings from seeing them as changed and starting a
    // glide.
    values_[kExpanderLowCut] = v[kExpanderLowCut];
    values_[kExpanderHighCut] = v[kExpanderHighCut];
    apply_settings(v);
}

void ExpanderKernel::apply_settings(std::span<const double> raw) {
    const std::span<const double> v = expander_values(raw);
    // NaN equals nothing, so the constructor's call always gets past this shortcut.
    if (std::equal(v.begin(), v.end(), values_.begin())) {
        return;
    }
    const double r = sample_rate_hz_;
    if (changed(v[kExpanderLowCut], values_[kExpanderLowCut]) ||
        changed(v[kExpanderHighCut], values_[kExpanderHighCut])) {
        cuts_.set_cutoffs(v[kExpanderLowCut], v[kExpanderHighCut], true);
    }
    if (changed(v[kExpanderAttack], values_[kExpanderAttack])) {
        attack_coefficient_ = time_coefficient_or_instant(v[kExpanderAttack], r);
    }
    if (changed(v[kExpanderRelease], values_[kExpanderRelease])) {
        release_coefficient_ = time_coefficient_or_instant(v[kExpanderRelease], r);
    }
    if (changed(v[kExpanderHold], values_[kExpanderHold])) {
        const std::uint64_t lookahead = line_.frames();
        // The hold is lengthened by the lookahead, because the detector sees a drop that many
        // frames before the delayed audio does. With 240 frames and a 10 ms hold at 48 kHz the
        // length is 240 + 480 = 720. The min makes the sum saturate instead of wrapping.
        hold_length_ = lookahead + std::min(expander_hold_samples(v[kExpanderHold], r), UINT64_MAX - lookahead);
    }
    if (changed(v[kExpanderPeakDecay], values_[kExpanderPeakDecay])) {
        // A decay of 0 ms gives factor 0, so the peak is simply the current magnitude.
        peak_decay_ = v[kExpanderPeakDecay] == 0.0 ? 0.0 : std::exp(-1000.0 / (v[kExpanderPeakDecay] * r));
    }
    if (changed(v[kExpanderRmsTime], values_[kExpanderRmsTime])) {
        rms_coefficient_ = time_coefficient_or_instant(v[kExpanderRmsTime], r);
    }
    threshold_db_ = v[kExpanderThreshold];
    hysteresis_db_ = v[kExpanderHysteresis];
    ratio_ = v[kExpanderRatio];
    knee_db_ = v[kExpanderKnee];
    max_attenuation_db_ = v[kExpanderMaxAttenuation];
    if (std::isfinite(v[kExpanderListen])) {
        listen_.target = v[kExpanderListen];
    }
    std::copy(v.begin(), v.end(), values_.begin());
}

// Attenuation in dB for a level below the reference, growing by ratio - 1 per dB. With ratio 4,
// knee 6 and a large enough cap, a level 10 dB below gives 30 dB, and a level right at the
// reference gives 3 * 9 / 12 = 2.25 dB. With knee 0 the first two branches take every number, so
// the division is reached only by NaN, which ends as the maximum attenuation.
double ExpanderKernel::desired_attenuation(double reference_db, double level_db) const {
    const double d = reference_db - level_db;
    const double half = knee_db_ / 2.0;
    double shaped;
    if (d <= -half) {
        shaped = 0.0;
    } else if (d >= half) {
        shaped = d;
    } else {
        shaped = (d + half) * (d + half) / (2.0 * knee_db_);
    }
    const double product = (ratio_ - 1.0) * shaped;
    return std::isnan(product) ? max_attenuation_db_ : std::min(product, max_attenuation_db_);
}

// Advances one gate by a sample. With threshold -40 and hysteresis 6 it opens at -40, stays open
// down to -46, and below that waits out the hold before closing.
void ExpanderKernel::gate_step(ExpanderGate& gate, double level) const {
    const double open_at = threshold_db_;
    const double close_at = threshold_db_ - hysteresis_db_;
    bool reload = false;
    if (level >= open_at) {
        gate.open = true;
        reload = level >= close_at;
    } else if (gate.open && level >= close_at) {
        reload = true;
    } else {
        // Caps a running count when the hold setting has been shortened.
        const std::uint64_t n = std::min(gate.hold_counter, hold_length_);
        if (gate.open && n > 0) {
            // During the hold desired_db is left as it was, so the attenuation does not follow the
            // falling level yet.
            gate.hold_counter = n - 1;
        } else {
            gate.open = false;
            // A closed gate measures from the opening threshold and an open one from the lower
            // closing threshold. At -43 in the example above, with ratio 4 and no knee, a closed
            // gate wants 9 dB and an open one 0.
            gate.desired_db = desired_attenuation(open_at, level);
        }
    }
    if (reload) {
        gate.hold_counter = hold_length_;
        gate.desired_db = desired_attenuation(close_at, level);
    }
    double target = 0.0;
    if (ratio_ != 1.0) {
        // The cap is applied again because a held desired_db may predate a lower maximum.
        target = std::isnan(gate.desired_db) ? max_attenuation_db_ : std::min(gate.desired_db, max_attenuation_db_);
    }
    // Release governs rising attenuation, as the gate closes, and attack governs falling
    // attenuation, as it opens.
    const double c = gate.attenuation_db <= target ? release_coefficient_ : attack_coefficient_;
    gate.attenuation_db = flush_subnormal(gate.attenuation_db + (target - gate.attenuation_db) * c);
}

StereoFrame ExpanderKernel::process_frame(StereoFrame frame) {
    frame = {finite_or_zero(frame.left), finite_or_zero(frame.right)};
    StereoFrameF64 side{frame.left, frame.right};
    side = cuts_.low_cut.process(side, true);
    side = cuts_.high_cut.process(side, false);
    const double samples[2] = {side.left, side.right};
    const double blend = values_[kExpanderBlend];
    double level_db[2];
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const double s = samples[ch];
        // The flush limits end decaying tails at exactly zero; the mean square uses 1e-24, the
        // square of the peak's 1e-12.
        peak_[ch] = filter_core::flush_below(std::fmax(peak_[ch] * peak_decay_, std::fabs(s)), 1e-12);
        mean_square_[ch] = filter_core::flush_below(mean_square_[ch] + rms_coefficient_ * (s * s - mean_square_[ch]), 1e-24);
        const double peak = peak_[ch];
        const double level = blend == 0.0 ? peak : peak + blend * (std::sqrt(mean_square_[ch]) - peak);
        // The floor keeps log10 finite, so silence reads as -240 dB.
        level_db[ch] = 20.0 * std::log10(std::max(level, 1e-12));
    }
    gate_step(gates_[0], level_db[0]);
    gate_step(gates_[1], level_db[1]);
    // The linked gate has its own hysteresis and hold instead of combining the other two. A NaN
    // level on one side leaves the other in charge.
    gate_step(gates_[2], std::isnan(level_db[0]) ? level_db[1] : std::max(level_db[0], level_db[1]));

    // Slots 0 and 1 carry the audio and 2 and 3 the sidechain, so listening has the same delay as
    // normal output.
    const LookaheadFrame delayed = line_.exchange_frame(
        {frame.left, frame.right, static_cast<float>(side.left), static_cast<float>(side.right)});
    listen_.step();
    const double listen = listen_.current;
    const double wet = values_[kExpanderDryWet];
    if (listen == 1.0) {
        return {delayed[2], delayed[3]};
    }
    if (listen == 0.0 && wet == 0.0) {
        return {delayed[0], delayed[1]};
    }
    const double link = values_[kExpanderLink];
    const double linked = gates_[2].attenuation_db;
    float out[2];
    double last_attenuation = 0.0;
    double last_gain = 1.0;  // 10^(-0/20)
    for (std::size_t ch = 0; ch < 2; ++ch) {
        // Link 1 uses the shared gate for both channels, which keeps the stereo image steady; link
        // 0 uses each channel's own gate.
        const double attenuation = linked + (gates_[ch].attenuation_db - linked) * (1.0 - link);
        // Skips the power function when the attenuation is 0 or equals the left channel's, as it
        // does at full link.
        if (attenuation != last_attenuation) {
            last_attenuation = attenuation;
            last_gain = std::pow(10.0, -attenuation / 20.0);
        }
        const double gain = last_gain;
        const double y = static_cast<double>(delayed[ch]) * (1.0 + (gain - 1.0) * wet);
        out[ch] = static_cast<float>(y + listen * (static_cast<double>(delayed[ch + 2]) - y));
    }
    return {out[0], out[1]};
}

void ExpanderKernel::reset() {
    gates_ = {};
    peak_ = {0.0, 0.0};
    mean_square_ = {0.0, 0.0};
    cuts_.reset();
    line_.clear();
    listen_.snap();
}

bool ExpanderKernel::is_silent() const {
    // The line also holds the delayed sidechain, so neither audio nor listen signal may be
    // pending. The non-zero count avoids scanning the buffer.
    return line_.nonzero_count() == 0 && cuts_.is_silent();
}

}  // namespace fx_core
