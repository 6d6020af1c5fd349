/*
 * Finds the musical key of a series of 12-class chroma vectors by matching them against 24
 * templates, 12 major and 12 minor. detect_key does the matching, scales the scores, adds a bonus
 * for neighbouring keys and ranks them. detect_key_refined starts from that result and may change
 * the mode on the same tonic, detect_key_ensemble blends two template sets, and
 * detect_key_multi_scale combines the scores of sliding windows. Score lists come back sorted best
 * first, so code that merges them finds each key's fixed slot through canonical_index.
 */
#include "quorbel_dsp/features/key/detector.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"
#include "quorbel_dsp/features/key/key_clarity.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kKeyDetectorTarget = "quorbel_dsp::features::key::detector";

using detail::F32;
using detail::log;

// Slot of a key in the order of canonical_list: major tonics at 0 to 11, minor ones at 12 to 23,
// so minor on tonic 9 has slot 21. The two functions must keep the same order.
std::size_t canonical_index(const Key& key) {
    return (key.mode == Key::Mode::Minor ? 12u : 0u) + key.tonic % 12;
}

std::vector<KeyScore> canonical_list() {
    std::vector<KeyScore> list;
    list.reserve(24);
    for (std::uint32_t t = 0; t < 12; ++t) {
        list.push_back({Key::major(t), 0.0f});
    }
    for (std::uint32_t t = 0; t < 12; ++t) {
        list.push_back({Key::minor(t), 0.0f});
    }
    return list;
}

// The sort is stable, so from a canonical list equal scores leave major before minor and lower
// tonics first.
void sort_scores(std::vector<KeyScore>& list) {
    detail::stable_sort_best_first(list, [](const KeyScore& s) { return s.score; });
}

// (7 t) mod 12: C 0, G 1, D 2, ... F 11; distance taken around the circle.
std::uint32_t fifths_distance(std::uint32_t a, std::uint32_t b) {
    // Tonics 0 and 5 sit at 0 and 11 on the circle, which is 11 steps one way and 1 the other, so
    // their distance is 1. The largest possible distance is 6.
    const std::int32_t pa = static_cast<std::int32_t>((7 * a) % 12);
    const std::int32_t pb = static_cast<std::int32_t>((7 * b) % 12);
    const std::int32_t d = std::abs(pa - pb);
    return static_cast<std::uint32_t>(std::min(d, 12 - d));
}

// Each vector's length is checked because detect_key reads entries 0 to 11 without further tests,
// and it reads one weight per vector when weights are given.
std::expected<void, AnalysisError> validate(std::span<const std::vector<float>> chroma, FrameWeights weights) {
    if (chroma.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty chroma vectors"));
    }
    if (chroma.front().size() != 12) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("Chroma vectors must have 12 elements, got {}", chroma.front().size())));
    }
    for (std::size_t i = 1; i < chroma.size(); ++i) {
        if (chroma[i].size() != 12) {
            return std::unexpected(AnalysisError::invalid_input(
                fmt::format("Chroma vector at index {} has {} elements, expected 12", i, chroma[i].size())));
        }
    }
    if (weights && weights->size() != chroma.size()) {
        return std::unexpected(AnalysisError::invalid_input(
            fmt::format("frame_weights length mismatch: got {}, expected {}", weights->size(), chroma.size())));
    }
    return {};
}

// The lead over the runner-up as a share of the best score: 0.8 against 0.6 gives 0.25. A best
// score that is zero, negative or NaN gives 0, and so does a runner-up that scores higher.
float margin_confidence(float s0, float s1) {
    return s0 > 0.0f ? detail::clamp_to((s0 - s1) / s0, 0.0f, 1.0f) : 0.0f;
}

// Ranks combined scores as they are, without a further bonus, since the detect_key calls they come
// from have already added theirs.
KeyDetectionResult ranked(std::vector<KeyScore> list) {
    sort_scores(list);
    KeyDetectionResult r;
    const float s0 = list.empty() ? 0.0f : list[0].score;
    const float s1 = list.size() > 1 ? list[1].score : 0.0f;
    r.key = list.front().key;
    r.confidence = margin_confidence(s0, s1);
    r.top_keys.assign(list.begin(), list.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(list.size())));
    r.scores = std::move(list);
    return r;
}

}  // namespace

