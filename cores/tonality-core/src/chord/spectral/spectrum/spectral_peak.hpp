// Spectral peaks of one analysis frame and the per-frame quantities the
// pitch evidence works with. Frequencies are in Hz, magnitudes those of the
// frame's STFT (or of its harmonically filtered copy).
#pragma once

#include <array>
#include <span>
#include <vector>

namespace tonality_core::detail {

struct SpectralPeak {
    float freq = 0.0F;  // Hz, interpolated between bins
    float weight = 0.0F;
    float residual = 0.0F;  // what is left after lower peaks took their harmonics' share
};

struct FrameQuantities {
    float bin_width = 0.0F;  // rate / FFT size, Hz per bin
    float max_spec = 0.0F;   // largest magnitude (>= 0, NaN skipped)
    float max_harm = 0.0F;   // largest filtered magnitude (>= 0, NaN skipped)
    float tuning = 0.0F;     // cents, positive when sharp of A = 440 Hz
};

// 38 cents as a frequency ratio, 2^(38/1200): how far a partial may lie
// from an exact harmonic and still count as one.
inline constexpr float kHarmonicTolerance = 1.0221924F;
inline constexpr float kHarmonicToleranceCents = 38.0F;

// MIDI-like semitone number corrected for the tuning:
// 12 log2(f / 440) + 69 - tuning / 100.
float semitone_position(float freq, float tuning);

// exp(-0.5 (4 (x - round x))^2) for x = semitone_position(freq): 1 for an
// exactly tuned pitch, 0.61 a quarter semitone off, 0.14 half a semitone off.
float tuning_closeness(float freq, float tuning);

struct PeakLists {
    std::vector<SpectralPeak> pitched;   // filtered magnitude weighted by tuning and sharpness
    std::vector<SpectralPeak> raw;       // magnitude-spectrum peaks
    std::vector<SpectralPeak> harmonic;  // the same positions with the filtered magnitude
    std::array<float, 12> bass{};        // all zero or a 1 at the lowest clear bass note
};

// Local maxima of the magnitude spectrum in 40..5500 Hz (bins 1..L-2) with
// log-parabolic interpolation, in ascending frequency, and the bass note.
// filtered and magnitudes have the same length (at least 3).
PeakLists pick_spectral_peaks(std::span<const float> filtered, std::span<const float> magnitudes,
                              const FrameQuantities& quantities);

// Raises each pitched peak whose second and third harmonics are present
// among the raw peaks (ascending frequency): weight = residual =
// max(weight, (support x 0.7 + 0.3) x closeness x residual).
void reinforce_harmonic_support(std::span<const float> magnitudes, const FrameQuantities& quantities,
                                std::vector<SpectralPeak>& pitched, std::span<const SpectralPeak> raw);

// Whether the peaks (ascending frequency) look like the harmonic series of
// one note: some fundamental among the first 8 gathers more than 88 % of
// the weight and its upper partials leave little unexplained. reference is
// the frame's largest magnitude of the same spectrum.
bool is_single_note(std::span<const SpectralPeak> peaks, float reference);

}  // namespace tonality_core::detail
