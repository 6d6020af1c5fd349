// ChromaVector: 12 f32 values, one per pitch class (0 C, 1 C#, ... 11 B),
// scaled to unit Euclidean length unless all zero. ChromaFrames: one
// vector per spectrogram frame (or beat interval) with that frame's energy,
// the sum of its squared magnitudes. Plain values.
#pragma once

#include <array>
#include <vector>

namespace quorbel {

using ChromaVector = std::array<float, 12>;

struct ChromaFrames {
    std::vector<ChromaVector> vectors;
    std::vector<float> energies;  // one per vector
};

}  // namespace quorbel
