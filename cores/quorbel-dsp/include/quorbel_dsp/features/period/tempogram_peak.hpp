// TempogramPeak: one BPM of a periodicity spectrum with its strength (the
// power of an FFT bin, or the mean lagged product of an autocorrelation).
// Lists are strongest first.
#pragma once

namespace quorbel {

struct TempogramPeak {
    float bpm = 0.0f;
    float strength = 0.0f;
};

}  // namespace quorbel
