// The exact -3 dB coefficient of a one-pole low-pass y += c (x - y): with
// B = 2 sin^2(pi cutoff / rate), c = sqrt(B (B + 2)) - B puts the -3 dB
// point exactly at the cutoff. The formula is periodic in the cutoff, so
// callers keep the cutoff below half the rate (the effect graph holds
// cutoffs to 0.45 x rate). Pure; no allocation.
#pragma once

namespace fx_core {

double one_pole_coefficient(double cutoff_hz, double sample_rate_hz);

}  // namespace fx_core
