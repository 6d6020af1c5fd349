/*
 * Estimates the pitch of a stereo signal by comparing it with delayed copies of itself.
 * OctaveDetector::process filters every sample, keeps one pair in decimation_ and updates running
 * sums for each lag; every estimate_period_ kept pairs, evaluate turns the sums into candidates
 * and picks one. Calls in between return a default PitchEstimate. The sums are built up step by
 * step from the ring, so ring, sums and fill count have to be cleared together, as reset does.
 */
#include "fx_core/octave/detector.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

// The eighth-order Butterworth low-pass: four sections.
constexpr std::array<double, 4> kLowPassQ{0.5097955791041592, 0.6013448869350453, 0.8999762231364156,
                                          2.5629154477415055};

std::uint64_t rounded(double value) { return value > 0.0 ? static_cast<std::uint64_t>(std::round(value)) : 0; }

std::uint64_t decimation_for(float rate) {
    // Brings the rate down to 3000 Hz or a little more: 44100 Hz gives a factor of 14 and 3150 Hz.
    // Rates under 3000 Hz, and NaN, give 1, so the countdown never starts at 0 and wraps.
    const double d = std::floor(static_cast<double>(rate) / 3000.0);
    return d >= 1.0 ? static_cast<std::uint64_t>(d) : 1;
}

std::array<filter_core::SvfSection, 4> detector_low_pass(float rate, double detector_rate) {
    auto sections = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<filter_core::SvfSection, 4>{((void)I, filter_core::SvfSection(rate))...};
    }(std::make_index_sequence<4>{});
    // Stays below half the detector rate, so that dropping samples doesn't fold higher content
    // into the pitch range. At 3150 Hz this gives 882 Hz.
    const double cutoff = std::min(0.28 * detector_rate, 920.0);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        sections[i].set(cutoff, kLowPassQ[i]);
    }
    return sections;
}

filter_core::SvfSection high_pass(float rate) {
    filter_core::SvfSection section(rate);
    section.set(12.0, kButterworthQ);
    return section;
}

double filtered(filter_core::SvfSection& high, std::array<filter_core::SvfSection, 4>& low, double x) {
    x = high.tick(x).high;
    for (filter_core::SvfSection& section : low) {
        x = section.tick(x).low;
    }
    return x;
}

}  // namespace

// The right filters are copies of the left, with equal tuning but their own state.
// detector_rate_hz_ is computed from decimation_, which has to be declared before it.
OctaveDetector::OctaveDetector(float sample_rate_hz)
    : low_pass_left_(detector_low_pass(sample_rate_hz, sample_rate_hz / static_cast<double>(decimation_for(sample_rate_hz)))),
      low_pass_right_(low_pass_left_),
      high_pass_left_(high_pass(sample_rate_hz)),
      high_pass_right_(high_pass_left_),
      decimation_countdown_(decimation_for(sample_rate_hz)),
      decimation_(decimation_for(sample_rate_hz)),
      detector_rate_hz_(static_cast<double>(sample_rate_hz) / static_cast<double>(decimation_)) {
    estimate_period_ = std::max<std::uint64_t>(1, rounded(0.0035 * detector_rate_hz_));
    // Lags reach just past one period of 22 Hz. At 3150 Hz that is 145 lags, with a window of 113
    // pairs and an estimate every 11, before the caps apply.
    lag_limit_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(detector_rate_hz_ / 22.0)) + 1, kMaxLag);
    // The cap keeps window_ plus the longest lag within the ring, as process looks that far back
    // to remove old products.
    window_ = std::min<std::uint64_t>(rounded(0.036 * detector_rate_hz_), kRingPairs - kMaxLag);
}

// Filters left and right in place, so the caller gets back the filtered samples and must keep its
// own copy of the input.
PitchEstimate OctaveDetector::process(double& left, double& right, double tracking_high_hz) {
    left = filtered(high_pass_left_, low_pass_left_, left);
    right = filtered(high_pass_right_, low_pass_right_, right);
    if (--decimation_countdown_ != 0) {
        return {};
    }
    decimation_countdown_ = decimation_;

    const auto pair = [&](std::uint64_t back) {
        // Adding kRingPairs first keeps the unsigned subtraction from wrapping below 0.
        const std::uint64_t i = (ring_index_ + kRingPairs - back) % kRingPairs;
        return std::pair{ring_[2 * i], ring_[2 * i + 1]};
    };
    ring_[2 * ring_index_] = left;
    ring_[2 * ring_index_ + 1] = right;
    // filled_ doesn't count the new pair yet, so lags stop at the oldest pair stored and never
    // read an unwritten slot.
    const std::uint64_t lags = std::min(lag_limit_, filled_);
    for (std::uint64_t lag = 1; lag <= lags; ++lag) {
        const auto [yl, yr] = pair(lag);
        // Adding the newest product and removing the oldest gives the sum over the window without
        // running through the window for each lag.
        cross_[lag] += left * yl + right * yr;
        energy_new_[lag] += left * left + right * right;
        energy_old_[lag] += yl * yl + yr * yr;
        // Nothing leaves before window_ products have been added for this lag: with a window of
        // 113 and lag 50, removal starts once 163 pairs are stored.
        if (filled_ >= lag + window_) {
            // The products that left the window.
            const auto [al, ar] = pair(window_);
            const auto [bl, br] = pair(window_ + lag);
            cross_[lag] -= al * bl + ar * br;
            energy_new_[lag] -= al * al + ar * ar;
            energy_old_[lag] -= bl * bl + br * br;
        }
    }
    filled_ = std::min<std::uint64_t>(filled_ + 1, kRingPairs);
    ring_index_ = (ring_index_ + 1) % kRingPairs;

    if (--estimate_countdown_ != 0) {
        return {};
    }
    estimate_countdown_ = estimate_period_;
    return evaluate(tracking_high_hz);
}

