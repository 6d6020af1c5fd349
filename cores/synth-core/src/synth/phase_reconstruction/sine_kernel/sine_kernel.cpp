/*
 * Renders phase-modulated sine samples from a shared plan of kernels and a per-voice state. A
 * render call first pushes the controls, which stores the phase at the start of the sample and
 * then advances it; it next interpolates the 20 stored entries to 32 sub-samples, reads and scales
 * the sines, and last decimates them to one value. The push comes first because the increment it
 * returns is compared with the stored ones to choose the linear phase path. Phase, history, primed
 * flag and decimator carry over between calls, so a voice's samples must be rendered in order.
 */
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <type_traits>

#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

// build_plan_into constructs the plan in a raw block and registers no destructor for it; a
// trivially copyable type has a trivial one, so none needs to run.
static_assert(std::is_trivially_copyable_v<ReconstructedPhasePlan>);
static_assert(std::is_trivially_copyable_v<DecimatorState>);

void SineKernelTable::build_at_level(SineKernelTable& destination, KernelSimdLevel level) {
    const auto y = [](long i) {
        // The % operator keeps the sign of the dividend, so 1024 is added before the second
        // reduction: k = 0 asks for y(-1) and reads point 1023, k = 1023 asks for y(1025) and
        // reads point 1.
        const long wrapped = ((i % 1024) + 1024) % 1024;
        return std::sin(2.0 * std::numbers::pi * static_cast<double>(wrapped) / 1024.0);
    };
    for (long k = 0; k < static_cast<long>(sine_segment_count); ++k) {
        const double y0 = y(k - 1);
        const double y1 = y(k);
        const double y2 = y(k + 1);
        const double y3 = y(k + 2);
        double* c = destination.segments[k];
        // The cubic through the four points at t = -1, 0, 1 and 2. It gives y1 at t = 0 and y2 at
        // t = 1, so neighbouring segments meet.
        c[0] = y1;
        c[1] = ((y0 / -3.0 + y2) - y1 * 0.5) - y3 / 6.0;
        c[2] = (y0 + y2) * 0.5 - y1;
        c[3] = (y1 - y2) * 0.5 + (y3 - y0) / 6.0;
    }
    destination.level = level;
}

void SineKernelTable::build(SineKernelTable& destination) {
    build_at_level(destination, processor_kernel_level(true));
}

void packed_sine(const double* phases, const SineKernelTable& table, double* out) {
    for (std::size_t i = 0; i < subsample_count; ++i) {
        const double x = phases[i];
        if (!std::isfinite(x)) {
            out[i] = 0.0;
            continue;
        }
        double u = (x - std::floor(x)) * 1024.0;
        // For a tiny negative x such as -1e-20 the difference x - floor(x) rounds to 1.0 and u
        // becomes 1024, which would index one segment past the table; it is taken as phase 0
        // instead.
        if (!(u >= 0.0 && u < 1024.0)) {
            u = 0.0;
        }
        // x = -0.25 has floor -1, so u = 0.75 * 1024 = 768, k = 768 and t = 0, and the result is
        // c[0] of that segment, sin(3 pi / 2) = -1.
        const int k = static_cast<int>(u);
        const double t = u - static_cast<double>(k);
        const double* c = table.segments[k];
        // The wide forms repeat these operations in this order; regrouping them here alone could
        // make the forms round differently.
        out[i] = ((c[3] * t + c[2]) * t + c[1]) * t + c[0];
    }
}

void packed_sine_at_level(const double* phases, const SineKernelTable& table, double* out) {
    // The level is checked against the processor on every call, since build_at_level stores
    // whatever level it is given. Portable leaves the switch and reaches the scalar loop below.
    switch (runnable_level(table.level, true)) {
    case KernelSimdLevel::Wide512:
        packed_sine_avx512(phases, table, out);
        return;
    case KernelSimdLevel::Wide256:
        packed_sine_avx(phases, table, out);
        return;
    case KernelSimdLevel::Portable:
        break;
    }
    packed_sine(phases, table, out);
}

void build_reconstructed_phase_plan(ReconstructedPhasePlan& destination) {
    destination.interpolation = InterpolationKernels::build();
    destination.decimator = DecimatorKernels::build();
    SineKernelTable::build(destination.sine);
}

namespace {

dsp_core::SharedBacking build_plan_into(dsp_core::SharedBacking backing) {
    auto* plan = new (const_cast<void*>(backing.data())) ReconstructedPhasePlan{};
    build_reconstructed_phase_plan(*plan);
    return backing;
}

}  // namespace

