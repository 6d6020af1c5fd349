// The checked frame render's shared record: the work totals the sources of
// one staged frame report, and the seam where a source that can fail
// renders behind the wavetable branch of the checked dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "synth_core/errors.hpp"
#include "synth/modular/runtime/work_totals.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"

namespace synth_core::modular {

struct CheckedRenderContext;

// A source rendered through the checked dispatch in place of a
// WavetableSource node's own tick: writes output 0 or answers its failure.
class CheckedFrameSource {
public:
    virtual ~CheckedFrameSource() = default;
    virtual std::optional<SourceRenderFailure> render_frame(CheckedRenderContext& context, std::uint32_t voice_index,
                                                            std::uint8_t lane, std::span<const float> inputs,
                                                            float& output) = 0;
};

// Zeroed by the staged step once per frame and shared by its voices.
struct CheckedRenderContext {
    RenderWorkTotals work{};
    CheckedFrameSource* source = nullptr;  // kept across frames
    void clear_frame() { work = RenderWorkTotals{}; }
};

// The wavetable branch of the checked dispatch: the context's source when
// one is installed (the span zeroed, output 0 written and clamped); else a
// Moment20 source's checked frame, its work added to the context's totals
// and a non-finite sample read as 0; else the node's own tick.
std::optional<SourceRenderFailure> checked_wavetable_dispatch(CheckedRenderContext& context, NodeStorage& node,
                                                              std::uint32_t voice_index,
                                                              std::span<const float> inputs,
                                                              const PerformanceFrame& frame, std::span<float> outputs,
                                                              std::uint8_t lane);

}  // namespace synth_core::modular
