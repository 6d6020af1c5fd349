// AudioTrack: one recording of a document, its samples shared between
// threads without copying, with a 1400-bin peak outline computed once so
// that drawing the waveform never scans the samples.
//
// Both parts are immutable and reference-counted; copying a track only adds
// references. Built on a worker thread, read from the UI thread and the
// audio side at once without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pcm_core/audio_buffer.hpp"
#include "pcm_core/zeroed_samples.hpp"

namespace lorvane_engine {

// What a track holds; also the index of its mixer channel. Stored by
// number: do not renumber. Score (the render of the notes) and Click (the
// metronome) exist only in render results and players.
enum class TrackKind : std::uint8_t { Original = 0, Keyboard = 1, Backing = 2, Score = 3, Click = 4 };

// Number of waveform bins a track asks for (fewer for shorter tracks).
inline constexpr std::size_t track_waveform_bins = 1400;

class AudioTrack {
public:
    AudioTrack(std::shared_ptr<const pcm_core::AudioBuffer> buffer, std::shared_ptr<const std::vector<float>> waveform,
               std::uint64_t replaced_samples = 0);
    // A track whose samples are `zeroed` (interleaved, in `shape`'s layout
    // and rate; the shape's own samples are not used): a render that fills
    // them as it goes, or a click track written in a few places.
    AudioTrack(std::shared_ptr<const pcm_core::AudioBuffer> shape, std::shared_ptr<const pcm_core::ZeroedSamples> zeroed,
               std::shared_ptr<const std::vector<float>> waveform);

    // The layout and rate, and the samples unless the track is over zeroed
    // storage (zeroed_samples()); samples() reads either.
    const pcm_core::AudioBuffer& buffer() const { return *buffer_; }
    std::span<const float> samples() const { return zeroed_ ? zeroed_->span() : std::span<const float>(buffer_->samples); }
    const std::shared_ptr<const pcm_core::ZeroedSamples>& zeroed_samples() const { return zeroed_; }
    // Whole frames: samples / channels in integers.
    std::uint64_t frames() const;
    std::uint32_t sample_rate() const { return buffer_->sample_rate; }
    // Peak level of each bin, in time order.
    std::span<const float> waveform() const { return *waveform_; }

    // A new shared handle on the buffer for the playback layer (with
    // zeroed_samples() when set); keeps them alive on its own and copies
    // nothing.
    std::shared_ptr<const pcm_core::AudioBuffer> playback_source() const { return buffer_; }

    // frames / sample rate, frames = samples / channels in integers (an
    // incomplete trailing frame does not count).
    double duration() const;

    // How many samples were not finite (NaN or infinite) when the track was
    // built and were set to 0 then.
    std::uint64_t replaced_samples() const { return replaced_samples_; }

private:
    std::shared_ptr<const pcm_core::AudioBuffer> buffer_;
    std::shared_ptr<const pcm_core::ZeroedSamples> zeroed_;
    std::shared_ptr<const std::vector<float>> waveform_;
    std::uint64_t replaced_samples_ = 0;
};

// Moves an interleaved buffer into shared ownership beside its waveform
// peaks (at most one bin per frame, one bin for an empty buffer). Samples
// that are not finite become 0 first and are counted (replaced_samples), so
// that a track holds only numbers that saving, separation and analysis
// accept. A buffer without channels is a programming error and stops the
// program.
AudioTrack build_track_buffer(pcm_core::AudioBuffer buffer);
// A track over samples already in shared ownership (and already finite):
// only the waveform peaks are computed. `replaced_samples` is what the
// maker of the samples set to 0.
AudioTrack track_over_buffer(std::shared_ptr<const pcm_core::AudioBuffer> buffer, std::uint64_t replaced_samples);

}  // namespace lorvane_engine
