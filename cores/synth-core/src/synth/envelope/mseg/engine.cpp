// The glide settings check and the segment envelope's restart with its
// curved-segment law.
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth_core/envelope.hpp"

namespace synth_core {

namespace {

// The bounds are 32-bit too, so 0.01f itself is in range.
bool finite_within(float value, float low, float high) {
    return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace

bool glide_values_valid(std::uint32_t law, float rise, float fall) {
    if (law == 1) {
        return finite_within(rise, 0.0f, 1e9f) && finite_within(fall, 0.0f, 1e9f);
    }
    if (law == 2) {
        return finite_within(rise, 0.01f, 60000.0f) && finite_within(fall, 0.01f, 60000.0f);
    }
    return true;
}

bool GlideSettings::validate() const {
    if (!glide_values_valid(law, rise, fall)) {
        return false;
    }
    if (has_rates && !glide_values_valid(1, rise_rate, fall_rate)) {
        return false;
    }
    if (has_times && !glide_values_valid(2, rise_ms, fall_ms)) {
        return false;
    }
    if (has_reference && !(std::isfinite(reference_hz) && reference_hz >= 1e-6 && reference_hz <= 1e6)) {
        return false;
    }
    return true;
}

void MsegEngine::retrigger() {
    restarted = true;
    if (restart_level == 1) {
        level = initial_value;
    }
    runner_flag = false;
    sample_index = 0;
    if (segments.empty()) {
        state = 4;
        return;
    }
    state = 1;
    segment = 0;
    const MsegSegment& first = segments.front();
    const double samples = std::ceil(static_cast<double>(sample_rate) * static_cast<double>(first.duration_ms) *
                                     time_multiplier / 1000.0);
    if (!(samples > 0.0)) {
        segment_samples = 0;
    } else if (samples >= 18446744073709551615.0) {
        segment_samples = std::numeric_limits<std::uint64_t>::max();
    } else {
        segment_samples = static_cast<std::uint64_t>(samples);
    }
    const double n = static_cast<double>(std::max<std::uint64_t>(segment_samples, 1));
    segment_start = level;
    segment_target = first.target;
    progress = 0.0;
    progress_step = 0.0;
    const double c = first.curvature;
    if (c != 0.0) {
        curve_step = std::expm1(c / n);
        curve_first = curve_step / std::expm1(c);
    } else {
        curve_step = 0.0;
        curve_first = 1.0 / n;
    }
}

void MsegEngine::copy_checkpoint(const MsegEngine& source) {
    pcm_core::require(source.segments.size() == segments.size(), "checkpoint segment tables of one length");
    std::copy(source.segments.begin(), source.segments.end(), segments.begin());
    segment_start = source.segment_start;
    segment_target = source.segment_target;
    progress = source.progress;
    progress_step = source.progress_step;
    curve_step = source.curve_step;
    curve_first = source.curve_first;
    time_multiplier = source.time_multiplier;
    level = source.level;
    sample_index = source.sample_index;
    segment_samples = source.segment_samples;
    initial_value = source.initial_value;
    sample_rate = source.sample_rate;
    restart_level = source.restart_level;
    state = source.state;
    segment = source.segment;
    restarted = source.restarted;
    runner_flag = source.runner_flag;
}

}  // namespace synth_core
