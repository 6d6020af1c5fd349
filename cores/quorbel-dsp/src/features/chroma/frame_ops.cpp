/*
 * Supplies the per-frame building blocks of the chroma code: shape checks, folding onto twelve
 * pitch classes, normalising, masking and semitone binning. Three classes carry state across
 * frames. TimeSmoother is fed with push() and must be closed with finish() to release its last
 * outputs; TuningAccumulator and BeatSyncAccumulator take add() with the frame index and are read
 * through result() and finish(). BeatSyncAccumulator calls frame_chroma() for frames that fall
 * between two beats, so its vectors follow the same mapping.
 */
#include "features/chroma/frame_ops.hpp"

#include <algorithm>
#include <numbers>

#include <fmt/format.h>

#include "lib/numeric.hpp"
#include "quorbel_dsp/features/chroma/extractor.hpp"

namespace quorbel::detail {

AnalysisError inconsistent_frames(std::size_t first_bins, std::size_t index, std::size_t bins) {
    return AnalysisError::invalid_input(fmt::format(
        "Inconsistent spectrogram frame lengths: frame 0 has {} bins, frame {} has {} bins", first_bins, index, bins));
}

// Compares the frames with frame 0 in order, so the first mismatch is the one reported. No frames
// at all pass. With check_empty false, frames of zero bins pass too as long as all are equal.
std::expected<void, AnalysisError> check_chroma_frames(SpectrogramView frames, bool check_empty) {
    if (frames.empty()) {
        return {};
    }
    if (check_empty && frames.front().empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty spectrogram frames"));
    }
    const std::size_t bins = frames.front().size();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].size() != bins) {
            return std::unexpected(inconsistent_frames(bins, i, frames[i].size()));
        }
    }
    return {};
}

// Spreads weight over the nearest class and its two neighbours by a Gaussian of the circular
// distance. For x = 11.7 the nearest is class 0: its plain distance of 11.7 wraps to 12 - 11.7 =
// 0.3, while class 11 is 0.7 away and class 1 is 1.3 away. The three factors are not scaled to sum
// to 1.
void spread_soft(ChromaVector& chroma, float x, float weight, float sigma) {
    const float u = mod12(x);
    const std::int32_t c = mod12(nint_i32(u));
    const float s = std::max(sigma, 1e-6f);
    for (const std::int32_t offset : {-1, 0, 1}) {
        const std::int32_t b = mod12(c + offset);
        float d = std::fabs(u - static_cast<float>(b));
        d = std::isnan(d) ? 12.0f - d : std::min(d, 12.0f - d);
        chroma[static_cast<std::size_t>(b)] += weight * std::exp(-(d * d) / (2.0f * s * s));
    }
}

void normalize_unit(ChromaVector& chroma) {
    float sum = 0.0f;
    for (const float v : chroma) {
        sum += v * v;
    }
    const float length = std::sqrt(sum);
    // A vector of nearly no length stays as it is, so silence remains all zero instead of becoming
    // NaN.
    if (length > 1e-10f) {
        for (float& v : chroma) {
            v /= length;
        }
    }
}

float frame_energy(std::span<const float> frame) {
    float e = 0.0f;
    for (const float m : frame) {
        e += m * m;
    }
    return e;
}

// Emits the mean for frame next_out_, which must already be pushed. On entry sum_ holds the frames
// from a up to the newest one, which is exactly the window: push() calls this as soon as the last
// needed frame is in, and finish() calls it when no more will come. Subtracting what leaves keeps
// the cost per frame independent of the window width.
void TimeSmoother::emit_next(const Emit& emit) {
    const std::size_t i = next_out_;
    const std::size_t last = pushed_ - 1;
    const std::size_t a = i > half_width_ ? i - half_width_ : 0;
    // Comparing last - i first avoids an overflow of i + half_width_. At the ends the window
    // shrinks: with half width 2, frame 0 averages frames 0 to 2 and divides by 3.
    const std::size_t b = last - i < half_width_ ? last : i + half_width_;
    const float count = static_cast<float>(b - a + 1);
    mean_.resize(sum_.size());
    for (std::size_t k = 0; k < sum_.size(); ++k) {
        mean_[k] = sum_[k] / count;
    }
    // Both spans point into memory that later calls reuse, so a callback must copy what it wants
    // to keep.
    emit(frames_[i - first_], mean_);
    ++next_out_;
    // Step to the next output: the leaving frame a drops out of the sum
    // (the entering one was added when it was pushed).
    if (next_out_ > half_width_ && next_out_ - half_width_ - 1 == a && a >= first_) {
        const auto& leaving = frames_[a - first_];
        for (std::size_t k = 0; k < sum_.size(); ++k) {
            sum_[k] -= leaving[k];
        }
    }
    // Frames before the next window and before the next output are done.
    const std::size_t keep_from = std::min(next_out_ > half_width_ ? next_out_ - half_width_ : 0, next_out_);
    while (first_ < keep_from && !frames_.empty()) {
        spare_.push_back(std::move(frames_.front()));
        frames_.pop_front();
        ++first_;
    }
}

