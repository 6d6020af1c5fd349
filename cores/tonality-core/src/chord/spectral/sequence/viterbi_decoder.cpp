#include "viterbi_decoder.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "chord_transition.hpp"
#include "trellis.hpp"

namespace tonality_core::detail {
namespace {

using harmony_core::ChordQuality;

constexpr std::size_t kQualities = harmony_core::kChordQualityCount;
constexpr std::size_t kNoChordBucket = 0;
constexpr std::size_t kRootBuckets = 1;                          // 12 buckets, one per root
constexpr std::size_t kStateBuckets = kRootBuckets + 12;         // 252 buckets, one per (root, quality)
constexpr std::size_t kBucketCount = kStateBuckets + 12 * kQualities;
constexpr std::uint8_t kNoQuality = 0xFF;

// One member of a bucket with the running maxima over the bucket's members
// up to and including it: the best delta (the earliest of equal ones), its
// quality, and the best delta among members of any other quality.
struct Entry {
    std::uint32_t index;
    float best;
    float best_other;
    std::uint8_t best_quality;
};

// The previous frame's candidates grouped by the transition they take to
// any current candidate. Members keep index order, so the running maxima
// are prefix maxima and the smallest index reaching a value can be found by
// bisection.
class Buckets {
public:
    void build(const std::vector<ChordCandidate>& list, std::span<const float> delta) {
        begin_.fill(0);
        std::array<std::uint32_t, kBucketCount> sizes{};
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (std::isnan(delta[i])) {
                continue;
            }
            if (list[i].quality == ChordQuality::NoChord) {
                ++sizes[kNoChordBucket];
            } else {
                ++sizes[root_bucket(list[i].root)];
                ++sizes[state_bucket(list[i])];
            }
        }
        std::uint32_t offset = 0;
        for (std::size_t b = 0; b < kBucketCount; ++b) {
            begin_[b] = offset;
            offset += sizes[b];
        }
        end_ = begin_;
        entries_.resize(offset);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (std::isnan(delta[i])) {
                continue;
            }
            const auto index = static_cast<std::uint32_t>(i);
            const auto quality = static_cast<std::uint8_t>(list[i].quality);
            if (list[i].quality == ChordQuality::NoChord) {
                append(kNoChordBucket, index, delta[i], quality);
            } else {
                append(root_bucket(list[i].root), index, delta[i], quality);
                append(state_bucket(list[i]), index, delta[i], quality);
            }
        }
    }

    // Best delta of the bucket, leaving out members of quality `excluded`
    // (kNoQuality leaves out nothing); -inf for none.
    float best(std::size_t bucket, std::uint8_t excluded) const {
        if (begin_[bucket] == end_[bucket]) {
            return kNoPath;
        }
        return value_of(entries_[end_[bucket] - 1], excluded);
    }

    // Smallest member index whose value (delta + e) + bonus reaches target,
    // which the bucket's best must reach.
    std::uint32_t first_reaching(std::size_t bucket, std::uint8_t excluded, float e, float bonus, float target) const {
        std::uint32_t lo = begin_[bucket];
        std::uint32_t hi = end_[bucket] - 1;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if ((value_of(entries_[mid], excluded) + e) + bonus >= target) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return entries_[lo].index;
    }

    static std::size_t root_bucket(harmony_core::PitchClass root) { return kRootBuckets + root % 12; }
    static std::size_t state_bucket(const ChordCandidate& c) {
        return kStateBuckets + (c.root % 12) * kQualities + static_cast<std::size_t>(c.quality);
    }

private:
    static float value_of(const Entry& entry, std::uint8_t excluded) {
        return entry.best_quality != excluded ? entry.best : entry.best_other;
    }

