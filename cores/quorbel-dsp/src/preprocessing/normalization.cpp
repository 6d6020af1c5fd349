/*
 * Scales an audio buffer in place to a target level measured as sample peak, RMS or gated
 * loudness. normalize() picks the method from the config; each path measures the buffer, derives
 * one gain, limits it, multiplies the samples and returns the levels with a gain in dB. The
 * loudness path hands over to the peak path when no block passes its gate. Empty input is an
 * error, while input whose peak is at or below the floor is a success that leaves the samples
 * untouched.
 */
#include "quorbel_dsp/preprocessing/normalization.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "lib/log.hpp"
#include "lib/numeric.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kNormalizationTarget = "quorbel_dsp::preprocessing::normalization";
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
// Mean square of a block at -70 LUFS: 10^((-70 + 0.691) / 10).
constexpr float kGateMeanSquare = 1.1724664e-7f;

using detail::F32;
using detail::log;

// fmax returns the other operand when one is NaN, so NaN samples are skipped here, whereas they do
// spread through the sum in rms_of. An empty span gives 0.
float peak_of(std::span<const float> samples) {
    float peak = 0.0f;
    for (const float x : samples) {
        peak = std::fmax(peak, std::fabs(x));
    }
    return peak;
}

// Needs at least one sample: an empty span would divide 0 by 0 and give NaN. The normalize
// functions refuse empty input before they get here.
float rms_of(std::span<const float> samples) {
    float sum = 0.0f;
    for (const float x : samples) {
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

float rms_db_of(std::span<const float> samples) {
    const float rms = rms_of(samples);
    return rms <= detail::kFloor ? kMinusInfinity : 20.0f * std::log10(rms);
}

// Shared outcome for input too quiet to derive a gain from: no loudness, both levels at minus
// infinity and a gain of 0 dB. Callers return it before scale(), so the buffer keeps its content.
NormalizationResult silent_result() {
    log(LogLevel::Warn, kNormalizationTarget, "Audio is silent or extremely quiet, cannot normalize");
    return NormalizationResult{std::nullopt, kMinusInfinity, kMinusInfinity, 0.0f};
}

void scale(std::span<float> samples, float gain) {
    for (float& x : samples) {
        x *= gain;
    }
}

std::expected<NormalizationResult, AnalysisError> normalize_rms(std::span<float> samples,
                                                                const NormalizationConfig& config) {
    if (samples.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty audio samples"));
    }
    const float rms = rms_of(samples);
    // The RMS is a divisor below, so a value near zero would give a huge or infinite gain.
    if (rms <= detail::kFloor) {
        return silent_result();
    }
    const float rms_db = 20.0f * std::log10(rms);
    const float peak = peak_of(samples);
    const float peak_db = 20.0f * std::log10(peak);
    // An RMS level 3 dB above the loudness target, less the headroom.
    const float target_db = (config.target_loudness_lufs + 3.0f) - config.max_headroom_db;
    float gain = detail::db_to_gain(target_db) / rms;
    float gain_db = 20.0f * std::log10(gain);
    // The cap is full scale, as the headroom already went into target_db. With target_db at -12,
    // an RMS of 0.1 and a peak of 0.9, the gain is 0.251 / 0.1 = 2.51 and would lift the peak to
    // 2.26, so it drops to 1 / 0.9 = 1.11, or 0.92 dB.
    if (gain * peak > 1.0f) {
        log(LogLevel::Warn, kNormalizationTarget, "RMS normalization would cause clipping, limiting gain");
        gain = 1.0f / peak;
        gain_db = 20.0f * std::log10(1.0f / peak);
    } else {
        log(LogLevel::Debug, kNormalizationTarget, "RMS normalization: rms={:.2} dB, gain={:.2} dB", F32{rms_db}, F32{gain_db});
    }
    scale(samples, gain);
    return NormalizationResult{std::nullopt, peak_db, rms_db, gain_db};
}

// Second-order high-pass (cookbook form, corner 1681.974 Hz, Q from
// 1.1892969608) in transposed direct form II from a zero state.
std::vector<float> weighting_filter(std::span<const float> samples, float sample_rate) {
    // Corner frequency in radians per sample, 2 * pi * 1681.974 / sample_rate: about 0.24 at 44100
    // Hz.
    const float w0 = 10568.157f / sample_rate;
    const float alpha = std::sin(w0) * 0.5f * 1.1892969608f;
    const float cos_w0 = std::cos(w0);
    const float a0 = 1.0f + alpha;
    // Dividing each coefficient by a0 here keeps the division out of the sample loop. b0 + b1 + b2
    // comes to 0, so a constant offset in the input does not count towards the loudness.
    const float b0 = (1.0f + cos_w0) / 2.0f / a0;
    const float b1 = -(1.0f + cos_w0) / a0;
    const float b2 = b0;
    const float a1 = -2.0f * cos_w0 / a0;
    const float a2 = (1.0f - alpha) / a0;
    std::vector<float> out(samples.size());
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = b0 * x + s1;
        // s1 takes the s2 of the previous sample, so it has to be updated before s2 is
        // overwritten.
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        out[i] = y;
    }
    return out;
}

// Measures a filtered copy but scales the original samples, so the weighting does not colour the
// output. The gain is the distance in dB from the measured loudness to the target, held under the
// headroom ceiling.
std::expected<NormalizationResult, AnalysisError> normalize_loudness(std::span<float> samples,
                                                                     const NormalizationConfig& config,
                                                                     float sample_rate) {
    if (samples.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty audio samples"));
    }
    if (sample_rate <= 0.0f) {
        return std::unexpected(AnalysisError::invalid_input("Invalid sample rate"));
    }
    // 400 ms blocks.
    const std::size_t block = detail::saturating_count(400.0f * sample_rate / 1000.0f);
    // With a block of 0 the loop below would never advance.
    if (block == 0) {
        return std::unexpected(AnalysisError::invalid_input("Sample rate too low for LUFS calculation"));
    }
    const std::vector<float> filtered = weighting_filter(samples, sample_rate);
    float gated_sum = 0.0f;
    std::size_t gated = 0;
    // Clipping the step to what remains makes start land exactly on the end and keeps it from
    // overflowing when block is very large. One second at 44100 Hz splits into 17640, 17640 and
    // 8820 samples.
    for (std::size_t start = 0; start < filtered.size(); start += std::min(block, filtered.size() - start)) {
        const std::size_t length = std::min(block, filtered.size() - start);
        float sum = 0.0f;
        for (std::size_t i = start; i < start + length; ++i) {
            sum += filtered[i] * filtered[i];
        }
        // Dividing by the real length keeps a short last block from reading too quiet. It then
        // weighs as much as a full one in the average.
        const float mean_square = sum / static_cast<float>(length);
        if (mean_square > kGateMeanSquare) {
            gated_sum += mean_square;
            ++gated;
        }
    }
    float loudness = kMinusInfinity;
    if (gated == 0) {
        log(LogLevel::Warn, kNormalizationTarget, "All audio blocks below LUFS gate threshold (-70 LUFS)");
    } else {
        // The average is over mean squares, not over dB values. The 0.691 offset matches the one
        // in kGateMeanSquare, so a mean square right at the gate reads as -70.
        loudness = 10.0f * std::log10(gated_sum / static_cast<float>(gated)) - 0.691f;
    }
    if (loudness == kMinusInfinity) {
        log(LogLevel::Warn, kNormalizationTarget, "Audio is too quiet for LUFS measurement, using peak normalization fallback");
        return normalize_peak(samples, config.max_headroom_db);
    }
    float gain_db = config.target_loudness_lufs - loudness;
    float gain = detail::db_to_gain(gain_db);
    const float peak = peak_of(samples);
    const float peak_db = 20.0f * std::log10(peak);
    const float ceiling = detail::db_to_gain(-config.max_headroom_db);
    // For a loudness of -20, a target of -14 and a peak of 0.8, the 6 dB gain would lift the peak
    // to about 1.6. With 1 dB of headroom the ceiling is 0.891, so the gain becomes 0.891 / 0.8 =
    // 1.11, or 0.94 dB.
    if (gain * peak > ceiling) {
        log(LogLevel::Warn, kNormalizationTarget, "LUFS normalization would cause clipping, limiting gain to preserve headroom");
        gain = ceiling / peak;
        gain_db = 20.0f * std::log10(gain);
    } else {
        log(LogLevel::Debug, kNormalizationTarget, "LUFS normalization: measured={:.2} LUFS, target={:.2} LUFS, gain={:.2} dB",
            F32{loudness}, F32{config.target_loudness_lufs}, F32{gain_db});
    }
    scale(samples, gain);
    return NormalizationResult{loudness, peak_db, rms_db_of(samples), gain_db};
}

}  // namespace

