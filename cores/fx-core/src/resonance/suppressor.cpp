/*
 * Finds resonant peaks in a stereo signal and lowers them with up to four moving notches. Each
 * frame goes to analyzer_, and when that hands back a peak list, take_peaks matches the peaks to
 * notch slots and sets their targets. process_frame then eases depth and frequency towards those
 * targets, runs the notches in series and blends the result. apply_settings feeds both sides
 * through search_ and the coefficients, so it has to run before the first frame, which the
 * constructor sees to.
 */
#include "fx_core/resonance/suppressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

std::array<ResonanceNotch, 4> empty_notches(double rate) {
    const auto r = static_cast<float>(rate);
    return {ResonanceNotch(r), ResonanceNotch(r), ResonanceNotch(r), ResonanceNotch(r)};
}

// Share of the band to remove for a cut in dB: 0 dB gives 0, 6 dB about 0.499 and 20 dB 0.9.
double depth_of_cut(double cut_db) { return 1.0 - std::pow(10.0, -cut_db / 20.0); }

}  // namespace

// The eleven values fill the fields purely by position, so a change of order on either side would
// mix up settings without an error.
ResonanceSettings ResonanceSettings::from_parameters(std::span<const double> values) {
    const std::span<const double> v = descriptor_values(values, 11, "resonance descriptor shape");
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
}

// last_ starts as NaN, which equals nothing, so the first apply_settings call cannot leave early
// and search_ and the coefficients get set.
ResonanceKernel::ResonanceKernel(const ResonanceAnalysisConfig& config, const ResonanceSettings& settings)
    : analyzer_(config),
      notches_(empty_notches(config.sample_rate_hz)),
      fast_release_coefficient_(time_coefficient_f32(2.5, config.sample_rate_hz)),
      glide_coefficient_(time_coefficient_f32(7.0, config.sample_rate_hz)),
      listen_(SmoothedParameter::create(settings.difference_listen, 4.0, config.sample_rate_hz)),
      last_{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
      sample_rate_hz_(config.sample_rate_hz) {
    apply_settings(settings);
}

void ResonanceKernel::apply_settings(const ResonanceSettings& s) {
    if (s == last_) {
        return;
    }
    const double fs = sample_rate_hz_;
    // The high limit comes first because the low one is bounded by it, which keeps the two apart.
    // At 48 kHz the upper bound is 12500 Hz, at 8 kHz it is 0.42 x 8000 = 3360 Hz.
    search_.high_hz = std::clamp(s.detection_high_hz, 300.0, std::min(0.42 * fs, 12500.0));
    search_.low_hz = std::clamp(s.detection_low_hz, 90.0, std::min(search_.high_hz / kSemitone, 10000.0));
    search_.prominence_db = s.peak_prominence_db;
    search_.floor_db = s.detector_floor_dbfs;
    search_.max_cut_db = s.max_cut_db;
    search_.notch_q = s.notch_q;
    parallel_mix_ = s.parallel_mix;
    peak_persistence_ms_ = s.peak_persistence_ms;
    // Only the target moves here; process_frame steps the current value towards it. A non-finite
    // setting keeps the former target.
    if (std::isfinite(s.difference_listen)) {
        listen_.target = s.difference_listen;
    }
    if (changed(s.attack_ms, last_.attack_ms)) {
        attack_coefficient_ = time_coefficient_f32(s.attack_ms, fs);
    }
    if (changed(s.release_ms, last_.release_ms)) {
        release_coefficient_ = time_coefficient_f32(s.release_ms, fs);
    }
    last_ = s;
}

// Slots that already hold a peak choose first, so a known resonance keeps its filter state, and
// only leftover peaks look for a free slot. The list is a copy because claimed entries are blanked
// in it.
void ResonanceKernel::take_peaks(ResonancePeakList peaks) {
    const ResonanceAnalysisConfig& config = analyzer_.config();
    const double hop_ms = config.hop_ms();
    const double bin_width = config.bin_width_hz();
    const double q = search_.notch_q;
    std::array<bool, 4> updated{};

    // Slots that hold a peak follow the nearest peak within their tolerance.
    for (std::size_t slot = 0; slot < notches_.size(); ++slot) {
        ResonanceNotch& notch = notches_[slot];
        const double g = notch.target_frequency_hz;
        if (g == 0.0) {
            continue;
        }
        // Half the notch's bandwidth, but at least 1.4 analysis bins: 1000 Hz at a Q of 5 accepts
        // peaks within 100 Hz, if the bins are narrow enough.
        const double tolerance = std::max(g / (2.0 * q), 1.4 * bin_width);
        std::size_t best = peaks.size();
        double best_distance = 0.0;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            const double distance = std::fabs(peaks[i].frequency_hz - g);
            if (peaks[i].cut_db > 0.0 && distance <= tolerance && (best == peaks.size() || distance < best_distance)) {
                best = i;
                best_distance = distance;
            }
        }
        if (best == peaks.size()) {
            notch.target_depth = 0.0;
            notch.persistence_ms = 0.0;
            notch.tracked = false;
            // The frequency stays until the depth is exactly 0, so a peak that returns during the
            // release is picked up by the same slot.
            if (notch.depth == 0.0) {
                notch.target_frequency_hz = 0.0;
            }
            continue;
        }
        // Time starts at 0 when a peak is found again and grows by one hop per list. With a 10 ms
        // hop and 25 ms of persistence it runs 0, 10, 20, 30, so the cut opens on the fourth list.
        notch.persistence_ms = notch.tracked ? std::min(notch.persistence_ms + hop_ms, 500.0) : 0.0;
        notch.tracked = true;
        notch.target_frequency_hz = peaks[best].frequency_hz;
        notch.target_depth = peak_persistence_ms_ <= notch.persistence_ms ? depth_of_cut(peaks[best].cut_db) : 0.0;
        peaks[best] = {};
        updated[slot] = true;
    }

    // The other peaks, strongest first, take free slots.
    // Insertion sort: stable, and unlike std::stable_sort it allocates nothing.
    for (std::size_t i = 1; i < peaks.size(); ++i) {
        for (std::size_t j = i; j > 0 && peaks[j].cut_db > peaks[j - 1].cut_db; --j) {
            std::swap(peaks[j], peaks[j - 1]);
        }
    }
    for (const ResonancePeak& peak : peaks) {
        if (!(peak.cut_db > 0.0)) {
            break;
        }
        std::size_t free = notches_.size();
        for (std::size_t slot = 0; slot < notches_.size(); ++slot) {
            // A slot matched above may still have depth 0 while it waits out its persistence,
            // hence the updated check. Below 2e-4 a notch cuts less than 0.002 dB, so it can be
            // retuned without a jump.
            if (!updated[slot] && notches_[slot].depth < 2e-4) {
                free = slot;
                break;
            }
        }
        if (free == notches_.size()) {
            // No room: the weakest slot that is neither tracked nor already
            // on hold is released fast; this peak waits for a later list.
            std::size_t weakest = notches_.size();
            for (std::size_t slot = 0; slot < notches_.size(); ++slot) {
                const ResonanceNotch& n = notches_[slot];
                if (!n.tracked && !n.hold && (weakest == notches_.size() || n.depth < notches_[weakest].depth)) {
                    weakest = slot;
                }
            }
            if (weakest != notches_.size()) {
                notches_[weakest].hold = true;
            }
            continue;
        }
        ResonanceNotch& notch = notches_[free];
        // A new peak sets the frequency directly instead of gliding there from the slot's old one,
        // and both filters are cleared so that nothing of the old resonance rings on.
        notch.frequency_hz = notch.target_frequency_hz = peak.frequency_hz;
        notch.depth = 0.0;
        notch.persistence_ms = 0.0;
        for (filter_core::SvfSection* filter : {&notch.left, &notch.right}) {
            filter->set(peak.frequency_hz, q);
            filter->clear();
        }
        notch.tracked = true;
        notch.hold = false;
        notch.target_depth = peak_persistence_ms_ == 0.0 ? depth_of_cut(peak.cut_db) : 0.0;
        updated[free] = true;
    }
}

