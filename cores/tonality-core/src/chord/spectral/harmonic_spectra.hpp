// The magnitude spectra of a signal's chord-analysis frames and their
// harmonic mask, computed frame by frame: only the seven spectra that the
// mask of the current frame reads are kept (about 230 kB at FFT 16384),
// instead of every spectrum of the recording. Frames are views into the
// signal (no copies); the spectra are those of StftPlan::spectrogram.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "frame_geometry.hpp"
#include "harmonic_persistence.hpp"
#include "spectrum_core/frame_view.hpp"
#include "spectrum_core/stft_error.hpp"
#include "spectrum_core/stft_plan.hpp"

namespace tonality_core::detail {

class HarmonicSpectra {
public:
    // plan: of the geometry's FFT size; plan and signal must outlive this.
    HarmonicSpectra(const spectrum_core::StftPlan& plan, std::span<const float> signal, const FrameGeometry& geometry);

    std::size_t count() const { return views_.size(); }
    const spectrum_core::FrameView& view(std::size_t k) const { return views_[k]; }
    std::span<const spectrum_core::FrameView> views() const { return views_; }

    // Makes frame k current: its spectrum and its filtered spectrum. k must
    // be below count() and not below the previous k.
    [[nodiscard]] std::expected<void, spectrum_core::StftError> seek(std::size_t k);

    std::span<const float> spectrum() const { return ring_[current_ % kSlots]; }
    std::span<const float> filtered() const { return filtered_; }

private:
    static constexpr std::size_t kSlots = 2 * kPersistenceReach + 1;

    const spectrum_core::StftPlan& plan_;
    FrameGeometry geometry_;
    std::vector<spectrum_core::FrameView> views_;
    std::array<std::vector<float>, kSlots> ring_;  // spectrum i in slot i % 7
    std::size_t computed_ = 0;                      // spectra 0 .. computed_ - 1 have been made
    std::size_t current_ = 0;
    std::vector<float> filtered_;
};

}  // namespace tonality_core::detail
