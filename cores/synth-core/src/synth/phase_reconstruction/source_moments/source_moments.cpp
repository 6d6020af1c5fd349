// The Moment20 wavetable source: one sample on copies, committed only when
// it succeeds.
#include "synth/phase_reconstruction/source_moments/source_moments.hpp"

#include <algorithm>
#include <cmath>

#include "dsp_core/cpu_features.hpp"
#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {
namespace {

const PrefilterKernels& prefilter_kernels_of(const MomentSourceState& state) {
    // The backing is untyped memory, so this cast relies on make having been given a block that
    // holds a PrefilterKernels.
    return *static_cast<const PrefilterKernels*>(state.prefilter_kernels.data());
}

const DecimatorKernels& decimator_kernels_of(const MomentSourceState& state) {
    // decimator_plan refers to a whole ReconstructedPhasePlan, not to bare decimator kernels, so
    // the cast goes to the plan and then picks the member.
    return static_cast<const ReconstructedPhasePlan*>(state.source.decimator_plan.data())->decimator;
}

bool finite(const Enclosure& e) { return std::isfinite(e.lower) && std::isfinite(e.upper); }

// [lo, hi] = [-0.45 rate, 0.45 rate] in f32; a NaN frequency passes.
float clamp_frequency(float f, float rate) {
    const float hi = 0.45f * rate;
    const float lo = -0.45f * rate;
    // Written so that equal bounds pass, while a NaN rate, for which hi < lo is false, is still
    // caught by the second test.
    pcm_core::require(!(hi < lo) && !std::isnan(hi), "source frequency bounds are ordered");
    // A NaN is handed on so that the push replaces it with 440 Hz. An infinite frequency is
    // clamped here and never reaches that fallback: at a rate of 48000, plus infinity becomes
    // about 21600 Hz.
    return std::isnan(f) ? f : std::clamp(f, lo, hi);
}

void add_work(modular::RenderWorkTotals& totals, const PhaseMixtureWork& work) {
    modular::RenderWorkTotals frame;
    // Counter 0 counts the frame itself and the work counters follow from index 1. Failed frames
    // that go through the fail lambda in render_frame are counted too.
    frame.counters[0] = 1;
    const auto counters = work_counters(work);
    std::copy(counters.begin(), counters.end(), frame.counters.begin() + 1);
    modular::RenderWorkTotals::accumulate(totals, frame);
}

}  // namespace

PhaseMixtureWork PhaseRenderFailure::work() const {
    return std::visit(
        [](const auto& v) -> PhaseMixtureWork {
            using T = std::decay_t<decltype(v)>;
            // An integration failure carries the work inside its own error. The two kinds in the
            // next branch arise before render_sample is called and so have no work to report. A
            // new alternative without a work member would fail to compile in the last branch.
            if constexpr (std::is_same_v<T, Integration>) {
                return v.error.work;
            } else if constexpr (std::is_same_v<T, UnsupportedArithmetic> || std::is_same_v<T, LookupRateMismatch>) {
                return PhaseMixtureWork{};
            } else {
                return v.work;
            }
        },
        value);
}

Enclosure DenseAlignmentHistory::get(std::span<const Enclosure, mixture_slot_count> window, std::size_t start,
                                     std::size_t k) {
    // The bound is on the sum, since start is an offset into the window and not a check on k
    // alone.
    pcm_core::require(start + k < mixture_slot_count, "dense alignment window index");
    return window[start + k];
}

std::expected<AlignedMoments, AlignmentFailure> SourceMoments::align_dense(
    const DenseAlignmentHistory& history, const std::array<double, mixture_slot_count>& samples,
    const std::array<Enclosure, mixture_slot_count>& enclosures) {
    // All samples are tested before any enclosure, so a bad sample in slot 5 is reported ahead of
    // a bad enclosure in slot 0. The test covers the whole block, including the tail that is only
    // stored for the next call.
    for (std::size_t i = 0; i < mixture_slot_count; ++i) {
        if (!std::isfinite(samples[i])) {
            return std::unexpected(AlignmentFailure{PrefilterFailureKind::Plain, i});
        }
    }
    for (std::size_t i = 0; i < mixture_slot_count; ++i) {
        if (!finite(enclosures[i])) {
            return std::unexpected(AlignmentFailure{PrefilterFailureKind::Enclosure, i});
        }
    }
    // The block is delayed by dense_alignment_length slots: the output starts with the stored tail
    // of the previous block and continues with the first `fresh` slots of this one. Input slot 0
    // thus lands in output slot dense_alignment_length.
    constexpr std::size_t fresh = mixture_slot_count - dense_alignment_length;
    AlignedMoments out;
    std::copy(history.enclosures.begin(), history.enclosures.end(), out.enclosures.begin());
    std::copy(history.samples.begin(), history.samples.end(), out.samples.begin());
    std::copy_n(enclosures.begin(), fresh, out.enclosures.begin() + dense_alignment_length);
    std::copy_n(samples.begin(), fresh, out.samples.begin() + dense_alignment_length);
    // The slots that did not fit become the history for the next block. It is returned in the
    // result, not written to the argument, so a later failure leaves the stored history untouched.
    for (std::size_t k = 0; k < dense_alignment_length; ++k) {
        out.history.enclosures[k] = DenseAlignmentHistory::get(enclosures, fresh, k);
        out.history.samples[k] = samples[fresh + k];
    }
    return out;
}