void TimeSmoother::push(std::span<const float> frame, const Emit& emit) {
    // The frame is its own mean here. The counters still advance together, so finish() finds
    // nothing left to emit.
    if (half_width_ == 0) {
        emit(frame, frame);
        ++pushed_;
        ++next_out_;
        return;
    }
    if (sum_.empty()) {
        sum_.assign(frame.size(), 0.0f);
    }
    // Frames that left the window lend their memory to the new ones.
    if (spare_.empty()) {
        frames_.emplace_back(frame.begin(), frame.end());
    } else {
        frames_.push_back(std::move(spare_.back()));
        spare_.pop_back();
        frames_.back().assign(frame.begin(), frame.end());
    }
    for (std::size_t k = 0; k < sum_.size() && k < frame.size(); ++k) {
        sum_[k] += frame[k];
    }
    ++pushed_;
    // Output i is complete once frame i + half_width is in.
    while (pushed_ - next_out_ > half_width_) {
        emit_next(emit);
    }
}

void TimeSmoother::finish(const Emit& emit) {
    while (next_out_ < pushed_) {
        emit_next(emit);
    }
}

// Scales each magnitude by h^p / (r^p + h^p), with r the part of x above its time mean h. For x =
// 5, h = 3 and p = 2 this gives 5 * 9 / 13, about 3.46; where x does not exceed h, r is 0 and x
// passes nearly unchanged unless h is tiny. smoothed must be at least as long as original.
void harmonic_mask_frame(std::span<const float> original, std::span<const float> smoothed, float power,
                         std::vector<float>& out) {
    const float p = std::max(power, 1.0f);
    out.resize(original.size());
    if (p == 2.0f) {
        // The usual power, in a loop without calls that the compiler
        // vectorises.
        for (std::size_t k = 0; k < original.size(); ++k) {
            const float x = std::max(original[k], 0.0f);
            const float h = std::max(smoothed[k], 0.0f);
            const float r = std::max(x - h, 0.0f);
            const float hp = h * h;
            const float rp = r * r;
            out[k] = x * hp / (rp + hp + 1e-12f);
        }
        return;
    }
    for (std::size_t k = 0; k < original.size(); ++k) {
        const float x = std::max(original[k], 0.0f);
        const float h = std::max(smoothed[k], 0.0f);
        const float r = std::max(x - h, 0.0f);
        const float hp = std::pow(h, p);
        const float rp = std::pow(r, p);
        out[k] = x * hp / (rp + hp + 1e-12f);
    }
}

std::expected<SemitoneRange, AnalysisError> semitone_range(std::uint32_t sample_rate, std::size_t fft_size,
                                                           float fmin, float fmax) {
    if (sample_rate == 0 || fft_size == 0) {
        return std::unexpected(AnalysisError::invalid_input("Sample rate and FFT size must be > 0"));
    }
    SemitoneRange r;
    r.bin_width = static_cast<float>(sample_rate) / static_cast<float>(fft_size);
    r.nyquist = 0.5f * static_cast<float>(sample_rate);
    r.fmin = std::fmax(fmin, 20.0f);
    r.fmax = std::fmin(fmax, r.nyquist - 1.0f);
    // Rounding outwards makes the range cover both edges: 36 to 96 gives 61 entries. The 64-bit
    // type keeps hi - lo + 1 from overflowing at the int32 limits.
    const std::int64_t lo = saturating_i32(std::floor(semitone_of(r.fmin)));
    const std::int64_t hi = saturating_i32(std::ceil(semitone_of(r.fmax)));
    const std::int64_t m = hi - lo + 1;
    if (m <= 0 || std::isnan(r.fmin) || std::isnan(r.fmax)) {
        return std::unexpected(AnalysisError::invalid_input("Invalid semitone range: fmin >= fmax"));
    }
    r.lo = static_cast<std::int32_t>(lo);
    r.count = static_cast<std::size_t>(m);
    return r;
}

