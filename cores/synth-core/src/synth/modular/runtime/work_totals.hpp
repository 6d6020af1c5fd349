// The work totals the reconstructing sources of one staged frame report.
#pragma once

#include <array>
#include <cstdint>

namespace synth_core::modular {

// One frame's work as a reconstructing source reports it: a 64-bit counter
// followed by 31 32-bit counters.
struct SourceFrameWork {
    std::uint64_t wide = 0;
    std::array<std::uint32_t, 31> counts{};
};

// 33 saturating counters (0 counts frames) and whether any sum saturated.
struct RenderWorkTotals {
    std::array<std::uint64_t, 33> counters{};
    bool saturated = false;

    // Counter by counter, saturating at 2^64 - 1; the flag is the OR of
    // both flags and of every saturation.
    static void accumulate(RenderWorkTotals& totals, const RenderWorkTotals& other);
    // One frame: counter 0 = 1, 1..10 the first ten 32-bit counters, 11 the
    // 64-bit counter, 12..32 the remaining twenty-one.
    static void add_frame_work(RenderWorkTotals& totals, const SourceFrameWork& work);
    friend bool operator==(const RenderWorkTotals&, const RenderWorkTotals&) = default;
};

}  // namespace synth_core::modular
