/*
 * Averages each frame's chroma and bass with those of its neighbours, trusting a neighbour only as
 * far as its chroma resembles the frame's own. Squared norms and dominant pitch classes are
 * computed once for all frames, then each frame gets a weighted sum over its window. Clarity and
 * the single-note flag are derived last, from the smoothed chroma and from the window's dominants.
 * All reads of evidence go to a copy, while the results overwrite the caller's frames.
 */
#include "evidence_smoothing.hpp"

#include <algorithm>
#include <cmath>

#include "chord_math.hpp"
#include "spectrum_core/chroma.hpp"

namespace tonality_core::detail {
namespace {

// Radius in frames: round(smoothing x 10 x 0.5) within 1..10 (1 for NaN).
std::size_t smoothing_radius(float smoothing) {
    const float r = std::round(smoothing * 10.0F * 0.5F);
    // The negated test also catches NaN, and the cap below is checked before the cast so that a
    // huge value is not converted. A smoothing of 0.6 gives radius 3, a window of up to 7 frames.
    if (!(r >= 1.0F)) {
        return 1;
    }
    return r >= 10.0F ? 10 : static_cast<std::size_t>(r);
}

// Index of the largest value (total order; the last of equal values).
std::size_t dominant_pitch_class(const std::array<float, 12>& chroma) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < chroma.size(); ++i) {
        if (!total_less(chroma[i], chroma[best])) {
            best = i;
        }
    }
    return best;
}

float sum_of_squares(const std::array<float, 12>& v) {
    float s = 0.0F;
    for (const float x : v) {
        s += x * x;
    }
    return s;
}

}  // namespace

void smooth_evidence(float smoothing, std::vector<SpectralFrame>& frames) {
    const std::size_t n = frames.size();
    if (n == 0) {
        return;
    }
    // Without the copy, later frames would average neighbours that are already smoothed, and the
    // result would depend on the direction of the loop.
    const std::vector<SpectralFrame> copy = frames;
    const std::size_t radius = smoothing_radius(smoothing);
    std::vector<float> norms(n);
    std::vector<std::size_t> dominant(n);
    for (std::size_t i = 0; i < n; ++i) {
        norms[i] = sum_of_squares(copy[i].chroma);
        dominant[i] = dominant_pitch_class(copy[i].chroma);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t first = i >= radius ? i - radius : 0;
        const std::size_t end = std::min(i + radius + 1, n);
        const auto& ci = copy[i].chroma;
        spectrum_core::Chroma chroma_sum{};
        spectrum_core::Chroma bass_sum{};
        float weight_sum = 0.0F;
        std::array<bool, 12> dominants{};
        for (std::size_t j = first; j < end; ++j) {
            const auto& cj = copy[j].chroma;
            const float p = std::sqrt(norms[j] * norms[i]);
            float w = 0.0F;
            // A silent frame on either side has no direction to compare, so its weight stays 0 and
            // the division by p is avoided.
            if (p > 1e-8F) {
                float dot = 0.0F;
                for (std::size_t k = 0; k < 12; ++k) {
                    dot += ci[k] * cj[k];
                }
                // cosine^8, as ((y y) y) y squared
                const float y = clampf(dot / p, 0.0F, 1.0F);
                const float y4 = y * y * y * y;
                // The eighth power cuts off unlike neighbours steeply: cosine 0.9 still weighs
                // 0.43, cosine 0.5 only 0.004. This keeps chord changes from blurring.
                w = y4 * y4;
            }
            for (std::size_t k = 0; k < 12; ++k) {
                chroma_sum[k] += w * cj[k];
                bass_sum[k] += w * copy[j].bass[k];
            }
            weight_sum += w;
            // Dominants count for every frame in the window, whatever its weight, so a dissimilar
            // neighbour can still end a single-note flag.
            dominants[dominant[j]] = true;
        }
        // If all weights are 0 the sums are 0 too, and the floor turns 0/0 into 0.
        weight_sum = std::fmax(weight_sum, 1e-8F);
        for (std::size_t k = 0; k < 12; ++k) {
            chroma_sum[k] /= weight_sum;
            bass_sum[k] /= weight_sum;
        }
        SpectralFrame& frame = frames[i];
        frame.chroma = spectrum_core::normalize_chroma(chroma_sum);
        frame.bass = spectrum_core::normalize_chroma(bass_sum);
        frame.clarity = chroma_clarity(frame.level, frame.chroma);
        const auto distinct = static_cast<std::size_t>(std::count(dominants.begin(), dominants.end(), true));
        frame.single_note = copy[i].single_note && distinct < 3;
    }
}

}  // namespace tonality_core::detail
