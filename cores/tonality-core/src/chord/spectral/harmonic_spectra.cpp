/*
 * Turns a signal into a forward-moving window of magnitude spectra and masks the current one. Each
 * seek makes only the spectra not yet held, writes them into a ring indexed by frame number modulo
 * 7, then filters frame k from its neighbours. Seeking backwards is refused because spectrum i + 7
 * overwrites spectrum i.
 */
#include "harmonic_spectra.hpp"

#include <algorithm>

#include "pcm_core/precondition.hpp"

namespace tonality_core::detail {

HarmonicSpectra::HarmonicSpectra(const spectrum_core::StftPlan& plan, std::span<const float> signal,
                                 const FrameGeometry& geometry)
    : plan_(plan),
      geometry_(geometry),
      views_(spectrum_core::view_frames(signal, {geometry.fft_size, geometry.hop, geometry.rate})) {}

std::expected<void, spectrum_core::StftError> HarmonicSpectra::seek(std::size_t k) {
    pcm_core::require(k < views_.size() && (computed_ == 0 || k >= current_), "HarmonicSpectra::seek: bad frame");
    const std::size_t first = k >= kPersistenceReach ? k - kPersistenceReach : 0;
    const std::size_t end = std::min(k + kPersistenceReach + 1, views_.size());
    // Spectra older than `first` are never read again, so a jump ahead only
    // has to make the spectra of the new window.
    computed_ = std::max(computed_, first);
    // For k = 10 in a long signal this ends with frames 7..13 in slots 0..6. On failure computed_
    // still names the failing frame, so a later seek resumes there.
    for (; computed_ < end; ++computed_) {
        auto magnitudes = spectrum_core::stft_magnitudes(plan_, views_[computed_].present, geometry_.fft_size);
        if (!magnitudes) {
            return std::unexpected(std::move(magnitudes.error()));
        }
        ring_[computed_ % kSlots] = std::move(*magnitudes);
    }
    current_ = k;
    std::array<std::span<const float>, kSlots> window;
    // The mask needs time order, not slot order: for k = 12, frames 9..15 come from slots 2..6, 0,
    // 1.
    for (std::size_t i = first; i < end; ++i) {
        window[i - first] = ring_[i % kSlots];
    }
    filtered_.resize(ring_[k % kSlots].size());
    harmonic_persistence_frame(std::span(window.data(), end - first), k - first, geometry_.band_lo,
                               geometry_.band_hi, filtered_);
    return {};
}

}  // namespace tonality_core::detail