PitchEstimate OctaveDetector::evaluate(double tracking_high_hz) {
    const std::uint64_t settle = rounded(0.012 * detector_rate_hz_);
    const std::uint64_t lags =
        std::min({filled_ > settle ? filled_ - settle : 0, lag_limit_, 2 * filled_ / 3});
    if (lags < 3) {
        return {PitchEstimate::Kind::NoPitch};
    }
    std::array<double, kMaxLag + 1> normalized{};
    for (std::uint64_t lag = 1; lag <= lags; ++lag) {
        const double denominator = energy_new_[lag] + energy_old_[lag];
        // Gives 1 when the signal repeats exactly at this lag and -1 when it repeats inverted.
        // Near silence the result is 0, so rounding noise isn't divided by a tiny energy.
        normalized[lag] = denominator > 1e-10 ? std::clamp(2.0 * cross_[lag] / denominator, -1.0, 1.0) : 0.0;
    }
    double best_clarity = 0.0;
    // Stops one short of lags because the peak test reads the next lag as well.
    for (std::uint64_t lag = 2; lag < lags; ++lag) {
        PitchCandidate& candidate = candidates_[lag];
        candidate = {};
        const double before = normalized[lag - 1];
        const double at = normalized[lag];
        const double after = normalized[lag + 1];
        if (!(at >= 0.55 && before < at && at > after)) {
            continue;
        }
        // Fits a parabola through the three points to place the peak between lags. Values 0.90,
        // 0.98, 0.94 give an offset of 0.167, so lag 30 at 3150 Hz means 104.4 Hz. The divisor
        // can't be 0, as the middle point is strictly higher than both others.
        const double offset = std::clamp(0.5 * (before - after) / (before - 2.0 * at + after), -0.5, 0.5);
        candidate = {true, detector_rate_hz_ / (static_cast<double>(lag) + offset),
                     std::min(1.0, at - 0.25 * (before - after) * offset)};
        best_clarity = std::max(best_clarity, candidate.clarity);
    }
    // Covers lags 2 to lags - 1, the entries just rewritten; those beyond may be left over from an
    // earlier evaluation.
    const std::span<const PitchCandidate> list(candidates_.data() + 2, lags - 2);
    const PitchCandidate* selected = nullptr;
    for (const PitchCandidate& candidate : list) {
        const double ratio = candidate.frequency_hz / detector_rate_hz_;
        // The shortest lag that comes close to the best clarity wins, because a periodic signal
        // matches equally well at two or three periods. The limit is about 0.993 at lag 30 and
        // loosens to 0.943 at lag 3.
        const double threshold = 0.993 - std::min(9.0 * ratio * ratio * ratio * ratio, 0.05);
        if (candidate.valid && candidate.clarity >= threshold * best_clarity) {
            selected = &candidate;
            break;
        }
    }
    if (selected == nullptr) {
        return {PitchEstimate::Kind::NoPitch};
    }
    PitchEstimate estimate{PitchEstimate::Kind::Pitch, selected->frequency_hz, selected->clarity};
    // A pitch within the range may be a fraction of a note above it. The wider tolerance in
    // estimate_period can then restore the higher frequency.
    if (estimate.frequency_hz <= tracking_high_hz) {
        const OctaveGuardResult guard =
            estimate_period(list, tracking_high_hz, estimate.frequency_hz, estimate.clarity);
        if (guard.kind == OctaveGuardResult::Kind::Found) {
            estimate.frequency_hz = guard.frequency_hz;
            estimate.clarity = guard.clarity;
        }
    }
    return estimate;
}

// Walks from high to low frequency and stops at the first valid candidate inside the range. With a
// limit of 400 Hz, a selected 220 Hz at clarity 0.98 gives way to 440 Hz at 0.95: the ratio is 2
// and 0.95 exceeds 0.965 * 0.98.
OctaveGuardResult OctaveDetector::estimate_period(std::span<const PitchCandidate> candidates,
                                                  double tracking_high_hz, double selected_frequency_hz,
                                                  double selected_clarity) {
    for (const PitchCandidate& candidate : candidates) {
        if (!candidate.valid) {
            continue;
        }
        if (!(candidate.frequency_hz > tracking_high_hz)) {
            return {OctaveGuardResult::Kind::NotFound};
        }
        const double ratio = candidate.frequency_hz / selected_frequency_hz;
        if (ratio >= 1.95 && std::fabs(ratio - std::round(ratio)) < 0.05 &&
            candidate.clarity >= 0.965 * selected_clarity) {
            return {OctaveGuardResult::Kind::Found, candidate.frequency_hz, candidate.clarity};
        }
    }
    return {OctaveGuardResult::Kind::Exhausted};
}

void OctaveDetector::reset() {
    ring_.fill(0.0);
    for (auto* sections : {&low_pass_left_, &low_pass_right_}) {
        for (filter_core::SvfSection& section : *sections) {
            section.clear();
        }
    }
    high_pass_left_.clear();
    high_pass_right_.clear();
    // The sums lose just what was once added to them, so an old remainder would stay in them for
    // good.
    cross_.fill(0.0);
    energy_new_.fill(0.0);
    energy_old_.fill(0.0);
    candidates_.fill({});
    ring_index_ = 0;
    filled_ = 0;
    decimation_countdown_ = decimation_;
    estimate_countdown_ = 1;
}

}  // namespace fx_core
