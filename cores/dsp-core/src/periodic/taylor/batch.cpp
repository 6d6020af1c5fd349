// Filling and finishing the lanes of a Taylor batch.
#include <cmath>

#include "dsp_core/periodic/taylor.hpp"
#include "pcm_core/precondition.hpp"

namespace dsp_core {

// Settles a lane when no rotor could be formed: a constant series gets the value in every
// coefficient, while an oscillating one is marked as without a result and its coefficients are
// left untouched.
void TaylorBatch::fill_lanes(TaylorLane& lane, Enclosure value, const PeriodicSeries& series) {
    lane.some = series.constant;
    if (series.constant) {
        lane.coefficients.fill(value);
    }
}

namespace {

// Finishes one lane from the sums gathered by prepare_taylor_batch. Lanes serves only to check the
// index; the work is the same for every batch size.
template <std::size_t Lanes>
void taylor_batch_evaluate(TaylorLane& out, const TaylorBatchContext& context, std::size_t j) {
    pcm_core::require(j < Lanes && j < context.series.size() && j < context.accumulators.size(),
                      "the lane index must lie within the batch");
    const PeriodicSeries& series = context.series[j];
    if (series.constant) {
        out.some = true;
        out.coefficients.fill(context.constant);
        return;
    }
    const TaylorAccumulator& acc = context.accumulators[j];
    // Check all the sums before writing any coefficient, so a lane with one infinite or NaN bound
    // is refused as a whole and never half filled.
    for (const Enclosure& e : acc) {
        if (!std::isfinite(e.lower) || !std::isfinite(e.upper)) {
            out.some = false;
            return;
        }
    }
    out.some = true;
    for (std::size_t n = 0; n < acc.size(); ++n) {
        // The bound limits the coefficient's absolute value, so it may cut what interval
        // arithmetic overestimates: [-1.3, 0.4] with bound 1 becomes [-1, 0.4].
        const double bound = series.coefficient_bounds[n];
        out.coefficients[n] = Enclosure::clamp_into(acc[n], -bound, bound);
    }
}

}  // namespace

void taylor_batch_evaluate_x1(TaylorLane& out, const TaylorBatchContext& context, std::size_t j) {
    taylor_batch_evaluate<1>(out, context, j);
}
void taylor_batch_evaluate_x2(TaylorLane& out, const TaylorBatchContext& context, std::size_t j) {
    taylor_batch_evaluate<2>(out, context, j);
}
void taylor_batch_evaluate_x3(TaylorLane& out, const TaylorBatchContext& context, std::size_t j) {
    taylor_batch_evaluate<3>(out, context, j);
}
void taylor_batch_evaluate_x4(TaylorLane& out, const TaylorBatchContext& context, std::size_t j) {
    taylor_batch_evaluate<4>(out, context, j);
}

}  // namespace dsp_core
