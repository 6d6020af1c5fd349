/*
 * Sweeps a resonant filter's cutoff with the loudness of the input. A frame first passes the
 * sidechain's low and high cuts; a detector per channel turns that into an envelope, the envelope
 * becomes a cutoff between a base and a top frequency, and the swept filter then processes the
 * original input. The difference between filtered and dry signal is high-passed to protect the low
 * end before it is mixed in. Direction and listen glide through SmoothedParameter, stepped once
 * per frame for both channels, while other settings are read directly or through coefficients that
 * apply_settings keeps current.
 */
#include "fx_core/dynamics/envelope_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

bool cut_states_zero(const CutFilter& f) { return f.state_left == 0.0 && f.state_right == 0.0; }

}  // namespace

EnvelopeFilterSettings EnvelopeFilterSettings::from_parameters(std::span<const double> values) {
    // Values are assigned by position, so the descriptor order must match the field order of
    // EnvelopeFilterSettings.
    const std::span<const double> v = descriptor_values(values, 18, "envelope filter descriptor shape");
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8],
            v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17]};
}

EnvelopeFilterKernel::EnvelopeFilterKernel(const EnvelopeFilterSettings& s, float sample_rate_hz)
    : settings_(s),
      protection_left_(sample_rate_hz),
      protection_right_(sample_rate_hz),
      swept_left_(sample_rate_hz),
      swept_right_(sample_rate_hz),
      sidechain_(sample_rate_hz),
      peak_decay_(1.0f + std::expm1(-1000.0f / (8.0f * sample_rate_hz))),
      direction_(SmoothedParameter::create(s.sweep_direction, 5.0, sample_rate_hz)),
      listen_(SmoothedParameter::create(s.listen_to_sidechain, 4.0, sample_rate_hz)),
      sample_rate_hz_(sample_rate_hz) {
    const double fs = sample_rate_hz;
    // False takes the cut-offs at once; later changes pass true and glide.
    sidechain_.set_cutoffs(s.sidechain_low_cut_hz, s.sidechain_high_cut_hz, false);
    protection_left_.set(s.low_end_protection_hz, kButterworthQ);
    protection_right_.set(s.low_end_protection_hz, kButterworthQ);
    attack_coefficient_ = time_coefficient_f32(s.attack_ms, fs);
    release_coefficient_ = time_coefficient_f32(s.release_ms, fs);
    rms_coefficient_ = time_coefficient_f32(s.rms_average_ms, fs);
    wet_trim_ = decibels_to_gain(s.wet_trim_db);
    sensitivity_ = decibels_to_gain(s.sensitivity_dbfs);
    set_cutoff_range();
}

void EnvelopeFilterKernel::set_cutoff_range() {
    // Keeps cutoffs below the Nyquist frequency, at 21600 Hz for a 48 kHz rate.
    const double limit = 0.45 * static_cast<double>(sample_rate_hz_);
    base_cutoff_hz_ = std::clamp(settings_.base_cutoff_hz, 20.0, limit);
    const double top = base_cutoff_hz_ * std::exp2(settings_.sweep_span_oct);
    top_cutoff_hz_ = std::isnan(top) ? limit : std::min(limit, top);
    // Recomputed from the capped top so that a full sweep ends exactly there. At 48 kHz, base 8000
    // with a span of 2 octaves would reach 32000, is capped to 21600, and leaves about 1.43
    // octaves.
    sweep_octaves_ = std::log2(top_cutoff_hz_ / base_cutoff_hz_);
}