CardinalPolynomial SourceHistory::trajectory(SourceHistoryState& copy, const SourceControls& controls, float rate) {
    // The push must come first: the rows below read the history with the new sample already in its
    // last entry.
    const double inc = push(copy, controls, rate);
    CardinalPolynomial p;
    const auto set_row = [&](std::size_t j, double phase) {
        const SourceHistoryEntry& e = copy.history[j];
        double* row = &p.samples[j * trajectory_component_count];
        row[0] = phase;
        row[1] = e.phase_modulation;
        row[2] = e.amplitude;
        row[3] = e.morph;
        row[4] = e.frequency;
    };
    constexpr std::size_t centre = 9;
    double phase = copy.history[centre].phase;
    set_row(centre, phase);
    // Walks from row 8 down to row 0. With phase 0.9 at the centre and a constant increment of
    // 0.2, row 8 gets 0.7, row 5 about 0.1 and row 4 about -0.1; the rows are deliberately left
    // unwrapped, so that the trajectory has no jumps.
    for (std::size_t j = centre; j-- > 0;) {
        phase -= copy.history[j].increment;
        set_row(j, phase);
    }
    // The running phase ended at row 0, so it is set back to the centre before going forward.
    phase = copy.history[centre].phase;
    for (std::size_t j = centre + 1; j < source_history_length; ++j) {
        phase += copy.history[j - 1].increment;
        set_row(j, phase);
    }
    // Exact equality, as in history_is_linear. The rows are unwrapped in either case, and the flag
    // and increment travel with them.
    p.linear = std::all_of(copy.history.begin(), copy.history.end(),
                           [inc](const SourceHistoryEntry& e) { return e.increment == inc; });
    p.increment = inc;
    return p;
}

MomentBank clone_moment_bank(const MomentBank& bank) {
    // A bank that failed preparation is cloned as its failure code, so a clone reports the same
    // failure when it is rendered.
    if (const auto* plan = std::get_if<dsp_core::SharedBacking>(&bank)) {
        return MomentBank(plan->clone_strong());
    }
    return MomentBank(std::get<wavetable::PhasePreparationFailure>(bank));
}

MixtureIntegrator moment20_integrator_settings() {
    // The result of make is dereferenced with no test here, so a changed constant must still be
    // one that make accepts.
    return *MixtureIntegrator::make(3.75e-7, 0.25, 16384, 81920, 64, 32, dsp_core::simd_has_avx2());
}

std::unique_ptr<MomentSourceState> MomentSourceState::make(dsp_core::SharedBacking plan,
                                                           dsp_core::SharedBacking prefilter, bool with_alignment,
                                                           float rate, double start, MomentBank moment_bank,
                                                           const MixtureIntegrator& integrator) {
    auto state = std::unique_ptr<MomentSourceState>(new MomentSourceState{
        SharedSourceState::allocate(std::move(plan), rate, start),
        std::move(prefilter),
        PrefilterHistory{},
        std::make_unique<DecimatorBoundsState>(),
        PrefilterEnclosureHistory{},
        with_alignment ? std::optional<DenseAlignmentHistory>(DenseAlignmentHistory{}) : std::nullopt,
        std::move(moment_bank),
        integrator,
        modular::TuningCache{0xffffffffu, 1.0f},
    });
    return state;
}

