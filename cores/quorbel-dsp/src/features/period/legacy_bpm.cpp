/*
 * Estimates one tempo from onset positions by running the autocorrelation and the comb filter,
 * merging their candidates and picking a winner. Optional guardrails scale the merged confidences
 * by tempo range and sort the list again. After that, an estimate close to the autocorrelation's
 * first candidate in the preferred range moves to the front whatever its confidence, so this step
 * has the last word. An error of either method ends the call, while no candidates at all is a
 * success without a value. The debug output does not influence the result.
 */
#include "quorbel_dsp/features/period/legacy_bpm.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lib/log.hpp"
#include "features/period/guardrails.hpp"
#include "lib/numeric.hpp"
#include "quorbel_dsp/features/period/autocorrelation.hpp"
#include "quorbel_dsp/features/period/candidate_filter.hpp"
#include "quorbel_dsp/features/period/comb_filter.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kLegacyBpmTarget = "quorbel_dsp::features::period";

using detail::F32;
using detail::log;

// Prints the first five entries in the order given, so the list should already be sorted best
// first.
void log_candidates(const char* title, const std::vector<BpmCandidate>& list) {
    log(LogLevel::Debug, kLegacyBpmTarget, "{}", title);
    for (std::size_t i = 0; i < std::min<std::size_t>(5, list.size()); ++i) {
        log(LogLevel::Debug, kLegacyBpmTarget, "  {}. {:.2} BPM (confidence: {:.3})", i + 1, F32{list[i].bpm},
            F32{list[i].confidence});
    }
}

void log_estimate_line(std::size_t position, const BpmEstimate& e) {
    log(LogLevel::Debug, kLegacyBpmTarget, "  {}. {:.2} BPM (confidence: {:.3}, agreement: {})", position, F32{e.bpm},
        F32{e.confidence}, e.method_agreement);
}

}  // namespace

namespace detail {

// The ends of each pair may come swapped, and the soft range grows until it holds the preferred
// one. Preferred 75 to 150 with soft 160 and 90 gives a soft range of 75 to 160.
GuardrailRanges guardrail_ranges(const LegacyGuardrails& g) {
    // A multiplier counts only when finite and not negative.
    auto usable = [](float m) { return std::isfinite(m) && m >= 0.0f ? m : 0.0f; };
    GuardrailRanges ranges;
    ranges.preferred = {std::fmin(g.preferred_min_bpm, g.preferred_max_bpm),
                        std::fmax(g.preferred_min_bpm, g.preferred_max_bpm)};
    ranges.soft = {std::fmin(std::fmin(g.soft_min_bpm, g.soft_max_bpm), ranges.preferred.lo),
                   std::fmax(std::fmax(g.soft_min_bpm, g.soft_max_bpm), ranges.preferred.hi)};
    ranges.preferred_multiplier = usable(g.preferred_multiplier);
    ranges.soft_multiplier = usable(g.soft_multiplier);
    ranges.outside_multiplier = usable(g.outside_multiplier);
    return ranges;
}

float guardrail_multiplier(const GuardrailRanges& ranges, float bpm) {
    if (!std::isfinite(bpm)) {
        return 0.0f;
    }
    // The preferred range must be tested first: the soft range contains it, so the other order
    // would never reach the preferred multiplier.
    if (ranges.preferred.contains(bpm)) {
        return ranges.preferred_multiplier;
    }
    if (ranges.soft.contains(bpm)) {
        return ranges.soft_multiplier;
    }
    return ranges.outside_multiplier;
}

}  // namespace detail

