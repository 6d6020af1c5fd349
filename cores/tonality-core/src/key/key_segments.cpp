#include <algorithm>

#include "pcm_core/precondition.hpp"
#include "tonality_core/key_analysis.hpp"

namespace tonality_core {
namespace {

bool same_key(const KeySegment& a, const KeySegment& b) {
    if (a.mode == KeyMode::NoKey || b.mode == KeyMode::NoKey) {
        return a.mode == b.mode;
    }
    return a.mode == b.mode && a.tonic == b.tonic;
}

}  // namespace

// Consecutive windows choosing the same key extend one segment (its end
// moves on, its confidence is the largest); a new key opens a segment at its
// window's start, which lies before the previous segment's end because the
// windows overlap.
std::vector<KeySegment> build_key_segments(std::span<const KeyWindow> windows,
                                           std::span<const std::vector<KeySegment>> window_candidates,
                                           std::span<const std::size_t> chosen, std::string_view label) {
    pcm_core::require(windows.size() == window_candidates.size() && windows.size() == chosen.size(),
                      "build_key_segments: windows, candidate lists and choices differ in count");
    std::vector<KeySegment> segments;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto& candidates = window_candidates[w];
        if (chosen[w] >= candidates.size()) {
            continue;
        }
        const KeySegment& pick = candidates[chosen[w]];
        if (!segments.empty() && same_key(segments.back(), pick)) {
            KeySegment& last = segments.back();
            last.end = windows[w].end;
            last.confidence = std::max(last.confidence, pick.confidence);
            continue;
        }
        segments.push_back({std::string(label), windows[w].start, windows[w].end, pick.confidence, pick.mode,
                            pick.tonic});
    }
    return segments;
}

KeyEstimate no_key_result(std::string_view label) {
    return {.label = std::string(label), .confidence = 0.0F, .mode = KeyMode::NoKey, .tonic = 0};
}

}  // namespace tonality_core
