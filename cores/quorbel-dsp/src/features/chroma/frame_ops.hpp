// Per-frame building blocks of the chroma front end, shared by the whole-
// spectrogram operations and the key stage, which streams frames through
// them so that the two give the same numbers: the frame-shape check, the
// pitch of a frequency, the soft pitch-class spread, the running time
// average, the harmonic mask of one frame, the semitone mapping of one
// frame, the tuning accumulator and the beat-interval accumulator.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/chroma/chroma_frames.hpp"
#include "quorbel_dsp/features/chroma/extractor.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel::detail {

// "Empty spectrogram frames" (first frame only, when check_empty is set),
// then the first frame whose length differs from the first one's.
[[nodiscard]] std::expected<void, AnalysisError> check_chroma_frames(SpectrogramView frames, bool check_empty);
[[nodiscard]] AnalysisError inconsistent_frames(std::size_t first_bins, std::size_t index, std::size_t bins);

// s(f) = 12 log2(f / 440) + 57: the MIDI note number minus 12.
inline float semitone_of(float f) { return 12.0f * std::log2(f / 440.0f) + 57.0f; }

// x mod 12 in [0, 12) for floats and integers.
inline float mod12(float x) {
    float r = std::fmod(x, 12.0f);
    if (r < 0.0f) {
        r += 12.0f;
    }
    return r;
}
inline std::int32_t mod12(std::int32_t x) {
    std::int32_t r = x % 12;
    return r < 0 ? r + 12 : r;
}

// Adds `weight` spread by a Gaussian of sigma semitones over the class
// nearest to x and its two neighbours.
void spread_soft(ChromaVector& chroma, float x, float weight, float sigma);

// Divides by the Euclidean length when it exceeds 1e-10.
void normalize_unit(ChromaVector& chroma);

float frame_energy(std::span<const float> frame);

// One frame of extract_dual_band_peak_chroma.
ChromaVector dual_band_frame(std::span<const float> frame, std::uint32_t sample_rate, std::size_t fft_size,
                             const PeakChromaParams& params, float bass_min_hz, float bass_max_hz, float bass_blend);

// Centred moving average along time over +-half_width frames, cut at the
// ends, from running sums: after each output the leaving frame is
// subtracted, then the entering one added. A half width of 0 hands each
// frame on unchanged. Frames are pushed in order; each finished
// output is handed to `emit` with the original frame of the same index.
class TimeSmoother {
public:
    using Emit = std::function<void(std::span<const float> original, std::span<const float> smoothed)>;
    explicit TimeSmoother(std::size_t half_width) : half_width_(half_width) {}
    void push(std::span<const float> frame, const Emit& emit);
    void finish(const Emit& emit);

private:
    void emit_next(const Emit& emit);
    std::size_t half_width_;
    std::deque<std::vector<float>> frames_;  // from index first_ on
    std::size_t first_ = 0;                  // index of frames_.front()
    std::size_t pushed_ = 0;
    std::size_t next_out_ = 0;
    std::vector<float> sum_;
    std::vector<float> mean_;                // the window mean handed to `emit`
    std::vector<std::vector<float>> spare_;  // memory of frames that left
};

// x H^p / (R^p + H^p + 1e-12) per bin into `out`.
void harmonic_mask_frame(std::span<const float> original, std::span<const float> smoothed, float power,
                         std::vector<float>& out);

// Semitone range of semitone_spectrogram and its per-frame mapping.
struct SemitoneRange {
    float bin_width = 0.0f;
    float nyquist = 0.0f;
    float fmin = 0.0f;
    float fmax = 0.0f;
    std::int32_t lo = 0;
    std::size_t count = 0;
};
[[nodiscard]] std::expected<SemitoneRange, AnalysisError> semitone_range(std::uint32_t sample_rate,
                                                                         std::size_t fft_size, float fmin, float fmax);
void semitone_frame(std::span<const float> frame, const SemitoneRange& range, std::vector<float>& out);
ChromaVector semitone_frame_chroma(std::span<const float> values, std::int32_t base);

// Circular mean of the deviation from the equal-tempered grid.
class TuningAccumulator {
public:
    TuningAccumulator(std::uint32_t sample_rate, std::size_t fft_size, std::size_t frame_step, float fmin, float fmax,
                      float relative_threshold);
    void add(std::size_t index, std::span<const float> frame);
    float result() const;

private:
    float bin_width_ = 0.0f;
    float fmin_ = 0.0f;
    float fmax_ = 0.0f;
    float threshold_ = 0.0f;
    std::size_t step_ = 1;
    float c_ = 0.0f;
    float s_ = 0.0f;
    float w_ = 0.0f;
};

// Beat-synchronous chroma: frame chroma summed per beat interval.
class BeatSyncAccumulator {
public:
    BeatSyncAccumulator(std::uint32_t sample_rate, std::size_t fft_size, std::size_t hop_size, float sigma,
                        float tuning, std::span<const float> beat_times, bool soft_mapping);
    void add(std::size_t index, std::span<const float> frame);
    ChromaFrames finish() const;

private:
    void add_to(std::size_t interval, const ChromaVector& chroma, float energy);
    std::uint32_t sample_rate_;
    std::size_t fft_size_;
    float frame_seconds_;
    float sigma_;
    float tuning_;
    bool soft_;
    bool sorted_;
    std::vector<float> beats_;
    std::vector<ChromaVector> sums_;
    std::vector<std::size_t> counts_;
    std::vector<float> energies_;
};

}  // namespace quorbel::detail
