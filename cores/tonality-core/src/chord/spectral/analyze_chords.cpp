/*
 * Runs the whole chord analysis from audio to segments. Spectral frames each get a candidate list,
 * whose scores are then adjusted by the recurrence prior and by the model's posteriors, if there
 * are any. One path is decoded through the lists and becomes provisional segments, which are
 * cleaned of brief basses, merged and freed of short chords. The lists stay parallel to the frames
 * throughout.
 */
#include <algorithm>

#include "chord_candidates.hpp"
#include "chord_segments.hpp"
#include "evidence_smoothing.hpp"
#include "../posterior/posterior_fusion.hpp"
#include "sequence/viterbi_decoder.hpp"
#include "spectral_front_end.hpp"
#include "tonality_core/chord_analyzer.hpp"

namespace tonality_core {

std::expected<ChordAnalysis, spectrum_core::StftError> analyze_chords(const SpectralInput& input,
                                                                      const ChordAnalysisSettings& settings,
                                                                      std::span<const KeySegment> key_segments,
                                                                      std::span<const PosteriorFrame> posterior_frames) {
    ChordAnalysis analysis;
    // The negated test also catches a NaN duration; no audio gives an empty analysis, not an
    // error.
    if (!(input.duration > 0.0F) || input.mono.empty()) {
        return analysis;
    }
    auto frames = detail::extract_spectral_frames(input, settings);
    if (!frames) {
        return std::unexpected(std::move(frames.error()));
    }
    if (frames->empty()) {
        return analysis;
    }

    std::vector<std::vector<ChordCandidate>> lists;
    lists.reserve(frames->size());
    for (const SpectralFrame& frame : *frames) {
        lists.push_back(detail::frame_candidates(frame, settings, key_segments));
    }
    // Must precede the fusion, which rescales the confidences that the prior compares with 0.82.
    detail::apply_recurrence_prior(*frames, lists);
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const SpectralFrame& frame = (*frames)[i];
        detail::fuse_btc_posteriors(lists[i], posterior_frames, frame.chroma, frame.time, frame.end);
    }
    const std::vector<std::size_t> path = detail::decode_chord_path(lists);

    const auto alternatives = static_cast<std::size_t>(std::clamp<std::uint64_t>(settings.max_alternatives, 1, 8));
    const std::string method = posterior_frames.empty() ? kSpectralChordMethod : kHybridChordMethod;
    std::vector<ChordSegment> segments =
        detail::provisional_segments(*frames, lists, path, input.duration, key_segments, alternatives, method);
    const float shortest = std::clamp(settings.min_duration, 0.18F, 0.45F);
    // Takes place before merging, so that merge_segments sees the settled basses.
    detail::stabilize_bass(segments, shortest);
    analysis.segments = detail::drop_short_chords(detail::merge_segments(std::move(segments), input.duration), shortest);

    // Unlike the alternatives, the preview has no upper limit of 8. It takes at most two
    // candidates per frame from the earliest frames: 5 are filled as 2 + 2 + 1 when the lists are
    // long enough.
    const std::uint64_t preview = std::max<std::uint64_t>(settings.max_alternatives, 1);
    for (const auto& list : lists) {
        for (std::size_t k = 0; k < std::min<std::size_t>(2, list.size()) && analysis.preview.size() < preview; ++k) {
            analysis.preview.push_back(list[k]);
        }
        if (analysis.preview.size() >= preview) {
            break;
        }
    }
    return analysis;
}

}  // namespace tonality_core
