// The mixture plan of a Moment20 wavetable source: which frequency range
// each mip level of its bank covers (with the crossfade towards the next
// level) and with what gain. Built once when the instrument's resources are
// laid out, after checking the floating-point environment that every
// validated step relies on; it holds the memory lease of its rows and gives
// it back when dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "dsp_core/memory.hpp"
#include "synth/wavetable/bank.hpp"
#include "synth_core/phase_failures.hpp"

namespace synth_core::wavetable {

const char* debug_name(PhasePreparationFailure failure);

struct MixturePlanRequest {
    SharedWavetableBank bank;
    double rate = 0.0;             // Hz (32 times the output rate for a Moment20 source)
    std::uint64_t levels = 0;      // plan rows to build
    std::uint64_t reserved_bytes = 0;
};

struct MixturePlanRow {
    std::uint64_t harmonic_count = 0;
    double range_start = 0.0;  // L / h_(i-1); for level 0, 0.5 L / h_0
    double range_width = 0.0;  // L / h_i - range_start
    double level_gain = 0.0;

    friend bool operator==(const MixturePlanRow&, const MixturePlanRow&) = default;
};

// Whether the processor's control word is the default one (round to
// nearest, exceptions masked, no flush-to-zero or denormals-are-zero).
bool validated_arithmetic_environment();

class WavetableMixturePlan {
public:
    // The plan, or UnsupportedArithmetic (control word not default),
    // HarmonicPreparation (no level asked for, or more than the bank has
    // levels or gains) or NonfiniteBounds (a limit or row field negative or
    // not finite); a failure releases the lease. A lease whose size is not
    // the request's (reserved_bytes in one allocation, or nothing) stops
    // the program.
    [[nodiscard]] static std::expected<WavetableMixturePlan, PhasePreparationFailure> prepare(
        const MixturePlanRequest& request, std::optional<dsp_core::SynthesisReservation> lease);

    const SharedWavetableBank& bank() const { return bank_; }
    const std::vector<MixturePlanRow>& rows() const { return rows_; }
    double rate() const { return rate_; }
    double limit() const { return limit_; }  // 0.45 x rate
    const std::optional<dsp_core::SynthesisReservation>& lease() const { return lease_; }

private:
    WavetableMixturePlan() = default;
    SharedWavetableBank bank_;
    std::vector<MixturePlanRow> rows_;
    double rate_ = 0.0;
    double limit_ = 0.0;
    std::optional<dsp_core::SynthesisReservation> lease_;
};

// Plain binary64 rows; a row past the bank's levels or gains stops the
// program.
std::vector<MixturePlanRow> build_mixture_plan_rows(std::uint64_t levels, const WavetableBank& bank, double limit);

}  // namespace synth_core::wavetable
