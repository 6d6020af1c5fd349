// Modulation of a node's parameters by signals of its voice: the overlay
// that saves the unmodulated bases, adds one frame's expression values on
// top (clamped to each parameter's domain) and takes them off again, the
// three evaluation laws of an expression, and the dense kernels that apply
// contiguous runs of targets four or eight at a time.
//
// Every pass and restore works in place on arrays built with the overlay;
// nothing here allocates after construction. An overlay belongs to the
// thread that renders its voice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "synth_core/kernel_level.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "../precise.hpp"

namespace synth_core::modular {

struct ModulationOverlay {
    OffsetLaw offset_law = OffsetLaw::Binary64;
    bool has_offset_slots = false;
    std::vector<double> offset_slots;  // one word per slot, two (high, low) under DoubleDouble
    std::vector<float> saved_bases;
    std::vector<ParameterDomain> domains;
    bool has_wide_bases = false;
    std::vector<double> wide_bases;
    bool applied = false;
    KernelSimdLevel kernel_level = KernelSimdLevel::Portable;

    // The overlay of a node's plan; none when the layout is absent. Stops
    // on a layout that does not fit the plan ("modulation storage
    // topology", "modulation target count", "modulation expression count",
    // "planned modulation target").
    static std::optional<ModulationOverlay> build(const ModulationPlan& plan,
                                                  std::span<const ParameterDescriptor> descriptors,
                                                  const std::optional<ModulationLayout>& layout, float sample_rate);
    // Whether this overlay's shape fits the plan.
    bool matches_plan(const ModulationPlan& plan) const;
    // The whole state of a twin built from the same plan, without
    // allocating.
    void copy_from(const ModulationOverlay& source);
    std::uint64_t slot_count() const;
};

// An absent overlay fits exactly the plans without targets.
bool overlay_matches_plan(const std::optional<ModulationOverlay>& overlay, const ModulationPlan& plan);

// The plain law: terms added to -0 in plan order, depth and offset
// rounded to binary32 first.
double evaluate_expression(const ModulationExpression& expression, std::span<const double> signals);
// The compensated law: the terms summed with error-free transformations.
double evaluate_expression_compensated(const ModulationExpression& expression, std::span<const double> signals);
// The double-double law: full binary64 depth and offset, exact products,
// every addition error-free; (high, low).
DoubleDouble evaluate_terms_double_double(const ModulationExpression& expression,
                                          std::span<const double> signals);

// The binary32 passes over binary32 or binary64 signals.
void evaluate_voice_modulation(ModulationOverlay& overlay, std::span<float> parameters, const ModulationPlan& plan,
                               std::span<const float> signals);
void modulate_from_wide_sources(ModulationOverlay& overlay, std::span<float> parameters,
                                const ModulationPlan& plan, std::span<const double> signals);
void restore_modulation_bases(ModulationOverlay& overlay, std::span<float> parameters, const ModulationPlan& plan);
// The binary64 pass over binary64 parameters (double-double for a precise
// plan) and its restore.
void project_wide_modulation(ModulationOverlay& overlay, std::span<double> parameters, const ModulationPlan& plan,
                             std::span<const double> signals);
void restore_wide_modulation_bases(ModulationOverlay& overlay, std::span<double> parameters,
                                   const ModulationPlan& plan);

// Parameter 5 of a node's array in the array's own precision.
ParameterValue read_parameter_value(std::span<const float> parameters);
ParameterValue read_parameter_value(std::span<const double> parameters);

// One run of the dense kernels: parameter k (of `count`) takes
// values[indices[k]]; a zero value keeps the parameter, any other one
// gives clamp(value + parameter) rounded to binary32. All levels give the
// same bits.
struct DenseRunView {
    float* parameters = nullptr;
    const ParameterDomain* domains = nullptr;
    const double* values = nullptr;
    const std::uint64_t* indices = nullptr;
    std::size_t count = 0;
};
void apply_dense_scalar(const DenseRunView& run);
// Four targets of a run (256-bit lanes; the processor must have AVX2).
void apply_dense_four(float* parameters, const ParameterDomain* domains, const double* values,
                      const std::uint64_t* indices);
void apply_dense_avx2(const DenseRunView& run);
void apply_dense_avx512(const DenseRunView& run);
// The one-target rule the kernels share.
inline float modulated_value(float base, double value, ParameterDomain domain) {
    if (value == 0.0) {
        return base;
    }
    double t = value + static_cast<double>(base);
    if (t < static_cast<double>(domain.minimum)) {
        t = static_cast<double>(domain.minimum);
    }
    if (t > static_cast<double>(domain.maximum)) {
        t = static_cast<double>(domain.maximum);
    }
    return static_cast<float>(t);
}

}  // namespace synth_core::modular
