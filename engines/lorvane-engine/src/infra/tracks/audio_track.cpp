/*
 * Wraps audio samples and their waveform peaks as tracks and keeps one track per kind.
 * build_track_buffer replaces non-finite samples, then track_over_buffer derives the peaks and
 * joins both in an AudioTrack. Samples and peaks sit behind shared pointers to const, so they can
 * be shared between tracks without being copied. AudioTracks hands out pointers into its own
 * slots, so a pointer is good only until its slot is set again or the set goes away.
 */
#include "lorvane_engine/infra/tracks/audio_track.hpp"

#include <cmath>
#include <utility>

#include "lorvane_engine/infra/tracks/audio_tracks.hpp"
#include "pcm_core/precondition.hpp"
#include "pcm_core/waveform_levels.hpp"

namespace lorvane_engine {

AudioTrack::AudioTrack(std::shared_ptr<const pcm_core::AudioBuffer> buffer,
                       std::shared_ptr<const std::vector<float>> waveform, std::uint64_t replaced_samples)
    : buffer_(std::move(buffer)), waveform_(std::move(waveform)), replaced_samples_(replaced_samples) {
    // The members are tested, not the parameters: the moves above have left those null.
    pcm_core::require(buffer_ != nullptr && waveform_ != nullptr, "audio track holds samples and waveform");
}

// Here the first buffer serves for channel count and sample rate; the length comes from the zeroed
// samples.
AudioTrack::AudioTrack(std::shared_ptr<const pcm_core::AudioBuffer> shape,
                       std::shared_ptr<const pcm_core::ZeroedSamples> zeroed,
                       std::shared_ptr<const std::vector<float>> waveform)
    : buffer_(std::move(shape)), zeroed_(std::move(zeroed)), waveform_(std::move(waveform)) {
    pcm_core::require(buffer_ != nullptr && zeroed_ != nullptr && waveform_ != nullptr,
                      "audio track holds samples and waveform");
}

std::uint64_t AudioTrack::frames() const {
    if (!zeroed_) {
        return buffer_->frames();
    }
    const std::size_t channels = buffer_->channels();
    // 96,000 zeroed samples over 2 channels are 48,000 frames; no channels gives 0 rather than a
    // division by zero.
    return channels == 0 ? 0 : zeroed_->size() / channels;
}

double AudioTrack::duration() const {
    return static_cast<double>(frames()) / static_cast<double>(buffer_->sample_rate);
}

AudioTrack track_over_buffer(std::shared_ptr<const pcm_core::AudioBuffer> buffer, std::uint64_t replaced_samples) {
    const std::size_t channels = buffer->channels();
    pcm_core::require(channels > 0, "audio has channels");
    const std::size_t frames = buffer->frames();
    pcm_core::WaveformLevels levels(frames, track_waveform_bins, channels);
    // Whole frames only: a trailing incomplete frame is not a frame.
    levels.push_interleaved(std::span<const float>(buffer->samples).first(frames * channels));
    auto peaks = std::make_shared<const std::vector<float>>(std::move(levels).finish().peaks);
    // The buffer is moved only now, after the peaks were read from its samples.
    return AudioTrack(std::move(buffer), std::move(peaks), replaced_samples);
}

AudioTrack build_track_buffer(pcm_core::AudioBuffer buffer) {
    pcm_core::require(buffer.channels() > 0, "audio has channels");
    std::uint64_t replaced = 0;
    for (float& sample : buffer.samples) {
        // Counts samples, not frames: 0.5, NaN, infinity becomes 0.5, 0, 0 with a count of 2.
        if (!std::isfinite(sample)) {
            sample = 0.0f;
            ++replaced;
        }
    }
    return track_over_buffer(std::make_shared<const pcm_core::AudioBuffer>(std::move(buffer)), replaced);
}

void AudioTracks::set(TrackKind kind, std::optional<AudioTrack> track) {
    pcm_core::require(static_cast<std::size_t>(kind) < slots_.size(), "track kind has a slot in a track set");
    slots_[static_cast<std::size_t>(kind)] = std::move(track);
}

const AudioTrack* AudioTracks::get(std::uint8_t kind) const {
    // An unknown kind number and an empty slot both answer null, whereas set insists on a valid
    // kind.
    if (kind >= slots_.size() || !slots_[kind]) {
        return nullptr;
    }
    return &*slots_[kind];
}

const AudioTrack* AudioTracks::preferred() const {
    if (const AudioTrack* original = get(TrackKind::Original)) return original;
    return get(TrackKind::Keyboard);
}

}  // namespace lorvane_engine
