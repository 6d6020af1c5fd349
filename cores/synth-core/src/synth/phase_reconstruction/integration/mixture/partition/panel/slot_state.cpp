// The slot state's component views and Taylor scratch.
#include "synth/phase_reconstruction/integration/mixture/partition/panel/slot_state.hpp"

#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

const PeriodicSeries* MixtureComponentViews::find(std::uint64_t level, std::uint64_t frame) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].level == level && entries_[i].frame == frame) {
            return &entries_[i].series;
        }
    }
    return nullptr;
}

// Call this before fetching a panel's views, since clearing midway would let new entries overwrite
// views still in use. With 6 held and 3 needed, only 2 places remain, so everything is dropped.
// The anchors must go too, because their keys are addresses that will be reused.
void MixtureComponentViews::reserve(std::size_t needed, DerivativeAnchors& anchors) {
    pcm_core::require(needed <= 4, "at most four mixture components");
    if (capacity - count_ < needed) {
        count_ = 0;
        anchors.clear();
    }
}

const PeriodicSeries& MixtureComponentViews::view(const wavetable::WavetableBank& bank, std::uint64_t level,
                                                  std::uint64_t frame) {
    if (const PeriodicSeries* held = find(level, frame)) {
        return *held;
    }
    const auto& levels = bank.reconstruction().levels;
    pcm_core::require(level < levels.size() && frame < levels[level].series.size(),
                      "a classified component is a frame of the bank");
    pcm_core::require(count_ < capacity, "room was made for the panel's components");
    // The entry is claimed only after both checks. The array never moves, so the returned
    // reference holds until reserve() empties the table.
    Entry& entry = entries_[count_++];
    entry.level = level;
    entry.frame = frame;
    entry.series = bank.periodic_series(level, frame);
    return entry.series;
}

TaylorScratch& DriverSlotState::taylor_scratch() {
    // Later calls return the scratch as it was left, so work done for one slot remains available
    // to the next.
    if (!scratch_created) {
        scratch.tag = 0;
        scratch.powers = {};
        scratch_created = true;
    }
    return scratch;
}

}  // namespace synth_core::phase_reconstruction
