// SincConverter: the band-limited sample-rate converter of one run.
//
// Output frame j lies at input position j x source / target, tracked exactly
// as a fraction of the two integer rates (the ratio target / source is fixed
// for the run), and is the windowed sinc of the input centred there. Before
// its first input the converter holds zeros in place of the 127 samples the
// filter reaches back, so its output starts at the start of the input with no
// delay. Input comes in chunks of a fixed number of frames, 1 or 2 channels
// per call; each call emits every output frame whose filter window has become
// complete, so the last 128 samples of input are look-ahead that a later
// chunk (or trailing zeros) must supply.
//
// When the rates repeat their sub-sample positions after at most 2048 output
// frames (all common rate pairs), the linear interpolation between tabulated
// positions is folded once into one kernel per position, and each output is a
// single 256-tap dot product; otherwise each output interpolates between two
// tabulated rows. Creation allocates the tables; process() never allocates.
// One thread owns a converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace resample_core {

class SincConverter {
public:
    static constexpr std::size_t max_channels = 2;
    // The ratio never changes during a run; buffers are sized for up to this
    // relative change all the same.
    static constexpr double max_relative_ratio = 2.0;

    // Fails (with the converter's own text) on a zero rate, a channel count
    // other than 1 or 2, a zero chunk or a lack of memory for the tables.
    [[nodiscard]] static std::expected<SincConverter, std::string> create(std::uint32_t source_rate,
                                                                          std::uint32_t target_rate,
                                                                          std::size_t channels,
                                                                          std::size_t chunk_frames);

    double ratio() const { return ratio_; }
    std::size_t chunk_frames() const { return chunk_frames_; }
    // floor(chunk x ratio x 2.0) + 10: room enough for one call's output.
    std::size_t max_output_frames() const;

    // Feeds one chunk: input[k] points at chunk_frames() samples of channel k.
    // Writes the output frames that became complete to output[k][i x stride]
    // and returns their number; at most `capacity` frames are written, any
    // further complete frames of this call are dropped.
    std::size_t process(std::span<const float* const> input, std::span<float* const> output, std::size_t stride,
                        std::size_t capacity);

    // Output frames [first, first + count) of a whole clip of `frames`
    // frames (interleaved, or planar), with zeros before and after it: the
    // values process() gives for those frames when fed the clip from its
    // start, since each is the dot product of one kernel with its own
    // window. Interleaved into output (frame i at i x channels). Leaves the
    // streaming state alone, so ranges may be made on several threads at
    // once; `window` is the caller's workspace.
    void convert_range(std::uint64_t first, std::size_t count, std::span<const float> clip, std::size_t frames,
                       bool planar, float* output, std::vector<float>& window) const;

private:
    SincConverter() = default;

    // First output frame whose position is at or after input sample `position`.
    std::uint64_t first_output_at(std::int64_t position) const;
    void run(std::uint64_t first, std::size_t count, const float* const* base, std::int64_t base_position,
             float* const* output, std::size_t stride) const;

    std::uint64_t source_rate_ = 0;
    std::uint64_t target_rate_ = 0;
    std::uint64_t phase_count_ = 0;  // distinct sub-sample positions: target / gcd
    double ratio_ = 0.0;
    std::size_t channels_ = 0;
    std::size_t chunk_frames_ = 0;
    // Either one folded kernel per sub-sample position (phase_count_ x 256)
    // or the raw table of 257 rows.
    std::vector<float> kernels_;
    bool folded_ = false;
    // Per channel: the last 255 input samples, then room for the start of the
    // next chunk, so that windows across the chunk boundary are contiguous.
    std::vector<float> seam_;
    std::int64_t consumed_ = 0;   // input frames per channel fed so far
    std::uint64_t next_output_ = 0;
};

}  // namespace resample_core
