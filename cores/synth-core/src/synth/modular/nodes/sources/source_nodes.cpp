// The sine, wavetable and native FM sources under their laws.
#include "synth/modular/nodes/sources/source_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

namespace pr = phase_reconstruction;

// [lo, hi] = [-0.45 rate, 0.45 rate] in f32; a NaN frequency passes.
float clamp_source_frequency(float f, float rate) {
    // At 48000 Hz the bounds are ±21600 Hz. A negative rate would swap them and a NaN rate would
    // make them NaN, and std::clamp needs ordered bounds, so either stops the program. A zero rate
    // passes and pins finite frequencies to zero.
    const float hi = 0.45f * rate;
    const float lo = -0.45f * rate;
    pcm_core::require(!(hi < lo) && !std::isnan(hi), "source frequency bounds are ordered");
    if (std::isnan(f)) {
        return f;
    }
    return std::clamp(f, lo, hi);
}

double wrapped_start(double start) {
    // std::fmod keeps the sign of its argument, so -1.25 leaves -0.25, which is moved up one turn
    // to 0.75. A NaN or infinite start comes out as NaN.
    const double rest = std::fmod(start, 1.0);
    return rest < 0.0 ? rest + 1.0 : rest;
}

}  // namespace

ReconstructedKernel::ReconstructedKernel(dsp_core::SharedBacking plan, float rate, double start)
    : state_(std::make_unique<pr::SharedSourceState>(pr::SharedSourceState::allocate(std::move(plan), rate, start))) {}

// The new state must exist before the assignment, which writes through state_. The start of 0.0 is
// only a placeholder that the assignment replaces with the other kernel's phase.
ReconstructedKernel::ReconstructedKernel(const ReconstructedKernel& other)
    : state_(std::make_unique<pr::SharedSourceState>(
          pr::SharedSourceState::allocate(other.state_->plan.clone_strong(), other.state_->rate, 0.0))) {
    *this = other;
}

ReconstructedKernel& ReconstructedKernel::operator=(const ReconstructedKernel& other) {
    if (this != &other) {
        // The values are copied into the existing state rather than the pointer being replaced,
        // and the plan is left alone, so both kernels must already be built on the same plan. A
        // moved-from kernel has a null state_ and can be neither source nor target.
        pr::SharedSourceState& d = *state_;
        const pr::SharedSourceState& s = *other.state_;
        *d.decimator = *s.decimator;
        d.phase = s.phase;
        d.history = s.history;
        d.primed = s.primed;
        d.rate = s.rate;
    }
    return *this;
}

SineSourceRuntime& SineSourceRuntime::operator=(const SineSourceRuntime& other) {
    if (this == &other) {
        return *this;
    }
    // Both sides must agree on the law and on having a kernel, because the copy below dereferences
    // both kernels once this one is present. Building a missing kernel here would allocate, which
    // a checkpoint copy must not do.
    if (law_flag != other.law_flag || kernel.has_value() != other.kernel.has_value()) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint construction source law");
    }
    // With a kernel the running phase lives in the kernel's state, so the plain phase matters only
    // without one. The rate is not copied; render_sine_source takes its rate as an argument.
    if (kernel) {
        *kernel = *other.kernel;
    } else {
        phase = other.phase;
    }
    tuning = other.tuning;
    return *this;
}

WavetableSourceRuntime::WavetableSourceRuntime(const WavetableSourceRuntime& other)
    : bank(other.bank), phase(other.phase), tuning(other.tuning), rate(other.rate) {
    // The moment state is held by a unique_ptr, so it needs a deep copy: a new state is made from
    // cloned handles with a provisional start of 0.0, then checkpoint_copy brings over the running
    // values. LegacyPoint has no moment state and is finished after the initializer list.
    if (other.moment) {
        const pr::MomentSourceState& m = *other.moment;
        moment = pr::MomentSourceState::make(m.source.plan.clone_strong(), m.prefilter_kernels.clone_strong(),
                                             m.alignment.has_value(), m.source.rate, 0.0,
                                             pr::clone_moment_bank(m.moment_bank), m.integrator);
        pr::MomentSourceNode::checkpoint_copy(*moment, m);
    }
}

