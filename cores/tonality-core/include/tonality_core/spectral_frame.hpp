// SpectralFrame: one analysis frame of the spectral chord analyzer (one
// STFT frame, about 0.1 s apart), with its pitch-class evidence; and
// chroma_clarity, how clearly a chroma vector is dominated by three pitch
// classes. Pure; no allocation; any thread.
#pragma once

#include <array>

namespace tonality_core {

struct SpectralFrame {
    float time = 0.0F;  // seconds: the frame's centre
    float end = 0.0F;   // seconds: min(time + 0.1, duration)
    // Index = pitch class (0 = C .. 11 = B); sums to 1 or is all zero.
    std::array<float, 12> chroma{};
    // Index = pitch class; all zero or one-hot before the smoothing, a
    // weighted mean of neighbours after it.
    std::array<float, 12> bass{};
    float level = 0.0F;    // RMS of the mono samples within half a hop of the centre
    float clarity = 0.0F;  // 0..1, chroma_clarity(level, chroma)
    bool single_note = false;  // the frame sounds like one note
};

// 0 when level or the chroma sum is at most 2^-23; else, with top the sum
// of the three largest values and rest the sum of the other nine,
// clamp(max(top - 0.45 rest, 0) / max(top, 2^-23), 0, 1).
float chroma_clarity(float level, const std::array<float, 12>& chroma);

}  // namespace tonality_core
