// What a modular instrument's staged rendering last reported, for tools.
#pragma once

#include <cstdint>
#include <optional>

#include "synth_core/errors.hpp"
#include "synth_core/instrument.hpp"

namespace synth_core {

struct StagedReportSummary {
    std::uint64_t frames = 0;  // committed in the last staged block
    std::optional<InstrumentRenderFault> fault;
    std::uint64_t work_frames = 0;
    bool work_saturated = false;
};

// None for an instrument that is not modular or has no staged storage.
std::optional<StagedReportSummary> last_staged_report(const SynthInstrument& instrument);

}  // namespace synth_core
