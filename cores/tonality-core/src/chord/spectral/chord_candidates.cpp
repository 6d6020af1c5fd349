/*
 * Scores chords against a spectral frame and ranks them. frame_candidates rates every root and
 * quality with candidate_score, adds the key bonus, sorts, and derives confidences before it
 * scales the scores and appends no chord. apply_recurrence_prior later works over all lists at
 * once: it counts the confident leaders and then raises the scores of chords on the roots where
 * they recur. It relies on the leader being at the front of its list.
 */
#include "chord_candidates.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "chord_math.hpp"
#include "tonality_core/chord_template.hpp"

namespace tonality_core::detail {
namespace {

using harmony_core::ChordQuality;

// Score penalty of each extended quality (Add9 .. Dominant13), on top of
// the per-tone extension penalty of the settings.
constexpr std::array<float, harmony_core::kChordQualityCount> kQualityPenalty = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0.014F,  // Add9
    0.0F,    // Major6
    0.0F,    // Minor6
    0.026F,  // Dominant9
    0.026F,  // Major9
    0.026F,  // Minor9
    0.042F,  // Dominant11
    0.058F,  // Dominant13
};

// Key bonuses: a root on the key's scale gains 0.018 x the key confidence,
// any other loses 0.004 x it.
constexpr std::array<bool, 12> kMajorDegrees = {true, false, true, false, true, true, false, true, false, true, false, true};
// Indexed by semitones above the tonic. This is the natural minor scale, so the raised seventh
// (11) counts as outside it.
constexpr std::array<bool, 12> kMinorDegrees = {true, false, true, true, false, true, false, true, true, false, true, false};

float largest_chroma(const SpectralFrame& frame) {
    float m = 0.0F;
    for (const float v : frame.chroma) {
        m = std::fmax(m, v);
    }
    return m;
}

// Both ends are inclusive and the first match wins, so a time on a shared border belongs to the
// earlier segment.
const KeySegment* key_at(std::span<const KeySegment> segments, float t) {
    for (const KeySegment& s : segments) {
        if (s.start <= t && t <= s.end) {
            return &s;
        }
    }
    return nullptr;
}

// Sum of the chroma at the chord's tones, and whether every tone reaches
// `floor` (compared with >= when inclusive, > otherwise).
struct ToneChroma {
    float sum = 0.0F;
    bool all_reach = true;
};

// The sum covers all tones even after one has missed the floor; a NaN tone counts as missing it.
ToneChroma tone_chroma(const SpectralFrame& frame, harmony_core::PitchClass root, ChordQuality quality, float floor,
                       bool inclusive) {
    ToneChroma t;
    for (const ChordTone& tone : chord_template(quality)) {
        const float v = frame.chroma[(root + tone.interval) % 12];
        t.sum += v;
        if (!(inclusive ? v >= floor : v > floor)) {
            t.all_reach = false;
        }
    }
    return t;
}

}  // namespace

