// Helpers of harmony detection (Project::detect_harmony) that the audio
// chord recognition shares: appending a chord to a chord list with merging,
// and turning a key estimate into a project key. Pure; any thread.
#pragma once

#include <optional>
#include <vector>

#include "lorvane_engine/domain/project/chord.hpp"
#include "lorvane_engine/domain/project/tonal_key.hpp"

namespace tonality_core {
struct KeyEstimate;
}

namespace lorvane_engine {

// Appends `chord` to `chords`. A chord that starts before the last chord's
// end is clipped to start there, and dropped when nothing of it is left.
// One that touches or overlaps the last chord and carries the same label
// (byte for byte) extends it instead, which keeps the smaller confidence.
void push_chord_merged(std::vector<Chord>& chords, Chord chord);

// None for an estimate without a key or with a confidence below 0.03;
// otherwise its tonic and mode, with the key signature of the relative major.
std::optional<TonalKey> tonal_key_from_estimate(const tonality_core::KeyEstimate& estimate);

}  // namespace lorvane_engine
