/*
 * Estimates a tempo by comparing tempograms computed at hop sizes 256, 512 and 1024. The 512-hop
 * candidates are the starting points: each is weighed against its double and its half with the
 * support the three lists give, and the resulting hypotheses are ranked and thinned. The leader
 * may then be folded by an octave or, when options supply novelty curves, replaced by a tempo in a
 * 3:2 or 4:3 relation that fits the beat pattern better. Confidence is the leader's relative lead
 * over the best hypothesis at another tempo. The public entry points share one path and differ in
 * whether they reuse a 512-hop result or report that rival.
 */
#include "quorbel_dsp/features/period/multi_resolution.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "lib/numeric.hpp"
#include "quorbel_dsp/features/chroma/stft.hpp"
#include "features/period/multi_resolution_rival.hpp"
#include "features/period/octave_fold.hpp"
#include "features/period/peak_runner_up.hpp"
#include "features/period/tempo_reuse.hpp"
#include "quorbel_dsp/features/period/novelty.hpp"

namespace quorbel {
namespace {

using Candidates = std::vector<TempogramCandidate>;

// The code below tests for 256 and 512 by value, and metrical_alignment assumes 512 samples per
// novelty frame, so other hops need changes there too.
constexpr std::array<std::uint32_t, 3> kHops = {256, 512, 1024};
// Hypotheses closer than this are one tempo.
constexpr float kSameTempo = 0.75f;

using Hypothesis = detail::TempoHypothesis;

// Score of the nearest candidate within the tolerance, not of the strongest. For 120 with
// tolerance 2, a candidate at 119 with score 0.4 wins over one at 121.5 with 0.9. No candidate in
// reach gives 0, and of two equally near ones the earlier counts.
float support(std::span<const TempogramCandidate> list, float x, float tolerance) {
    float best_distance = 0.0f;
    float score = 0.0f;
    bool found = false;
    for (const TempogramCandidate& c : list) {
        const float d = std::fabs(c.bpm - x);
        if (d <= tolerance && (!found || d < best_distance)) {
            best_distance = d;
            score = c.score;
            found = true;
        }
    }
    return score;
}

bool in_range(float x, float lo, float hi) { return x >= lo && x <= hi; }

// The tempo prior: very fast and very slow tempi are less likely.
float prior(float bpm, float score) {
    // The limits themselves belong to the milder side: 210 is scaled by 0.9, while 180 and 60 keep
    // their score.
    if (bpm > 210.0f) {
        return score * 0.8f;
    }
    if (bpm > 180.0f) {
        return score * 0.9f;
    }
    if (bpm < 60.0f) {
        return score * 0.92f;
    }
    return score;
}

// Goes straight to stderr and is flushed at once, without passing through the log levels.
void write_line(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// The candidates per hop size. h512 is cut to the number of starting points, while the other two
// are kept longer, because they are searched for support at doubled and halved tempi as well.
struct Lists {
    Candidates h256;
    Candidates h512;
    Candidates h1024;
};

// Filled by position in multi_resolution, where most neighbours are plain floats: a changed field
// order would still compile there and silently swap the weights.
struct Scoring {
    float weight_512;
    float weight_256;
    float weight_1024;
    float octave_support_weight;
    float anchor_weight;
    float switch_margin;
    bool mid_tempo_bonus;
    float min_bpm;
    float max_bpm;
    float tolerance;
};

// Builds the whole report as one string and writes it in one go. It reads the lists and the
// weights but changes neither, so the estimate is the same with or without it.
void debug_report(std::uint32_t id, const TempogramOptions& o, const Lists& lists, const Scoring& s) {
    std::string out = fmt::format("\n=== DEBUG multi-res (track_id={}) ===\n", id);
    if (o.debug_reference_bpm) {
        out += fmt::format("GT bpm: {:.3f}\n", *o.debug_reference_bpm);
    }
    const std::size_t top = std::max<std::size_t>(o.debug_top_n, 1);
    const std::array<std::pair<const char*, const Candidates*>, 3> rows = {
        std::pair{"hop=256", &lists.h256}, std::pair{"hop=512", &lists.h512}, std::pair{"hop=1024", &lists.h1024}};
    for (const auto& [label, list] : rows) {
        out += fmt::format("{} top-{}:\n", label, top);
        for (std::size_t i = 0; i < std::min(top, list->size()); ++i) {
            out += fmt::format("  bpm={:7.2f} score={:.4f}\n", (*list)[i].bpm, (*list)[i].score);
        }
    }
    // The comparison table needs a reference tempo. It is worked out here and not taken from
    // score_candidate, which applies further factors of 0.9, so the figures can differ from the
    // scores used in the fusion.
    if (o.debug_reference_bpm) {
        const float gt = *o.debug_reference_bpm;
        const float tol = s.tolerance;
        const auto s3 = [&](float x) {
            return std::array<float, 3>{support(lists.h512, x, tol), support(lists.h256, x, tol),
                                        support(lists.h1024, x, tol)};
        };
        const auto t = s3(gt);
        const auto d = s3(2.0f * gt);
        const auto h = s3(gt / 2.0f);
        out += fmt::format("Support near GT / family (lookup tol={:.2f}):\n", tol);
        out += fmt::format("  T     @512={:.4f} @256={:.4f} @1024={:.4f}\n", t[0], t[1], t[2]);
        out += fmt::format("  2T    @512={:.4f} @256={:.4f} @1024={:.4f}\n", d[0], d[1], d[2]);
        out += fmt::format("  T/2   @512={:.4f} @256={:.4f} @1024={:.4f}\n", h[0], h[1], h[2]);
        float score_t = s.weight_512 * t[0] + s.weight_256 * t[1] +
                        s.weight_1024 * (t[2] + s.octave_support_weight * d[2]);
        float score_2t = s.weight_512 * (s.anchor_weight * t[0] + (1.0f - s.anchor_weight) * d[0]) +
                         s.weight_256 * d[1] + s.weight_1024 * d[2];
        float score_half = s.weight_512 * (s.anchor_weight * t[0] + (1.0f - s.anchor_weight) * h[0]) +
                           s.weight_256 * h[1] + s.weight_1024 * h[2];
        const float ratio_2t = (d[1] + 1e-6f) / (t[1] + 1e-6f);
        const float ratio_half = (h[2] + 1e-6f) / (t[2] + 1e-6f);
        if (ratio_2t < 1.1f) {
            score_2t *= 0.75f;
        }
        if (ratio_2t < 1.0f) {
            score_2t *= 0.75f;
        }
        if (ratio_half < 1.1f) {
            score_half *= 0.75f;
        }
        if (ratio_half < 1.0f) {
            score_half *= 0.75f;
        }
        struct Row {
            const char* label;
            float bpm;
            float score;
        };
        std::vector<Row> table;
        for (const Row& r : {Row{"T", gt, score_t}, Row{"2T", 2.0f * gt, score_2t}, Row{"T/2", gt / 2.0f, score_half}}) {
            if (in_range(r.bpm, s.min_bpm, s.max_bpm)) {
                table.push_back({r.label, r.bpm, prior(r.bpm, r.score)});
            }
        }
        detail::stable_sort_best_first(table, [](const Row& r) { return r.score; });
        out += "Fusion scores (T anchored at GT, after guardrails+prior):\n";
        for (const Row& r : table) {
            out += fmt::format("  {:<3} bpm={:7.2f} score={:.4f}\n", r.label, r.bpm, r.score);
        }
        if (table.size() >= 2) {
            out += fmt::format("  margin(best-second)={:.4f} (threshold={:.4f})\n", table[0].score - table[1].score,
                               s.switch_margin);
        }
        out += fmt::format("  ratio_2T_256={:.3f} ratio_half_1024={:.3f} (guardrails)\n", ratio_2t, ratio_half);
    }
    write_line(out);
}

// The contribution of one 512-hop candidate T; none when not even T lies in
// the BPM range (a NaN bound).
std::optional<Hypothesis> score_candidate(float t, const Lists& lists, const Scoring& s) {
    // Nine lookups: the tempo, its double and its half in each of the three lists.
    const float tol = s.tolerance;
    const float s512_t = support(lists.h512, t, tol);
    const float s256_t = support(lists.h256, t, tol);
    const float s1024_t = support(lists.h1024, t, tol);
    const float s512_2t = support(lists.h512, 2.0f * t, tol);
    const float s256_2t = support(lists.h256, 2.0f * t, tol);
    const float s1024_2t = support(lists.h1024, 2.0f * t, tol);
    const float s512_h = support(lists.h512, t / 2.0f, tol);
    const float s256_h = support(lists.h256, t / 2.0f, tol);
    const float s1024_h = support(lists.h1024, t / 2.0f, tol);

    const float score_t = s.weight_512 * s512_t + s.weight_256 * s256_t + s.weight_1024 * s1024_t;
    // The 512-hop part of the double and of the half is a blend with the support of T. With an
    // anchor weight of 0.5, a T of 0.8 and no 512-hop peak at 2T, the double still gets 0.4 from
    // this list before weighting.
    float score_2t = s.weight_512 * (s.anchor_weight * s512_t + (1.0f - s.anchor_weight) * s512_2t) +
                     s.weight_256 * s256_2t + s.weight_1024 * s1024_2t;
    // The double loses a tenth when the 1024-hop list clearly prefers T, that is, when even 1.02
    // times its support at 2T stays below that at T.
    if (1.02f * s1024_2t < s1024_t) {
        score_2t *= 0.9f;
    }
    float score_half = s.weight_512 * (s.anchor_weight * s512_t + (1.0f - s.anchor_weight) * s512_h) +
                       s.weight_256 * s256_h + s.weight_1024 * s1024_h;
    if (1.02f * s1024_h < s1024_t) {
        score_half *= 0.9f;
    }
    // The double is judged by the 256-hop list and the half by the 1024-hop list. The small
    // constant prevents a division by zero and makes two missing supports a ratio of 1.
    const float ratio_2t = (s256_2t + 1e-6f) / (s256_t + 1e-6f);
    const float ratio_half = (s1024_h + 1e-6f) / (s1024_t + 1e-6f);
    // The two tests add up. Support of 0.6 at 2T against 0.8 at T is a ratio of 0.75, which passes
    // both and leaves 0.75 * 0.75 = 0.5625 of the score. A ratio of 1.05 costs one factor, and 1.1
    // or more costs nothing.
    if (ratio_2t < 1.1f) {
        score_2t *= 0.75f;
    }
    if (ratio_2t < 1.0f) {
        score_2t *= 0.75f;
    }
    if (ratio_half < 1.1f) {
        score_half *= 0.75f;
    }
    if (ratio_half < 1.0f) {
        score_half *= 0.75f;
    }
    std::vector<Hypothesis> kept;
    // The range test comes before the prior, so a doubled or halved tempo outside the BPM range
    // can neither win nor count as the runner-up.
    for (const Hypothesis& h : {Hypothesis{t, score_t}, Hypothesis{2.0f * t, score_2t}, Hypothesis{t / 2.0f, score_half}}) {
        if (in_range(h.bpm, s.min_bpm, s.max_bpm)) {
            kept.push_back({h.bpm, prior(h.bpm, h.score)});
        }
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    detail::stable_sort_best_first(kept, [](const Hypothesis& h) { return h.score; });
    // With a single hypothesis left the runner-up counts as 0, and the margin is the whole score.
    const float second = kept.size() > 1 ? kept[1].score : 0.0f;
    const float margin = kept.front().score - second;
    Hypothesis contribution = kept.front();
    // A narrow win is not enough to leave T. With a switch margin of 0.05, a double at 0.62
    // against T at 0.60 leads by 0.02, so the result is T again, with its score from before the
    // prior.
    if (margin < s.switch_margin && std::fabs(contribution.bpm - t) > 0.001f) {
        contribution = {t, score_t};
    }
    // A close decision in the middle range gets a flat 0.05, which can lift it over neighbours in
    // the fusion. The margin is still the one between the two best hypotheses, even if T was
    // restored above.
    if (s.mid_tempo_bonus && margin < s.switch_margin && margin < 0.05f && in_range(contribution.bpm, 70.0f, 180.0f)) {
        contribution.score += 0.05f;
    }
    return contribution;
}

struct FusionNovelty {
    std::vector<float> spectral;
    std::vector<float> energy;
    std::vector<float> hfc;
};

// A novelty function that fails leaves its curve empty and its error is dropped, so a failure here
// does not end the analysis by itself.
FusionNovelty fusion_curves(SpectrogramView frames, std::uint32_t sample_rate, const TempogramOptions& o) {
    FusionNovelty n;
    if (auto v = spectral_flux_novelty(frames, o.flux_max_filter_bins)) {
        n.spectral = std::move(*v);
    }
    if (auto v = energy_flux_novelty(frames)) {
        n.energy = std::move(*v);
    }
    if (auto v = hfc_novelty(frames, sample_rate)) {
        n.hfc = std::move(*v);
    }
    return n;
}

std::expected<TempogramEstimate, AnalysisError> run(std::span<const float> samples, std::uint32_t sample_rate,
                                                    std::size_t frame_size, std::size_t max_candidates,
                                                    float bpm_resolution, const Scoring& scoring,
                                                    const std::optional<TempogramOptions>& options,
                                                    const detail::Hop512* reused,
                                                    std::optional<Hypothesis>* rival_out) {
    const std::size_t n = std::max<std::size_t>(max_candidates, 1);
    // Four times the requested count, held between 25 and 200: 1 gives 25, 10 gives 40 and 60
    // gives 200.
    const std::size_t wide_limit = std::min<std::size_t>(std::max<std::size_t>(4 * n, 25), 200);
    // The tempograms get the options only when one of these extras is switched on. Otherwise they
    // run without options, and the options still steer the novelty fusion and the debug output
    // below.
    const bool pass_options =
        options && (options->enable_band_variants || options->enable_mel_variant || options->support_bonus > 0.0f);
    const std::optional<TempogramOptions> tempogram_options = pass_options ? options : std::nullopt;

    // One spectrogram at a time: each is dropped once its tempogram has run
    // (the 512-hop one keeps its novelty curves for the fusion).
    Lists lists;
    FusionNovelty curves;
    // With the tempogram's options the fusion novelty is the 512-hop
    // tempogram's own full-band novelty.
    std::optional<std::vector<float>> fusion_novelty;
    for (const std::uint32_t hop : kHops) {
        // The caller's 512-hop result takes the place of the STFT and tempogram. Nothing here
        // checks that it was made from the same samples and settings, so the caller must ensure
        // it. The candidates are copied because the list is cut and later moved into the result.
        if (hop == 512 && reused != nullptr) {
            lists.h512.assign(reused->candidates.begin(), reused->candidates.end());
            lists.h512.resize(std::min(lists.h512.size(), n));
            if (options) {
                if (pass_options) {
                    fusion_novelty.emplace(reused->novelty.begin(), reused->novelty.end());
                } else {
                    curves = fusion_curves(reused->frames, sample_rate, *options);
                }
            }
            continue;
        }
        // An error at any hop ends the run, so the fusion does not work with a missing list.
        if (hop != 512) {
            // Only the tempogram of these resolutions is needed: their
            // spectrograms are never held whole.
            auto estimate = detail::estimate_tempogram_bpm_of_samples(samples, frame_size, sample_rate, hop,
                                                                      tempogram_options, scoring.min_bpm,
                                                                      scoring.max_bpm, bpm_resolution);
            if (!estimate) {
                return std::unexpected(estimate.error());
            }
            Candidates& list = hop == 256 ? lists.h256 : lists.h1024;
            list = std::move(estimate->candidates);
            list.resize(std::min(list.size(), wide_limit));
            continue;
        }
        // This spectrogram is held whole because the novelty curves are computed from it after the
        // tempogram. It is released at the end of this pass of the loop.
        auto frames = compute_stft(samples, frame_size, hop);
        if (!frames) {
            return std::unexpected(frames.error());
        }
        auto estimate = estimate_tempogram_bpm(*frames, sample_rate, hop, tempogram_options, scoring.min_bpm,
                                               scoring.max_bpm, bpm_resolution);
        if (!estimate) {
            return std::unexpected(estimate.error());
        }
        Candidates& list = hop == 256 ? lists.h256 : (hop == 512 ? lists.h512 : lists.h1024);
        list = std::move(estimate->candidates);
        list.resize(std::min(list.size(), hop == 512 ? n : wide_limit));
        if (hop == 512 && options) {
            curves = fusion_curves(*frames, sample_rate, *options);
        }
    }
    // Runs while the lists are still complete; the 512-hop list is moved into the result at the
    // end.
    if (options && options->debug_track_id) {
        debug_report(*options->debug_track_id, *options, lists, scoring);
    }

    std::vector<Hypothesis> fusion;
    // Each starting point adds at most one hypothesis: itself, its double or its half. Zero,
    // negative and non-finite tempi are skipped.
    for (std::size_t i = 0; i < std::min(n, lists.h512.size()); ++i) {
        const float t = lists.h512[i].bpm;
        if (!(std::isfinite(t) && t > 0.0f)) {
            continue;
        }
        if (const auto h = score_candidate(t, lists, scoring)) {
            fusion.push_back(*h);
        }
    }
    detail::stable_sort_best_first(fusion, [](const Hypothesis& h) { return h.score; });
    // Several starting points can lead to the same tempo, for example 60 through its double and
    // 120 through itself. As the list is sorted best first, the strongest of each group stays and
    // the ones within 0.75 BPM of it go. At most eight are kept.
    std::vector<Hypothesis> thinned;
    for (const Hypothesis& h : fusion) {
        if (thinned.size() == 8) {
            break;
        }
        if (std::none_of(thinned.begin(), thinned.end(),
                         [&](const Hypothesis& k) { return std::fabs(k.bpm - h.bpm) < kSameTempo; })) {
            thinned.push_back(h);
        }
    }
    // Also the outcome when the 512-hop tempogram gave no usable candidate, whatever the other two
    // lists hold.
    if (thinned.empty()) {
        return std::unexpected(AnalysisError::processing("Multi-resolution fusion produced no hypotheses"));
    }
    Hypothesis top = thinned.front();

    // Stays empty without options, which switches off the family check below.
    std::vector<float> novelty;
    if (fusion_novelty) {
        novelty = std::move(*fusion_novelty);
    } else if (options) {
        const TempogramOptions& o = *options;
        novelty = combined_novelty(curves.spectral, curves.energy, curves.hfc, o.spectral_flux_weight,
                                   o.energy_flux_weight, o.hfc_weight, o.novelty_local_mean_window,
                                   o.novelty_smoothing_window);
        // Frees the three curves, which are not needed once they are combined.
        curves = {};
    }
    const float tol = scoring.tolerance;
    const auto support_of = [&](float bpm) { return support_at(lists.h256, lists.h512, lists.h1024, bpm, tol); };
    const std::optional<std::uint32_t> debug_id = options ? options->debug_track_id : std::nullopt;

    {
        // If a fold takes place, the score is from then on the summed support at the new tempo and
        // no longer a fused score. The confidence below is computed from whichever of the two is
        // in place.
        const auto folded = detail::fold_octaves({top.bpm, top.score}, lists.h256, lists.h512, lists.h1024, tol,
                                                 debug_id);
        top = {folded.bpm, folded.score};
    }

    // Looks for a mix-up between duple and triple readings. For a leader at 120 the relatives are
    // 180, 80, 160 and 90, each of which must lie in the BPM range and in 70 to 180.
    if (options && in_range(top.bpm, 70.0f, 180.0f) && !novelty.empty()) {
        struct Member {
            const char* label;
            float bpm;
            float support;
            float alignment;
        };
        std::vector<Member> members;
        const std::array<std::pair<const char*, float>, 5> family = {
            std::pair{"T", top.bpm}, std::pair{"3/2", 1.5f * top.bpm}, std::pair{"2/3", 0.6666667f * top.bpm},
            std::pair{"4/3", 1.3333334f * top.bpm}, std::pair{"3/4", 0.75f * top.bpm}};
        for (const auto& [label, value] : family) {
            if (!std::isfinite(value) || !in_range(value, scoring.min_bpm, scoring.max_bpm) ||
                !in_range(value, 70.0f, 180.0f)) {
                continue;
            }
            const auto [count, sum] = support_of(value);
            // At least two of the three resolutions must know the tempo. This holds for the leader
            // too, so the first member is not necessarily the leader.
            if (count >= 2 && sum > 0.0f) {
                members.push_back({label, value, sum, metrical_alignment(novelty, sample_rate, value)});
            }
        }
        if (members.size() >= 2) {
            float largest = 0.0f;
            float largest_other = 0.0f;
            for (const Member& m : members) {
                largest = std::fmax(largest, m.support);
                // Support from the leader's own neighbourhood does not count as a competitor.
                if (std::fabs(m.bpm - top.bpm) > kSameTempo) {
                    largest_other = std::fmax(largest_other, m.support);
                }
            }
            const float max_support = std::max(largest, 1e-6f);
            // Some relative needs at least 45 percent of the largest support; otherwise the leader
            // stays without a closer look. The floor of 1e-6 keeps the division defined.
            if (largest_other / max_support >= 0.45f) {
                // Picks by beat alignment plus up to 0.35 for relative support. An alignment of
                // 2.0 with full support gives 2.35 and beats 2.1 with half support, which gives
                // 2.275. On equal values the earlier member stays.
                const Member* pick = &members.front();
                float best = pick->alignment + 0.35f * detail::clamp_to(pick->support / max_support, 0.0f, 1.0f);
                for (const Member& m : members) {
                    const float value = m.alignment + 0.35f * detail::clamp_to(m.support / max_support, 0.0f, 1.0f);
                    if (value > best) {
                        best = value;
                        pick = &m;
                    }
                }
                const float top_alignment = metrical_alignment(novelty, sample_rate, top.bpm);
                // Being picked is not enough for a switch: the alignment alone must exceed the
                // leader's by 0.4, so support cannot bring about the change by itself. As with a
                // fold, the score becomes the summed support.
                if (std::fabs(pick->bpm - top.bpm) > kSameTempo && pick->alignment >= top_alignment + 0.4f) {
                    if (debug_id) {
                        const float old_support = support_of(top.bpm).second;
                        write_line(fmt::format("DEBUG triplet-family (track_id={}): {:.2f} -> {:.2f} ({}, support "
                                               "{:.3f}->{:.3f}, align {:.3f}->{:.3f})\n",
                                               *debug_id, top.bpm, pick->bpm, pick->label, old_support / max_support,
                                               pick->support / max_support, top_alignment, pick->alignment));
                    }
                    top = {pick->bpm, pick->support};
                }
            }
        }
    }

    // The best score of the thinned list off the final tempo's peak; a final
    // tempo that no entry stands for (a fold or a family switch to a tempo
    // off the list) has every entry as its competitor.
    const std::optional<Hypothesis> rival = detail::rival_outside_peak(thinned, top.bpm, kSameTempo);
    const float runner = rival ? rival->score : 0.0f;
    // Reached only on success, so after an error the caller's variable still holds its previous
    // value. On success it is overwritten, also with an empty value.
    if (rival_out != nullptr) {
        *rival_out = rival;
    }
    TempogramEstimate result;
    // Confidence is the relative lead: a score of 0.8 with a rival at 0.6 gives 0.2 / 0.8 = 0.25.
    // A rival that scores higher gives 0, and no rival gives 1 for any score above 1e-6.
    result.bpm = top.bpm;
    result.confidence =
        top.score > 1e-6f ? detail::clamp_to(std::max(top.score - runner, 0.0f) / top.score, 0.0f, 1.0f) : 0.0f;
    result.method_agreement = support_of(top.bpm).first;
    // Must come after the last use of support_of, which reads lists.h512 by reference. Moved
    // earlier, the agreement would be counted without the 512-hop list.
    result.candidates = std::move(lists.h512);
    for (TempogramCandidate& c : result.candidates) {
        // After a fold or a family switch it is possible that no candidate is marked, since the
        // final tempo need not be in the 512-hop list.
        c.selected = std::fabs(c.bpm - top.bpm) < kSameTempo;
    }
    return result;
}

}  // namespace

namespace detail {

// Moves a leader by one octave at most. The first test takes tempi from 170 to 240 and the second
// those from 35 to 80. A tempo halved by the first is at least 85, so the second cannot double it
// back.
TempoHypothesis fold_octaves(TempoHypothesis top, std::span<const TempogramCandidate> hop_256,
                             std::span<const TempogramCandidate> hop_512, std::span<const TempogramCandidate> hop_1024,
                             float tolerance, std::optional<std::uint32_t> debug_track_id) {
    const auto in_range = [](float x, float lo, float hi) { return x >= lo && x <= hi; };
    if (top.bpm >= 170.0f && in_range(top.bpm / 2.0f, 70.0f, 120.0f)) {
        const float half = top.bpm / 2.0f;
        const auto [c_top, s_top] = support_at(hop_256, hop_512, hop_1024, top.bpm, tolerance);
        const auto [c_half, s_half] = support_at(hop_256, hop_512, hop_1024, half, tolerance);
        // Halving needs support at all three resolutions and at least 45 percent of the leader's
        // sum. 174 with a sum of 1.0 and 87 with 0.5 gives the ratio 0.5 and folds. A leader
        // without support is left alone, which also avoids dividing by zero.
        if (s_top > 0.0f && c_half == 3 && s_half > 0.0f && s_half / s_top >= 0.45f) {
            if (debug_track_id) {
                write_line(fmt::format("DEBUG fold-down (track_id={}): {:.2f} -> {:.2f} (support ratio {:.3f}, agree "
                                       "{}->{}).\n",
                                       *debug_track_id, top.bpm, half, s_half / s_top, c_top, c_half));
            }
            top = {half, s_half};
        }
    }
    if (top.bpm <= 80.0f && in_range(2.0f * top.bpm, 70.0f, 180.0f)) {
        const float dbl = 2.0f * top.bpm;
        const auto [c_top, s_top] = support_at(hop_256, hop_512, hop_1024, top.bpm, tolerance);
        const auto [c_double, s_double] = support_at(hop_256, hop_512, hop_1024, dbl, tolerance);
        // Doubling is content with two resolutions but asks for a higher ratio of 0.55.
        if (s_top > 0.0f && c_double >= 2 && s_double > 0.0f && s_double / s_top >= 0.55f) {
            if (debug_track_id) {
                write_line(fmt::format("DEBUG fold-up (track_id={}): {:.2f} -> {:.2f} (support ratio {:.3f}, agree "
                                       "{}->{}).\n",
                                       *debug_track_id, top.bpm, dbl, s_double / s_top, c_top, c_double));
            }
            top = {dbl, s_double};
        }
    }

    return top;
}

}  // namespace detail

// Returns how many of the three lists support the tempo, from 0 to 3, and the plain sum of their
// scores without the fusion weights. A candidate in reach with score 0 is not counted.
std::pair<std::uint32_t, float> support_at(std::span<const TempogramCandidate> hop_256,
                                           std::span<const TempogramCandidate> hop_512,
                                           std::span<const TempogramCandidate> hop_1024, float bpm, float tolerance) {
    const float a = support(hop_256, bpm, tolerance);
    const float b = support(hop_512, bpm, tolerance);
    const float c = support(hop_1024, bpm, tolerance);
    const std::uint32_t count = (a > 0.0f ? 1u : 0u) + (b > 0.0f ? 1u : 0u) + (c > 0.0f ? 1u : 0u);
    return {count, a + b + c};
}

// Measures how much stronger the novelty is on the beats of a tempo than between them, in units of
// its mean, and returns the value of the best beat offset. Results lie between -10 and 10, and 0
// also stands for input that cannot be judged, such as fewer than 16 frames.
float metrical_alignment(std::span<const float> novelty, std::uint32_t sample_rate, float bpm) {
    const std::size_t length = novelty.size();
    if (length < 16 || !(std::isfinite(bpm) && bpm > 0.0f) || sample_rate == 0) {
        return 0.0f;
    }
    // Beat period in novelty frames of 512 samples, so the curve must have been made at that hop.
    // 120 BPM at 44100 Hz gives 43.07.
    const float period = static_cast<float>(sample_rate) * 60.0f / (bpm * 512.0f);
    if (!std::isfinite(period) || period < 3.0f) {
        return 0.0f;
    }
    // Beats step by whole frames, so close tempi share one period: at 44100 Hz, about 118.8 to
    // 121.6 BPM all round to 43 and get the same value.
    const std::size_t p = detail::saturating_count(std::round(period));
    if (p < 3 || p > 512) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (const float v : novelty) {
        sum += v;
    }
    // The lower bounds keep the later division defined for a silent curve.
    const float mean = std::max(std::max(sum, 1e-6f) / static_cast<float>(length), 1e-6f);
    // Largest value within two frames on either side, cut at the ends of the curve. This lets a
    // peak count although it misses the rounded beat position by a frame or two.
    const auto window = [&](std::size_t pos) {
        const std::size_t a = pos >= 2 ? pos - 2 : 0;
        const std::size_t b = std::min(pos + 3, length);
        float m = 0.0f;
        for (std::size_t i = a; i < b; ++i) {
            m = std::fmax(m, novelty[i]);
        }
        return m;
    };
    float best = -1e9f;
    // Each offset within one period is tried as the first beat. Every frame is a beat position for
    // exactly one offset, so the work grows with the length of the curve and not with the period.
    for (std::size_t phase = 0; phase < p; ++phase) {
        float on_sum = 0.0f;
        std::size_t on_count = 0;
        float off_sum = 0.0f;
        std::size_t off_count = 0;
        float third_sum = 0.0f;
        std::size_t third_count = 0;
        for (std::size_t b = phase; b < length; b += p) {
            on_sum += window(b);
            ++on_count;
            // Peaks at half beats speak for a faster tempo and count against this one, as do peaks
            // at thirds below. With a period of 43 the positions are 21 frames after the beat for
            // the half, and 14 and 28 for the thirds. Short periods skip these tests, and
            // positions past the end are left out.
            if (p >= 6 && b + p / 2 < length) {
                off_sum += window(b + p / 2);
                ++off_count;
            }
            if (p >= 9) {
                if (b + p / 3 < length) {
                    third_sum += window(b + p / 3);
                    ++third_count;
                }
                if (b + 2 * p / 3 < length) {
                    third_sum += window(b + 2 * p / 3);
                    ++third_count;
                }
            }
        }
        // Averages, not sums, so an offset with one beat more gains nothing from it. The count can
        // be 0 when the period is longer than the curve and the offset lies past its end.
        const float on = on_count > 0 ? on_sum / static_cast<float>(on_count) : 0.0f;
        const float off = off_count > 0 ? 0.6f * off_sum / static_cast<float>(off_count) : 0.0f;
        const float thirds = third_count > 0 ? 0.4f * third_sum / static_cast<float>(third_count) : 0.0f;
        best = std::max(best, detail::clamp_to((on - off - thirds) / mean, -10.0f, 10.0f));
    }
    return best;
}

namespace {

// Common path of the three entry points below. It checks the length, bundles the weights and turns
// a failed allocation into an error value, so that running out of memory does not leave as an
// exception.
std::expected<TempogramEstimate, AnalysisError> multi_resolution(
    std::span<const float> samples, std::uint32_t sample_rate, std::size_t frame_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, float weight_512, float weight_256, float weight_1024,
    float octave_support_weight, float anchor_weight, float switch_margin, bool mid_tempo_bonus,
    const std::optional<TempogramOptions>& options, const detail::Hop512* reused,
    std::optional<detail::TempoHypothesis>* rival = nullptr) {
    if (samples.size() < frame_size) {
        return std::unexpected(AnalysisError::invalid_input("Audio too short for STFT"));
    }
    // The lookup tolerance is the BPM resolution but at least 2 BPM, so a fine grid does not make
    // the support lookups too strict.
    const Scoring scoring{weight_512,    weight_256,      weight_1024, octave_support_weight,
                          anchor_weight, switch_margin,   mid_tempo_bonus,
                          min_bpm,       max_bpm,         std::max(bpm_resolution, 2.0f)};
    try {
        return run(samples, sample_rate, frame_size, max_candidates, bpm_resolution, scoring, options, reused, rival);
    } catch (const std::bad_alloc&) {
        return std::unexpected(AnalysisError::processing("Not enough memory for the multi-resolution analysis"));
    }
}

}  // namespace

std::expected<TempogramEstimate, AnalysisError> estimate_multi_resolution_bpm(
    std::span<const float> samples, std::uint32_t sample_rate, std::size_t frame_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, float weight_512, float weight_256, float weight_1024,
    float octave_support_weight, float anchor_weight, float switch_margin, bool mid_tempo_bonus,
    const std::optional<TempogramOptions>& options) {
    return multi_resolution(samples, sample_rate, frame_size, max_candidates, min_bpm, max_bpm, bpm_resolution,
                            weight_512, weight_256, weight_1024, octave_support_weight, anchor_weight, switch_margin,
                            mid_tempo_bonus, options, nullptr);
}

// Borrows the given 512-hop result for the duration of the call and saves computing that
// spectrogram and tempogram again.
std::expected<TempogramEstimate, AnalysisError> detail::estimate_multi_resolution_bpm_reusing(
    std::span<const float> samples, std::uint32_t sample_rate, std::size_t frame_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, float weight_512, float weight_256, float weight_1024,
    float octave_support_weight, float anchor_weight, float switch_margin, bool mid_tempo_bonus,
    const std::optional<TempogramOptions>& options, const Hop512& hop_512) {
    return multi_resolution(samples, sample_rate, frame_size, max_candidates, min_bpm, max_bpm, bpm_resolution,
                            weight_512, weight_256, weight_1024, octave_support_weight, anchor_weight, switch_margin,
                            mid_tempo_bonus, options, &hop_512);
}

// Computes everything itself and also hands out the best hypothesis away from the final tempo, the
// one the confidence was measured against.
std::expected<TempogramEstimate, AnalysisError> detail::estimate_multi_resolution_bpm_with_rival(
    std::span<const float> samples, std::uint32_t sample_rate, std::size_t frame_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, float weight_512, float weight_256, float weight_1024,
    float octave_support_weight, float anchor_weight, float switch_margin, bool mid_tempo_bonus,
    const std::optional<TempogramOptions>& options, std::optional<TempoHypothesis>& rival) {
    return multi_resolution(samples, sample_rate, frame_size, max_candidates, min_bpm, max_bpm, bpm_resolution,
                            weight_512, weight_256, weight_1024, octave_support_weight, anchor_weight, switch_margin,
                            mid_tempo_bonus, options, nullptr, &rival);
}

}  // namespace quorbel
