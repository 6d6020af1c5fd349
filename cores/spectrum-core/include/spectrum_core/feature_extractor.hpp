// Feature extraction: one FeatureFrame per STFT frame of a mono signal.
//
// An extractor holds the STFT plan of its frame framing and runs on any number
// of signals without keeping state between runs; extraction allocates the
// frame list once (reserved for the known frame count) and keeps only the
// previous frame's magnitudes. Any thread; an extractor may be shared.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spectrum_core/feature_frame.hpp"
#include "spectrum_core/frame_spec.hpp"
#include "spectrum_core/stft_plan.hpp"

namespace spectrum_core {

class FeatureExtractor {
public:
    // A frame size of 0 is a caller error and stops the program with
    // "feature extraction requires a nonzero FFT frame size".
    explicit FeatureExtractor(FrameSpec framing);

    const StftPlan& plan() const { return plan_; }
    const FrameSpec& framing() const { return framing_; }

private:
    StftPlan plan_;
    FrameSpec framing_;
};

// One frame per slice_frames frame: spectral descriptors, chroma of 20 ..
// 5,000 Hz, 16 mel bands and tuning, then onset (flux over the run's largest
// flux) and percussiveness once all frames are known. The error is the
// display text of the STFT failure that stopped the run; nothing partial is
// returned.
[[nodiscard]] std::expected<std::vector<FeatureFrame>, std::string> extract_feature_frames(
    const FeatureExtractor& extractor, std::span<const float> signal);

// "analysis failed: {}" around the text of a failed extraction.
std::string fmt_analysis_failed(std::string_view text);

}  // namespace spectrum_core