void EnvelopeFilterKernel::apply_settings(const EnvelopeFilterSettings& s) {
    if (s == settings_) {
        return;
    }
    // The old settings are kept for the comparisons, while settings_ is replaced first because
    // set_cutoff_range reads it.
    const EnvelopeFilterSettings last = settings_;
    settings_ = s;
    const double fs = sample_rate_hz_;
    if (changed(s.attack_ms, last.attack_ms)) {
        attack_coefficient_ = time_coefficient_f32(s.attack_ms, fs);
    }
    if (changed(s.release_ms, last.release_ms)) {
        release_coefficient_ = time_coefficient_f32(s.release_ms, fs);
    }
    if (changed(s.rms_average_ms, last.rms_average_ms)) {
        rms_coefficient_ = time_coefficient_f32(s.rms_average_ms, fs);
    }
    if (changed(s.sidechain_low_cut_hz, last.sidechain_low_cut_hz) ||
        changed(s.sidechain_high_cut_hz, last.sidechain_high_cut_hz)) {
        sidechain_.set_cutoffs(s.sidechain_low_cut_hz, s.sidechain_high_cut_hz, true);
    }
    if (changed(s.low_end_protection_hz, last.low_end_protection_hz)) {
        protection_left_.set(s.low_end_protection_hz, kButterworthQ);
        protection_right_.set(s.low_end_protection_hz, kButterworthQ);
    }
    if (changed(s.base_cutoff_hz, last.base_cutoff_hz) || changed(s.sweep_span_oct, last.sweep_span_oct)) {
        set_cutoff_range();
    }
    if (changed(s.sensitivity_dbfs, last.sensitivity_dbfs)) {
        sensitivity_ = decibels_to_gain(s.sensitivity_dbfs);
    }
    if (changed(s.wet_trim_db, last.wet_trim_db)) {
        wet_trim_ = decibels_to_gain(s.wet_trim_db);
    }
    // A non-finite value leaves the previous target in place, so the glide cannot be driven to NaN
    // or infinity.
    if (std::isfinite(s.sweep_direction)) {
        direction_.target = s.sweep_direction;
    }
    if (std::isfinite(s.listen_to_sidechain)) {
        listen_.target = s.listen_to_sidechain;
    }
}

// Fades the protection in over its first 20 Hz, so 0 Hz is off, 10 Hz is half and 20 Hz or more is
// full. This avoids a jump when it is switched on.
double EnvelopeFilterKernel::low_end_blend() const { return std::min(settings_.low_end_protection_hz / 20.0, 1.0); }

filter_core::StereoFrame EnvelopeFilterKernel::process_frame(filter_core::StereoFrame frame) {
    const EnvelopeFilterSettings& s = settings_;
    const double x_left = finite_or_zero(frame.left);
    const double x_right = finite_or_zero(frame.right);

    StereoFrameF64 sc = sidechain_.low_cut.process({x_left, x_right}, true);
    sc = sidechain_.high_cut.process(sc, false);

    const auto detect = [&](Detector& d, double x) {
        const double magnitude = std::fabs(x);
        // Peak follower with instant rise and exponential fall; a NaN sample just lets it decay.
        const double decayed = d.peak * peak_decay_;
        d.peak = std::isnan(magnitude) ? decayed : std::max(magnitude, decayed);
        d.mean_square += (x * x - d.mean_square) * rms_coefficient_;
        const double level = d.peak + s.peak_rms_blend * (std::sqrt(std::max(d.mean_square, 0.0)) - d.peak);
        // Attack applies while the envelope is below the level, release otherwise.
        d.envelope += (level - d.envelope) * (d.envelope < level ? attack_coefficient_ : release_coefficient_);
        // Small values snap to zero so that tails end instead of shrinking into subnormals. The
        // mean square uses 1e-30, the square of the limit for the other two.
        if (d.envelope < 1e-15) {
            d.envelope = 0.0;
        }
        if (d.peak < 1e-15) {
            d.peak = 0.0;
        }
        if (d.mean_square < 1e-30) {
            d.mean_square = 0.0;
        }
    };
    detect(detector_left_, sc.left);
    detect(detector_right_, sc.right);
    const double direction = direction_.step();

    const double loudest = std::max(detector_left_.envelope, detector_right_.envelope);
    const auto cutoff_for = [&](double envelope) {
        // Link 0 keeps the channel's own envelope and link 1 uses the louder one, which gives both
        // channels the same cutoff.
        const double e = envelope + s.stereo_link * (loudest - envelope);
        // Maps any level into 0 to 1: an envelope equal to the sensitivity gives 0.5, and three
        // times that gives 0.75.
        const double n = e / (sensitivity_ + e);
        // Shape blends towards a smoothstep curve, which moves 0.75 to about 0.84 and leaves 0,
        // 0.5 and 1 where they are.
        const double shaped = n + s.envelope_shape * ((3.0 - 2.0 * n) * n * n - n);
        // Direction 0 sweeps up from the base and 1 sweeps down from the top. At 0.5 the position
        // is 0.5 for any level, so the cutoff stands still.
        const double position = shaped + direction * (1.0 - 2.0 * shaped);
        // base (top / base)^position, as a power of two.
        return static_cast<float>(base_cutoff_hz_ * std::exp2(position * sweep_octaves_));
    };
    cutoff_left_ = cutoff_for(detector_left_.envelope);
    cutoff_right_ = cutoff_for(detector_right_.envelope);

    const double blend = low_end_blend();
    const double listen = listen_.step();

    const auto channel = [&](double x, double side, filter_core::SvfSection& swept,
                             filter_core::SvfSection& protection, float cutoff) {
        swept.set(cutoff, s.resonance_q);
        const filter_core::SvfOutputs out = swept.tick(x);
        const double band = swept.k() * out.band;
        // Morph runs from low-pass at -1 through band-pass at 0 to high-pass at 1.
        const double other = s.filter_morph < 0.0 ? out.low : out.high;
        const double filtered = band + std::fabs(s.filter_morph) * (other - band);
        // Working on the difference from dry lets the protection filter remove low-frequency
        // change, so the dry low end passes through unaltered.
        double d = filtered * wet_trim_ - x;
        const double high = protection.tick(d).high;
        d += blend * (high - d);
        // Returns the input exactly, but after both filters have ticked, so their state is up to
        // date when the mix is raised again.
        if (s.dry_wet == 0.0 && listen == 0.0) {
            return static_cast<float>(x);
        }
        double y = x + s.dry_wet * d;
        y += listen * (side - y);
        return static_cast<float>(y);
    };
    return {channel(x_left, sc.left, swept_left_, protection_left_, cutoff_left_),
            channel(x_right, sc.right, swept_right_, protection_right_, cutoff_right_)};
}

