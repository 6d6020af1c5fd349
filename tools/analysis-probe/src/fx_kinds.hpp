// The effect kernels that `analysis-probe fx` can run, one row per kind: its
// name on the command line, its variants, its parameters (the effect graph's
// rows, or the record's field names for the strip and the shifter) and how
// to build it. A kernel of a later family joins by adding its row.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/effect_graph_document.hpp"

namespace analysis_probe {

struct FxParameter {
    std::string_view name;
    double default_value;
    double minimum;  // the accepted range, inclusive
    double maximum;
    bool discrete = false;        // whole numbers only
    bool capped_at_rate = false;  // a frequency, held below rate_cap x rate
    double rate_cap = 0.45;       // 0.42 for the resonance's detection band
};

// One kernel built for a run, fed one stereo frame at a time.
class FxRun {
public:
    virtual ~FxRun() = default;
    virtual filter_core::StereoFrame process_frame(filter_core::StereoFrame frame, double tempo_bpm) = 0;
    // Frames of delay the kernel reports to the graph.
    virtual std::uint64_t latency_frames() const { return 0; }
    // The kernel's own silence test; none for kernels that have none.
    virtual std::optional<bool> is_silent() const { return std::nullopt; }
};

struct FxKind {
    std::string_view name;
    unsigned variants;  // --variant takes first_variant .. variants - 1
    std::span<const FxParameter> (*parameters)(unsigned variant);
    // Values in the order of parameters(variant); a refused setting is an
    // error text.
    std::expected<std::unique_ptr<FxRun>, std::string> (*build)(std::span<const double> values, unsigned variant,
                                                                 float sample_rate_hz);
    unsigned first_variant = 0;
    unsigned default_variant = 0;  // without --variant
};

std::span<const FxKind> fx_kinds();

// The effect graph's parameter rows of a node kind, in slot order, with the
// frequencies that the graph holds below a share of the rate marked.
std::span<const FxParameter> graph_parameters(const fx_core::EffectNodeKind& kind);

}  // namespace analysis_probe
