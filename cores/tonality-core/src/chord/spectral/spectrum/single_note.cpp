#include <array>
#include <cmath>
#include <cstdint>

#include "../chord_math.hpp"
#include "spectral_peak.hpp"

namespace tonality_core::detail {
namespace {

constexpr std::size_t kCandidates = 8;
constexpr std::size_t kHarmonics = 16;
constexpr float kLn2 = 0.6931472F;
constexpr float kLn3 = 1.0986123F;

// Pitch class of harmonic h above the fundamental, round(12 log2 h) mod 12,
// for h = 4..16.
constexpr std::array<std::uint8_t, 13> kHarmonicPitchClass = {0, 4, 7, 10, 0, 2, 4, 6, 7, 8, 10, 11, 0};

float total_order_min(float a, float b) { return total_less(b, a) ? b : a; }

}  // namespace

bool is_single_note(std::span<const SpectralPeak> peaks, float reference) {
    float total = 0.0F;
    for (const SpectralPeak& p : peaks) {
        total += p.weight;
    }
    if (total <= kTiny) {
        return false;
    }
    const float budget = 0.06F * total;
    const std::size_t examined = std::min(peaks.size(), kCandidates);
    for (std::size_t ci = 0; ci < examined; ++ci) {
        const SpectralPeak& candidate = peaks[ci];
        if (candidate.weight < 0.08F * reference) {
            continue;
        }
        // Weight of the list that falls on each harmonic 1..16 of the candidate.
        std::array<float, kHarmonics + 1> h_sum{};
        for (const SpectralPeak& p : peaks) {
            const float q = p.freq / candidate.freq;
            const float h = std::round(q);
            if (h >= 1.0F && h <= 16.0F && std::fabs(1200.0F * std::log2(q / h)) < kHarmonicToleranceCents) {
                h_sum[static_cast<std::size_t>(h)] += p.weight;
            }
        }
        float explained = 0.0F;
        for (const float value : h_sum) {
            explained += value;
        }
        if (explained / total <= 0.88F) {
            continue;
        }
        // Decay model H[h] ~ H[1] / h^alpha from the second and third
        // harmonics where they are present.
        const float t = 0.025F * reference;
        bool decay = true;
        float alpha = 0.0F;
        if (h_sum[2] >= t) {
            alpha = std::log(h_sum[1] / h_sum[2]) / kLn2;
            if (h_sum[3] >= t) {
                alpha = total_order_min(alpha, std::log(h_sum[1] / h_sum[3]) / kLn3);
            }
        } else if (h_sum[3] >= t) {
            alpha = std::log(h_sum[1] / h_sum[3]) / kLn3;
        } else {
            decay = false;
        }
        alpha = clampf(alpha, 0.0F, 3.0F);
        // Upper partials beyond the model are unexplained energy; they count
        // against one note when they spread over two or more pitch classes.
        float unexplained = 0.0F;
        std::array<bool, 12> marked{};
        for (std::size_t h = 4; h <= kHarmonics; ++h) {
            const float expected = decay ? 1.35F * h_sum[1] / std::pow(static_cast<float>(h), alpha) : 0.0F;
            const float r = std::fmax(h_sum[h] - expected - t, 0.0F);
            if (r > t) {
                unexplained += r;
                marked[kHarmonicPitchClass[h - 4]] = true;
            }
        }
        if (unexplained <= budget) {
            return true;
        }
        std::size_t distinct = 0;
        for (const bool m : marked) {
            distinct += m ? 1 : 0;
        }
        if (distinct < 2) {
            return true;
        }
    }
    return false;
}

}  // namespace tonality_core::detail
