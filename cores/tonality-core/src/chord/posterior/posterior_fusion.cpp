#include "posterior_fusion.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "../spectral/chord_math.hpp"
#include "tonality_core/chord_template.hpp"

namespace tonality_core::detail {
namespace {

using harmony_core::ChordQuality;

constexpr std::size_t kKinds = 14;          // chord kinds per root in the class layout
constexpr std::size_t kAsideClass = 168;    // 1 - P[168] is the chord presence
constexpr std::size_t kNoChordClass = 169;
constexpr float kProbabilityFloor = 1e-4F;  // before a logarithm

// The model's chord kind of each quality, or none (Dominant7Sus4, Add9 and
// the ninth, eleventh and thirteenth chords).
std::optional<std::size_t> chord_kind(ChordQuality quality) {
    switch (quality) {
        case ChordQuality::Minor: return 0;
        case ChordQuality::Major: return 1;
        case ChordQuality::Diminished: return 2;
        case ChordQuality::Augmented: return 3;
        case ChordQuality::Minor6: return 4;
        case ChordQuality::Major6: return 5;
        case ChordQuality::Minor7: return 6;
        case ChordQuality::MinorMajor7: return 7;
        case ChordQuality::Major7: return 8;
        case ChordQuality::Dominant7: return 9;
        case ChordQuality::Diminished7: return 10;
        case ChordQuality::HalfDiminished7: return 11;
        case ChordQuality::Sus2: return 12;
        case ChordQuality::Sus4: return 13;
        default: return std::nullopt;
    }
}

// 1 - 0.95 x clamp((S - 0.8) / 0.15, 0, 1) when the chord has a third and
// every tone reaches the tone threshold (S: their chroma sum), else 1: where
// the chroma already shows the chord plainly, the model's kind opinion
// hardly counts.
float kind_damping(const std::array<float, 12>& chroma, std::size_t root, ChordQuality quality, float cmax) {
    if (!(cmax > kTiny)) {
        return 1.0F;
    }
    const float threshold = 0.15F * cmax;
    bool has_third = false;
    float sum = 0.0F;
    for (const ChordTone& tone : chord_template(quality)) {
        has_third = has_third || tone.interval == 3 || tone.interval == 4;
        const float v = chroma[(root + tone.interval) % 12];
        if (!(v >= threshold)) {
            return 1.0F;
        }
        sum += v;
    }
    if (!has_third) {
        return 1.0F;
    }
    return 1.0F - 0.95F * clampf((sum - 0.8F) / 0.15F, 0.0F, 1.0F);
}

}  // namespace

void fuse_btc_posteriors(std::span<ChordCandidate> candidates, std::span<const PosteriorFrame> posteriors,
                         const std::array<float, 12>& chroma, float t0, float t1) {
    if (std::none_of(candidates.begin(), candidates.end(),
                     [](const ChordCandidate& c) { return c.quality != ChordQuality::NoChord; })) {
        return;
    }
    // Overlap-weighted mean of the posteriors over [t0, t1].
    auto it = std::partition_point(posteriors.begin(), posteriors.end(),
                                   [t0](const PosteriorFrame& f) { return f.end <= t0; });
    std::array<float, kPosteriorClassCount> sum{};
    float covered = 0.0F;
    bool any = false;
    for (; it != posteriors.end() && it->start < t1; ++it) {
        any = true;
        const float end = std::isnan(it->end) ? t1 : it->end;
        const float start = std::isnan(it->start) ? t0 : it->start;
        const float overlap = std::fmax(0.0F, std::fmin(t1, end) - std::fmax(t0, start));
        covered += overlap;
        for (std::size_t c = 0; c < kPosteriorClassCount; ++c) {
            sum[c] += it->probabilities[c] * overlap;
        }
    }
    if (!any || !(covered > 0.0F)) {
        return;
    }
    std::array<float, kPosteriorClassCount> p{};
    for (std::size_t c = 0; c < kPosteriorClassCount; ++c) {
        p[c] = sum[c] / covered;
    }
    const float presence = clampf(1.0F - p[kAsideClass], 0.0F, 1.0F);
    if (presence <= 0.01F) {
        return;
    }
    const float coverage = std::fmin(1.0F, covered / std::fmax(t1 - t0, kTiny));
    const float w = coverage * presence;

    std::array<float, 12> root_evidence{};
    for (std::size_t r = 0; r < 12; ++r) {
        float s = 0.0F;
        for (std::size_t k = 0; k < kKinds; ++k) {
            s += p[kKinds * r + k];
        }
        root_evidence[r] = s / presence;
    }
    const float no_chord_evidence = std::log(std::fmax(p[kNoChordClass] / presence, kProbabilityFloor));
    float cmax = 0.0F;
    for (const float v : chroma) {
        cmax = std::fmax(cmax, v);
    }

    for (ChordCandidate& c : candidates) {
        if (c.quality == ChordQuality::NoChord) {
            c.score += 0.3F * w * no_chord_evidence;
            continue;
        }
        const std::size_t r = c.root % 12;
        const float s = c.score + 0.3F * w * std::log(std::fmax(root_evidence[r], kProbabilityFloor));
        // Kind term: log of the model's probability of this kind relative to
        // its most likely kind on the root, in -3..0; -3 for a quality the
        // model has no kind for.
        float kind_term = -3.0F;
        if (const auto kind = chord_kind(c.quality)) {
            float m = 0.0F;
            for (std::size_t k = 0; k < kKinds; ++k) {
                m = std::fmax(m, p[kKinds * r + k]);
            }
            kind_term = clampf(std::log(std::fmax(p[kKinds * r + *kind], kProbabilityFloor) /
                                        std::fmax(m, kProbabilityFloor)),
                               -3.0F, 0.0F);
        }
        const float d = kind_damping(chroma, r, c.quality, cmax);
        c.score = s + 0.12F * w * kind_term * d;
        c.confidence = c.confidence * std::sqrt(root_evidence[r] * w + (1.0F - w));
    }
}

}  // namespace tonality_core::detail
