// Whole-clip resampling: a finite AudioBuffer converted to another sample
// rate (and on request to mono or stereo) in one pass, without streaming.
//
// The conversion is band-limited windowed-sinc interpolation (256 taps, cut-off
// at 0.95 of the lower Nyquist frequency, squared Blackman-Harris window), in
// line with the input: output frame j sits at input time j / target seconds.
// The output has frames x target / source frames, rounded to the nearest
// integer (halves up), and is always interleaved.
//
// Memory: the interleaved result, reserved once at its final size, plus the
// filter tables (at most 2 MiB) and small workspaces; the source is not
// copied. Runs on the caller's thread (and helper threads when given
// workers); no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "pcm_core/audio_buffer.hpp"
#include "resample_core/resample_error.hpp"

namespace resample_core {

struct ResampleTarget {
    std::optional<pcm_core::PcmLayout> layout;   // absent: keep the buffer's layout
    std::optional<std::uint32_t> sample_rate;    // Hz; absent: keep the buffer's rate
    // Scale so that the peak becomes 1.0, but only when 0.00001 < peak < 1.0.
    bool normalize_peak = false;
    // Threads the rate conversion may use (the caller's among them); the
    // values do not depend on it.
    unsigned workers = 1;
};

// A converted copy of `buffer`: layout first (Mono downmixes, Stereo folds
// down; a Multi target is UnsupportedChannelLayout), then the rate, then the
// optional peak normalisation. The caller's buffer is untouched.
[[nodiscard]] std::expected<pcm_core::AudioBuffer, ResampleError> resample_buffer(const ResampleTarget& target,
                                                                                  const pcm_core::AudioBuffer& buffer);

// Rate only; the same as resample_finite.
[[nodiscard]] std::expected<pcm_core::AudioBuffer, ResampleError> resample_to_rate(const pcm_core::AudioBuffer& buffer,
                                                                                   std::uint32_t target_rate);

// The rate conversion itself. A zero rate on either side is
// UnsupportedSampleRate (0); equal rates return an unchanged copy; otherwise
// only 1 or 2 channels are accepted (Mono, Stereo, Multi(1), Multi(2), whose
// layout is kept). A trailing incomplete frame is ignored.
// With workers above 1 a long clip is converted in ranges of output frames
// side by side (the same values).
[[nodiscard]] std::expected<pcm_core::AudioBuffer, ResampleError> resample_finite(const pcm_core::AudioBuffer& buffer,
                                                                                  std::uint32_t target_rate,
                                                                                  unsigned workers = 1);

}  // namespace resample_core
