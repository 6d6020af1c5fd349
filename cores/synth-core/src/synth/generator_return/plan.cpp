#include <algorithm>
#include <vector>

#include "fx_core/oversample/fir_designs.hpp"
#include "pcm_core/precondition.hpp"
#include "synth_core/generator_return.hpp"

namespace synth_core {

GeneratorReturnPlan GeneratorReturnPlan::create() {
    GeneratorReturnPlan plan;
    const std::array<float, 24> halfband = fx_core::HalfbandFir::design_24_tap();
    std::copy(halfband.begin(), halfband.end(), plan.halfband.begin());
    const std::vector<float> lowpass = fx_core::AntiAliasFir::design_79_tap();
    pcm_core::require(lowpass.size() == plan.lowpass.size(), "complete stored host return");
    std::copy(lowpass.begin(), lowpass.end(), plan.lowpass.begin());
    return plan;
}

}  // namespace synth_core
