// Enclosures of what a wavetable read can return over ranges of phase,
// position and frequency: one table's morph between adjacent frames, and
// the crossfaded mixture of every level a frequency range can select.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"
#include "synth/wavetable/bank.hpp"

namespace synth_core::wavetable {

// The bank's tables in level order (frame grid, harmonic count, fallbacks).
struct MixtureReaderContext {
    std::span<const LevelReconstruction> tables;
    static MixtureReaderContext of(const WavetableBank& bank) { return {bank.reconstruction().levels}; }
};

// The table's morphed value for every phase (turns) and position in the
// ranges; none when no frame is touched.
std::optional<dsp_core::Enclosure> frame_read_enclosure(const MixtureReaderContext& context, std::size_t table,
                                                        dsp_core::Enclosure phase, dsp_core::Enclosure position);
// The crossfaded mixture over the levels the frequency range selects at
// sample rate `rate`.
std::optional<dsp_core::Enclosure> mixture_read_enclosure(const MixtureReaderContext& context,
                                                          dsp_core::Enclosure phase, dsp_core::Enclosure position,
                                                          dsp_core::Enclosure frequency, double rate);

}  // namespace synth_core::wavetable
