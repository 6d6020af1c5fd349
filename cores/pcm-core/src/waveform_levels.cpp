/*
 * Reduces a stream of samples to one peak and one RMS value per time bin, with all channels taken
 * together. The constructor sets the bins from the announced frame count, the push functions fill
 * them in order, and finish turns the sums into levels. Both push functions advance the same
 * position, so sound and silence can alternate in chunks of any length.
 */
#include "pcm_core/waveform_levels.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"

namespace pcm_core {

WaveformLevels::WaveformLevels(std::uint64_t total_frames, std::size_t requested_bins, std::size_t channels)
    : channels_(channels), total_frames_(std::max<std::uint64_t>(total_frames, 1)) {
    require(requested_bins > 0, "waveform levels need at least one bin");
    require(channels > 0, "waveform levels need at least one channel");
    // With no more bins than frames, each bin spans at least one frame. A total of 0 was raised to
    // 1 above, which leaves one bin.
    const std::uint64_t bins = std::min<std::uint64_t>(requested_bins, total_frames_);
    bins_.resize(static_cast<std::size_t>(bins));
    current_end_ = bin_end(0);
}

// Bin i ends at ceil(total * (i + 1) / bins), formed in 128 bits.
std::uint64_t WaveformLevels::bin_end(std::size_t index) const {
    // For 10 frames in 4 bins the ends are 3, 5, 8 and 10. The product can pass 64 bits for a long
    // total.
    const unsigned __int128 numerator = static_cast<unsigned __int128>(total_frames_) * (index + 1);
    const unsigned __int128 bins = bins_.size();
    return static_cast<std::uint64_t>((numerator + bins - 1) / bins);
}

void WaveformLevels::push_interleaved(std::span<const float> samples) {
    require(samples.size() % channels_ == 0, "incomplete channel frame");
    std::size_t remaining = samples.size() / channels_;
    const float* cursor = samples.data();
    while (remaining > 0) {
        // A full bin is left only when more frames arrive. Ends grow strictly, so one step always
        // makes room; without it n would be 0 and the loop would not end.
        if (consumed_ == current_end_ && current_ + 1 < bins_.size()) {
            ++current_;
            current_end_ = bin_end(current_);
        }
        // The last bin has no end of its own: frames beyond the announced total are added to it.
        const bool last = current_ + 1 == bins_.size();
        const std::size_t n = last ? remaining
                                   : static_cast<std::size_t>(std::min<std::uint64_t>(current_end_ - consumed_, remaining));
        Bin& bin = bins_[current_];
        const float* end = cursor + n * channels_;
        for (; cursor != end; ++cursor) {
            const float s = *cursor;
            // A nonfinite sample is left out of peak, sum and count, yet its frame still moves the
            // position on.
            if (!std::isfinite(s)) {
                continue;
            }
            bin.peak = std::max(bin.peak, std::fabs(s));
            const double wide = s;
            bin.sum_of_squares += wide * wide;
            ++bin.count;
        }
        consumed_ += n;
        remaining -= n;
    }
}

void WaveformLevels::push_silence(std::uint64_t frames) {
    while (frames > 0) {
        if (consumed_ == current_end_ && current_ + 1 < bins_.size()) {
            ++current_;
            current_end_ = bin_end(current_);
        }
        const bool last = current_ + 1 == bins_.size();
        const std::uint64_t n = last ? frames : std::min<std::uint64_t>(current_end_ - consumed_, frames);
        // A zero leaves the peak and the sum of squares as they are.
        bins_[current_].count += n * channels_;
        consumed_ += n;
        frames -= n;
    }
}

WaveformSummary WaveformLevels::finish() && {
    WaveformSummary summary;
    summary.peaks.reserve(bins_.size());
    summary.rms.reserve(bins_.size());
    for (const Bin& bin : bins_) {
        summary.peaks.push_back(bin.peak);
        // A bin that counted no samples gets an RMS of 0 instead of 0/0.
        const double count = static_cast<double>(std::max<std::uint64_t>(bin.count, 1));
        summary.rms.push_back(static_cast<float>(std::sqrt(bin.sum_of_squares / count)));
    }
    return summary;
}

}  // namespace pcm_core
