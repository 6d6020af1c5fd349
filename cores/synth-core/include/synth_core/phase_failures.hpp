// The failure records of a Moment20 wavetable source: the mixture
// integrator's work counters and failure, the decimation stage names, and
// the failures of one rendered sample that a source render failure carries.
// Plain values; nothing here allocates.
#pragma once

#include <cstdint>
#include <variant>

namespace synth_core::wavetable {

// Why a Moment20 source's preparation failed; stored in place of the plan.
enum class PhasePreparationFailure : std::uint8_t {
    InvalidRate = 0,
    UnsupportedArithmetic = 1,
    HarmonicPreparation = 2,
    TaylorPreparation = 3,
    ReaderPreparation = 4,
    NonfiniteBounds = 5,
};

}  // namespace synth_core::wavetable

namespace synth_core::phase_reconstruction {

// The work of one output interval, in the order of its debug form.
struct PhaseMixtureWork {
    std::uint32_t candidate_panels = 0;
    std::uint32_t stable_panels = 0;
    std::uint32_t boundary_panels = 0;
    std::uint32_t component_attempts = 0;
    std::uint32_t taylor_preparation_failures = 0;
    std::uint32_t taylor_preflight_refinements = 0;
    std::uint32_t taylor_completion_attempts = 0;
    std::uint32_t taylor_completion_failures = 0;
    std::uint32_t reader_hull_calls = 0;
    std::uint32_t boundary_admitted_panels = 0;
    std::uint64_t zero_components = 0;
    std::uint32_t affine_attempts = 0;
    std::uint32_t affine_component_attempts = 0;
    std::uint32_t affine_admitted_intervals = 0;
    std::uint32_t affine_harmonics = 0;
    std::uint32_t affine_series_terms = 0;
    std::uint32_t reader_affine_attempts = 0;
    std::uint32_t reader_cell_pieces = 0;
    std::uint32_t reader_cell_boundaries = 0;
    std::uint32_t reader_affine_admitted_intervals = 0;
    std::uint32_t reader_polynomial_attempts = 0;
    std::uint32_t reader_polynomial_component_evaluations = 0;
    std::uint32_t reader_polynomial_radius_evaluations = 0;
    std::uint32_t reader_polynomial_admitted_panels = 0;
    std::uint32_t reader_polynomial_fallbacks = 0;
    std::uint32_t derivative_anchor_builds = 0;
    std::uint32_t derivative_anchor_shifts = 0;
    std::uint32_t derivative_anchor_completion_attempts = 0;
    std::uint32_t derivative_anchor_fallbacks = 0;
    std::uint32_t reader_moment_blocks = 0;
    std::uint32_t reader_moment_cells = 0;
    std::uint32_t reader_moment_fallbacks = 0;

    friend bool operator==(const PhaseMixtureWork&, const PhaseMixtureWork&) = default;
};
enum class PhaseMixtureFailure : std::uint8_t {
    InvalidInterval = 0,
    InvalidTrajectory = 1,
    NonfiniteEnclosure = 2,
    WorkBudgetExceeded = 3,
    ComponentBudgetExceeded = 4,
    BoundaryBudgetExceeded = 5,
    DepthLimit = 6,
    PrecisionFloor = 7,
    AccuracyNotMet = 8,
};

struct PhaseMixtureIntegrationError {
    PhaseMixtureFailure failure = PhaseMixtureFailure::InvalidInterval;
    std::uint64_t interval_index = 0;  // the slot; 0 for the whole interval
    double begin = 0.0;                // slot fraction; 0.0 for the whole interval
    double end = 1.0;                  // slot fraction; 1.0 for the whole interval
    PhaseMixtureWork work;             // the counters when it arose

    // The failure of the whole interval, with zeroed counters.
    static PhaseMixtureIntegrationError whole_interval(PhaseMixtureFailure failure) {
        return {failure, 0, 0.0, 1.0, {}};
    }
    friend bool operator==(const PhaseMixtureIntegrationError&, const PhaseMixtureIntegrationError&) = default;
};

// The stages of the decimator cascade, as its failures name them.
enum class DecimationStage : std::uint8_t { Input, Halfband1, Halfband2, Halfband3, Halfband4, FinalReturn };

// A decimation failure: the first non-finite value's index among the
// stage's values (0 for FinalReturn).
struct PhaseReturnFailure {
    std::uint64_t lane = 0;
    DecimationStage stage = DecimationStage::Input;
    friend bool operator==(const PhaseReturnFailure&, const PhaseReturnFailure&) = default;
};

// A failure on the enclosure side of a sample.
struct BoundsFailure {
    // The prefilter's enclosure path failed at that sub-interval.
    struct Prefilter {
        std::uint64_t interval_index = 0;
        friend bool operator==(const Prefilter&, const Prefilter&) = default;
    };
    // The alignment or the bounds target met a non-finite enclosure.
    struct Return {
        PhaseReturnFailure failure;
        friend bool operator==(const Return&, const Return&) = default;
    };
    // The sample, its bounds or its error bound is not finite.
    struct Output {
        friend bool operator==(const Output&, const Output&) = default;
    };
    std::variant<Prefilter, Return, Output> value;
    friend bool operator==(const BoundsFailure&, const BoundsFailure&) = default;
};

// The failure of one Moment20 sample.
struct PhaseRenderFailure {
    // The floating-point control state is not the default one.
    struct UnsupportedArithmetic {
        friend bool operator==(const UnsupportedArithmetic&, const UnsupportedArithmetic&) = default;
    };
    // The mixture plan was prepared for another sub-sample rate.
    struct LookupRateMismatch {
        double expected = 0.0;  // rate x 32
        double actual = 0.0;    // the plan's rate
        friend bool operator==(const LookupRateMismatch&, const LookupRateMismatch&) = default;
    };
    struct Integration {
        PhaseMixtureIntegrationError error;
        friend bool operator==(const Integration&, const Integration&) = default;
    };
    // The prefilter's plain path failed at that sub-interval.
    struct Prefilter {
        std::uint64_t interval_index = 0;
        PhaseMixtureWork work;
        friend bool operator==(const Prefilter&, const Prefilter&) = default;
    };
    // The alignment's plain check or the checked decimator failed.
    struct Return {
        PhaseReturnFailure failure;
        PhaseMixtureWork work;
        friend bool operator==(const Return&, const Return&) = default;
    };
    struct Bounds {
        BoundsFailure failure;
        PhaseMixtureWork work;
        friend bool operator==(const Bounds&, const Bounds&) = default;
    };
    std::variant<UnsupportedArithmetic, LookupRateMismatch, Integration, Prefilter, Return, Bounds> value;

    // The sample's work as the failure carries it (zero for the checks that
    // run before the integrator).
    PhaseMixtureWork work() const;
    friend bool operator==(const PhaseRenderFailure&, const PhaseRenderFailure&) = default;
};

}  // namespace synth_core::phase_reconstruction
