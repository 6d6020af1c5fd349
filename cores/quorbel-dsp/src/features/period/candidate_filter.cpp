/*
 * Merges the tempo candidates of the autocorrelation and of the comb filter into one ranked list
 * of estimates. The steps build on each other: octave errors in the autocorrelation list are
 * corrected first, then both lists are cut and clustered into tempi, and each cluster gets a
 * confidence that is boosted where the two methods support each other. A final sort ranks the
 * estimates with a preference for 60 to 180 BPM. The confidences are ranking scores: they are
 * capped at 1 before the boosts and can exceed 1 afterwards.
 */
#include "quorbel_dsp/features/period/candidate_filter.hpp"

#include <algorithm>
#include <cmath>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kCandidateFilterTarget = "quorbel_dsp::features::period::candidate_filter";
constexpr float kClusterWidth = 2.0f;

using detail::F32;
using detail::log;

// Both ends count, and NaN gives false because its comparisons fail.
bool reasonable(float bpm) { return bpm >= 60.0f && bpm <= 180.0f; }

// One tempo under construction: bpm is the running mean of its entries, so it moves as entries
// join. The count is of entries, not of methods; two close autocorrelation candidates alone give
// 2.
struct Cluster {
    float bpm;
    float confidence_sum;
    std::uint32_t count;
    float largest;
};

// The span points into the vector's storage, so it holds only while the vector lives and does not
// grow. A list shorter than n gives all it has.
std::span<const BpmCandidate> head(const std::vector<BpmCandidate>& list, std::size_t n) {
    return std::span<const BpmCandidate>(list).first(std::min(n, list.size()));
}

bool near_any(std::span<const BpmCandidate> list, float bpm, float within) {
    return std::any_of(list.begin(), list.end(),
                       [&](const BpmCandidate& c) { return std::fabs(c.bpm - bpm) < within; });
}

// Some entry x with max(x / bpm, bpm / x) within 0.1 of 2.0 or of 1.5.
bool harmonic_with(std::span<const BpmCandidate> list, float bpm) {
    return std::any_of(list.begin(), list.end(), [&](const BpmCandidate& c) {
        const float r = std::fmax(c.bpm / bpm, bpm / c.bpm);
        return std::fabs(r - 2.0f) < 0.1f || std::fabs(r - 1.5f) < 0.1f;
    });
}

// Double- and half-tempo corrections of the autocorrelation candidates
// against the comb filter's first three.
void correct_octaves(std::vector<BpmCandidate>& autocorrelation, std::span<const BpmCandidate> comb3, float tol) {
    // An entry at about twice a comb tempo takes over that tempo and keeps its own confidence. 174
    // against 87.5 gives the ratio 1.989, and |1.989 / 2 - 1| = 0.006 is under a tolerance of
    // 0.0293, so it becomes 87.5. The break lets the first matching comb entry decide.
    for (BpmCandidate& a : autocorrelation) {
        for (const BpmCandidate& c : comb3) {
            const float ratio = a.bpm / c.bpm;
            if (std::fabs(ratio / 2.0f - 1.0f) < tol && (reasonable(c.bpm) || a.bpm > 200.0f || a.bpm < 30.0f)) {
                log(LogLevel::Debug, kCandidateFilterTarget,
                    "Octave error detected (2x): autocorr={:.2}, comb={:.2}, ratio={:.3}, correcting to {:.2}",
                    F32{a.bpm}, F32{c.bpm}, F32{ratio}, F32{c.bpm});
                a.bpm = c.bpm;
                break;
            }
        }
    }
    // The opposite case, an entry at about half a comb tempo, such as 64 against 128. It reads the
    // values the first pass left behind, and moves an entry only to a comb tempo within 60 to 180
    // BPM.
    for (BpmCandidate& a : autocorrelation) {
        for (const BpmCandidate& c : comb3) {
            const float ratio = c.bpm / a.bpm;
            if (std::fabs(ratio / 2.0f - 1.0f) < tol && reasonable(c.bpm)) {
                log(LogLevel::Debug, kCandidateFilterTarget,
                    "Octave error detected (0.5x): autocorr={:.2}, comb={:.2}, ratio={:.3}, correcting to {:.2}",
                    F32{a.bpm}, F32{c.bpm}, F32{ratio}, F32{c.bpm});
                a.bpm = c.bpm;
                break;
            }
        }
    }
}

}  // namespace

