/*
 * Turns a recording into a list of smoothed spectral frames. It fixes the STFT geometry, estimates
 * one tuning offset for the whole recording, then analyses frame by frame, with the side signal
 * added where there is one. The tuning must come first because every frame's evidence is computed
 * against it, and smoothing must come last because it looks at frames on both sides. STFT errors
 * end the run and are passed to the caller, while empty input gives an empty list.
 */
#include <algorithm>
#include <optional>

#include "chord_math.hpp"
#include "evidence_smoothing.hpp"
#include "frame_geometry.hpp"
#include "harmonic_spectra.hpp"
#include "spectral_front_end.hpp"
#include "spectrum_core/chroma.hpp"

namespace tonality_core::detail {

std::expected<float, spectrum_core::StftError> recording_tuning(const spectrum_core::StftPlan& plan,
                                                                std::span<const spectrum_core::FrameView> frames,
                                                                std::uint32_t rate) {
    float weighted = 0.0F;
    float total = 0.0F;
    // Every fourth frame is enough for a mean over the whole recording and saves three quarters of
    // these transforms.
    for (std::size_t k = 0; k < frames.size(); k += 4) {
        const auto magnitudes = spectrum_core::stft_magnitudes(plan, frames[k].present, plan.frame_size());
        if (!magnitudes) {
            return std::unexpected(magnitudes.error());
        }
        float energy = 0.0F;
        for (const float m : *magnitudes) {
            energy += m;
        }
        // Written as a negation so that a NaN sum also becomes 0 and the frame is left out of the
        // mean.
        if (!(energy > 0.0F)) {
            energy = 0.0F;
        }
        if (energy > kTiny) {
            if (const auto cents = spectrum_core::estimate_frame_tuning(*magnitudes, rate, plan.frame_size())) {
                // Loud frames count for more: 10 cents at energy 3 and -10 cents at energy 1
                // average to 5 cents. Frames without an estimate add to neither sum.
                weighted += *cents * energy;
                total += energy;
            }
        }
    }
    return total > kTiny ? clampf(weighted / total, -50.0F, 50.0F) : 0.0F;
}

std::expected<std::vector<SpectralFrame>, spectrum_core::StftError> extract_spectral_frames(
    const SpectralInput& input, const ChordAnalysisSettings& settings) {
    std::vector<SpectralFrame> frames;
    // A NaN duration also fails this test and gives no frames.
    if (!(input.duration > 0.0F) || input.mono.empty()) {
        return frames;
    }
    const FrameGeometry g = frame_geometry(input.sample_rate);
    auto plan = spectrum_core::StftPlan::create(g.fft_size);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    HarmonicSpectra mono(*plan, input.mono, g);
    if (mono.count() == 0) {
        return frames;
    }
    const auto tuning = recording_tuning(*plan, mono.views(), g.rate);
    if (!tuning) {
        return std::unexpected(tuning.error());
    }
    const FrameContext context{g.fft_size, g.hop, g.rate, *tuning, input.duration, settings.min_level};
    std::optional<HarmonicSpectra> side;
    if (input.side) {
        side.emplace(*plan, *input.side, g);
    }

    const float half_frame = static_cast<float>(g.fft_size) / static_cast<float>(g.rate) * 0.5F;
    frames.reserve(mono.count());
    for (std::size_t k = 0; k < mono.count(); ++k) {
        // Only frames whose centre lies before the end of the recording.
        if (!(input.duration > half_frame + mono.view(k).time_seconds)) {
            continue;
        }
        if (auto ok = mono.seek(k); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        SideFrame side_frame;
        const SideFrame* side_ptr = nullptr;
        // Where the side signal has fewer frames than the mono one, the remaining frames are
        // analysed from mono alone.
        if (side && k < side->count()) {
            if (auto ok = side->seek(k); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
            // Filled only after the seek, so that the spectrum and the filtered spectrum belong to
            // frame k. The pointer is valid for this iteration only.
            side_frame = {side->spectrum(), side->filtered(), &side->view(k)};
            side_ptr = &side_frame;
        }
        frames.push_back(analyze_frame(mono.spectrum(), mono.view(k), mono.filtered(), context, side_ptr));
    }
    smooth_evidence(settings.smoothing, frames);
    return frames;
}

}  // namespace tonality_core::detail