WavetableSourceRuntime& WavetableSourceRuntime::operator=(const WavetableSourceRuntime& other) {
    if (this == &other) {
        return *this;
    }
    if ((moment == nullptr) != (other.moment == nullptr)) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint program binds source law");
    }
    // The moment branch returns without touching phase or tuning, since rendering that law uses
    // only the moment state. The LegacyPoint branch leaves bank and rate as they are, so the
    // target must already hold the same bank.
    if (moment) {
        pr::MomentSourceNode::checkpoint_copy(*moment, *other.moment);
        return *this;
    }
    phase = other.phase;
    tuning = other.tuning;
    return *this;
}

Fm64SourceRuntime& Fm64SourceRuntime::operator=(const Fm64SourceRuntime& other) {
    if (this == &other) {
        return *this;
    }
    if (law_flag != other.law_flag || kernel.has_value() != other.kernel.has_value()) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: checkpoint program binds native FM source law");
    }
    if (kernel) {
        *kernel = *other.kernel;
    } else {
        phase = other.phase;
    }
    tuning = other.tuning;
    // Unlike the sine and wavetable copies, this one carries the rate, because render_native_fm
    // reads it from the state instead of taking it as an argument.
    rate = other.rate;
    return *this;
}

double advance_plain_phase(double phase, double frequency, double rate) {
    const double inc = frequency / rate;
    // An infinite increment also holds the phase, so a zero rate cannot corrupt it. Otherwise
    // 12000 Hz at 48000 Hz adds 0.25 turns, taking 0.9 to 1.15 and so to 0.15. A negative
    // frequency runs the phase backwards.
    if (!std::isfinite(inc)) {
        return phase;
    }
    return pr::wrap_source_phase(phase + inc);
}

SineSourceRuntime bind_reconstructed_law(std::uint8_t law, const dsp_core::SharedBacking* plan, float start,
                                         float rate) {
    SineSourceRuntime state;
    state.rate = rate;
    if (law == static_cast<std::uint8_t>(SourceLaw::LegacyPoint)) {
        state.phase = wrapped_start(start);
        return state;
    }
    if (law == static_cast<std::uint8_t>(SourceLaw::Reconstructed20)) {
        pcm_core::require(plan != nullptr, "prepared reconstructed phase source plan");
        // The kernel gets its own strong handle, so the caller keeps its plan. The law flag is set
        // together with the kernel, and the checkpoint assignment relies on the two agreeing.
        state.kernel.emplace(plan->clone_strong(), rate, static_cast<double>(start));
        state.law_flag = 1;
        return state;
    }
    pcm_core::precondition_failed("internal error: entered unreachable code: compiler restricts Moment20 to wavetables");
}

WavetableSourceRuntime bind_moment_law(wavetable::SharedWavetableBank bank, std::uint8_t law, float start,
                                       float rate) {
    // The resources passed on are all null, so this overload can only bind LegacyPoint; asking it
    // for Moment20 stops at the first resource check.
    return bind_moment_law(std::move(bank), law, MomentSourceResources{}, start, rate);
}