std::expected<MomentSampleResult, PhaseRenderFailure> MomentSourceState::render_sample(
    const SourceControls& controls, const wavetable::WavetableMixturePlan& plan) const {
    using F = PhaseRenderFailure;
    MomentSampleResult result;
    // The push inside trajectory changes this copy, not the source itself. The method is const,
    // and everything that moves on is returned in the result for render_frame to commit.
    result.source = SourceHistoryState{source.phase, source.history, source.primed};
    const CardinalPolynomial trajectory = SourceHistory::trajectory(result.source, controls, source.rate);

    // A reference into the result, so the failures built below copy the counts that the
    // integration has filled in.
    PhaseMixtureWork& work = result.work;
    auto moments = MixtureIntegrator::integrate_interval(integrator, trajectory, plan, work);
    if (!moments) {
        return std::unexpected(F{F::Integration{moments.error()}});
    }

    auto filtered = MomentPrefilter::filter_block(prefilter_kernels_of(*this), prefilter, *moments, enclosure_history);
    if (!filtered) {
        const PrefilterFailure f = filtered.error();
        // A failure in the plain samples is reported as Prefilter, one in the enclosures as
        // Bounds, with the same slot index.
        if (f.kind == PrefilterFailureKind::Plain) {
            return std::unexpected(F{F::Prefilter{f.index, work}});
        }
        return std::unexpected(F{F::Bounds{BoundsFailure{BoundsFailure::Prefilter{f.index}}, work}});
    }
    result.prefilter = filtered->history;
    result.enclosure_history = filtered->enclosure_history;
    std::array<Enclosure, mixture_slot_count> enclosures = filtered->enclosures;
    std::array<double, mixture_slot_count> samples = filtered->samples;

    // Samples and enclosures are delayed together, so that slot i of both still describes the same
    // sub-sample when the two decimations run.
    if (alignment) {
        auto aligned = SourceMoments::align_dense(*alignment, samples, enclosures);
        if (!aligned) {
            // Alignment failures are reported as non-finite values at the decimator's input,
            // because the aligned block is what it would have read.
            const PhaseReturnFailure at{aligned.error().index, DecimationStage::Input};
            if (aligned.error().kind == PrefilterFailureKind::Plain) {
                return std::unexpected(F{F::Return{at, work}});
            }
            return std::unexpected(F{F::Bounds{BoundsFailure{BoundsFailure::Return{at}}, work}});
        }
        enclosures = aligned->enclosures;
        samples = aligned->samples;
        result.alignment = aligned->history;
        result.aligned = true;
    }

    const DecimatorKernels& kernels = decimator_kernels_of(*this);
    // The decimator runs on a copy. The stored one has to stay unchanged, as the bounds can still
    // fail after this step.
    result.decimator = *source.decimator;
    const DecimationOutcome y = decimate_checked(result.decimator, kernels, samples);
    if (!y) {
        return std::unexpected(F{F::Return{PhaseReturnFailure{y.error().index, y.error().stage}, work}});
    }
    // The bounds follow the same path with the same kernels, on enclosures instead of samples, and
    // keep their own history.
    result.bounds = *bounds;
    const DecimationBoundsOutcome b = DecimatorBounds::target(result.bounds, kernels, enclosures);
    if (!b) {
        const PhaseReturnFailure at{b.error().index, b.error().stage};
        return std::unexpected(F{F::Bounds{BoundsFailure{BoundsFailure::Return{at}}, work}});
    }

    const F output_failure{F::Bounds{BoundsFailure{BoundsFailure::Output{}}, work}};
    if (!std::isfinite(*y) || !finite(*b)) {
        return std::unexpected(output_failure);
    }
    double e = 0.0;
    // An enclosure that is exactly the point y has error 0, with no subtraction needed.
    if (!(b->lower == *y && *y == b->upper)) {
        // The error is the greatest distance from y to a point of the enclosure. For y = 0.5 and
        // bounds [0.25, 0.625] the difference is [-0.125, 0.25], apart from rounding, and e is
        // 0.25. If y lies above the whole interval, both ends are non-negative and the upper end
        // is the distance; below it, the negated lower end is. A y outside its bounds is thus not
        // a failure but a larger error.
        const Enclosure d = Enclosure::sub(Enclosure{*y, *y}, *b);
        if (d.lower >= 0.0) {
            e = d.upper;
        } else if (d.upper <= 0.0) {
            e = -d.lower;
        } else {
            e = std::isnan(-d.lower) ? d.upper : std::max(d.upper, -d.lower);
        }
    }
    if (!std::isfinite(e)) {
        return std::unexpected(output_failure);
    }
    result.y = *y;
    result.lower = b->lower;
    result.upper = b->upper;
    result.error = e;
    return result;
}

