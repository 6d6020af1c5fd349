// What the 32 slots of one output interval share while the driver runs over
// them: the phase at the interval midpoint, the Taylor scratch area, the
// derivative anchors, the whole-slot cache and the series views of the
// mixture components the panels used. Created empty by the integrator for
// each interval and dropped with it; fixed size, no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/mixture/anchors/derivatives.hpp"
#include "synth/phase_reconstruction/integration/taylor/accumulation/convolution.hpp"
#include "synth/wavetable/bank.hpp"

namespace synth_core::phase_reconstruction {

// The series views of the components met so far. A component is frame
// `frame` of level `level` of the bank; its view's address is the key of
// the derivative anchors, so a view stays put until the whole table is
// emptied, and emptying it empties the anchors too.
class MixtureComponentViews {
public:
    static constexpr std::size_t capacity = 8;

    // The view of the component when held; nullptr otherwise.
    const PeriodicSeries* find(std::uint64_t level, std::uint64_t frame) const;
    // Makes room for `needed` (at most 4) new components, emptying the
    // table and `anchors` when fewer places are left.
    void reserve(std::size_t needed, DerivativeAnchors& anchors);
    // The held view, or a new one; a full table or indices outside the bank
    // stop the program.
    const PeriodicSeries& view(const wavetable::WavetableBank& bank, std::uint64_t level, std::uint64_t frame);
    std::size_t size() const { return count_; }

private:
    struct Entry {
        std::uint64_t level = 0;
        std::uint64_t frame = 0;
        PeriodicSeries series{};
    };
    std::array<Entry, capacity> entries_{};
    std::size_t count_ = 0;
};

struct DriverSlotState {
    std::optional<Enclosure> reference_value;  // the phase at the interval midpoint
    bool scratch_created = false;
    TaylorScratch scratch{};
    DerivativeAnchors anchors{};
    MixtureSlotCache slot_cache{};
    MixtureComponentViews components{};

    // Creates the Taylor scratch on first need (tag 0, power rows zeroed).
    TaylorScratch& taylor_scratch();
};

}  // namespace synth_core::phase_reconstruction
