// The reader-polynomial completion of a panel: when every component's
// table position stays strictly inside one cell for the whole panel, the
// panel's moments are the sum of the components' cell moments, widened by
// the mixture's read error and accepted when every radius is within its
// tolerance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/taylor/accumulation/convolution.hpp"
#include "synth/wavetable/reconstruction/mixture/classify.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::phase_reconstruction {

// Channels 0 and 1 over the slot position, each widened once by [1, 1];
// none for a step that is not a positive finite number, a refused position
// or a non-finite value.
std::optional<std::array<Enclosure, 2>> slot_values_ch01(const ControlViews& views, std::uint64_t slot, double b,
                                                         double c, double d);

enum class ReaderPolynomialStatus : std::uint8_t { NotCompleted = 0, Completed = 1, Failed = 2 };

struct ReaderPolynomialOutcome {
    ReaderPolynomialStatus status = ReaderPolynomialStatus::NotCompleted;
    std::array<Enclosure, mixture_lane_count> moments{};                  // when completed
    PhaseMixtureFailure failure = PhaseMixtureFailure::WorkBudgetExceeded;  // when failed
};

struct ReaderPolynomialRequest {
    const wavetable::WavetableMixturePlan* plan = nullptr;
    std::array<Enclosure, mixture_lane_count> weights{};
    std::array<double, mixture_lane_count> tolerances{};
    double read_allowance = 0.0;               // beta
    std::array<double, 2> amplitude_range{};   // channel 1 over the panel
};

ReaderPolynomialOutcome complete_reader_polynomial_panel(const ReaderPolynomialRequest& request,
                                                         const PanelExpansion& panel,
                                                         const wavetable::MixtureClassification& classification,
                                                         PhaseMixtureWork& work, MixtureSlotCache* slot_cache);

}  // namespace synth_core::phase_reconstruction
