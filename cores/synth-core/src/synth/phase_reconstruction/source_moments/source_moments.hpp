// The Moment20 wavetable source: per output sample the source pushes its
// controls into its 20-entry history, the mixture integrator integrates the
// wavetable mixture along the rebuilt trajectory over the 32 slots of the
// output interval, the moment prefilter turns the slot moments into 32
// sub-samples with their enclosures, a dense alignment history delays both
// streams by 28 sub-samples, and the checked decimator and its bounds
// target bring them back to one sample with a proven enclosure. Every piece
// of per-voice state is advanced on copies and written back only when the
// whole sample succeeds: a failed sample leaves the source as it was.
//
// Rendering allocates nothing; the plan and the kernels are shared
// read-only, a state belongs to the thread that renders its voice.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "dsp_core/enclosure.hpp"
#include "dsp_core/memory.hpp"
#include "synth_core/errors.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth/modular/runtime/work_totals.hpp"
#include "synth/phase_reconstruction/decimator/bounds/target.hpp"
#include "synth/phase_reconstruction/integration/mixture/integrator/records.hpp"
#include "synth/phase_reconstruction/prefilter/filters/filter.hpp"
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial/polynomial.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::phase_reconstruction {

inline constexpr std::size_t dense_alignment_length = 28;

// The last 28 prefiltered sub-samples and their enclosures, oldest first.
struct DenseAlignmentHistory {
    std::array<Enclosure, dense_alignment_length> enclosures{};
    std::array<double, dense_alignment_length> samples{};

    // The enclosure at start + k of a 32-entry window; start + k above 31
    // stops the program.
    static Enclosure get(std::span<const Enclosure, mixture_slot_count> window, std::size_t start, std::size_t k);
};

struct AlignedMoments {
    std::array<Enclosure, mixture_slot_count> enclosures;
    std::array<double, mixture_slot_count> samples;
    DenseAlignmentHistory history;
};

// A check of the aligned streams that failed: the first non-finite plain
// sample, or the first enclosure with a non-finite end.
struct AlignmentFailure {
    PrefilterFailureKind kind = PrefilterFailureKind::Plain;
    std::uint64_t index = 0;
    friend bool operator==(const AlignmentFailure&, const AlignmentFailure&) = default;
};

struct SourceMoments {
    // The history's 28 entries followed by the block's first 4; the block's
    // last 28 become the new history.
    [[nodiscard]] static std::expected<AlignedMoments, AlignmentFailure> align_dense(
        const DenseAlignmentHistory& history, const std::array<double, mixture_slot_count>& samples,
        const std::array<Enclosure, mixture_slot_count>& enclosures);
};

// The success of one sample; nothing of it is committed yet.
struct MomentSampleResult {
    bool aligned = false;
    DenseAlignmentHistory alignment;
    SourceHistoryState source;
    PrefilterHistory prefilter;
    PrefilterEnclosureHistory enclosure_history;
    DecimatorState decimator;
    DecimatorBoundsState bounds;
    double y = 0.0;
    double lower = 0.0;
    double upper = 0.0;
    double error = 0.0;  // e: the distance from y to the farther end of [lower, upper]
    PhaseMixtureWork work;
};

// The source's compiled moment bank: the shared mixture plan, or the code
// its preparation answered.
using MomentBank = std::variant<dsp_core::SharedBacking, wavetable::PhasePreparationFailure>;
// A second handle on the same plan, or the same code.
MomentBank clone_moment_bank(const MomentBank& bank);

// The per-voice state of a Moment20 wavetable source.
struct MomentSourceState {
    SharedSourceState source;
    dsp_core::SharedBacking prefilter_kernels;  // PrefilterKernels
    PrefilterHistory prefilter;
    std::unique_ptr<DecimatorBoundsState> bounds;
    PrefilterEnclosureHistory enclosure_history;
    std::optional<DenseAlignmentHistory> alignment;
    MomentBank moment_bank;
    MixtureIntegrator integrator;
    modular::TuningCache tuning;
    // The last successful sample's enclosure and error bound (zeros before
    // the first one).
    double last_lower = 0.0;
    double last_upper = 0.0;
    double last_error = 0.0;

    // Zeroed filters and an unprimed history on the plan; the moment bank
    // and the integrator settings as given, a fresh tuning cache.
    static std::unique_ptr<MomentSourceState> make(dsp_core::SharedBacking plan, dsp_core::SharedBacking prefilter,
                                                   bool with_alignment, float rate, double start,
                                                   MomentBank moment_bank, const MixtureIntegrator& integrator);

    // One sample on copies; touches no field of the state.
    [[nodiscard]] std::expected<MomentSampleResult, PhaseRenderFailure> render_sample(
        const SourceControls& controls, const wavetable::WavetableMixturePlan& plan) const;
};

// The settings every bound Moment20 source integrates with (packed kernels
// where the processor has AVX2).
MixtureIntegrator moment20_integrator_settings();

struct MomentSourceNode {
    // One sample of a Moment20 state: the sample, or the failure with the
    // state exactly as before (NonfiniteSample excepted: that sample has
    // been committed). The sample's work is added to `totals` except for a
    // stored preparation failure. At least 5 inputs and 8 parameters.
    [[nodiscard]] static std::expected<float, SourceRenderFailure> render_frame(
        MomentSourceState& state, std::span<const float> inputs, std::span<const float> parameters, float rate,
        modular::RenderWorkTotals& totals);
    // The source's phase reset, then every filter history zeroed.
    static void reset_phase(MomentSourceState& state, double phase);
    // The live state into its twin: decimator, phase, history, primed, rate,
    // both prefilter histories, the bounds state, the alignment history and
    // the tuning cache (the alignment's presence must agree: "checkpoint
    // alignment"). Handles, settings and kernels stay.
    static void checkpoint_copy(MomentSourceState& destination, const MomentSourceState& source);
};

}  // namespace synth_core::phase_reconstruction
