#include "filter_core/filter_band.hpp"

#include <algorithm>
#include <cmath>

#include "filter_core/state_flush.hpp"
#include "filter_core/finite_values.hpp"

namespace filter_core {
namespace {

double band_rate(float sample_rate_hz) {
    if (!std::isfinite(sample_rate_hz)) {
        return 48000.0;
    }
    return static_cast<double>(std::clamp(sample_rate_hz, 8000.0f, 384000.0f));
}


// One channel's direct-form-I step on x1, x2, y1, y2 at `s`.
double step(const BiquadCoefficients& c, double* s, double x) {
    const double y = ((c.b0 * x + c.b1 * s[0]) + c.b2 * s[1]) - c.a1 * s[2] - c.a2 * s[3];
    s[1] = s[0];
    s[0] = flush_state(x);
    s[3] = s[2];
    s[2] = flush_state(y);
    return y;
}

}  // namespace

FilterBand::FilterBand(const FilterBandSettings& settings, float sample_rate_hz)
    : sample_rate_hz_(band_rate(sample_rate_hz)) {
    // The stored frequency 0 lies below every sanitised one, so this designs.
    update(settings);
}

void FilterBand::update(const FilterBandSettings& settings) {
    const double frequency =
        clamped_or(settings.frequency_hz, 1000.0, 20.0, 0.45 * sample_rate_hz_);
    const double gain = clamped_or(settings.gain_db, 0.0, -24.0, 24.0);
    const double q = clamped_or(settings.q, 0.707, 0.1, 24.0);
    if (frequency == frequency_hz_ && gain == gain_db_ && q == q_ && settings.band_type == band_type_) {
        return;
    }
    frequency_hz_ = frequency;
    gain_db_ = gain;
    q_ = q;
    band_type_ = settings.band_type;
    design();
}

void FilterBand::design() {
    switch (static_cast<FilterBandType>(band_type_)) {
        case FilterBandType::LowShelf:
            coefficients_ = biquad_low_shelf(frequency_hz_, gain_db_, sample_rate_hz_, q_);
            return;
        case FilterBandType::HighShelf:
            coefficients_ = biquad_high_shelf(frequency_hz_, gain_db_, sample_rate_hz_, q_);
            return;
        case FilterBandType::LowPass:
            coefficients_ = biquad_low_pass(frequency_hz_, sample_rate_hz_, q_);
            return;
        case FilterBandType::HighPass:
            coefficients_ = biquad_high_pass(frequency_hz_, sample_rate_hz_, q_);
            return;
        case FilterBandType::Bell:
            break;
    }
    coefficients_ = biquad_bell(frequency_hz_, gain_db_, sample_rate_hz_, q_);
}

void FilterBand::clear() { state_.fill(0.0); }

bool FilterBand::is_silent() const {
    return std::all_of(state_.begin(), state_.end(), [](double v) { return v == 0.0; });
}

StereoFrame FilterBand::process_frame(float left, float right) {
    const double l = step(coefficients_, state_.data(), static_cast<double>(left));
    const double r = step(coefficients_, state_.data() + 4, static_cast<double>(right));
    return {static_cast<float>(l), static_cast<float>(r)};
}

namespace {

// Two f64 lanes (SSE2 on x86-64): the left and right channel side by side,
// each with exactly step()'s operations.
using ChannelPair = double __attribute__((vector_size(16)));

ChannelPair pair_of(double x) { return ChannelPair{x, x}; }

// flush_state in each lane: |v| below the threshold (and -0) becomes +0.
ChannelPair flush_pair(ChannelPair v) {
    const ChannelPair magnitude{std::fabs(v[0]), std::fabs(v[1])};
    return magnitude < pair_of(kStateFlushThreshold) ? pair_of(0.0) : v;
}

}  // namespace

// step() on both channels in lanes. The a1 term, a1 x flushed y1, is
// formed as a1 y1 or a1 x (+0) by y1's magnitude: the same product, with the
// flush test beside the multiplication instead of before it on the
// recursion's path.
void FilterBand::process_block(const float* in_left, const float* in_right, float* out_left, float* out_right,
                               std::size_t n) {
    const BiquadCoefficients& c = coefficients_;
    const ChannelPair b0 = pair_of(c.b0);
    const ChannelPair b1 = pair_of(c.b1);
    const ChannelPair b2 = pair_of(c.b2);
    const ChannelPair a1 = pair_of(c.a1);
    const ChannelPair a2 = pair_of(c.a2);
    const ChannelPair a1_zero = a1 * pair_of(0.0);
    const ChannelPair threshold = pair_of(kStateFlushThreshold);
    ChannelPair x1{state_[0], state_[4]};
    ChannelPair x2{state_[1], state_[5]};
    ChannelPair y1{state_[2], state_[6]};  // flushed, as stored
    ChannelPair y2{state_[3], state_[7]};
    ChannelPair y1_raw = y1;                // the last output before its flush
    for (std::size_t t = 0; t < n; ++t) {
        const ChannelPair x{static_cast<double>(in_left[t]), static_cast<double>(in_right[t])};
        const ChannelPair y1_magnitude{std::fabs(y1_raw[0]), std::fabs(y1_raw[1])};
        const ChannelPair a1_term = y1_magnitude < threshold ? a1_zero : a1 * y1_raw;
        const ChannelPair y = ((b0 * x + b1 * x1) + b2 * x2) - a1_term - a2 * y2;
        x2 = x1;
        x1 = flush_pair(x);
        y2 = flush_pair(y1_raw);
        y1_raw = y;
        out_left[t] = static_cast<float>(y[0]);
        out_right[t] = static_cast<float>(y[1]);
    }
    y1 = flush_pair(y1_raw);
    state_ = {x1[0], x2[0], y1[0], y2[0], x1[1], x2[1], y1[1], y2[1]};
}

}  // namespace filter_core
