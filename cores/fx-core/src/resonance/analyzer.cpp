/*
 * Turns a stereo stream into lists of resonance peaks, with the copying and the transform of each
 * block spread over many frames. push low-passes and decimates the input, stores it in a ring and
 * starts a new block every quarter of a block length. The phase then goes from Copying through
 * Transforming back to Collecting. When the transform is done, the power of both channels is
 * merged and passed with its running sums to find_resonance_peaks.
 */
#include "fx_core/resonance/analyzer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <span>
#include <utility>

#include "kernel_values.hpp"
#include "out_of_memory.hpp"

namespace fx_core {
namespace {

// The twelfth-order Butterworth low-pass before decimation: six sections.
constexpr std::array<double, 6> kDecimationQ{0.5043144802900764, 0.541196100146197, 0.6302362070051323,
                                             0.8213398158522908, 1.3065629648763764, 3.830648787770191};

// Limits the work per analysis frame: a block of 2048 pairs is copied in 64 frames, which leaves
// 448 of its 512-frame hop for the transform.
constexpr std::uint64_t kCopyPerFrame = 32;
constexpr std::size_t kFftUnitsPerFrame = 128;

template <class T>
std::vector<T> zeroed(std::uint64_t count, const char* what) {
    std::vector<T> values;
    try {
        values.assign(count, T{});
    } catch (const std::bad_alloc&) {
        abort_out_of_memory(what, count * sizeof(T));
    } catch (const std::length_error&) {
        abort_out_of_memory(what, count * sizeof(T));
    }
    return values;
}

std::array<filter_core::SvfSection, 6> decimation_filter(const ResonanceAnalysisConfig& config) {
    const auto rate = static_cast<float>(config.sample_rate_hz);
    auto sections = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<filter_core::SvfSection, 6>{((void)I, filter_core::SvfSection(rate))...};
    }(std::make_index_sequence<6>{});
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // The sections run at the input rate, but their corner follows the decimated one: 192000
        // Hz divided by 5 gives 0.39 * 38400 = 14976 Hz, below the new Nyquist limit of 19200 Hz.
        sections[i].set(0.39 * config.analysis_rate_hz, kDecimationQ[i]);
    }
    return sections;
}

double low_pass(std::array<filter_core::SvfSection, 6>& sections, double x) {
    for (filter_core::SvfSection& section : sections) {
        x = section.tick(x).low;
    }
    return x;
}

}  // namespace

ResonanceAnalysisConfig resonance_analysis_config(double sample_rate_hz) {
    ResonanceAnalysisConfig config;
    config.sample_rate_hz = sample_rate_hz;
    // 96000 / 36000 truncates to 2 and gives an analysis rate of 48000 Hz; input below 36000 Hz is
    // held at 1 and not decimated.
    config.decimation = std::max<std::uint64_t>(1, saturate_to_u64(std::trunc(sample_rate_hz / 36000.0)));
    config.analysis_rate_hz = sample_rate_hz / static_cast<double>(config.decimation);
    // Keeps the bins at most 38 Hz apart: 48000 / 38 rounds up to 1264, and the next power of two,
    // 2048, spaces them about 23.4 Hz.
    const std::uint64_t least = saturate_to_u64(std::ceil(config.analysis_rate_hz / 38.0));
    config.fft_size = least < 2 ? 1 : std::bit_ceil(least);
    return config;
}

// The ring holds twice fft_size stereo pairs, interleaved, and the prefix sums need one entry more
// than the power bins. The first countdown is a whole block, so no analysis starts on a ring that
// is partly unfilled.
ResonanceAnalyzer::ResonanceAnalyzer(const ResonanceAnalysisConfig& config)
    : fft_(config.fft_size),
      decimation_left_(decimation_filter(config)),
      decimation_right_(decimation_filter(config)),
      ring_(zeroed<float>(4 * config.fft_size, "resonance analysis ring")),
      window_(cosine_window_table(0, config.fft_size, config.fft_size)),
      re_(zeroed<float>(config.fft_size, "resonance analysis block")),
      im_(zeroed<float>(config.fft_size, "resonance analysis block")),
      power_(zeroed<double>(config.fft_size / 2 + 1, "resonance power spectrum")),
      prefix_(zeroed<double>(config.fft_size / 2 + 2, "resonance power sums")),
      config_(config),
      hop_countdown_(config.fft_size) {}

