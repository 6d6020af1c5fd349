// The Kaiser-windowed FIR designs of the oversampled effects and the
// synthesizer's oversampled graph return:
//   - a windowed-sinc low-pass with its edge at 0.435 of the Nyquist
//     frequency, Kaiser beta 7 (79 taps, centre 39, for the last factor-2
//     step down to the base rate);
//   - the 24 odd-offset taps of a 47-tap halfband filter, Kaiser beta 8 over a
//     half-length of 23 (the centre tap 0.5 and the zero even taps are the
//     user's).
// Taps are formed in single precision (0.435 pi as 1.3665929, pi as
// 3.1415927, pi/2 as 1.5707964) with the Bessel sums in double precision.
//
// Construction-time only: the designs that answer a std::vector allocate
// their tap lists (a failed allocation, or a tap count whose byte size
// overflows, stops the program as out of memory); the fixed-size ones
// allocate nothing. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace fx_core {

// The zero-order modified Bessel function I0(x) = sum ((x/2)^k / k!)^2, in
// f64 from the term 1, stopping after the first term below 1e-12 of the
// running sum and after at most 23 terms beyond the first.
double kaiser_i0(double x);

// Taps first .. end - 1 of the 0.435-of-Nyquist low-pass centred on `centre`:
// for l = i - centre, sin(0.435 pi l) / (pi l) (0.435 at l = 0) times
// I0(7 sqrt(max(0, 1 - (l/centre)^2))) / i0_7. An empty or reversed range
// gives no taps. The caller passes i0_7 = I0(7) as f32.
std::vector<float> design_kaiser_lowpass(std::uint64_t first, std::uint64_t end, float centre, float i0_7);

// The same design over 0 .. count - 1, built by appending.
std::vector<float> kaiser_lowpass_taps(std::uint64_t count, float centre, float i0_7);

struct AntiAliasFir {
    // The 79-tap low-pass: 0 .. 79, centre 39, normalised by I0(7).
    static std::vector<float> design_79_tap();
    // The same taps, bit for bit, in a fixed array: for a caller whose
    // storage is planned to the byte.
    static std::array<float, 79> design_79_tap_array();
};

struct HalfbandFir {
    // h[j] for the odd offsets d = 2j - 23: sin(pi d / 2) / (pi d) times
    // I0(8 sqrt(max(0, 1 - (d/23)^2))) / I0(8); symmetric, summing to 0.5.
    static std::array<float, 24> design_24_tap();
};

}  // namespace fx_core
