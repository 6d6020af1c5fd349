// The geometry of reading a panel through table cells: the cell index of a
// scaled phase, one prepared reader cell per component and the
// midpoint-radius acceptance of a panel's moments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp_core/periodic/frames.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"
#include "synth/wavetable/reconstruction/mixture/classify.hpp"

namespace synth_core::wavetable {

using phase_reconstruction::AmplitudeFactors;
using phase_reconstruction::AmplitudeSeries;
using phase_reconstruction::PanelExpansion;

// L modulo N in 0..N-1; N = 0, or L the smallest value with N = -1, stops.
std::int64_t wrap_cell_index(std::int64_t l, std::int64_t n);

// A power of two that converts to f64 exactly.
bool reader_table_length_valid(std::uint64_t n);

struct ReaderCell {
    const PanelExpansion* panel = nullptr;
    const dsp_core::FrameCell* cell = nullptr;
    Enclosure position{};  // N phi_0 - L clamped into [0, 1]
    Enclosure scale{};     // [N, N]
    std::array<Enclosure, 20> increment{};  // [0, 0], N phi_1, ..., N phi_19
    AmplitudeFactors factors{};
    AmplitudeSeries amplitude{};

    static std::optional<ReaderCell> prepare(const PanelExpansion& panel, const dsp_core::FrameCell& cell,
                                             std::uint64_t n, std::int64_t l, const MixtureWeight& frame_weight,
                                             const MixtureWeight& level_weight);
};

struct MixtureGeometry {
    // Whether every enclosure is finite with a midpoint radius within its
    // tolerance.
    static bool within_midpoint_radius(const std::array<Enclosure, 8>& moments, const std::array<double, 8>& tol);
};

}  // namespace synth_core::wavetable