// Rewards chroma on the chord's tones, a strong root in chroma and bass, and the share of tones
// present, and charges for chroma outside the chord and for extra tones. A major triad with 0.3 on
// each tone and 0.1 elsewhere gets 0.27 + 0.246 + 0.024 + 0.08 - 0.03 = 0.59 before the bass term.
float candidate_score(const SpectralFrame& frame, harmony_core::PitchClass root, ChordQuality quality,
                      const ChordAnalysisSettings& settings) {
    if (quality == ChordQuality::NoChord) {
        return 0.0F;
    }
    const auto& c = frame.chroma;
    const std::span<const ChordTone> tones = chord_template(quality);
    const auto a = static_cast<float>(tones.size());
    std::array<bool, 12> in_chord{};
    float present = 0.0F;
    float l = 0.0F;
    float m = 0.0F;
    float o = 0.0F;
    for (const ChordTone& tone : tones) {
        const std::size_t pc = (root + tone.interval) % 12;
        const float v = c[pc];
        in_chord[pc] = true;
        present += v > 0.035F ? 1.0F : 0.0F;
        l += v;
        m += tone.weight;
        o += v * tone.weight;
    }
    float u = 0.0F;
    for (std::size_t pc = 0; pc < 12; ++pc) {
        if (!in_chord[pc]) {
            u += c[pc];
        }
    }
    const float r = c[root % 12];
    float score = l * 0.3F + (o / std::fmax(m, kTiny)) * 0.82F;
    score += r * 0.08F;
    score += frame.bass[root % 12] * 0.09F;
    score += (present / a) * 0.08F;
    score -= u * 0.3F;
    // Counted from three tones up: a triad pays no per-tone penalty, a four-note chord pays it
    // once.
    score -= (settings.extension_penalty + 0.005F) * (a - 3.0F) + kQualityPenalty[static_cast<std::size_t>(quality)];
    score -= r < 0.025F ? 0.035F : 0.0F;
    return std::fmax(score, 0.0F);
}

std::vector<ChordCandidate> frame_candidates(const SpectralFrame& frame, const ChordAnalysisSettings& settings,
                                             std::span<const KeySegment> key_segments) {
    const float max_c = largest_chroma(frame);
    float bass_sum = 0.0F;
    for (const float b : frame.bass) {
        bass_sum += b;
    }
    std::size_t strong = 0;
    for (const float v : frame.chroma) {
        strong += v >= 0.18F * max_c ? 1 : 0;
    }
    const ChordCandidate no_chord{0.0F, 0.0F, ChordQuality::NoChord, 0};
    // Callers must therefore expect a list of one entry as well as the full one of 253.
    if (frame.single_note || frame.level < settings.min_level || (bass_sum == 0.0F && strong < 3)) {
        return {no_chord};
    }

    std::vector<ChordCandidate> list;
    list.reserve(kFrameCandidates);
    // The fill order settles ties, since the sort below is stable: the lower root comes first,
    // then the lower quality code.
    for (harmony_core::PitchClass root = 0; root < 12; ++root) {
        for (std::uint8_t code = 0; code < harmony_core::kChordQualityCount; ++code) {
            const auto quality = static_cast<ChordQuality>(code);
            list.push_back({candidate_score(frame, root, quality, settings), 0.0F, quality, root});
        }
    }
    if (const KeySegment* key = key_at(key_segments, (frame.time + frame.end) / 2.0F);
        key != nullptr && key->mode != KeyMode::NoKey) {
        const auto& degrees = key->mode == KeyMode::Major ? kMajorDegrees : kMinorDegrees;
        for (ChordCandidate& c : list) {
            // Adding 12 first keeps the difference from going below zero: root 0 in a key with
            // tonic 7 gives 5, a degree on both scales.
            const std::size_t d = (c.root + 12 - key->tonic % 12) % 12;
            c.score += degrees[d] ? 0.018F * key->confidence : -0.004F * key->confidence;
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const ChordCandidate& a, const ChordCandidate& b) { return descending_before(a.score, b.score); });

    // Multiplier: up to x3 when every tone of the best chord is present and
    // its tones carry 0.95 or more of the chroma (x1 at 0.8 and below).
    const ChordCandidate& best = list.front();
    const ToneChroma top = tone_chroma(frame, best.root, best.quality, 0.15F * max_c, true);
    // A tone sum of 0.9 gives 0.667 x 2 + 1 = 2.33.
    const float multiplier = top.all_reach ? clampf((top.sum - 0.8F) / 0.15F, 0.0F, 1.0F) * 2.0F + 1.0F : 1.0F;
    // Copied before the loop below, which overwrites the scores with their multiplied values.
    const float second = list.size() > 1 ? list[1].score : 0.0F;
    const float thr = clampf(settings.candidate_floor * 0.42F, 0.035F, 0.16F);

    // Confidence from the unmultiplied score: 28 % margin over the
    // runner-up (full at thr), 72 % level (full at 4.5 thr).
    for (ChordCandidate& c : list) {
        // With thr = 0.1, a best score of 0.5 over a second of 0.45 gives 0.5 x 0.28 + 0.72 =
        // 0.86. Candidates behind the leader have no margin and stay at 0.72 or below, so only a
        // leader can pass the 0.82 asked by apply_recurrence_prior.
        const float score = c.score;
        c.confidence = 0.0F;
        if (score > 0.0F) {
            c.confidence = clampf(std::fmin(std::fmax(score - second, 0.0F) / std::fmax(thr, 0.001F), 1.0F) * 0.28F +
                                      std::fmin(std::fmax(score / (thr * 4.5F), 0.0F), 1.0F) * 0.72F,
                                  0.0F, 1.0F);
        }
        c.score = score * multiplier;
        c.root %= 12;
    }
    // Read after the loop, when the leader has its final score and confidence. No chord is rated
    // relative to it: a tone sum of 0.36 with clarity 0.5 and no chroma above 0.8 puts it 0.2 x
    // 0.6 = 0.12 higher, while a sum of 0.9 puts it 0.204 lower.
    const float x = candidate_emission(list.front());
    float no_chord_score = (0.56F - top.sum) * 0.6F;
    no_chord_score += (0.5F - frame.clarity) * 0.2F;
    no_chord_score += std::fmax(max_c - 0.8F, 0.0F) * 0.5F;
    no_chord_score += x;
    // Appended after the sort, so it stays last even when its score is the highest.
    list.push_back({no_chord_score, 0.0F, ChordQuality::NoChord, 0});
    return list;
}

