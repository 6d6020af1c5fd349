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
// eight, each in the voice's own precision (binary64 from the carrier of a
// voice on the wide path, flagged `wide`; else the binary32 value
// widened); the probe's refusal code when it answers none (0: the
// instrument is not modular).
struct ObservedOutput {
    std::uint32_t node = 0;
    std::uint8_t output = 0;
};
struct ObservedValue {
    double value = 0.0;
    bool wide = false;
};
std::expected<std::vector<ObservedValue>, std::uint8_t> observe_newest_voice(const SynthInstrument& instrument,
                                                                            std::span<const ObservedOutput> outputs);

// The enclosure [lower, upper] and error bound of the last sample that the
// Moment20 wavetable source `node` of the newest sounding voice rendered
// (zeros before its first); the probe's refusal code when it selects no
// voice, and 2 when the node is not such a source.
struct MomentBounds {
    double lower = 0.0;
    double upper = 0.0;
    double error = 0.0;
};
std::expected<MomentBounds, std::uint8_t> observe_moment_bounds(const SynthInstrument& instrument, std::uint32_t node);

}  // namespace synth_core