// Splits each bin linearly between the two semitones around it: e = 4.25 puts 0.75 of a in slot 4
// and 0.25 in slot 5. A whole e gives everything to one slot.
void semitone_frame(std::span<const float> frame, const SemitoneRange& range, std::vector<float>& out) {
    out.assign(range.count, 0.0f);
    const float lo = static_cast<float>(range.lo);
    const std::size_t m = range.count;
    for (std::size_t j = 0; j < frame.size(); ++j) {
        const float a = frame[j];
        const float f = static_cast<float>(j) * range.bin_width;
        if (!(a > 0.0f) || !(f < range.nyquist) || !(f >= range.fmin) || !(f < range.fmax)) {
            continue;
        }
        const float e = semitone_of(f) - lo;
        const float fl = std::floor(e);
        if (!(fl >= 0.0f) || fl >= static_cast<float>(m)) {
            continue;
        }
        const std::size_t i = static_cast<std::size_t>(fl);
        const std::size_t c = std::min(static_cast<std::size_t>(std::ceil(e)), m - 1);
        const float frac = e - fl;
        out[i] += (1.0f - frac) * a;
        if (c != i && c < m) {
            out[c] += frac * a;
        }
    }
}

ChromaVector semitone_frame_chroma(std::span<const float> values, std::int32_t base) {
    ChromaVector chroma{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > 0.0f) {
            const std::int64_t pitch = static_cast<std::int64_t>(base) + static_cast<std::int64_t>(i);
            // % keeps the sign of the dividend, so -1 % 12 is -1 and must be lifted to 11.
            std::int64_t pc = pitch % 12;
            if (pc < 0) {
                pc += 12;
            }
            chroma[static_cast<std::size_t>(pc)] += values[i];
        }
    }
    normalize_unit(chroma);
    return chroma;
}

TuningAccumulator::TuningAccumulator(std::uint32_t sample_rate, std::size_t fft_size, std::size_t frame_step,
                                     float fmin, float fmax, float relative_threshold)
    : step_(std::max<std::size_t>(frame_step, 1)) {
    if (sample_rate == 0 || fft_size == 0) {
        // A step of 0 marks the accumulator as disabled; add() tests it first, which also avoids a
        // modulo by zero.
        step_ = 0;
        return;
    }
    const float nyquist = 0.5f * static_cast<float>(sample_rate);
    bin_width_ = static_cast<float>(sample_rate) / static_cast<float>(fft_size);
    fmin_ = std::fmax(fmin, 20.0f);
    fmax_ = std::isnan(fmax) ? fmin_ + 1.0f : std::max(fmax, fmin_ + 1.0f);
    fmax_ = std::min(fmax_, nyquist);
    threshold_ = clamp_to(relative_threshold, 0.0f, 1.0f);
}

void TuningAccumulator::add(std::size_t index, std::span<const float> frame) {
    if (step_ == 0 || index % step_ != 0) {
        return;
    }
    float peak = 0.0f;
    for (std::size_t j = 0; j < frame.size(); ++j) {
        const float f = static_cast<float>(j) * bin_width_;
        if (f >= fmin_ && f <= fmax_) {
            peak = std::fmax(peak, frame[j]);
        }
    }
    if (!(peak > 1e-12f)) {
        return;
    }
    const float floor_value = peak * threshold_;
    for (std::size_t j = 0; j < frame.size(); ++j) {
        const float a = frame[j];
        const float f = static_cast<float>(j) * bin_width_;
        if (!(a >= floor_value) || !(a > 0.0f) || !(f >= fmin_ && f <= fmax_)) {
            continue;
        }
        const float v = std::sqrt(a);
        const float s = semitone_of(f);
        // d is the offset from the nearest semitone, within -0.5 to 0.5. Mapping it to an angle
        // makes the two extremes meet: 0.49 and -0.49 average to the half-semitone edge and not to
        // a false 0.
        const float d = s - std::round(s);
        const float theta = 2.0f * std::numbers::pi_v<float> * d;
        c_ += v * std::cos(theta);
        s_ += v * std::sin(theta);
        w_ += v;
    }
}