// Two passes are needed because the bonus depends on counts over the whole piece, so early frames
// profit from later ones. The scores change but the lists are not sorted again.
void apply_recurrence_prior(std::span<const SpectralFrame> frames, std::span<std::vector<ChordCandidate>> lists) {
    std::array<float, kChordStates> counts{};
    const std::size_t n = std::min(frames.size(), lists.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (lists[i].empty()) {
            continue;
        }
        const ChordCandidate& first = lists[i].front();
        if (!(first.confidence > 0.82F) || first.quality == ChordQuality::NoChord) {
            continue;
        }
        // The strict comparison means a tone with zero chroma never counts as present.
        const ToneChroma t = tone_chroma(frames[i], first.root, first.quality, 0.04F * largest_chroma(frames[i]), false);
        if (t.sum > 0.8F && t.all_reach) {
            counts[(first.root % 12) * harmony_core::kChordQualityCount + static_cast<std::size_t>(first.quality)] += 1.0F;
        }
    }
    // The count of the most frequent quality on each root, against which the others on that root
    // are measured.
    std::array<float, 12> root_max{};
    for (std::size_t r = 0; r < 12; ++r) {
        for (std::size_t q = 0; q < harmony_core::kChordQualityCount; ++q) {
            root_max[r] = std::fmax(root_max[r], counts[r * harmony_core::kChordQualityCount + q]);
        }
    }
    for (auto& list : lists) {
        for (ChordCandidate& c : list) {
            if (c.quality == ChordQuality::NoChord) {
                continue;
            }
            const std::size_t r = c.root % 12;
            const float h = root_max[r];
            // The limit applies to the root's most frequent chord, so rarer qualities on that root
            // gain too. With counts of 20 and 5 the bonuses are 0.08 and sqrt(5 / 20) x 0.08 =
            // 0.04; a quality never counted gets 0. The test also keeps the division away from h =
            // 0.
            if (h >= 5.0F) {
                c.score += std::sqrt(counts[r * harmony_core::kChordQualityCount + static_cast<std::size_t>(c.quality)] / h) *
                           0.08F;
            }
        }
    }
}

}  // namespace tonality_core::detail
