// The spectral pieces of the resonance suppressor: the periodic Hann window
// of its analysis block and the peak picker that turns one power spectrum
// into at most four (frequency, cut) candidates for the notches.
//
// cosine_window_table() allocates (construction time; running out of memory
// stops the process); find_resonance_peaks() allocates nothing and runs once
// per analysis hop on the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace fx_core {

// w[i] = 0.5 - 0.5 cos(2 pi i / N) in f64, stored as f32, for i = start ..
// end - 1; start 0 and end N give the periodic Hann window of length N. An
// empty range gives an empty table.
std::vector<float> cosine_window_table(std::uint64_t start, std::uint64_t end, std::uint64_t size);

// The analysis settings of the search, as the kernel holds them after its
// clamps.
struct ResonanceSearchSettings {
    double low_hz = 1400.0;         // the band searched
    double high_hz = 5800.0;
    double prominence_db = 9.0;     // how far a peak must stand above its surroundings
    double floor_db = -48.0;        // the quietest peak considered, dBFS
    double max_cut_db = 10.0;       // at least 0
    double notch_q = 14.0;
};

// A candidate: frequency in Hz and cut in dB; (0, 0) is empty.
struct ResonancePeak {
    double frequency_hz = 0.0;
    double cut_db = 0.0;

    friend bool operator==(const ResonancePeak&, const ResonancePeak&) = default;
};

using ResonancePeakList = std::array<ResonancePeak, 4>;

// `power` holds n >= 3 bins (0 .. N/2) of power relative to a full-scale
// sine (1 = 0 dB) and `prefix` the n + 1 sums of the bins before each index
// (prefix[0] = 0). Local maxima of the band, refined by a parabola on their
// dB values, are weighed against the mean power of the bands beside them: a
// peak prominence dB above them earns a cut of up to max_cut_db, scaled down
// within 12 dB of the floor. Of two candidates closer than
// max(f / (1.6 Q), 2.25 bins) only the one with the larger cut stays; with
// more than four, the weakest gives way.
ResonancePeakList find_resonance_peaks(std::span<const double> power, std::span<const double> prefix,
                                       const ResonanceSearchSettings& settings, double bin_width_hz);

}  // namespace fx_core