std::expected<KeyDetectionResult, AnalysisError> detect_key(std::span<const std::vector<float>> chroma,
                                                            const KeyTemplates& templates, FrameWeights weights) {
    log(LogLevel::Debug, kKeyDetectorTarget, "Detecting key from {} chroma vectors (weighted={})", chroma.size(),
        weights.has_value());
    if (auto ok = validate(chroma, weights); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<KeyScore> list = canonical_list();
    // A key's score is the sum over frames of the dot product of chroma and template, times the
    // frame's weight if there are weights. Frames with a zero, negative or NaN weight are left
    // out.
    for (std::size_t k = 0; k < 24; ++k) {
        const KeyTemplate& t = k < 12 ? templates.major[k] : templates.minor[k - 12];
        float score = 0.0f;
        for (std::size_t f = 0; f < chroma.size(); ++f) {
            float dot = 0.0f;
            for (std::size_t i = 0; i < 12; ++i) {
                dot += chroma[f][i] * t[i];
            }
            if (weights) {
                const float w = (*weights)[f];
                if (w > 0.0f) {
                    score += w * dot;
                }
            } else {
                score += dot;
            }
        }
        list[k].score = score;
    }

    // Each mode scaled so its best key scores 1.
    float m_major = 0.0f;
    float m_minor = 0.0f;
    for (std::size_t k = 0; k < 12; ++k) {
        // Starting from 0, fmax leaves the maximum at 0 for a mode whose scores are all negative
        // or NaN.
        m_major = std::fmax(m_major, list[k].score);
        m_minor = std::fmax(m_minor, list[k + 12].score);
    }
    // Both modes are scaled or neither is: scaling just one would set values near 1 against raw
    // sums that grow with the number of frames.
    if (m_major > 1e-9f && m_minor > 1e-9f) {
        for (std::size_t k = 0; k < 12; ++k) {
            list[k].score /= m_major;
            list[k + 12].score /= m_minor;
        }
    }

    // Circle-of-fifths bonus around each mode's best key (of equal scores
    // the later one), read from the normalised scores.
    std::vector<KeyScore> bonus = list;
    for (std::size_t mode = 0; mode < 2; ++mode) {
        std::size_t best = mode * 12;
        for (std::size_t k = mode * 12; k < mode * 12 + 12; ++k) {
            if (list[k].score >= list[best].score) {
                best = k;
            }
        }
        const float x = list[best].score;
        if (!(x > 1e-9f)) {
            continue;
        }
        for (std::size_t k = mode * 12; k < mode * 12 + 12; ++k) {
            const std::uint32_t d = fifths_distance(list[k].key.tonic, list[best].key.tonic);
            if (d <= 2) {
                // With x = 1 the best key gains 0.2, the two keys one fifth away gain 0.1 each,
                // and at two fifths the bonus has fallen to 0.
                bonus[k].score += x * (1.0f - 0.5f * static_cast<float>(d)) * 0.2f;
            }
        }
    }
    sort_scores(bonus);
    const float s0 = bonus[0].score;
    const float s1 = bonus[1].score;
    const float s2 = bonus[2].score;

    // Weighted vote among the first three when they lie close together. The
    // entries hold distinct keys, so each vote is its score / s0; equal
    // votes (the best major and minor key tie after the per-mode scaling)
    // go to the first entry of the stable order.
    const bool ambiguous = s1 >= 0.95f * s0 && s2 >= 0.9f * (0.95f * s0);
    std::size_t chosen = 0;
    if (ambiguous) {
        float best_vote = bonus[0].score / s0;
        for (std::size_t i = 1; i < 3; ++i) {
            const float vote = bonus[i].score / s0;
            if (vote > best_vote) {
                best_vote = vote;
                chosen = i;
            }
        }
    }
    KeyDetectionResult r;
    r.key = bonus[chosen].key;
    const float s = bonus[chosen].score;
    float runner = 0.0f;
    // The list is sorted, so the first entry with a different key is the strongest rival.
    for (const KeyScore& e : bonus) {
        if (!(e.key == r.key)) {
            runner = e.score;
            break;
        }
    }
    // Chroma of all zeros leaves every score at 0, and the stable order then yields major on tonic
    // 0 with confidence 0.
    r.confidence = margin_confidence(s, runner);
    r.top_keys.assign(bonus.begin(), bonus.begin() + 3);
    r.scores = std::move(bonus);
    log(LogLevel::Debug, kKeyDetectorTarget, "Detected key: {}, score: {:.4}, confidence: {:.4} (weighted voting: {})",
        debug_text(r.key), F32{s}, F32{r.confidence}, ambiguous);
    return r;
}

// Adjusts the result of detect_key in two optional steps: a leading-tone boost for minor keys,
// then a choice between major and minor on the best tonic from the averaged chroma. With both
// steps off, or no usable frame weight, the plain result is returned.
std::expected<KeyDetectionResult, AnalysisError> detect_key_refined(std::span<const std::vector<float>> chroma,
                                                                    const KeyTemplates& templates,
                                                                    FrameWeights weights, float mode_margin,
                                                                    float mode_switch_ratio,
                                                                    float leading_tone_boost, bool leading_tone) {
    auto plain = detect_key(chroma, templates, weights);
    if (!plain) {
        return plain;
    }
    const float ratio = detail::clamp_to(mode_switch_ratio, 0.0f, 1.0f);
    if (!leading_tone && !(ratio > 0.0f)) {
        return plain;
    }
    // Holds the weighted sum over the frames at first and is then scaled to add up to 1, so the
    // evidence below is measured in shares of the whole, whatever the number of frames.
    std::array<float, 12> mean{};
    float total = 0.0f;
    for (std::size_t f = 0; f < chroma.size(); ++f) {
        float w = 1.0f;
        if (weights) {
            w = (*weights)[f];
            if (!(w > 0.0f)) {
                continue;
            }
        }
        for (std::size_t i = 0; i < 12; ++i) {
            mean[i] += weights ? w * chroma[f][i] : chroma[f][i];
        }
        total += w;
    }
    if (!weights) {
        total = static_cast<float>(chroma.size());
    }
    if (total <= 1e-9f) {
        return plain;
    }
    float mean_sum = 0.0f;
    for (const float v : mean) {
        mean_sum += v;
    }
    if (mean_sum > 1e-9f) {
        for (float& v : mean) {
            v /= mean_sum;
        }
    }

    std::vector<KeyScore> list = plain->scores;
    const float boost = std::max(leading_tone_boost, 0.0f);
    if (leading_tone && boost > 0.0f) {
        // Raised seventh against the minor seventh of each minor tonic.
        for (KeyScore& e : list) {
            if (e.key.mode == Key::Mode::Minor) {
                const std::uint32_t t = e.key.tonic % 12;
                // For minor on tonic 9 this compares class 8 with class 7: the score rises if the
                // raised seventh is stronger and falls if the minor seventh is.
                e.score += boost * total * (mean[(t + 11) % 12] - mean[(t + 10) % 12]);
            }
        }
        // The boost can change the order, and the tonic examined below is read from the front.
        sort_scores(list);
    }

    const Key first = list.front().key;
    const std::uint32_t t = first.tonic % 12;
    const float a = std::max(mode_margin, 0.0f);
    const float g = 1.0f + a;
    float minor_evidence = 0.0f;
    float major_evidence = 0.0f;
    // A pair counts for one mode only if its degree exceeds the other by the factor g; closer
    // values count for neither. With a margin of 0.1, shares of 0.105 and 0.10 add nothing, while
    // 0.12 against 0.10 adds 0.02 times the pair's weight.
    const auto pair = [&](std::uint32_t minor_step, std::uint32_t major_step, float times) {
        const float pm = mean[(t + minor_step) % 12];
        const float pM = mean[(t + major_step) % 12];
        if (pm > g * pM) {
            minor_evidence += times * std::fabs(pm - pM);
        } else if (pM > g * pm) {
            major_evidence += times * std::fabs(pm - pM);
        }
    };
    // Thirds, which count double, then sixths and sevenths: for tonic 0 these are classes 3 and 4,
    // 8 and 9, 10 and 11.
    pair(3, 4, 2.0f);
    pair(8, 9, 1.0f);
    pair(10, 11, 1.0f);

    const auto score_of = [&](const Key& key) {
        for (const KeyScore& e : list) {
            if (e.key == key) {
                return e.score;
            }
        }
        return 0.0f;
    };
    Key chosen = first;
    if (minor_evidence + major_evidence > 1e-9f && ratio > 0.0f) {
        const float k = 0.5f * a + 1.0f;
        const float major_score = score_of(Key::major(t));
        const float minor_score = score_of(Key::minor(t));
        // A switch needs two things: the other mode's evidence must lead by the factor k, 1.05 for
        // a margin of 0.1, and its key must score at least ratio times the first key's score. With
        // ratio 0.8 and a first score of 1.0 that means 0.8 or more.
        if (first.mode == Key::Mode::Major && minor_evidence > k * major_evidence && major_score > 0.0f &&
            minor_score >= ratio * major_score) {
            chosen = Key::minor(t);
        } else if (first.mode == Key::Mode::Minor && major_evidence > k * minor_evidence && minor_score > 0.0f &&
                   major_score >= ratio * minor_score) {
            chosen = Key::major(t);
        }
    }
    const float s = score_of(chosen);
    float runner = 0.0f;
    // After a switch the chosen key may not head the list, so the whole list is searched. If the
    // former first key still scores higher, the confidence becomes 0.
    for (const KeyScore& e : list) {
        if (!(e.key == chosen)) {
            runner = std::fmax(runner, e.score);
        }
    }
    KeyDetectionResult r;
    r.key = chosen;
    r.confidence = margin_confidence(s, runner);
    r.top_keys.assign(list.begin(), list.begin() + 3);
    // Keeps the chosen key among the top three. It replaces the third entry, whose score is at
    // least as high, so the order stays descending, but the front entry need not be r.key.
    if (std::none_of(r.top_keys.begin(), r.top_keys.end(), [&](const KeyScore& e) { return e.key == chosen; })) {
        r.top_keys.pop_back();
        r.top_keys.push_back({chosen, s});
    }
    r.scores = std::move(list);
    return r;
}

std::expected<KeyDetectionResult, AnalysisError> detect_key_ensemble(std::span<const std::vector<float>> chroma,
                                                                     FrameWeights weights, float kk_weight,
                                                                     float alt_weight) {
    // The weights are scaled to add up to 1, so 3 and 1 become 0.75 and 0.25. A sum of 1e-9 or
    // less falls back to equal halves.
    const float u = kk_weight + alt_weight;
    float w_kk = 0.5f;
    float w_alt = 0.5f;
    if (u > 1e-9f) {
        w_kk = kk_weight / u;
        w_alt = alt_weight / u;
    }
    auto kk = detect_key(chroma, build_key_templates(false), weights);
    if (!kk) {
        return kk;
    }
    auto alt = detect_key(chroma, build_key_templates(true), weights);
    if (!alt) {
        return alt;
    }
    // Each result is sorted by its own scores, so one key can sit at different positions in the
    // two lists. Both go back to canonical order before they are blended slot by slot.
    std::array<float, 24> kk_scores{};
    std::array<float, 24> alt_scores{};
    for (const KeyScore& e : kk->scores) {
        kk_scores[canonical_index(e.key)] = e.score;
    }
    for (const KeyScore& e : alt->scores) {
        alt_scores[canonical_index(e.key)] = e.score;
    }
    std::vector<KeyScore> list = canonical_list();
    for (std::size_t k = 0; k < 24; ++k) {
        list[k].score = alt_scores[k] * w_alt + kk_scores[k] * w_kk;
    }
    KeyDetectionResult r = ranked(std::move(list));
    log(LogLevel::Debug, kKeyDetectorTarget, "Ensemble detected key: {}, score: {:.4}, confidence: {:.4} (KK: {:.4}, Temp: {:.4})",
        debug_text(r.key), F32{r.scores.front().score}, F32{r.confidence}, F32{kk->confidence}, F32{alt->confidence});
    return r;
}

// Runs detection on windows of several lengths and ranks the average of their scores, weighted by
// clarity and segment weight. An error in any window ends the call.
std::expected<KeyDetectionResult, AnalysisError> detect_key_multi_scale(std::span<const std::vector<float>> chroma,
                                                                        const KeyTemplates& templates,
                                                                        FrameWeights weights,
                                                                        const MultiScaleKeyParams& p) {
    if (chroma.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty chroma vectors"));
    }
    if (p.segment_lengths.empty()) {
        return std::unexpected(AnalysisError::invalid_input("No segment lengths provided for multi-scale detection"));
    }
    const bool refined = p.mode_heuristics || p.leading_tone;
    // A ratio of 0 turns off the mode switch in detect_key_refined but leaves the leading-tone
    // boost working.
    const float ratio = p.mode_heuristics ? p.mode_switch_ratio : 0.0f;
    const auto detect = [&](std::span<const std::vector<float>> vectors, FrameWeights w) {
        return refined ? detect_key_refined(vectors, templates, w, p.mode_margin, ratio, p.leading_tone_boost,
                                            p.leading_tone)
                       : detect_key(vectors, templates, w);
    };
    std::vector<KeyScore> totals = canonical_list();
    std::size_t windows = 0;
    float total_weight = 0.0f;
    // A hop of 0 would keep the window loop at the same start.
    const std::size_t hop = std::max<std::size_t>(p.segment_hop, 1);
    const std::size_t count = chroma.size();
    for (std::size_t i = 0; i < p.segment_lengths.size(); ++i) {
        const std::size_t length = p.segment_lengths[i];
        // Skipping lengths above count also keeps count - length below from wrapping.
        if (length == 0 || length > count) {
            continue;
        }
        float weight = 1.0f;
        // Lengths beyond the end of the weight list count with 1, while a zero, negative or NaN
        // weight drops its length.
        if (p.segment_weights && i < p.segment_weights->size()) {
            weight = (*p.segment_weights)[i];
            if (!(weight > 0.0f)) {
                continue;
            }
        }
        for (std::size_t start = 0; start <= count - length; start += hop) {
            FrameWeights w;
            // Weights that do not reach the end of this window are left out, so its frames count
            // equally.
            if (weights && weights->size() >= start + length) {
                w = weights->subspan(start, length);
            }
            auto r = detect(chroma.subspan(start, length), w);
            if (!r) {
                return r;
            }
            const float c = key_clarity(r->scores);
            // An unclear window adds to neither the scores nor total_weight, so it does not pull
            // the average down.
            if (c >= p.min_clarity) {
                ++windows;
                total_weight += c * weight;
                for (const KeyScore& e : r->scores) {
                    totals[canonical_index(e.key)].score += e.score * c * weight;
                }
            }
            // Stops before start could pass the last position or overflow. With count 10, length 4
            // and hop 4 the windows start at 0 and 4, and the last two frames fall in no window of
            // this length.
            if (count - length - start < hop) {
                break;
            }
        }
    }
    if (windows > 0 && total_weight > 1e-12f) {
        // Two windows of clarity 0.5 and 0.25 and weight 1 that score a key 1.2 and 0.8 give (0.6
        // + 0.2) / 0.75, about 1.07.
        for (KeyScore& e : totals) {
            e.score /= total_weight;
        }
        return ranked(std::move(totals));
    }
    // Reached when no window was long enough, weighted and clear enough to count: the whole input
    // is judged at once, and the weights must then match its full length.
    return detect(chroma, weights);
}

}  // namespace quorbel
