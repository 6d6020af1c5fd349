// The glide settings check and the segment envelope's restart with its
// curved-segment law.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth_core/envelope.hpp"
#include "synth/envelope/mseg/machine.hpp"

namespace synth_core {

namespace {

// The bounds are 32-bit too, so 0.01f itself is in range.
bool finite_within(float value, float low, float high) {
    return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace

// Law 2 excludes zero, while law 1 allows it. Any other law puts no limits on the pair, so even
// non-finite values pass.
bool glide_values_valid(std::uint32_t law, float rise, float fall) {
    if (law == 1) {
        return finite_within(rise, 0.0f, 1e9f) && finite_within(fall, 0.0f, 1e9f);
    }
    if (law == 2) {
        return finite_within(rise, 0.01f, 60000.0f) && finite_within(fall, 0.01f, 60000.0f);
    }
    return true;
}

// The optional pairs are checked under fixed laws, rates as law 1 and times as law 2, whichever
// law is selected. A pair whose flag is off is not looked at.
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

namespace {

float mseg_clamped(float value, float fallback, float low, float high) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

std::uint64_t saturated_samples(double samples) {
    // Written as a negation so that NaN also gives 0.
    if (!(samples > 0.0)) return 0;
    // As a double this literal is 2^64, so whatever passes below fits the integer; converting a
    // larger value would be undefined.
    if (samples >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(samples);
}

}  // namespace

MsegSegment MsegSegment::clamped() const {
    return {mseg_clamped(duration_ms, 100.0f, 0.0f, 60000.0f), mseg_clamped(target, 0.0f, -1e6f, 1e6f),
            mseg_clamped(curvature, 0.0f, -8.0f, 8.0f)};
}

template <class Level>
MsegControlsOf<Level> MsegControlsOf<Level>::clamped(std::size_t count) const {
    MsegControlsOf c = *this;
    c.initial_level = std::isfinite(initial_level) ? std::clamp<Level>(initial_level, -1e6, 1e6) : Level{0};
    // The lower bound is the binary32 0.001 in either precision.
    const Level lowest = static_cast<Level>(0.001f);
    c.time_multiplier = std::isfinite(time_multiplier) ? std::clamp<Level>(time_multiplier, lowest, 1000) : Level{1};
    // Loop bounds must name an existing segment, but the release segment may equal count, one past
    // the end. With 4 segments, loop_last 9 becomes 3 and release_segment 9 becomes 4. A hold
    // segment out of range turns the hold off instead of being moved.
    const std::size_t last = count > 0 ? count - 1 : 0;
    c.loop_first = static_cast<std::uint8_t>(std::min<std::size_t>(loop_first, last));
    c.loop_last = static_cast<std::uint8_t>(std::min<std::size_t>(loop_last, last));
    c.release_segment = static_cast<std::uint8_t>(std::min<std::size_t>(release_segment, count));
    c.hold_enabled = hold_enabled && hold_segment < count;
    return c;
}
template struct MsegControlsOf<float>;
template struct MsegControlsOf<double>;

MsegEngine MsegEngine::create(std::uint8_t mode, std::vector<MsegSegment> rows, float sample_rate,
                              const MsegControls& requested) {
    MsegEngine e;
    e.mode = mode;
    e.sample_rate = std::isfinite(sample_rate) ? std::clamp<double>(sample_rate, 8000.0, 1536000.0) : 48000.0;
    e.segments = std::move(rows);
    for (MsegSegment& row : e.segments) {
        row = row.clamped();
    }
    // The index limits depend on the table size, so the rows must be in place first; the
    // moved-from parameter can't supply the count.
    e.controls = requested.clamped(e.segments.size());
    e.value = e.controls.initial_level;
    return e;
}

// Rounds up, so a short but non-zero duration still lasts a sample: at 48000 Hz and multiplier 1,
// 100 ms gives 4800 samples and 0.01 ms gives 1.
std::uint64_t MsegEngine::segment_length(std::size_t k) const {
    const MsegSegment& row = segments[k];
    if (row.duration_ms == 0.0f) return 0;
    return saturated_samples(std::ceil(static_cast<double>(controls.time_multiplier) *
                                       static_cast<double>(row.duration_ms) * sample_rate / 1000.0));
}

// Prepares a recurrence that takes progress from 0 to 1 in n steps, starting at the current value
// so that the level doesn't jump. With curvature 2 and n = 2, growth is 1.718 and increment 0.269;
// the steps give 0.269, then 1. A zero length counts as one sample, to avoid dividing by zero.
void MsegEngine::resolve(std::uint64_t samples) {
    const double n = static_cast<double>(std::max<std::uint64_t>(samples, 1));
    const double c = segments[index].curvature;
    curve_start = value;
    curve_target = segments[index].target;
    progress = 0.0;
    compensation = 0.0;
    // Zero curvature needs its own branch, since the formula would become 0 / 0; the straight line
    // is its limit.
    if (c != 0.0) {
        growth = std::expm1(c / n);
        increment = growth / std::expm1(c);
    } else {
        growth = 0.0;
        increment = 1.0 / n;
    }
}

// The length comes from row k but resolve reads the row at index, so index must already equal k
// when this is called.
void MsegEngine::enter_segment(std::size_t k) {
    length = segment_length(k);
    resolve(length);
}

// Compensated summation: the rounding error of each addition is kept and taken off the next step,
// so long segments don't drift. Simplifying the arithmetic would lose this. The clamp keeps
// leftover error from carrying the level past the target.
double MsegEngine::step_curve() {
    const double step = growth * progress + increment - compensation;
    const double next = progress + step;
    compensation = (next - progress) - step;
    progress = next;
    return curve_start + std::clamp(progress, 0.0, 1.0) * (curve_target - curve_start);
}

void MsegEngine::zero_curve() {
    curve_start = curve_target = progress = compensation = growth = increment = 0.0;
}

void MsegEngine::set_controls(const MsegControls& requested) { mseg_machine::set_controls(*this, requested); }

// False means only that the index is out of range. A row that is equal after clamping returns
// early, leaving a running segment undisturbed.
bool MsegEngine::set_segment(std::size_t k, const MsegSegment& row) {
    if (k >= segments.size()) return false;
    const MsegSegment next = row.clamped();
    if (next == segments[k]) return true;
    // Compared before the row is overwritten, as row_changed needs to know whether the target
    // moved.
    const bool target_changed = next.target != segments[k].target;
    segments[k] = next;
    mseg_machine::row_changed(*this, k, target_changed);
    return true;
}

MsegReport MsegEngine::tick(const MsegFlags& flags) { return mseg_machine::tick(*this, flags); }

void MsegEngine::restart() { mseg_machine::restart(*this); }

// Copies into the existing table, which is why both must have the same length: nothing is resized.
// The previous input states come along too, so the copy resumes with the same history. A new
// running field has to be added here as well.
void MsegEngine::copy_checkpoint(const MsegEngine& source) {
    pcm_core::require(source.segments.size() == segments.size(), "checkpoint segment tables of one length");
    std::copy(source.segments.begin(), source.segments.end(), segments.begin());
    curve_start = source.curve_start;
    curve_target = source.curve_target;
    progress = source.progress;
    compensation = source.compensation;
    growth = source.growth;
    increment = source.increment;
    sample_rate = source.sample_rate;
    value = source.value;
    elapsed = source.elapsed;
    length = source.length;
    controls = source.controls;
    state = source.state;
    index = source.index;
    mode = source.mode;
    previous_gate = source.previous_gate;
    previous_trigger = source.previous_trigger;
    previous_reset = source.previous_reset;
    released = source.released;
}

}  // namespace synth_core
