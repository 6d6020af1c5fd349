// TempogramCandidate: one scored tempo hypothesis of the tempogram
// estimate, highest score first in its list; `selected` marks the chosen
// BPM.
#pragma once

namespace quorbel {

struct TempogramCandidate {
    float bpm = 0.0f;
    float score = 0.0f;
    float fft_norm = 0.0f;       // weighted, normalised FFT-tempogram support, 0..1
    float autocorr_norm = 0.0f;  // same for the autocorrelation tempogram
    bool selected = false;
};

}  // namespace quorbel
