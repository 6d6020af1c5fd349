// The three ways a step of the mixture integration can end: done with a
// result, declined (another route must take the work over), or failed with
// the record of the whole integration's failure.
#pragma once

#include <utility>
#include <variant>

#include "synth/phase_reconstruction/integration/mixture/integrator/records.hpp"

namespace synth_core::phase_reconstruction {

template <class T>
class StepOutcome {
public:
    static StepOutcome done(T value) { return StepOutcome(std::in_place_index<1>, std::move(value)); }
    static StepOutcome declined() { return StepOutcome(std::in_place_index<0>); }
    static StepOutcome failed(PhaseMixtureIntegrationError error) {
        return StepOutcome(std::in_place_index<2>, std::move(error));
    }

    bool is_done() const { return state_.index() == 1; }
    bool is_declined() const { return state_.index() == 0; }
    bool is_failed() const { return state_.index() == 2; }

    T& value() { return std::get<1>(state_); }
    const T& value() const { return std::get<1>(state_); }
    const PhaseMixtureIntegrationError& error() const { return std::get<2>(state_); }

private:
    template <std::size_t I, class... Args>
    explicit StepOutcome(std::in_place_index_t<I> index, Args&&... args) : state_(index, std::forward<Args>(args)...) {}
    std::variant<std::monostate, T, PhaseMixtureIntegrationError> state_;
};

}  // namespace synth_core::phase_reconstruction