// Turns the mean direction back into semitones: offsets all at 0.1 give 0.1. If the offsets
// scatter so that the summed vector is under 5 % of the total weight, they mostly cancel and the
// result is 0.
float TuningAccumulator::result() const {
    if (w_ > 1e-6f && std::sqrt(c_ * c_ + s_ * s_) / w_ >= 0.05f) {
        return std::atan2(s_, c_) / (2.0f * std::numbers::pi_v<float>);
    }
    return 0.0f;
}

BeatSyncAccumulator::BeatSyncAccumulator(std::uint32_t sample_rate, std::size_t fft_size, std::size_t hop_size,
                                         float sigma, float tuning, std::span<const float> beat_times,
                                         bool soft_mapping)
    : sample_rate_(sample_rate),
      fft_size_(fft_size),
      frame_seconds_(static_cast<float>(hop_size) / static_cast<float>(sample_rate)),
      sigma_(sigma),
      tuning_(tuning),
      soft_(soft_mapping),
      sorted_(std::is_sorted(beat_times.begin(), beat_times.end())),
      beats_(beat_times.begin(), beat_times.end()) {
    const std::size_t intervals = beats_.size() > 1 ? beats_.size() - 1 : 0;
    sums_.assign(intervals, ChromaVector{});
    counts_.assign(intervals, 0);
    energies_.assign(intervals, 0.0f);
}

void BeatSyncAccumulator::add_to(std::size_t k, const ChromaVector& chroma, float energy) {
    for (std::size_t c = 0; c < 12; ++c) {
        sums_[k][c] += chroma[c];
    }
    ++counts_[k];
    energies_[k] += energy;
}

void BeatSyncAccumulator::add(std::size_t index, std::span<const float> frame) {
    if (sums_.empty()) {
        return;
    }
    const float t = static_cast<float>(index) * frame_seconds_;
    if (std::isnan(t)) {
        return;
    }
    // Intervals include their start and exclude their end, so a frame on a beat belongs to the
    // interval it opens. For beats 0, 0.5 and 1 a frame at 0.5 goes to interval 1, and one at 1 is
    // dropped.
    const auto in = [&](std::size_t k) { return beats_[k] <= t && t < beats_[k + 1]; };
    if (sorted_) {
        // Ascending beats: only the interval of the last beat at or before t
        // can hold the frame.
        const auto it = std::upper_bound(beats_.begin(), beats_.end(), t);
        if (it == beats_.begin() || it == beats_.end()) {
            return;
        }
        const std::size_t k = static_cast<std::size_t>(it - beats_.begin()) - 1;
        if (in(k)) {
            add_to(k, frame_chroma(frame, sample_rate_, fft_size_, soft_, sigma_, tuning_), frame_energy(frame));
        }
        return;
    }
    // Unsorted beats can make overlapping intervals, so a frame may count in several; its chroma
    // is computed once, on the first hit.
    bool computed = false;
    ChromaVector chroma{};
    float energy = 0.0f;
    for (std::size_t k = 0; k < sums_.size(); ++k) {
        if (!in(k)) {
            continue;
        }
        if (!computed) {
            chroma = frame_chroma(frame, sample_rate_, fft_size_, soft_, sigma_, tuning_);
            energy = frame_energy(frame);
            computed = true;
        }
        add_to(k, chroma, energy);
    }
}

// An interval without frames still yields a zero vector and zero energy, so entry k stays matched
// to beats k and k + 1. Vectors are averaged and normalised again, while energies stay sums.
ChromaFrames BeatSyncAccumulator::finish() const {
    ChromaFrames out;
    for (std::size_t k = 0; k < sums_.size(); ++k) {
        ChromaVector v{};
        if (counts_[k] > 0) {
            for (std::size_t c = 0; c < 12; ++c) {
                v[c] = sums_[k][c] / static_cast<float>(counts_[k]);
            }
            normalize_unit(v);
        }
        out.vectors.push_back(v);
        out.energies.push_back(counts_[k] > 0 ? energies_[k] : 0.0f);
    }
    return out;
}

}  // namespace quorbel::detail
