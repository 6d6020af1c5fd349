// What tools read of a modular instrument: its staged report and probe
// readings of its newest voice.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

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

// Node outputs of a modular instrument's newest sounding voice, at most
// eight; the probe's refusal code when it answers none (0: the instrument
// is not modular).
struct ObservedOutput {
    std::uint32_t node = 0;
    std::uint8_t output = 0;
};
std::expected<std::vector<double>, std::uint8_t> observe_newest_voice(const SynthInstrument& instrument,
                                                                     std::span<const ObservedOutput> outputs);

}  // namespace synth_core