    void append(std::size_t bucket, std::uint32_t index, float delta, std::uint8_t quality) {
        Entry entry{index, kNoPath, kNoPath, kNoQuality};
        if (end_[bucket] > begin_[bucket]) {
            entry = entries_[end_[bucket] - 1];
            entry.index = index;
        }
        if (delta > entry.best) {
            if (quality != entry.best_quality) {
                entry.best_other = entry.best;
            }
            entry.best = delta;
            entry.best_quality = quality;
        } else if (quality != entry.best_quality && delta > entry.best_other) {
            entry.best_other = delta;
        }
        entries_[end_[bucket]++] = entry;
    }

    std::array<std::uint32_t, kBucketCount> begin_{};
    std::array<std::uint32_t, kBucketCount> end_{};
    std::vector<Entry> entries_;
};

struct Look {
    std::size_t bucket;
    std::uint8_t excluded;
    float bonus;
};

// The transitions into `current`: one look per bucket of the previous frame.
std::size_t looks_into(const ChordCandidate& current, std::array<Look, 14>& looks) {
    if (current.quality == ChordQuality::NoChord) {
        looks[0] = {kNoChordBucket, kNoQuality, kStayBonus};
        for (std::size_t r = 0; r < 12; ++r) {
            looks[1 + r] = {kRootBuckets + r, kNoQuality, kNoChordChange};
        }
        return 13;
    }
    const std::size_t root = current.root % 12;
    const auto quality = static_cast<std::uint8_t>(current.quality);
    looks[0] = {kNoChordBucket, kNoQuality, kNoChordChange};
    looks[1] = {Buckets::state_bucket(current), kNoQuality, kStayBonus};
    looks[2] = {kRootBuckets + root, quality, kQualityChange};
    std::size_t n = 3;
    for (std::size_t r = 0; r < 12; ++r) {
        if (r != root) {
            const auto d = static_cast<std::size_t>(root_distance(static_cast<int>(r), static_cast<int>(root)));
            looks[n++] = {kRootBuckets + r, kNoQuality, kRootStep[d]};
        }
    }
    return n;
}

}  // namespace

std::vector<std::size_t> decode_chord_path(std::span<const std::vector<ChordCandidate>> lists) {
    Buckets buckets;
    return run_trellis(lists, [&buckets](const std::vector<ChordCandidate>& previous_list,
                                         std::span<const float> previous, const std::vector<ChordCandidate>& list,
                                         std::span<float> delta, std::span<std::uint32_t> psi) {
        buckets.build(previous_list, previous);
        std::array<Look, 14> looks{};
        std::array<float, 14> values{};
        for (std::size_t j = 0; j < list.size(); ++j) {
            const float e = candidate_emission(list[j]);
            if (!std::isfinite(e)) {
                // (delta + e) is not monotone in delta for an infinite e
                // (-inf + inf is NaN): compare every predecessor.
                float best = kNoPath;
                std::uint32_t from = 0;
                for (std::size_t i = 0; i < previous_list.size(); ++i) {
                    const float value = (previous[i] + e) + transition_bonus(previous_list[i], list[j]);
                    if (value > best) {
                        best = value;
                        from = static_cast<std::uint32_t>(i);
                    }
                }
                delta[j] = best;
                psi[j] = from;
                continue;
            }
            const std::size_t n = looks_into(list[j], looks);
            float best = kNoPath;
            for (std::size_t k = 0; k < n; ++k) {
                values[k] = (buckets.best(looks[k].bucket, looks[k].excluded) + e) + looks[k].bonus;
                if (values[k] > best) {
                    best = values[k];
                }
            }
            std::uint32_t from = 0;
            if (best > kNoPath) {
                from = UINT32_MAX;
                for (std::size_t k = 0; k < n; ++k) {
                    if (values[k] == best) {
                        from = std::min(from, buckets.first_reaching(looks[k].bucket, looks[k].excluded, e,
                                                                     looks[k].bonus, best));
                    }
                }
            }
            delta[j] = best;
            psi[j] = from;
        }
    });
}

}  // namespace tonality_core::detail
