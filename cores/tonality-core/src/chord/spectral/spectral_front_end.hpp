// The spectral chord front end: a recording becomes one SpectralFrame per
// STFT frame (every 0.1 s), tuned to the recording, with the pitch
// evidence of the harmonically masked spectrum, a level, a clarity and a
// single-note flag, smoothed across neighbouring frames at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "spectrum_core/frame_view.hpp"
#include "spectrum_core/stft_error.hpp"
#include "spectrum_core/stft_plan.hpp"
#include "tonality_core/chord_analysis_settings.hpp"
#include "tonality_core/spectral_frame.hpp"
#include "tonality_core/spectral_input.hpp"

namespace tonality_core::detail {

struct FrameContext {
    std::size_t fft_size = 0;
    std::size_t hop = 0;
    std::uint32_t rate = 1;  // r' = max(sample rate, 1)
    float tuning = 0.0F;     // cents
    float duration = 0.0F;   // seconds
    float min_level = 0.0F;  // a side signal must be louder than this to be blended
};

// Frame k of the side signal, where all of its lists reach k.
struct SideFrame {
    std::span<const float> spectrum;
    std::span<const float> filtered;
    const spectrum_core::FrameView* time_frame = nullptr;
};

// One analysis frame from its spectrum, its samples (time_frame) and its
// filtered spectrum; side is null without a usable side frame.
SpectralFrame analyze_frame(std::span<const float> spectrum, const spectrum_core::FrameView& time_frame,
                            std::span<const float> filtered, const FrameContext& context, const SideFrame* side);

// The recording's tuning in cents (-50..50): the energy-weighted mean of
// the frame tuning of every fourth spectrum; 0 without energy.
[[nodiscard]] std::expected<float, spectrum_core::StftError> recording_tuning(
    const spectrum_core::StftPlan& plan, std::span<const spectrum_core::FrameView> frames, std::uint32_t rate);

// The frames of the recording in time order (those whose centre lies
// before the duration); empty for a duration <= 0 or no samples. Fails only
// when the STFT plan or a spectrum fails.
[[nodiscard]] std::expected<std::vector<SpectralFrame>, spectrum_core::StftError> extract_spectral_frames(
    const SpectralInput& input, const ChordAnalysisSettings& settings);

}  // namespace tonality_core::detail
