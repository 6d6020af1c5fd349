// Offline waveform levels: a whole recording reduced to a fixed number of
// bins, each with the peak absolute sample and the RMS level over all
// channels of its frames. Allocates the bins once at construction and the
// summary once at finish; one thread owns an accumulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pcm_core {

struct WaveformSummary {
    std::vector<float> peaks;
    std::vector<float> rms;
};

class WaveformLevels {
public:
    // total_frames 0 counts as 1; there are never more bins than frames.
    // requested_bins and channels must be above 0.
    WaveformLevels(std::uint64_t total_frames, std::size_t requested_bins, std::size_t channels);

    // Whole interleaved frames, continuing where the last push stopped. Frames
    // beyond the declared total go into the last bin. Non-finite samples are
    // skipped. A partial frame is a programming error.
    void push_interleaved(std::span<const float> samples);
    // As many frames of zeros, continuing the same way, without reading
    // any: the same levels as pushing them, in time that grows with the
    // bins they cross rather than the frames.
    void push_silence(std::uint64_t frames);

    WaveformSummary finish() &&;

private:
    struct Bin {
        double sum_of_squares = 0.0;
        std::uint64_t count = 0;
        float peak = 0.0f;
    };

    std::uint64_t bin_end(std::size_t index) const;

    std::vector<Bin> bins_;
    std::size_t channels_;
    std::uint64_t total_frames_;
    std::uint64_t consumed_ = 0;
    std::size_t current_ = 0;
    std::uint64_t current_end_ = 0;
};

}  // namespace pcm_core