dsp_core::SharedBacking make_reconstructed_phase_plan() {
    return build_plan_into(dsp_core::SharedBacking::unbudgeted_block(reconstructed_phase_plan_bytes));
}

dsp_core::SharedBacking make_reconstructed_phase_plan(dsp_core::SynthesisReservation reservation) {
    return build_plan_into(dsp_core::SharedBacking::reserved_block(std::move(reservation), reconstructed_phase_plan_bytes));
}

double wrap_source_phase(double phase) {
    // The three branches settle phases within one turn of [0, 1) with at most one addition: 1.25
    // gives 0.25 and -0.25 gives 0.75. Others go through fmod, which keeps the sign, so -2.25
    // leaves -0.25 and then 0.75. A NaN would come out as NaN, hence the finiteness tests in
    // allocate and reset_phase.
    if (phase >= 0.0 && phase < 1.0) {
        return phase;
    }
    if (phase >= 1.0 && phase < 2.0) {
        return phase - 1.0;
    }
    if (phase > -1.0 && phase < 0.0) {
        return phase + 1.0;
    }
    const double rest = std::fmod(phase, 1.0);
    return rest < 0.0 ? rest + 1.0 : rest;
}

SharedSourceState SharedSourceState::allocate(dsp_core::SharedBacking plan, float rate, double start) {
    const float stored_rate = std::isfinite(rate) ? std::clamp(rate, 8000.0f, 1536000.0f) : 48000.0f;
    // The second handle must be cloned before plan is moved into the state below.
    dsp_core::SharedBacking decimator_plan = plan.clone_strong();
    return SharedSourceState{std::move(plan),
                             std::move(decimator_plan),
                             std::make_unique<DecimatorState>(),
                             wrap_source_phase(std::isfinite(start) ? start : 0.0),
                             {},
                             false,
                             stored_rate};
}

void SineKernelSource::reset_phase(SharedSourceState& state, double phase) {
    state.phase = wrap_source_phase(std::isfinite(phase) ? phase : 0.0);
    state.history = {};
    // With primed false the next push refills all 20 entries, so the zeroed history is not
    // interpolated by the render calls. The rate and both plan handles stay as they are.
    state.primed = false;
    *state.decimator = DecimatorState{};
}

namespace {

double clamp_or(double value, double lo, double hi, double fallback) {
    // An infinite value takes the fallback, not the nearer bound: an infinite amplitude reads as
    // 1, not 4.
    return std::isfinite(value) ? std::clamp(value, lo, hi) : fallback;
}

// Steps 2 to 6 of a push: the phase advance and the stored entry.
template <class History>
double store_history_entry(History& state, double pm, double amplitude, double morph, double f,
                           double rate) {
    const double increment = f / rate;
    const double p0 = state.phase;
    state.phase = wrap_source_phase(p0 + increment);
    SourceHistoryEntry entry{clamp_or(pm, -6.4e7, 6.4e7, 0.0), clamp_or(amplitude, 0.0, 4.0, 1.0),
                             clamp_or(morph, 0.0, 1.0, 0.0),  f, p0, increment};
    // Entry 0 is the oldest and entry 19 the newest; the shift drops the oldest to make room at
    // the back.
    if (state.primed) {
        std::copy(state.history.begin() + 1, state.history.end(), state.history.begin());
        state.history.back() = entry;
    } else {
        for (std::size_t j = 0; j < source_history_length; ++j) {
            // The first push invents a past in which the same controls had been running all along.
            // With p0 = 0.5 and increment 0.125, entry 19 holds 0.5, entry 15 holds 0 and entry 14
            // holds -0.125 wrapped to 0.875. As the increments are equal, the first interval takes
            // the linear path.
            entry.phase = wrap_source_phase(p0 - static_cast<double>(19 - j) * increment);
            state.history[j] = entry;
        }
        state.primed = true;
    }
    return increment;
}

// The binary32 controls' frequency clamped to +-0.45 x rate in f32 (440
// when not finite), then stored.
template <class History>
double push_binary32(History& state, const SourceControls& controls, float rate) {
    const float hi = 0.45f * rate;
    const float lo = -0.45f * rate;
    // std::clamp is undefined when the bounds are reversed; a negative or NaN rate fails this
    // test.
    pcm_core::require(lo <= hi, "source frequency bounds must be ordered");
    const float f = std::isfinite(controls.frequency) ? std::clamp(controls.frequency, lo, hi) : 440.0f;
    return store_history_entry(state, controls.phase_modulation, static_cast<double>(controls.amplitude),
                               static_cast<double>(controls.morph), static_cast<double>(f),
                               static_cast<double>(rate));
}

}  // namespace