WavetableSourceRuntime bind_moment_law(wavetable::SharedWavetableBank bank, std::uint8_t law,
                                       const MomentSourceResources& resources, float start, float rate) {
    if (law == static_cast<std::uint8_t>(SourceLaw::LegacyPoint)) {
        pcm_core::require(bank != nullptr, "a wavetable source names its bank");
        WavetableSourceRuntime state;
        state.rate = rate;
        state.bank = std::move(bank);
        state.phase = wrapped_start(start);
        return state;
    }
    if (law == static_cast<std::uint8_t>(SourceLaw::Moment20)) {
        pcm_core::require(resources.reconstruction != nullptr, "prepared source reconstruction");
        pcm_core::require(resources.prefilter != nullptr, "prepared moment prefilter");
        pcm_core::require(resources.moment_bank != nullptr, "compiled moment bank");
        WavetableSourceRuntime state;
        state.rate = rate;
        // The plan, prefilter and moment bank are cloned, so the resources still belong to the
        // caller and can be used to bind further voices.
        state.moment = pr::MomentSourceState::make(resources.reconstruction->clone_strong(),
                                                   resources.prefilter->clone_strong(), true, rate,
                                                   static_cast<double>(start),
                                                   pr::clone_moment_bank(*resources.moment_bank),
                                                   pr::moment20_integrator_settings());
        // This drops only the handle passed in by value. state.bank was never set, so a Moment20
        // runtime holds no bank, and the bank argument may be null under this law.
        bank.reset();
        return state;
    }
    pcm_core::precondition_failed("internal error: entered unreachable code: compiler restricts Reconstructed20 to FM");
}

// The rate comes before the start here, the reverse of the other two binders. Both are numbers
// that convert silently, so swapped arguments would still compile.
Fm64SourceRuntime bind_native_fm_law(std::uint8_t law, const dsp_core::SharedBacking* plan, float rate,
                                     double start) {
    Fm64SourceRuntime state;
    state.rate = rate;
    // A non-finite start becomes 0 before either law sees it, which keeps NaN out of
    // wrapped_start. reset_native_fm_phase applies the same rule.
    const double phase = std::isfinite(start) ? start : 0.0;
    if (law == static_cast<std::uint8_t>(SourceLaw::LegacyPoint)) {
        state.phase = wrapped_start(phase);
        return state;
    }
    if (law == static_cast<std::uint8_t>(SourceLaw::Reconstructed20)) {
        pcm_core::require(plan != nullptr, "prepared native FM reconstruction plan");
        state.kernel.emplace(plan->clone_strong(), rate, phase);
        state.law_flag = 1;
        return state;
    }
    pcm_core::precondition_failed("internal error: entered unreachable code: native FM does not grant Moment20");
}

float render_sine_source(SineSourceRuntime& state, std::span<const float> inputs, std::span<const float> parameters,
                         float rate) {
    pcm_core::require(inputs.size() >= 4 && parameters.size() >= 5, "sine source inputs and parameters");
    // The limit uses the rate argument, not state.rate. A NaN frequency survives the clamp, and
    // under LegacyPoint advance_plain_phase then holds the phase.
    const float f = clamp_source_frequency(tuning_law_frequency(state.tuning, inputs, parameters), rate);
    if (state.kernel) {
        const pr::SourceControls controls{static_cast<double>(parameters[4]) * static_cast<double>(inputs[3]), f,
                                          parameters[3], 0.0f};
        return static_cast<float>(pr::SineKernelSource::render_frame(state.kernel->state(), controls));
    }
    // The frame sounds at the phase from before the advance, so the first frame after binding or a
    // reset is read exactly at the start phase.
    const double old = state.phase;
    state.phase = advance_plain_phase(old, static_cast<double>(f), static_cast<double>(rate));
    const double pm = static_cast<double>(parameters[4]) * static_cast<double>(inputs[3]);
    // The phase modulation is in radians and is added after turns are scaled by 2 pi. The sine is
    // rounded to float before the level multiplies it, so moving the level inside the cast could
    // change the last bits of the output.
    return static_cast<float>(std::sin(pm + old * (2.0 * std::numbers::pi))) * parameters[3];
}