filter_core::StereoFrame ResonanceKernel::process_frame(filter_core::StereoFrame frame) {
    const double x_left = finite_or_zero(frame.left);
    const double x_right = finite_or_zero(frame.right);
    if (auto peaks = analyzer_.push({x_left, x_right}, search_)) {
        take_peaks(*peaks);
    }
    // The depth and frequency move on every frame, but the filters are retuned only on every
    // eighth, which saves most of the coefficient work.
    const bool update_frame = frame_counter_ == 0;
    frame_counter_ = (frame_counter_ + 1) % 8;

    double y_left = x_left;
    double y_right = x_right;
    for (ResonanceNotch& notch : notches_) {
        if (notch.depth == 0.0 && notch.target_depth == 0.0) {
            continue;
        }
        double c = notch.depth < notch.target_depth ? attack_coefficient_ : release_coefficient_;
        if (!(notch.depth < notch.target_depth) && notch.hold) {
            // A larger coefficient is faster, so hold can only speed up a release, never slow down
            // one that is already quicker.
            c = std::max(release_coefficient_, fast_release_coefficient_);
        }
        notch.depth += (notch.target_depth - notch.depth) * c;
        // An exponential approach would linger near 0. Snapping it lets the skip above take effect
        // and lets take_peaks give up the slot's frequency.
        if (notch.depth < 1e-7 && notch.target_depth == 0.0) {
            notch.depth = 0.0;
            notch.left.clear();
            notch.right.clear();
            continue;
        }
        notch.frequency_hz += glide_coefficient_ * (notch.target_frequency_hz - notch.frequency_hz);
        if (update_frame) {
            notch.left.set(notch.frequency_hz, search_.notch_q);
            notch.right.set(notch.frequency_hz, search_.notch_q);
        }
        // Each notch works on the output of the one before it, so cuts that overlap add up.
        y_left -= notch.depth * notch.left.k() * notch.left.tick(y_left).band;
        y_right -= notch.depth * notch.right.k() * notch.right.tick(y_right).band;
    }

    const double listen = listen_.step();
    // The notches and the listen ramp have already advanced, so raising the mix later starts from
    // settled filters.
    if (parallel_mix_ == 0.0 && listen == 0.0) {
        return {static_cast<float>(x_left), static_cast<float>(x_right)};
    }
    // listen fades from the processed signal to what was taken out. With x = 1, y = 0.4 and a mix
    // of 0.5, removed is 0.3 and wet 0.7; listen at 1 gives 0.3.
    const auto mix = [&](double x, double y) {
        const double removed = parallel_mix_ * (x - y);
        const double wet = x - removed;
        return static_cast<float>(wet + listen * (removed - wet));
    };
    return {mix(x_left, y_left), mix(x_right, y_right)};
}

// Settings and coefficients survive; the listen ramp jumps to its target.
void ResonanceKernel::reset() {
    analyzer_.reset();
    notches_ = empty_notches(sample_rate_hz_);
    listen_.current = listen_.target;
    frame_counter_ = 0;
}

// Looks at the notch filters alone, not at the analyzer's state or the depths.
bool ResonanceKernel::is_silent() const {
    return std::all_of(notches_.begin(), notches_.end(),
                       [](const ResonanceNotch& n) { return n.left.is_silent() && n.right.is_silent(); });
}

}  // namespace fx_core