std::string_view debug_name(NormalizationMethod method) {
    switch (method) {
        case NormalizationMethod::Peak:
            return "Peak";
        case NormalizationMethod::RMS:
            return "RMS";
        case NormalizationMethod::Loudness:
            return "Loudness";
    }
    // Reached for a value outside the enumerators; it agrees with normalize(), which falls back to
    // the peak method for the same values.
    return "Peak";
}

std::expected<NormalizationResult, AnalysisError> normalize(std::span<float> samples, const NormalizationConfig& config,
                                                            float sample_rate) {
    log(LogLevel::Debug, kNormalizationTarget, "Normalizing {} samples using {} at {} Hz", samples.size(), debug_name(config.method),
        F32{sample_rate});
    switch (config.method) {
        case NormalizationMethod::Peak:
            return normalize_peak(samples, config.max_headroom_db);
        case NormalizationMethod::RMS:
            return normalize_rms(samples, config);
        case NormalizationMethod::Loudness:
            return normalize_loudness(samples, config, sample_rate);
    }
    return normalize_peak(samples, config.max_headroom_db);
}

std::expected<NormalizationResult, AnalysisError> normalize_peak(std::span<float> samples, float headroom_db) {
    if (samples.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty audio samples"));
    }
    const float peak = peak_of(samples);
    if (peak <= detail::kFloor) {
        return silent_result();
    }
    const float target = detail::db_to_gain(-headroom_db);
    const float gain = target / peak;
    const float gain_db = 20.0f * std::log10(gain);
    const float peak_db = 20.0f * std::log10(peak);
    // Never lift a sample above full scale, whatever the headroom says.
    const float applied = std::fmin(1.0f / peak, gain);
    scale(samples, applied);
    const float rms_db = rms_db_of(samples);
    log(LogLevel::Debug, kNormalizationTarget, "Peak normalization: peak={:.2} dB, gain={:.2} dB", F32{peak_db}, F32{gain_db});
    return NormalizationResult{std::nullopt, peak_db, rms_db, gain_db};
}

}  // namespace quorbel