std::expected<std::optional<BpmEstimate>, AnalysisError> estimate_bpm(std::span<const std::size_t> onsets,
                                                                      std::uint32_t sample_rate, std::size_t hop_size,
                                                                      const std::optional<LegacyGuardrails>& guardrails,
                                                                      float min_bpm, float max_bpm,
                                                                      float bpm_resolution, std::size_t signal_length) {
    // The hop size matters to the autocorrelation alone; the comb filter works on the sample
    // positions directly.
    auto autocorrelation = estimate_bpm_autocorrelation(onsets, sample_rate, hop_size, min_bpm, max_bpm, signal_length);
    if (!autocorrelation) {
        return std::unexpected(std::move(autocorrelation.error()));
    }
    auto comb = estimate_bpm_comb_filter(onsets, sample_rate, min_bpm, max_bpm, bpm_resolution, signal_length);
    if (!comb) {
        return std::unexpected(std::move(comb.error()));
    }
    if (log_enabled(LogLevel::Debug)) {
        log(LogLevel::Debug, kLegacyBpmTarget, "=== BPM CANDIDATES BEFORE MERGING ===");
        log_candidates("Autocorrelation top 5:", *autocorrelation);
        log_candidates("Comb filter top 5:", *comb);
    }

    // Without guardrails the preferred range is the reasonable range.
    detail::GuardrailRanges ranges;
    // The multipliers stay 0 here, which does no harm because they are applied only when
    // guardrails are given.
    ranges.preferred = {60.0f, 180.0f};
    ranges.soft = {60.0f, 180.0f};
    if (guardrails) {
        ranges = detail::guardrail_ranges(*guardrails);
    }
    const detail::BpmRange& preferred = ranges.preferred;
    const detail::BpmRange& soft = ranges.soft;

    // Must be found before the merge, which takes both lists over and may rewrite autocorrelation
    // tempi during its octave correction. The first match in list order counts, and its tempo is
    // the one from before that correction.
    std::optional<float> preferred_autocorrelation;
    for (const BpmCandidate& c : *autocorrelation) {
        if (preferred.contains(c.bpm)) {
            preferred_autocorrelation = c.bpm;
            break;
        }
    }
    log(LogLevel::Debug, kLegacyBpmTarget, "Autocorr top preferred BPM before merge (range {:.1}-{:.1}): {}", F32{preferred.lo},
        F32{preferred.hi}, detail::debug_optional_f32(preferred_autocorrelation));

    // The 50 cents let the octave correction accept ratios within about 2.9 percent of 2. Neither
    // candidate list may be read after this call.
    std::vector<BpmEstimate> merged = merge_bpm_candidates(std::move(*autocorrelation), std::move(*comb), 50.0f);
    if (log_enabled(LogLevel::Debug)) {
        log(LogLevel::Debug, kLegacyBpmTarget, "=== MERGED BPM ESTIMATES ===");
        for (std::size_t i = 0; i < std::min<std::size_t>(5, merged.size()); ++i) {
            log_estimate_line(i + 1, merged[i]);
        }
    }

    // The new order follows the scaled confidence alone and replaces the merge's own ranking with
    // its head start for 60 to 180 BPM. An estimate with multiplier 0 stays in the list with
    // confidence 0.
    if (guardrails && !merged.empty()) {
        for (BpmEstimate& e : merged) {
            const float multiplier = detail::guardrail_multiplier(ranges, e.bpm);
            const float before = e.confidence;
            e.confidence *= multiplier;
            log(LogLevel::Debug, kLegacyBpmTarget,
                "Legacy guardrail multiplier applied: {:.2} BPM (confidence {:.3} * {:.3} -> {:.3})", F32{e.bpm},
                F32{before}, F32{multiplier}, F32{e.confidence});
        }
        detail::stable_sort_best_first(merged, [](const BpmEstimate& e) { return e.confidence; });
    }

    if (preferred_autocorrelation) {
        const float p = *preferred_autocorrelation;
        // Takes the first estimate within 2 BPM in the current order. If the octave correction
        // moved the remembered tempo elsewhere, there may be none, and the order stays as it is.
        const auto it = std::find_if(merged.begin(), merged.end(),
                                     [&](const BpmEstimate& e) { return std::fabs(e.bpm - p) < 2.0f; });
        if (it != merged.end()) {
            // Brings this one estimate to the front and shifts those before it back by one, so the
            // others keep their order. Its confidence is unchanged and may be lower than that of
            // the next entry.
            std::rotate(merged.begin(), it, it + 1);
            log(LogLevel::Debug, kLegacyBpmTarget, "Preferring autocorr top preferred result: {:.2} BPM", F32{p});
        }
    }

    // Happens when both methods found nothing, for example with too few onsets for a period.
    if (merged.empty()) {
        return std::optional<BpmEstimate>{};
    }
    const BpmEstimate winner = merged.front();
    if (log_enabled(LogLevel::Debug)) {
        log(LogLevel::Debug, kLegacyBpmTarget, "=== FINAL BPM SELECTION ===");
        log(LogLevel::Debug, kLegacyBpmTarget, "Winner: {:.2} BPM (confidence: {:.3}, agreement: {})", F32{winner.bpm},
            F32{winner.confidence}, winner.method_agreement);
        if (merged.size() > 1) {
            log(LogLevel::Debug, kLegacyBpmTarget, "Runners-up:");
            for (std::size_t i = 1; i < std::min<std::size_t>(4, merged.size()); ++i) {
                log_estimate_line(i + 1, merged[i]);
            }
        }
        std::vector<std::string> reasons;
        if (guardrails) {
            if (preferred.contains(winner.bpm)) {
                reasons.push_back(
                    fmt::format("in preferred range ({:.0}-{:.0} BPM)", F32{preferred.lo}, F32{preferred.hi}));
            } else if (soft.contains(winner.bpm)) {
                reasons.push_back(fmt::format("in soft range ({:.0}-{:.0} BPM)", F32{soft.lo}, F32{soft.hi}));
            } else {
                reasons.push_back(fmt::format("OUTSIDE soft range ({:.0}-{:.0} BPM)", F32{soft.lo}, F32{soft.hi}));
            }
        } else if (winner.bpm >= 60.0f && winner.bpm <= 180.0f) {
            reasons.emplace_back("in reasonable range (60-180 BPM)");
        }
        // More than four is possible with two methods because the agreement counts the candidates
        // joined in the cluster.
        if (winner.method_agreement > 4) {
            reasons.push_back(fmt::format("high method agreement ({})", winner.method_agreement));
        }
        // Confidences over 1 come from the merge's boosts or from a guardrail multiplier above 1;
        // nothing here caps them again.
        if (winner.confidence > 1.0f) {
            reasons.push_back(fmt::format("boosted confidence ({:.3})", F32{winner.confidence}));
        }
        if (!guardrails && !(winner.bpm >= 60.0f && winner.bpm <= 180.0f)) {
            reasons.emplace_back("OUT OF RANGE (penalized)");
        }
        if (reasons.empty()) {
            log(LogLevel::Debug, kLegacyBpmTarget, "  → Won: highest confidence");
        } else {
            log(LogLevel::Debug, kLegacyBpmTarget, "  → Won because: {}", fmt::join(reasons, ", "));
        }
    }
    return std::optional<BpmEstimate>{winner};
}

}  // namespace quorbel
