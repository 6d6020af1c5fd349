// The wavetable mixture plan.
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

#include <immintrin.h>

#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::wavetable {

namespace {

bool plan_bound_valid(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

const char* debug_name(PhasePreparationFailure failure) {
    switch (failure) {
        case PhasePreparationFailure::InvalidRate: return "InvalidRate";
        case PhasePreparationFailure::UnsupportedArithmetic: return "UnsupportedArithmetic";
        case PhasePreparationFailure::HarmonicPreparation: return "HarmonicPreparation";
        case PhasePreparationFailure::TaylorPreparation: return "TaylorPreparation";
        case PhasePreparationFailure::ReaderPreparation: return "ReaderPreparation";
        case PhasePreparationFailure::NonfiniteBounds: return "NonfiniteBounds";
    }
    // Reached only by a value that is none of the enumerators.
    return "PhasePreparationFailure";
}

// The mask drops the six sticky exception flags of MXCSR, which earlier arithmetic may have set.
// The rest must be the default state: all exceptions masked, rounding to nearest, and no flushing
// of subnormals, on which the error bounds rely.
bool validated_arithmetic_environment() { return (_mm_getcsr() & 0xFFC0u) == 0x1F80u; }

// Each range ends where the level's top harmonic reaches the limit, and the next one starts there.
// With limit 21600 and harmonics 400 and 200, row 0 starts at 27 with width 27, and row 1 starts
// at 54 with width 54. Row 0 has no predecessor, so it starts at half its end.
std::vector<MixturePlanRow> build_mixture_plan_rows(std::uint64_t levels, const WavetableBank& bank, double limit) {
    std::vector<MixturePlanRow> rows;
    rows.reserve(static_cast<std::size_t>(levels));
    for (std::uint64_t i = 0; i < levels; ++i) {
        pcm_core::require(i < bank.levels().size() && i < bank.gains().size(),
                          "mixture plan row within the bank's levels and gains");
        const std::uint64_t h = bank.levels()[i].harmonics;
        MixturePlanRow row;
        row.harmonic_count = h;
        row.level_gain = bank.gains()[i];
        if (i == 0) {
            const double top = limit / static_cast<double>(h);
            row.range_start = 0.5 * top;
            row.range_width = top - row.range_start;
        } else {
            const double start = limit / static_cast<double>(bank.levels()[i - 1].harmonics);
            row.range_start = start;
            // Negative if a level has more harmonics than the one before it, which prepare then
            // refuses.
            row.range_width = limit / static_cast<double>(h) - start;
        }
        rows.push_back(row);
    }
    return rows;
}

// Builds the rows and hands over the lease only on success; each returned failure releases it
// first. The arithmetic environment is checked before any bound is computed.
std::expected<WavetableMixturePlan, PhasePreparationFailure> WavetableMixturePlan::prepare(
    const MixturePlanRequest& request, std::optional<dsp_core::SynthesisReservation> lease) {
    if (!validated_arithmetic_environment()) {
        lease.reset();
        return std::unexpected(PhasePreparationFailure::UnsupportedArithmetic);
    }
    if (lease) {
        // A reservation with bytes counts as one allocation, an empty one as none.
        const std::uint64_t allocations = request.reserved_bytes > 0 ? 1 : 0;
        pcm_core::require(lease->bytes() == request.reserved_bytes && lease->allocations() == allocations,
                          "rate binding geometry lease mismatch");
    }
    pcm_core::require(request.bank != nullptr, "a mixture plan needs a bank");
    const WavetableBank& bank = *request.bank;
    // Checked ahead of the row builder, where too many levels would break a precondition instead
    // of returning a failure.
    if (request.levels == 0 || request.levels > bank.levels().size() || request.levels > bank.gains().size()) {
        lease.reset();
        return std::unexpected(PhasePreparationFailure::HarmonicPreparation);
    }
    const double limit = 0.45 * request.rate;
    std::vector<MixturePlanRow> rows = build_mixture_plan_rows(request.levels, bank, limit);
    // Catches a negative or non-finite rate through the limit, and a harmonic count of zero
    // through the infinite or NaN range it produces.
    bool valid = plan_bound_valid(limit);
    for (const MixturePlanRow& row : rows) {
        valid = valid && plan_bound_valid(row.range_start) && plan_bound_valid(row.range_width) &&
                plan_bound_valid(row.level_gain);
    }
    if (!valid) {
        lease.reset();
        return std::unexpected(PhasePreparationFailure::NonfiniteBounds);
    }
    WavetableMixturePlan plan;
    plan.bank_ = request.bank;
    rows.shrink_to_fit();
    plan.rows_ = std::move(rows);
    plan.rate_ = request.rate;
    plan.limit_ = limit;
    plan.lease_ = std::move(lease);
    return plan;
}

}  // namespace synth_core::wavetable