std::expected<float, SourceRenderFailure> MomentSourceNode::render_frame(MomentSourceState& state,
                                                                        std::span<const float> inputs,
                                                                        std::span<const float> parameters,
                                                                        float rate,
                                                                        modular::RenderWorkTotals& totals) {
    using K = SourceRenderFailure::Kind;
    // Returns before anything is counted in the totals, as no frame was attempted.
    if (const auto* code = std::get_if<wavetable::PhasePreparationFailure>(&state.moment_bank)) {
        return std::unexpected(SourceRenderFailure::of_preparation(*code));
    }
    const auto& plan = *static_cast<const wavetable::WavetableMixturePlan*>(
        std::get<dsp_core::SharedBacking>(state.moment_bank).data());
    // The highest indices read below are inputs[4] and parameters[7].
    pcm_core::require(inputs.size() >= 5 && parameters.size() >= 8, "wavetable source inputs and parameters");
    // The tuning cache advances with the rest of the state, on success only.
    modular::TuningCache tuning = state.tuning;
    const float f = clamp_frequency(modular::tuning_law_frequency(tuning, inputs, parameters), rate);
    // Both factors are widened before the product, which is therefore exact in binary64; the morph
    // sum is formed in binary32. The push later clamps all of these to their ranges.
    const SourceControls controls{static_cast<double>(parameters[7]) * static_cast<double>(inputs[3]), f,
                                  parameters[3], parameters[4] + inputs[4]};

    const auto fail = [&](PhaseRenderFailure failure) {
        // The work is read before the failure is moved from.
        add_work(totals, failure.work());
        return std::unexpected(SourceRenderFailure::of_phase(std::move(failure)));
    };
    const double expected = static_cast<double>(rate) * 32.0;
    // The plan must have been prepared for 32 sub-samples per output sample: at 48000 Hz it needs
    // a rate of 1536000. Written as a negated equality so that a NaN on either side also fails.
    if (!(plan.rate() == expected)) {
        return fail(PhaseRenderFailure{PhaseRenderFailure::LookupRateMismatch{expected, plan.rate()}});
    }
    if (!wavetable::validated_arithmetic_environment()) {
        return fail(PhaseRenderFailure{PhaseRenderFailure::UnsupportedArithmetic{}});
    }
    auto result = state.render_sample(controls, plan);
    if (!result) {
        return fail(std::move(result.error()));
    }

    // From here on nothing in the sample's computation can fail, so the copies are written back.
    // Plain and enclosure histories go together; committing one without the other would leave
    // bounds that belong to a different signal.
    SharedSourceState& s = state.source;
    s.phase = result->source.phase;
    s.history = result->source.history;
    s.primed = result->source.primed;
    state.prefilter = result->prefilter;
    state.enclosure_history = result->enclosure_history;
    *s.decimator = result->decimator;
    *state.bounds = result->bounds;
    if (result->aligned && state.alignment) {
        *state.alignment = result->alignment;
    }
    state.tuning = tuning;
    state.last_lower = result->lower;
    state.last_upper = result->upper;
    state.last_error = result->error;
    add_work(totals, result->work);
    const float y = static_cast<float>(result->y);
    // render_sample has checked the binary64 value, but a finite one beyond the binary32 range
    // does not survive the narrowing, so the test is repeated.
    if (!std::isfinite(y)) {
        return std::unexpected(SourceRenderFailure{K::NonfiniteSample});
    }
    return y;
}

void MomentSourceNode::reset_phase(MomentSourceState& state, double phase) {
    // Clears phase, source history and plain decimator; the rest below clears what this source
    // adds. The tuning cache, the last bounds and the moment bank are kept.
    SineKernelSource::reset_phase(state.source, phase);
    state.prefilter = PrefilterHistory{};
    state.enclosure_history = PrefilterEnclosureHistory{};
    *state.bounds = DecimatorBoundsState{};
    // Only the contents are cleared. The optional stays engaged, so the state goes on aligning
    // after a reset.
    if (state.alignment) {
        *state.alignment = DenseAlignmentHistory{};
    }
}

void MomentSourceNode::checkpoint_copy(MomentSourceState& destination, const MomentSourceState& source) {
    if (&destination == &source) {
        return;
    }
    // Needed before the copy at the end, which dereferences the destination's alignment whenever
    // the source has one.
    pcm_core::require(destination.alignment.has_value() == source.alignment.has_value(), "checkpoint alignment");
    // The copy goes member by member, through the pointers the destination already holds. Plans,
    // prefilter kernels, moment bank and integrator are not copied, so both states should have
    // been made from the same ones.
    SharedSourceState& d = destination.source;
    const SharedSourceState& s = source.source;
    *d.decimator = *s.decimator;
    d.phase = s.phase;
    d.history = s.history;
    d.primed = s.primed;
    d.rate = s.rate;
    destination.prefilter = source.prefilter;
    destination.enclosure_history = source.enclosure_history;
    *destination.bounds = *source.bounds;
    if (source.alignment) {
        *destination.alignment = *source.alignment;
    }
    destination.tuning = source.tuning;
    destination.last_lower = source.last_lower;
    destination.last_upper = source.last_upper;
    destination.last_error = source.last_error;
}

}  // namespace synth_core::phase_reconstruction
