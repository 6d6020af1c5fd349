// A prepared sample: a stereo recording in memory with a ladder of decimated
// copies (levels), read at any fractional position and playback rate without
// aliasing. A rate of at most 1 reads the recording itself; a rate between
// the factors of two levels blends the two, each read through the windowed
// sinc with bandwidth rate / factor (at most 2), so every octave of rate
// moves one level down the ladder.
//
// Shared read-only (std::shared_ptr<const PreparedSample>) between voices and
// threads; the reads allocate nothing and take no locks.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "dsp_core/sample_sinc.hpp"
#include "synth_core/model_controls.hpp"

namespace synth_core {

// One decimated copy: level k holds the recording decimated by `factor`.
struct SampleLevel {
    std::vector<float> left;
    std::vector<float> right;
    double factor = 2.0;
};

struct PreparedSample {
    // The recording; its frame count is the length of its left channel.
    std::shared_ptr<const SampleFrames> frames;
    // In order of increasing factor; level k >= 1 is levels[k - 1].
    std::vector<SampleLevel> levels;
    // The kernel table and the kernels every read of this sample uses.
    dsp_core::SincWindow window;
    // Reads beyond a level's frames wrap round (loop sources) instead of
    // holding the edge frames.
    bool wrap = false;

    // Builds the sample with the standard sinc window. Preconditions (fatal):
    // the recording has frames ("prepared sample has frames"); every right
    // channel is at least as long as its left; every level has frames; the
    // factors exceed 1 and increase from level to level.
    static std::shared_ptr<const PreparedSample> make(std::shared_ptr<const SampleFrames> frames,
                                                      std::vector<SampleLevel> levels, bool wrap);

    std::uint64_t frame_count() const { return frames->frames(); }
    // Factor of level k (level 0: 1).
    double factor(std::size_t k) const { return k == 0 ? 1.0 : levels[k - 1].factor; }
};

// One stereo frame of level k (0 .. levels.size()) at a position in base
// frames, for a non-negative rate in source frames per output frame.
dsp_core::StereoFrame read_prepared_level(const PreparedSample& sample, std::size_t level, double position,
                                          double rate);
// One stereo frame at a position in base frames; only the rate's magnitude
// matters (not finite: 0).
dsp_core::StereoFrame read_prepared_frame(const PreparedSample& sample, double position, double rate);
// The same per lane, with the level reads batched; the coarser-level batch is
// skipped when no lane needs a blend. Each lane equals read_prepared_frame.
std::array<dsp_core::StereoFrame, 4> read_prepared_frames4(const PreparedSample& sample,
                                                           std::span<const double, 4> positions,
                                                           std::span<const double, 4> rates);
std::array<dsp_core::StereoFrame, 8> read_prepared_frames8(const PreparedSample& sample,
                                                           std::span<const double, 8> positions,
                                                           std::span<const double, 8> rates);

}  // namespace synth_core
