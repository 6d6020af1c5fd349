#include <algorithm>
#include <array>
#include <tuple>

#include "fx_core/oversample/fir_designs.hpp"
#include "synth_core/generator_return.hpp"

namespace synth_core {

GeneratorReturnPlan GeneratorReturnPlan::create() {
    GeneratorReturnPlan plan;
    const std::array<float, 24> halfband = fx_core::HalfbandFir::design_24_tap();
    std::copy(halfband.begin(), halfband.end(), plan.halfband.begin());
    // The fixed-size design: a build spends exactly its plan, and a vector
    // here would be one allocation beyond it.
    const std::array<float, 79> lowpass = fx_core::AntiAliasFir::design_79_tap_array();
    static_assert(std::tuple_size_v<decltype(lowpass)> == std::tuple_size_v<decltype(plan.lowpass)>);
    std::copy(lowpass.begin(), lowpass.end(), plan.lowpass.begin());
    return plan;
}

}  // namespace synth_core
