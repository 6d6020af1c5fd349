/*
 * Turns a playback source into a track at the output rate. When the rates match, the track shares
 * the source's samples and may start while they are still being rendered. Otherwise the call waits
 * for the render, then reuses a kept resampled copy or makes one and keeps it. The kept copies
 * live in one process-wide map behind a mutex, which is not held while resampling runs.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "playback_core/audio_error_mapping.hpp"
#include "playback_core/player_track.hpp"
#include "resample_core/playback_resample.hpp"

namespace playback_core {

namespace {

// The resampled copies of live sources, one per source and output rate.
// An entry whose source has gone is dropped at the next look-up.
struct ResampledCopies {
    struct Key {
        // Used only for comparison and never dereferenced. An address can be reused once its
        // buffer is gone, which is why expired entries are pruned before each look-up.
        const pcm_core::AudioBuffer* source;
        std::uint32_t rate;
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        // Weak, so a kept copy does not prolong the life of its source.
        std::weak_ptr<const pcm_core::AudioBuffer> source;
        std::shared_ptr<const ResampledChannels> channels;
    };
    std::mutex mutex;
    std::map<Key, Entry> entries;

    void prune() {
        std::erase_if(entries, [](const auto& item) { return item.second.source.expired(); });
    }
};

ResampledCopies& resampled_copies() {
    // Created on first use; the language makes that initialisation thread-safe, and the mutex
    // guards everything after it.
    static ResampledCopies copies;
    return copies;
}

std::shared_ptr<const ResampledChannels> kept_copy(const std::shared_ptr<const pcm_core::AudioBuffer>& source,
                                                   std::uint32_t rate) {
    ResampledCopies& copies = resampled_copies();
    const std::lock_guard lock(copies.mutex);
    copies.prune();
    const auto found = copies.entries.find({source.get(), rate});
    // The returned shared pointer keeps the channels alive even if the entry is dropped right
    // after the lock is released.
    return found == copies.entries.end() ? nullptr : found->second.channels;
}

void keep_copy(const std::shared_ptr<const pcm_core::AudioBuffer>& source, std::uint32_t rate,
               std::shared_ptr<const ResampledChannels> channels) {
    ResampledCopies& copies = resampled_copies();
    const std::lock_guard lock(copies.mutex);
    copies.prune();
    // One rate per source: a copy at a rate the output left is not kept.
    std::erase_if(copies.entries, [&](const auto& item) { return item.first.source == source.get(); });
    // Two threads that both miss may each resample the same source; the later one replaces the
    // entry, and the earlier track goes on with its own copy.
    copies.entries[{source.get(), rate}] = {source, std::move(channels)};
}

}  // namespace

std::size_t kept_resampled_copies() {
    ResampledCopies& copies = resampled_copies();
    const std::lock_guard lock(copies.mutex);
    copies.prune();
    return copies.entries.size();
}

std::expected<PlayerTrack, PlaybackError> prepare_shared_track(const PlaybackSource& source,
                                                               std::uint32_t output_rate) {
    if (source.buffer == nullptr) {
        return std::unexpected(PlaybackError{PlaybackError::InvalidInput{"playback source has no buffer"}});
    }
    const pcm_core::AudioBuffer& buffer = *source.buffer;
    if (auto checked = resample_core::check_playback_source_channels(buffer); !checked) {
        return std::unexpected(to_playback_error(checked.error()));
    }
    if (buffer.sample_rate == output_rate) {
        if (source.zeroed) {
            // The frame count comes from the separately held samples, since those are what the
            // track will read.
            return DirectTrack{source.buffer, direct_frame_format(buffer, source.zeroed->size()), source.progress,
                               source.zeroed, source.shaping};
        }
        return DirectTrack{source.buffer, direct_frame_format(buffer), source.progress, nullptr, source.shaping};
    }
    // Blocks until the render ends, because resampling reads the whole material; a render that
    // ended in any other way than Complete is reported as an error.
    if (source.progress && source.progress->wait_finished() != RenderProgress::Complete) {
        return std::unexpected(PlaybackError{PlaybackError::InvalidInput{"the track's render did not finish"}});
    }
    if (auto kept = kept_copy(source.buffer, output_rate)) {
        return ResampledTrack{std::move(kept), source.name};
    }
    // Samples held apart from the buffer, or shaped as they play, are
    // resampled from a buffer of their own (shaped), made for the purpose
    // (the render is done by now).
    std::optional<pcm_core::AudioBuffer> gathered;
    if (source.zeroed || source.shaping) {
        // Only a view at this point; the copy made from it below can then be shaped without
        // changing the shared source.
        const std::span<const float> samples = source.zeroed ? source.zeroed->span() : std::span<const float>(buffer.samples);
        auto copied = pcm_core::buffer_of_samples(buffer, samples);
        if (!copied) {
            return std::unexpected(PlaybackError{PlaybackError::AllocationFailed{
                "playback track copy", static_cast<sync_core::u128>(samples.size()) * sizeof(float)}});
        }
        if (source.shaping) {
            for (float& x : copied->samples) {
                x = source.shaping(x);
            }
        }
        gathered.emplace(std::move(*copied));
    }
    auto channels = resample_core::prepare_playback_resampled(gathered ? *gathered : buffer, output_rate);
    if (!channels) {
        return std::unexpected(to_playback_error(channels.error()));
    }
    // A mono source stays one channel (no right: it is the left).
    if (!channels->right.empty()) {
        // Both channels are cut to the shorter one, because the reader takes its length from the
        // left and indexes the right with it.
        const std::size_t frames = std::min(channels->left.size(), channels->right.size());
        channels->left.resize(frames);
        channels->right.resize(frames);
    }
    auto copy = std::make_shared<const ResampledChannels>(
        ResampledChannels{std::move(channels->left), std::move(channels->right)});
    // The map and the track share one immutable copy, so a later track from this source at this
    // rate need not resample again.
    keep_copy(source.buffer, output_rate, copy);
    return ResampledTrack{std::move(copy), source.name};
}

}  // namespace playback_core
