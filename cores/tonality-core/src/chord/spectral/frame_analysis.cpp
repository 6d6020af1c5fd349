/*
 * Condenses one STFT frame into level, chroma, bass, clarity and a single-note flag. The level is
 * measured on the time samples around the frame's centre, the rest comes from the spectra. When a
 * side frame is given and passes the gates on level and clarity, its chroma is blended into the
 * mono chroma. Clarity is computed at the end, so it describes the blend.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "chord_math.hpp"
#include "spectral_front_end.hpp"
#include "spectrum/frame_evidence.hpp"
#include "spectrum_core/chroma.hpp"
#include "spectrum_core/spectral_measures.hpp"

namespace tonality_core::detail {
namespace {

// RMS of samples from..to of the zero-padded frame.
float frame_rms(const spectrum_core::FrameView& frame, std::size_t from, std::size_t to) {
    // The common case reads the stored samples in place; only a range that runs past them is
    // copied, with the missing samples filled in by the frame view.
    if (to <= frame.present.size()) {
        return spectrum_core::rms(frame.present.subspan(from, to - from));
    }
    std::vector<float> padded(to - from, 0.0F);
    for (std::size_t i = from; i < to; ++i) {
        padded[i - from] = frame.sample(i);
    }
    return spectrum_core::rms(padded);
}

}  // namespace

SpectralFrame analyze_frame(std::span<const float> spectrum, const spectrum_core::FrameView& time_frame,
                            std::span<const float> filtered, const FrameContext& context, const SideFrame* side) {
    const auto rate = static_cast<float>(context.rate);
    const float start = time_frame.time_seconds;
    SpectralFrame frame;
    frame.time = start + static_cast<float>(context.fft_size) / rate * 0.5F;
    const FrameEvidence evidence = frame_evidence(filtered, spectrum, context.rate, context.fft_size, context.tuning);

    // Level: RMS over one hop around the centre, not past the duration.
    const std::size_t centre = to_count(std::round((frame.time - start) * rate));
    // The number of samples from the frame's start to the end of the recording, so that padding
    // after the end does not lower the level.
    const std::size_t e = std::min(to_count(std::round((context.duration - start) * rate)), time_frame.frame_size);
    const std::size_t half = context.hop / 2;
    // At 44.1 kHz the centre is 8192 and half a hop 2205, which gives samples 5987..10397. Capping
    // both ends at e keeps from <= to, so the unsigned length cannot wrap.
    const std::size_t from = std::min(centre >= half ? centre - half : 0, e);
    const std::size_t to = std::min(centre > SIZE_MAX - half ? SIZE_MAX : centre + half, e);
    frame.level = frame_rms(time_frame, from, to);

    frame.chroma = evidence.chroma;
    frame.single_note = evidence.single_note;
    if (side != nullptr) {
        const float side_level = frame_rms(*side->time_frame, from, to);
        const FrameEvidence side_evidence =
            frame_evidence(side->filtered, side->spectrum, context.rate, context.fft_size, context.tuning);
        // The side signal must exceed 2 % of the mono level as well as the absolute minimum, so
        // that faint residue between the channels does not shape the chord.
        if (side_level > 0.02F * frame.level && !side_evidence.single_note && side_level > context.min_level) {
            // A clear side chord (clarity 0.8 and up) weighs 0.85; at 0.45 and below it is ignored.
            const float w =
                clampf((chroma_clarity(side_level, side_evidence.chroma) - 0.45F) / 0.35F, 0.0F, 1.0F) * 0.85F;
            if (w > 0.0F) {
                spectrum_core::Chroma blend;
                for (std::size_t i = 0; i < blend.size(); ++i) {
                    blend[i] = side_evidence.chroma[i] * w + evidence.chroma[i] * (1.0F - w);
                }
                frame.chroma = spectrum_core::normalize_chroma(blend);
                frame.single_note = false;
            }
        }
    }
    frame.end = std::fmin(frame.time + 0.1F, context.duration);
    // The bass is taken from the mono evidence even when the chroma was blended.
    frame.bass = evidence.bass;
    frame.clarity = chroma_clarity(frame.level, frame.chroma);
    return frame;
}

}  // namespace tonality_core::detail