// Both lists come by value because the octave correction rewrites the first one. With one list
// empty there is no octave correction, no disagreement and no consensus between the methods, but
// the clustering and the ranking still run.
std::vector<BpmEstimate> merge_bpm_candidates(std::vector<BpmCandidate> autocorrelation, std::vector<BpmCandidate> comb,
                                              float octave_tolerance_cents) {
    log(LogLevel::Debug, kCandidateFilterTarget, "Merging BPM candidates: {} autocorr, {} comb, octave_tolerance={:.1} cents",
        autocorrelation.size(), comb.size(), F32{octave_tolerance_cents});
    if (autocorrelation.empty() && comb.empty()) {
        return {};
    }
    // 50 cents give 2^(50/1200) - 1 = 0.0293.
    const float tol = std::pow(2.0f, octave_tolerance_cents / 1200.0f) - 1.0f;
    if (!autocorrelation.empty() && !comb.empty()) {
        correct_octaves(autocorrelation, head(comb, 3), tol);
    }
    // Measured after the octave correction, so leads that differed by an octave may already agree.
    // 120 against 140 is a disagreement with its gap of 20; 120 against 128 is too close and 100
    // against 170 too far apart to count as one.
    bool disagreement = false;
    if (!autocorrelation.empty() && !comb.empty()) {
        const float gap = std::fabs(autocorrelation.front().bpm - comb.front().bpm);
        disagreement = gap > 10.0f && gap < 50.0f;
    }

    // The ten best of each list, plus every further reasonable-range
    // autocorrelation candidate at least 1 BPM from those already kept.
    std::vector<BpmCandidate> limited_a(head(autocorrelation, 10).begin(), head(autocorrelation, 10).end());
    std::size_t added = 0;
    // The loop starts again at the first entry, but the ones already copied lie 0 BPM from
    // themselves and so are not added twice.
    for (const BpmCandidate& a : autocorrelation) {
        if (reasonable(a.bpm) && std::all_of(limited_a.begin(), limited_a.end(), [&](const BpmCandidate& kept) {
                return std::fabs(kept.bpm - a.bpm) >= 1.0f;
            })) {
            limited_a.push_back(a);
            ++added;
        }
    }
    if (added > 0) {
        log(LogLevel::Debug, kCandidateFilterTarget,
            "Added {} reasonable-range autocorrelation candidates (60-180 BPM) to limited list", added);
    }
    const std::vector<BpmCandidate> limited_c(head(comb, 10).begin(), head(comb, 10).end());

    std::vector<Cluster> clusters;
    // An entry joins the first cluster in reach, not the nearest one, and shifts its mean. After
    // 120 and 121.5 the mean is 120.75, so 122.5 still joins at a distance of 1.75, although it
    // lies 2.5 from the first entry.
    auto join = [&](const BpmCandidate& entry) {
        for (Cluster& cluster : clusters) {
            if (std::fabs(entry.bpm - cluster.bpm) <= kClusterWidth) {
                cluster.bpm = (entry.bpm + cluster.bpm * static_cast<float>(cluster.count)) /
                              static_cast<float>(cluster.count + 1);
                cluster.confidence_sum += entry.confidence;
                cluster.count += 1;
                cluster.largest = std::fmax(cluster.largest, entry.confidence);
                return;
            }
        }
        clusters.push_back({entry.bpm, entry.confidence, 1, entry.confidence});
    };
    // The order of the two loops matters: it decides which cluster an entry meets first and which
    // estimates stand among the first five in the check further down.
    for (const BpmCandidate& a : limited_a) {
        join(a);
    }
    for (const BpmCandidate& c : limited_c) {
        join(c);
    }

    std::vector<BpmEstimate> estimates;
    for (const Cluster& cluster : clusters) {
        // Several entries count more than one: 0.8 and 0.6 have the mean 0.7 and the largest 0.8,
        // which gives (0.7 + 0.8) * 0.5 * 1.2 = 0.9. The cap at 1 comes before the disagreement
        // penalty, which only lowers single entries.
        float confidence =
            cluster.count > 1
                ? (cluster.confidence_sum / static_cast<float>(cluster.count) + cluster.largest) * 0.5f * 1.2f
                : cluster.confidence_sum;
        confidence = std::fmin(confidence, 1.0f);
        if (disagreement && cluster.count == 1) {
            confidence *= 0.7f;
        }
        estimates.push_back({cluster.bpm, confidence, cluster.count});
    }

    // Taken after limited_a has stopped growing, since a push_back could move the storage these
    // spans point into.
    const auto a5 = head(limited_a, 5);
    const auto c5 = head(limited_c, 5);
    for (BpmEstimate& e : estimates) {
        const bool in_a = near_any(a5, e.bpm, 2.5f);
        const bool in_c = near_any(c5, e.bpm, 2.5f);
        // Direct and harmonic consensus exclude each other, while the range boost below comes on
        // top. An estimate at 1.0 that is near both lists and within 60 to 180 BPM ends at 1.0 *
        // 1.5 * 1.4 = 2.1.
        if (in_a && in_c) {
            const float before = e.confidence;
            e.confidence *= 1.5f;
            log(LogLevel::Debug, kCandidateFilterTarget, "Consensus boost (direct): {:.2} BPM (confidence: {:.3} → {:.3})", F32{e.bpm},
                F32{before}, F32{e.confidence});
        } else if ((in_a && harmonic_with(c5, e.bpm)) || (in_c && harmonic_with(a5, e.bpm))) {
            const float before = e.confidence;
            e.confidence *= 1.3f;
            log(LogLevel::Debug, kCandidateFilterTarget, "Consensus boost (harmonic): {:.2} BPM (confidence: {:.3} → {:.3})",
                F32{e.bpm}, F32{before}, F32{e.confidence});
        }
        if (in_c && reasonable(e.bpm)) {
            const float before = e.confidence;
            e.confidence *= 1.4f;
            log(LogLevel::Debug, kCandidateFilterTarget, "Consensus boost (reasonable range): {:.2} BPM (confidence: {:.3} → {:.3})",
                F32{e.bpm}, F32{before}, F32{e.confidence});
        }
    }

    // The estimates still stand in the order in which their clusters were founded, not by
    // confidence, so the first five here need not be the strongest.
    const std::size_t top = std::min<std::size_t>(5, estimates.size());
    const auto reasonable_top =
        static_cast<std::size_t>(std::count_if(estimates.begin(), estimates.begin() + static_cast<std::ptrdiff_t>(top),
                                               [](const BpmEstimate& e) { return reasonable(e.bpm); }));
    const auto reasonable_total = static_cast<std::size_t>(
        std::count_if(estimates.begin(), estimates.end(), [](const BpmEstimate& e) { return reasonable(e.bpm); }));
    log(LogLevel::Debug, kCandidateFilterTarget,
        "Safety check: {} reasonable candidates in top 5, {} total reasonable candidates in merged list",
        reasonable_top, reasonable_total);
    if (reasonable_top == 0) {
        const auto it =
            std::find_if(estimates.begin(), estimates.end(), [](const BpmEstimate& e) { return reasonable(e.bpm); });
        if (it != estimates.end()) {
            log(LogLevel::Debug, kCandidateFilterTarget,
                "Safety boost: No reasonable-range candidate in top 5, boosting {:.2} BPM (was at position {}, "
                "confidence: {:.3})",
                F32{it->bpm}, it - estimates.begin() + 1, F32{it->confidence});
            it->confidence *= 2.0f;
        } else {
            log(LogLevel::Warn, kCandidateFilterTarget,
                "No reasonable-range candidates (60-180 BPM) found in merged estimates! Total estimates: {}",
                estimates.size());
        }
    }

    // x before y: within 0.5 of effective confidence the one in the
    // reasonable range leads; else the higher effective confidence (halved
    // outside the range), then the higher agreement.
    auto effective = [](const BpmEstimate& e) { return reasonable(e.bpm) ? e.confidence : e.confidence * 0.5f; };
    // The range acts as a head start of 0.5. An estimate in the range at 0.6 beats one outside
    // with confidence 2.0, whose effective value is 1.0, but loses to one outside with 2.4, whose
    // effective value is 1.2. The halving serves the order alone; the returned confidence keeps
    // its full value.
    detail::insertion_sort_by(estimates, [&](const BpmEstimate& x, const BpmEstimate& y) {
        const float ex = effective(x);
        const float ey = effective(y);
        const bool rx = reasonable(x.bpm);
        const bool ry = reasonable(y.bpm);
        if (std::fabs(ex - ey) < 0.5f && rx != ry) {
            return rx;
        }
        if (ex != ey) {
            return ex > ey;
        }
        return x.method_agreement > y.method_agreement;
    });

    const BpmEstimate best = estimates.empty() ? BpmEstimate{} : estimates.front();
    log(LogLevel::Debug, kCandidateFilterTarget, "Merged to {} BPM estimates (best: {:.2} BPM, confidence: {:.3}, agreement: {})",
        estimates.size(), F32{best.bpm}, F32{best.confidence}, best.method_agreement);
    return estimates;
}

}  // namespace quorbel
