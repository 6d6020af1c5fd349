// The sync oscillator renderers: one waveform, or all four sharing one
// phase step.
#include <cmath>

#include "synth/sync/laws/unit_phase.hpp"
#include "synth_core/sync_laws.hpp"

namespace synth_core {

namespace {

struct CleanShape {
    double width;
    double offset;
};

// A non-finite width becomes 0.5 before the clamp, so infinity gives 0.5 and not 0.95. A width of
// 0.99 gives 0.95, and an offset of -0.25 wraps to 0.75.
CleanShape clean_shape(const SyncShape& shape) {
    const double width = std::isfinite(shape.pulse_width) ? shape.pulse_width : 0.5;
    return {std::fmin(std::fmax(width, 0.05), 0.95),
            detail::wrap_unit_phase(std::isfinite(shape.phase_offset) ? shape.phase_offset : 0.0)};
}

// The phase the naive output reads: after the event when it split the
// sample at its very start.
double naive_phase(const SyncPhaseStep& step) {
    return step.split != 0 && step.sync_time == 0.0 ? step.phase_after_sync : step.follower_start;
}

// The position here is also the index into y and naive and the filter's cubic slot, so the order
// must stay fixed between samples.
constexpr std::array<SyncWave, 4> every_wave = {SyncWave::Sine, SyncWave::Saw, SyncWave::Pulse, SyncWave::Triangle};

}  // namespace

SyncOscillatorLaw::Sample SyncOscillatorLaw::render_sample(const SyncShape& shape, const SyncDrive& drive) {
    Sample sample;
    sample.step = SyncPhaseLaw::advance(phase, shape.settings, drive);
    const CleanShape s = clean_shape(shape);
    if (filter.kind() == SyncFilterLaw::Kind::Tent) {
        sample.y = filter.tent_sample(s.width, s.offset, sample.step, wave);
        // Must follow tent_sample, which still needs the previous step from the history that this
        // call replaces.
        filter.remember(sample.step, s.width, s.offset);
    } else {
        sample.y = filter.cubic_sample(0, s.width, s.offset, sample.step, wave);
        filter.mark_initialised();
    }
    sample.naive = SyncWaveLaw::value(wave, detail::wrap_unit_phase(naive_phase(sample.step) + s.offset), s.width);
    return sample;
}

// The filter copy requires both filters to be of the same kind.
void SyncOscillatorLaw::copy_checkpoint(const SyncOscillatorLaw& source) {
    phase = source.phase;
    wave = source.wave;
    filter.copy_from(source.filter);
}

// The phase moves once per sample and all four waves read that one step, so they stay aligned.
MultiWaveLaw::Sample MultiWaveLaw::render_sample(const SyncShape& shape, const SyncDrive& drive) {
    Sample sample;
    sample.step = SyncPhaseLaw::advance(phase, shape.settings, drive);
    const CleanShape s = clean_shape(shape);
    const double p = detail::wrap_unit_phase(naive_phase(sample.step) + s.offset);
    for (std::size_t i = 0; i < every_wave.size(); ++i) {
        sample.y[i] = filter.kind() == SyncFilterLaw::Kind::Tent
                          ? filter.tent_sample(s.width, s.offset, sample.step, every_wave[i])
                          : filter.cubic_sample(i, s.width, s.offset, sample.step, every_wave[i]);
        sample.naive[i] = SyncWaveLaw::value(every_wave[i], p, s.width);
    }
    // Done once, after the loop. Inside it, the second wave would find the current step as its
    // history, or its cubic slot marked initialised before it was seeded.
    if (filter.kind() == SyncFilterLaw::Kind::Tent) {
        filter.remember(sample.step, s.width, s.offset);
    } else {
        filter.mark_initialised();
    }
    return sample;
}

void MultiWaveLaw::copy_checkpoint(const MultiWaveLaw& source) {
    phase = source.phase;
    filter.copy_from(source.filter);
}

}  // namespace synth_core