// Gives a list only on the frame that completes a transform. The settings are read just then, so a
// change also applies to a block already under way.
std::optional<ResonancePeakList> ResonanceAnalyzer::push(filter_core::StereoFrameF64 frame,
                                                         const ResonanceSearchSettings& settings) {
    if (config_.decimation > 1) {
        // Both filters must tick on dropped frames too, since their state advances at the full
        // input rate.
        frame.left = low_pass(decimation_left_, frame.left);
        frame.right = low_pass(decimation_right_, frame.right);
        if (++decimation_count_ < config_.decimation) {
            return std::nullopt;
        }
        decimation_count_ = 0;
    }
    const std::uint64_t size = config_.fft_size;
    const std::uint64_t ring_pairs = 2 * size;
    ring_[2 * write_index_] = static_cast<float>(frame.left);
    ring_[2 * write_index_ + 1] = static_cast<float>(frame.right);
    write_index_ = (write_index_ + 1) % ring_pairs;
    if (--hop_countdown_ == 0) {
        // A new block starts; one still in progress is abandoned.
        hop_countdown_ = std::max<std::uint64_t>(size / 4, 1);
        // write_index_ already names the next slot, so the newest block starts size pairs before
        // it. Adding ring_pairs keeps the unsigned difference from wrapping: size 2048 and index
        // 100 give 2148.
        copy_start_ = (write_index_ + ring_pairs - size) % ring_pairs;
        copy_position_ = 0;
        phase_ = Phase::Copying;
    }
    switch (phase_) {
        case Phase::Collecting:
            return std::nullopt;
        case Phase::Copying:
            copy_block();
            return std::nullopt;
        case Phase::Transforming:
            return transform(settings);
    }
    return std::nullopt;
}

// Left goes into the real part and right into the imaginary part, so one transform serves both
// channels. New frames land in the other half of the ring and do not reach pairs still to be
// copied.
void ResonanceAnalyzer::copy_block() {
    const std::uint64_t size = config_.fft_size;
    const std::uint64_t end = std::min(copy_position_ + kCopyPerFrame, size);
    for (std::uint64_t i = copy_position_; i < end; ++i) {
        const std::uint64_t pair = (copy_start_ + i) % (2 * size);
        re_[i] = ring_[2 * pair] * window_[i];
        im_[i] = ring_[2 * pair + 1] * window_[i];
    }
    copy_position_ = end;
    if (copy_position_ == size) {
        phase_ = Phase::Transforming;
        cursor_ = {};
    }
}

std::optional<ResonancePeakList> ResonanceAnalyzer::transform(const ResonanceSearchSettings& settings) {
    if (!fft_.process(re_, im_, cursor_, kFftUnitsPerFrame)) {
        return std::nullopt;
    }
    phase_ = Phase::Collecting;
    const std::uint64_t size = config_.fft_size;
    // Z = L + iR: 4|L_k|^2 = |Z_k + conj Z_(N-k)|^2 and 4|R_k|^2 =
    // |Z_k - conj Z_(N-k)|^2. With the Hann window a full-scale sine at a bin
    // centre has |L_k| = N / 4, so (2 / N)^2 4|L_k|^2 = 1.
    const double scale = (2.0 / static_cast<double>(size)) * (2.0 / static_cast<double>(size));
    for (std::uint64_t k = 0; k <= size / 2; ++k) {
        // The modulo makes bin 0 its own mirror, where size - 0 would be one past the end.
        const std::uint64_t mirror = (size - k) % size;
        const double re_k = re_[k];
        const double im_k = im_[k];
        const double re_m = re_[mirror];
        const double im_m = im_[mirror];
        const double a = (im_k - im_m) * (im_k - im_m) + (re_k + re_m) * (re_k + re_m);
        const double b = (re_k - re_m) * (re_k - re_m) + (im_k + im_m) * (im_k + im_m);
        // The louder channel counts in each bin. A NaN on one side gives way to the other: the
        // test catches it in a, and std::max returns a when b is NaN.
        power_[k] = scale * (std::isnan(a) ? b : std::max(a, b));
        // prefix_[0] keeps its initial 0, so prefix_[y] - prefix_[x] is the power of bins x to y -
        // 1.
        prefix_[k + 1] = prefix_[k] + power_[k];
    }
    return find_resonance_peaks(power_, prefix_, settings, config_.bin_width_hz());
}

// The block and spectrum buffers can keep old values, since a new block overwrites them before
// they are read. The full countdown again holds the first block back until fft_size new analysis
// frames have arrived.
void ResonanceAnalyzer::reset() {
    for (auto* sections : {&decimation_left_, &decimation_right_}) {
        for (filter_core::SvfSection& section : *sections) {
            section.clear();
        }
    }
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    write_index_ = 0;
    decimation_count_ = 0;
    hop_countdown_ = config_.fft_size;
    phase_ = Phase::Collecting;
    copy_position_ = 0;
    cursor_ = {};
}

}  // namespace fx_core