float render_wavetable_source(WavetableSourceRuntime& state, std::span<const float> inputs,
                              std::span<const float> parameters, float rate) {
    if (state.moment) {
        pcm_core::precondition_failed("internal error: entered unreachable code: Moment20 uses checked graph rendering");
    }
    pcm_core::require(inputs.size() >= 5 && parameters.size() >= 8, "wavetable source inputs and parameters");
    const float f = clamp_source_frequency(tuning_law_frequency(state.tuning, inputs, parameters), rate);
    const double old = state.phase;
    state.phase = advance_plain_phase(old, static_cast<double>(f), static_cast<double>(rate));
    // The modulation product is in radians, while the phase is in turns, hence the division: a
    // product of pi shifts the read by half a turn. The sum is not wrapped before it reaches the
    // bank.
    const double r = old + static_cast<double>(inputs[3]) * static_cast<double>(parameters[7]) /
                               (2.0 * std::numbers::pi);
    // Modulation that is not finite silences this frame only, because the stored phase has already
    // advanced without it. Multiplying 0 by the level instead of returning a plain 0 keeps the
    // level's sign and lets a NaN level show through.
    if (!std::isfinite(r) || !std::isfinite(rate) || !(rate > 0.0f)) {
        return 0.0f * parameters[3];
    }
    // The bank receives the magnitude of the frequency; its direction is already expressed by the
    // phase running forwards or backwards.
    return state.bank->render_sample(std::abs(f), rate, r, parameters[4] + inputs[4]) * parameters[3];
}

double render_native_fm(Fm64SourceRuntime& state, std::span<const double> inputs,
                        std::span<const double> parameters) {
    pcm_core::require(inputs.size() >= 4 && parameters.size() >= 5, "native FM inputs and controls");
    double f = state.tuning.frequency_wide(inputs, parameters);
    // A non-finite frequency falls back to 440 Hz, whereas the two float sources let a NaN through
    // and hold their phase.
    f = std::isfinite(f) ? f : 440.0;
    const double m = 0.45 * static_cast<double>(state.rate);
    // The test fails for a negative or NaN rate, either of which would give std::clamp unusable
    // bounds.
    pcm_core::require(m >= 0.0, "native FM frequency bounds are ordered");
    f = std::clamp(f, -m, m);
    const double pm = inputs[3] * parameters[4];
    const double level = parameters[3];
    if (state.kernel) {
        return pr::ReconstructedFmSource::render_block(state.kernel->state(), {f, pm, level, 0.0});
    }
    // The sample is computed before the phase moves, so here too the first frame sounds at the
    // start phase. The level is applied in double precision with no rounding to float.
    const double y = level * std::sin(pm + 2.0 * std::numbers::pi * state.phase);
    state.phase = advance_plain_phase(state.phase, f, static_cast<double>(state.rate));
    return y;
}

void reset_sine_source_phase(SineSourceRuntime& state, float phase) {
    if (state.kernel) {
        pr::SineKernelSource::reset_phase(state.kernel->state(), static_cast<double>(phase));
    } else {
        state.phase = pr::wrap_source_phase(static_cast<double>(phase));
    }
}

void reset_wavetable_source_phase(WavetableSourceRuntime& state, float phase) {
    // The moment state keeps its own phase, so the plain phase is left untouched under that law.
    // Neither branch resets the tuning cache.
    if (state.moment) {
        pr::MomentSourceNode::reset_phase(*state.moment, static_cast<double>(phase));
        return;
    }
    state.phase = pr::wrap_source_phase(static_cast<double>(phase));
}

std::expected<float, SourceRenderFailure> render_checked_wavetable_source(WavetableSourceRuntime& state,
                                                                          std::span<const float> inputs,
                                                                          std::span<const float> parameters,
                                                                          float rate, RenderWorkTotals& totals) {
    // This test keeps a Moment20 state away from render_wavetable_source, which would stop the
    // program. Only the moment path can return a failure or receive the totals; the plain path
    // always wraps a float as success.
    if (state.moment) {
        return pr::MomentSourceNode::render_frame(*state.moment, inputs, parameters, rate, totals);
    }
    return render_wavetable_source(state, inputs, parameters, rate);
}

void reset_native_fm_phase(Fm64SourceRuntime& state, double phase) {
    const double p = std::isfinite(phase) ? phase : 0.0;
    if (state.kernel) {
        // The sine kernel's reset also serves native FM, although rendering goes through
        // ReconstructedFmSource, because both work on the same shared state type.
        pr::SineKernelSource::reset_phase(state.kernel->state(), p);
    } else {
        state.phase = pr::wrap_source_phase(p);
    }
}

}  // namespace synth_core::modular
