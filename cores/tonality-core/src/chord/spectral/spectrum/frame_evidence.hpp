// Pitch evidence of one analysis frame: chroma folded from its spectral
// peaks (with the energy that lower peaks' harmonics explain removed), the
// bass note and whether the frame sounds like a single note.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tonality_core::detail {

struct FrameEvidence {
    std::array<float, 12> chroma{};  // sums to 1 or all zero
    std::array<float, 12> bass{};    // all zero or a single 1
    bool single_note = false;
};

// filtered: the harmonically filtered magnitudes, same length as
// magnitudes (bins 0..FFT/2 at rate / fft_size Hz each); tuning in cents.
// A spectrum under 3 bins, lengths that differ, a rate or FFT size of 0
// give zeros and no single note.
FrameEvidence frame_evidence(std::span<const float> filtered, std::span<const float> magnitudes,
                             std::uint32_t rate, std::size_t fft_size, float tuning);

}  // namespace tonality_core::detail