double SourceHistory::push(SharedSourceState& state, const SourceControls& controls, float rate) {
    return push_binary32(state, controls, rate);
}

double SourceHistory::push(SourceHistoryState& state, const SourceControls& controls, float rate) {
    return push_binary32(state, controls, rate);
}

double SourceHistory::push_wide(SharedSourceState& state, const WideSourceControls& controls, float rate) {
    const double hi = 0.45 * static_cast<double>(rate);
    const double lo = -hi;
    pcm_core::require(lo <= hi, "source frequency bounds must be ordered");
    const double f = std::isfinite(controls.frequency) ? std::clamp(controls.frequency, lo, hi) : 440.0;
    return store_history_entry(state, controls.phase_modulation, controls.amplitude, controls.morph, f,
                               static_cast<double>(rate));
}

bool history_is_linear(const SharedSourceState& state, double increment) {
    // After a change of frequency the path is non-linear for 19 samples, and linear again at the
    // 20th push of the new increment.
    return std::all_of(state.history.begin(), state.history.end(),
                       [increment](const SourceHistoryEntry& entry) { return entry.increment == increment; });
}

void reconstructed_subsamples(const SharedSourceState& state, double increment, double* out) {
    const auto& plan = *static_cast<const ReconstructedPhasePlan*>(state.plan.data());
    InterpolationNodes nodes;
    const bool linear = history_is_linear(state, increment);
    for (std::size_t j = 0; j < source_history_length; ++j) {
        const SourceHistoryEntry& entry = state.history[j];
        nodes[3 * j] = entry.phase;
        nodes[3 * j + 1] = entry.phase_modulation;
        nodes[3 * j + 2] = entry.amplitude;
    }
    // Stored phases are wrapped and would jump at a turn, so the phase column is rebuilt by
    // summing increments outward from entry 9. With 0.9 there and an increment of 0.2, node 10
    // becomes 1.1 where the entry stores 0.1.
    if (!linear) {
        for (std::size_t j = 9; j-- > 0;) {
            // The increment of entry j leads from entry j to entry j + 1, so going back subtracts
            // the increment of the earlier entry.
            nodes[3 * j] = nodes[3 * (j + 1)] - state.history[j].increment;
        }
        for (std::size_t j = 10; j < source_history_length; ++j) {
            nodes[3 * j] = nodes[3 * (j - 1)] + state.history[j - 1].increment;
        }
    }
    SubsampleBlock block{};
    plan.interpolation.interpolate(nodes, linear, block, increment);
    double phases[subsample_count];
    for (std::size_t k = 0; k < subsample_count; ++k) {
        // The block holds three runs of 32 values: phase, phase modulation, amplitude. Modulation
        // is in radians and is divided by 2 pi to join the phase in turns.
        phases[k] = block[subsample_count + k] / (2.0 * std::numbers::pi) + block[k];
    }
    packed_sine_at_level(phases, plan.sine, out);
    for (std::size_t k = 0; k < subsample_count; ++k) {
        out[k] = out[k] * block[2 * subsample_count + k];
    }
}

namespace {

double render_reconstructed(SharedSourceState& state, double increment) {
    double subsamples[subsample_count];
    reconstructed_subsamples(state, increment, subsamples);
    const auto& plan = *static_cast<const ReconstructedPhasePlan*>(state.decimator_plan.data());
    // This step advances the decimator, so each pushed sample must pass through it exactly once;
    // reconstructed_subsamples leaves the state unchanged.
    return decimate_unchecked(*state.decimator, plan.decimator, std::span<const double, 32>(subsamples, 32));
}

}  // namespace

double SineKernelSource::render_frame(SharedSourceState& state, const SourceControls& controls) {
    return render_reconstructed(state, SourceHistory::push(state, controls, state.rate));
}

double ReconstructedFmSource::render_block(SharedSourceState& state, const WideSourceControls& controls) {
    // One output sample per call, as in render_frame, but with the frequency bounds and controls
    // kept in binary64.
    return render_reconstructed(state, SourceHistory::push_wide(state, controls, state.rate));
}

}  // namespace synth_core::phase_reconstruction
