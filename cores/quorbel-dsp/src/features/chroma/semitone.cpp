/*
 * Maps spectrogram frames to semitone bands, folds such bands into pitch classes and estimates the
 * tuning deviation, in each case by running a per-frame helper over the frames in order.
 */
#include "quorbel_dsp/features/chroma/semitone.hpp"

#include "features/chroma/frame_ops.hpp"

namespace quorbel {

std::expected<Spectrogram, AnalysisError> semitone_spectrogram(SpectrogramView frames, std::uint32_t sample_rate,
                                                               std::size_t fft_size, float fmin, float fmax) {
    if (frames.empty()) {
        return Spectrogram{};
    }
    // With check_empty false, a first frame without bins is not reported as empty here, while the
    // tuning estimate below passes true and rejects it.
    if (auto ok = detail::check_chroma_frames(frames, false); !ok) {
        return std::unexpected(ok.error());
    }
    // Worked out once for all frames, since it does not depend on their content.
    auto range = detail::semitone_range(sample_rate, fft_size, fmin, fmax);
    if (!range) {
        return std::unexpected(range.error());
    }
    Spectrogram out(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        detail::semitone_frame(frames[i], *range, out[i]);
    }
    return out;
}

std::vector<ChromaVector> semitone_chroma(SpectrogramView semitone_frames, std::int32_t base) {
    std::vector<ChromaVector> out;
    out.reserve(semitone_frames.size());
    for (const auto& frame : semitone_frames) {
        out.push_back(detail::semitone_frame_chroma(frame, base));
    }
    return out;
}

std::expected<float, AnalysisError> estimate_tuning_offset(SpectrogramView frames, std::uint32_t sample_rate,
                                                           std::size_t fft_size, std::size_t frame_step, float fmin,
                                                           float fmax, float relative_threshold) {
    if (frames.empty()) {
        // No frames counts as no deviation, not as an error.
        return 0.0f;
    }
    if (auto ok = detail::check_chroma_frames(frames, true); !ok) {
        return std::unexpected(ok.error());
    }
    detail::TuningAccumulator acc(sample_rate, fft_size, frame_step, fmin, fmax, relative_threshold);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Every frame is handed over with its index; any thinning by frame_step is left to the
        // accumulator.
        acc.add(i, frames[i]);
    }
    return acc.result();
}

}  // namespace quorbel
