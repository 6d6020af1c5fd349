/*
 * Builds one timed segment per decoded frame, then cleans the list in two further passes that each
 * consume a vector and return a new one. provisional_segments looks up each path index in its
 * frame's candidate list and adds bass, scale degree and alternatives; merge_segments fuses
 * repeats; drop_short_chords blanks what is still too short. Merging has to come before dropping:
 * a provisional segment lasts about one hop (0.1 s), so with a threshold above that, dropping
 * first would blank nearly every chord. No state is kept between the calls.
 */
#include "chord_segments.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "chord_math.hpp"
#include "tonality_core/chord_analyzer.hpp"

namespace tonality_core::detail {
namespace {

using harmony_core::ChordQuality;
using harmony_core::kNoBass;

// The frame's strongest bass note when it clearly outweighs the root
// (above 0.65 and twice the root's bass value), else the root.
harmony_core::PitchClass segment_bass(const SpectralFrame& frame, harmony_core::PitchClass root) {
    std::size_t b = 0;
    for (std::size_t i = 1; i < frame.bass.size(); ++i) {
        // On equal values the later pitch class wins. Total order ranks +NaN highest, so it can be
        // picked here, but then fails both comparisons below and the root is returned.
        if (!total_less(frame.bass[i], frame.bass[b])) {
            b = i;
        }
    }
    const float m = frame.bass[b];
    // With 0.9 at the strongest note, a root bass of 0.4 gives way (0.9 > 0.8), while a root bass
    // of 0.5 holds (0.9 < 1.0).
    if (m > 0.65F && m > 2.0F * frame.bass[root % 12]) {
        return static_cast<harmony_core::PitchClass>(b);
    }
    return root;
}

// No-chord candidates are filtered out before ranking so that they use up none of the count
// places. The decoded chord itself is not removed, so it can appear among its own alternatives.
std::vector<ChordCandidate> ranked_alternatives(const std::vector<ChordCandidate>& list, std::size_t count) {
    std::vector<ChordCandidate> chords;
    chords.reserve(list.size());
    for (const ChordCandidate& c : list) {
        if (c.quality != ChordQuality::NoChord) {
            chords.push_back(c);
        }
    }
    // A stable descending sort by emission, of which only the head is kept.
    std::vector<std::size_t> order(chords.size());
    std::iota(order.begin(), order.end(), 0);
    const std::size_t kept = std::min(count, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                      [&chords](std::size_t a, std::size_t b) {
                          const float ea = candidate_emission(chords[a]);
                          const float eb = candidate_emission(chords[b]);
                          if (descending_before(ea, eb)) {
                              return true;
                          }
                          if (descending_before(eb, ea)) {
                              return false;
                          }
                          // partial_sort is not stable; falling back to the original position
                          // makes equal emissions keep their list order and the result
                          // deterministic.
                          return a < b;
                      });
    std::vector<ChordCandidate> out;
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        out.push_back(chords[order[i]]);
    }
    return out;
}

bool same_chord(const ChordSegment& a, const ChordSegment& b) {
    return a.root == b.root && a.quality == b.quality && a.bass == b.bass;
}

}  // namespace

std::vector<ChordSegment> provisional_segments(std::span<const SpectralFrame> frames,
                                               std::span<const std::vector<ChordCandidate>> lists,
                                               std::span<const std::size_t> path, float duration,
                                               std::span<const KeySegment> key_segments, std::size_t alternatives,
                                               const std::string& method) {
    std::vector<ChordSegment> segments;
    // Inputs of unequal length are read only as far as the shortest one reaches.
    const std::size_t n = std::min({frames.size(), lists.size(), path.size()});
    segments.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // An index outside the list yields no segment, which leaves a gap in time; merge_segments
        // can bridge it if it is at most 0.15 s and the same chord follows.
        if (path[i] >= lists[i].size()) {
            continue;
        }
        const ChordCandidate& c = lists[i][path[i]];
        ChordSegment s;
        // Frame times are window centres, so the first segment is pulled back to 0 to cover the
        // stretch before the first centre.
        s.start = i == 0 ? 0.0F : frames[i].time;
        s.end = i + 1 < frames.size() ? frames[i + 1].time : duration;
        s.root = c.root;
        s.quality = c.quality;
        s.confidence = c.confidence;
        s.bass = c.quality == ChordQuality::NoChord ? kNoBass : segment_bass(frames[i], c.root);
        // The key is looked up at the middle of the frame's span, measured from the frame time
        // even for the first segment. Both ends of a key segment are inclusive, so on a shared
        // boundary the earlier entry wins; without a match the degree stays unset.
        const float mid = (frames[i].time + s.end) / 2.0F;
        for (const KeySegment& key : key_segments) {
            if (key.start <= mid && mid <= key.end) {
                s.degree = scale_degree_label(c.root, c.quality, key);
                break;
            }
        }
        s.alternatives = ranked_alternatives(lists[i], alternatives);
        s.method = method;
        segments.push_back(std::move(s));
    }
    return segments;
}

// The degree is not compared, so a chord held across a key change stays one segment and keeps the
// degree and alternatives of its first part.
std::vector<ChordSegment> merge_segments(std::vector<ChordSegment> segments, float duration) {
    std::vector<ChordSegment> merged;
    merged.reserve(segments.size());
    for (ChordSegment& s : segments) {
        const float start = clampf(s.start, 0.0F, duration);
        // Clamping the end to start..duration, after the start itself, rules out negative lengths.
        const float end = clampf(s.end, start, duration);
        // The gap is measured from the end of the growing segment: after one that ends at 2.0 s,
        // the same chord at 2.1 s extends it and at 2.2 s opens a new one. Overlaps give a
        // negative gap and also merge.
        if (!merged.empty() && same_chord(merged.back(), s) && start - merged.back().end <= 0.15F) {
            ChordSegment& last = merged.back();
            last.end = end;
            last.confidence = std::fmax(last.confidence, s.confidence);
            continue;
        }
        s.start = start;
        s.end = end;
        merged.push_back(std::move(s));
    }
    return merged;
}

std::vector<ChordSegment> drop_short_chords(std::vector<ChordSegment> segments, float x) {
    std::vector<ChordSegment> kept;
    kept.reserve(segments.size());
    for (ChordSegment& s : segments) {
        if (s.quality != ChordQuality::NoChord) {
            // The first segment is kept whatever its length, as nothing precedes it.
            if (s.end - s.start >= x || kept.empty()) {
                kept.push_back(std::move(s));
                continue;
            }
            // All chord fields are reset, not just the quality, because the join below also
            // compares root and bass.
            s.root = 0;
            s.bass = kNoBass;
            s.quality = ChordQuality::NoChord;
            s.confidence = 0.0F;
            s.degree.reset();
            s.alternatives.clear();
        }
        if (!kept.empty()) {
            ChordSegment& last = kept.back();
            if (last.quality == ChordQuality::NoChord && last.root == s.root && last.bass == s.bass &&
                last.end == s.start) {
                last.end = s.end;
                continue;
            }
        }
        kept.push_back(std::move(s));
    }
    return kept;
}

}  // namespace tonality_core::detail