void EnvelopeFilterKernel::reset() {
    detector_left_ = detector_right_ = {};
    for (filter_core::SvfSection* f : {&protection_left_, &protection_right_, &swept_left_, &swept_right_}) {
        f->clear();
    }
    // Finishes running glides as well as clearing the filter memory, so processing restarts at the
    // target cut-offs.
    for (CutFilter* f : {&sidechain_.low_cut, &sidechain_.high_cut}) {
        f->state_left = f->state_right = 0.0;
        f->enable = f->enable_target;
        f->coefficient = f->coefficient_target;
    }
    cutoff_left_ = cutoff_right_ = 0.0f;
    direction_.current = direction_.target;
    listen_.current = listen_.target;
}

bool EnvelopeFilterKernel::sidechain_silent() const {
    return cut_states_zero(sidechain_.low_cut) && cut_states_zero(sidechain_.high_cut);
}

// Tells whether any filter that can reach the output still holds signal. The arguments are tested
// together with the stored settings and the listen glide, so a path is ruled out only when both
// agree that it is off.
bool EnvelopeFilterKernel::is_silent(double dry_wet, double listen_to_sidechain, double low_end_protection_hz) const {
    const bool listening_fully = listen_to_sidechain == 1.0 && listen_.current == 1.0 && listen_.target == 1.0;
    const bool listening_off = listen_to_sidechain == 0.0 && listen_.current == 0.0 && listen_.target == 0.0;
    if (listening_fully) {
        // At full listen the output is the sidechain alone, so the other filters do not matter.
        return sidechain_silent();
    }
    // With no wet signal the swept and protection filters are not heard, which leaves the
    // sidechain as the one possible tail.
    if (dry_wet == 0.0 && settings_.dry_wet == 0.0) {
        return listening_off || sidechain_silent();
    }
    if (!swept_left_.is_silent() || !swept_right_.is_silent()) {
        return false;
    }
    // With protection at 0 Hz its blend is 0, so whatever its filters hold is never mixed in.
    const bool protection_off = low_end_protection_hz == 0.0 && settings_.low_end_protection_hz == 0.0;
    if (!protection_off && (!protection_left_.is_silent() || !protection_right_.is_silent())) {
        return false;
    }
    return listening_off || sidechain_silent();
}

}  // namespace fx_core
