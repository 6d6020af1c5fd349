// The processor of one studio node (kinds 12 to 34): built once from the
// node's config and resolved values, then per frame given its smoothed
// values and run; reset, tested for silence and described for a hand-over.
// The record is one allocation of exactly its kind's size; the kernels it
// runs own their histories.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/studio_processor_config.hpp"

namespace fx_core {

using StudioProcessorPtr = std::unique_ptr<StudioProcessor, StudioProcessorDelete>;

struct StudioProcessor {
    StudioEffectKind kind = StudioEffectKind::StereoDelay;
    std::uint8_t variant = 0;  // stereo motion: 0 tremolo, 1 auto-pan; expander: lookahead choice
    ProcessorStorageLayout layout;  // the storage as built

    // The config must not be the error form; the values are the kind's
    // descriptor list exactly ("<kind> descriptor shape" otherwise). A room
    // config's line-length record is consumed.
    static StudioProcessorPtr build(StudioProcessorConfig config, std::span<const double> values);

    // Every slot moved one frame toward its target, then the currents
    // handed to the kernel. Fewer slots than the kind takes stop the program.
    void apply_parameters(std::span<ParameterSlot> slots) noexcept;
    filter_core::StereoFrame process_frame(float left, float right, double tempo_bpm) noexcept;
    void reset() noexcept;
    // The envelope filter reads its "Dry/wet", "Listen to sidechain" and
    // "Low-end protection" targets from the slots.
    bool is_silent(std::span<const ParameterSlot> slots) const noexcept;
    // No layout (tag 31) when the node kind does not run this processor.
    ProcessorStorageLayout storage_layout(std::uint8_t node_kind) const noexcept;

    // The parameter count of each kind, in descriptor order.
    static std::size_t parameter_count(StudioEffectKind kind);
};

}  // namespace fx_core
