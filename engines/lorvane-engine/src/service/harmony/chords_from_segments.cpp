#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "harmony_core/chord_label.hpp"
#include "lorvane_engine/domain/harmony/harmony.hpp"
#include "lorvane_engine/domain/notation/quantize_to_grid.hpp"
#include "lorvane_engine/service/harmony/mix_chords.hpp"

namespace lorvane_engine {
namespace {

// The label of a segment, or none for no chord. Values out of the analyzer's
// ranges count as no chord rather than tripping the label's preconditions.
std::optional<std::string> segment_label(const tonality_core::ChordSegment& segment) {
    if (segment.root >= 12 || segment.bass > harmony_core::kNoBass ||
        static_cast<std::uint8_t>(segment.quality) > static_cast<std::uint8_t>(harmony_core::ChordQuality::NoChord)) {
        return std::nullopt;
    }
    return harmony_core::chord_label(segment.root, segment.quality, segment.bass);
}

float unit_confidence(float confidence) {
    return std::isnan(confidence) ? 0.0F : std::clamp(confidence, 0.0F, 1.0F);
}

// The beat of its measure nearest to the tick (halves round up), within the
// measure; past the last measure the tick is kept.
std::uint64_t nearest_beat(std::span<const Measure> bars, std::uint64_t tick, std::uint64_t ppq) {
    const auto bar = std::partition_point(bars.begin(), bars.end(), [&](const Measure& m) { return m.end <= tick; });
    if (bar == bars.end()) {
        return tick;
    }
    const std::uint64_t beat = std::max<std::uint64_t>(1, 4 * ppq / std::max<std::uint64_t>(bar->unit, 1));
    return quantize_to_grid(std::span<const Measure>(&*bar, 1), tick, beat);
}

}  // namespace

std::vector<Chord> chords_from_segments(std::span<const tonality_core::ChordSegment> segments,
                                        const Project& project) {
    std::vector<Chord> chords;
    const std::vector<Measure> bars = project.measures();
    const std::uint64_t ppq = project.clock.ppq();
    const auto tick_of = [&](float seconds) {
        return nearest_beat(bars, project.clock.seconds_to_tick(static_cast<double>(seconds)), ppq);
    };
    for (const tonality_core::ChordSegment& segment : segments) {
        const std::uint64_t start = tick_of(segment.start);
        const std::uint64_t end = std::min(tick_of(segment.end), project.end_tick);
        if (start >= end) {
            continue;
        }
        auto label = segment_label(segment);
        if (!label) {
            continue;
        }
        push_chord_merged(chords, Chord{start, end, std::move(*label), unit_confidence(segment.confidence)});
    }
    return chords;
}

}  // namespace lorvane_engine
