// Periodic frames (one period of a waveform as a row of degree-7 polynomial
// cells) and enclosures of their values over phase intervals. Cell w of n
// covers the phases [w / n, (w + 1) / n) with local variable s = n phase - w.
// Pure functions; no allocation; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dsp_core/enclosure.hpp"

namespace dsp_core {

// c0 + c1 s + ... + c7 s^7.
using FrameCell = std::array<double, 8>;

// The cell polynomial over the local interval (interval Horner).
Enclosure cell_enclosure(const FrameCell& cell, Enclosure local);

// Every value the frame takes for phases in [a, b] (in periods). Absent when
// the interval crosses more than one period boundary, touches more than four
// cells of a period or has a non-finite end. Precondition: the frame has
// cells.
std::optional<Enclosure> frame_hull(std::span<const FrameCell> frame, Enclosure phase);

struct FrameGrid {
    std::vector<std::vector<FrameCell>> frames;

    // The hull of frame i over the phases, or [fallback_lower,
    // fallback_upper] when there is none. Precondition: i < frames.size().
    Enclosure enclosure_at(std::size_t i, Enclosure phase, double fallback_lower, double fallback_upper) const;
};

}  // namespace dsp_core
