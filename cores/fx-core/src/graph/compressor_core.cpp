/*
 * Turns a detector level in dB into a linear gain, one frame at a time. Settings are limited to
 * their ranges and then turned into per-sample coefficients, so each change of settings must be
 * followed by derive(). gain_step() carries gain_db, the hold counter and the program depth from
 * frame to frame, and peak_level_db() supplies its input.
 */
#include "fx_core/graph/compressor_core.hpp"

#include <algorithm>
#include <cmath>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

// 1 - exp(-1 / (max(seconds, 1e-6) x rate)), in f32.
float one_pole(float seconds, float rate) { return 1.0f - std::exp(-1.0f / (std::max(seconds, 1e-6f) * rate)); }

}  // namespace

CompressorSettings CompressorSettings::sanitized() const {
    return {clamped_or(threshold_db, -20.0f, -120.0f, 0.0f), clamped_or(ratio, 4.0f, 1.0f, 100.0f),
            clamped_or(attack_ms, 10.0f, 0.01f, 1000.0f), clamped_or(release_ms, 120.0f, 1.0f, 5000.0f),
            clamped_or(knee_db, 6.0f, 0.0f, 48.0f), clamped_or(makeup_db, 0.0f, -24.0f, 48.0f)};
}

CompressorCore::CompressorCore(const CompressorSettings& s, float rate)
    : settings(s.sanitized()), sample_rate_hz(std::isnan(rate) ? 1000.0f : std::max(rate, 1000.0f)) {
    derive();
}

void CompressorCore::apply_settings(const CompressorSettings& s) {
    settings = s.sanitized();
    derive();
}

void CompressorCore::derive() {
    const float rate = sample_rate_hz;
    // At 48 kHz a 10 ms attack spans 480 samples, so each step covers 1 - exp(-1/480), about
    // 0.0021 of the remaining distance.
    attack_coefficient = one_pole(settings.attack_ms / 1000.0f, rate);
    release_coefficient = one_pole(settings.release_ms / 1000.0f, rate);
    slow_release_coefficient = one_pole(4.0f * settings.release_ms / 1000.0f, rate);
    depth_smoothing = 1.0f - std::exp(-1.0f / (0.12f * rate));
    makeup_gain = std::pow(10.0f, settings.makeup_db / 20.0f);
}

void CompressorCore::clear_state() {
    gain_db = 0.0f;
    hold_remaining = 0;
    program_depth = 0.0f;
}

float CompressorCore::gain_step(float level_db) {
    const float over = level_db - settings.threshold_db;
    // A ratio of 4 gives -0.75, so 8 dB over the threshold asks for -6 dB.
    const float slope = 1.0f / settings.ratio - 1.0f;
    const float knee = settings.knee_db;
    float target = 0.0f;
    if (knee > 0.0f && std::fabs(over) < knee / 2.0f) {
        // The quadratic meets both straight parts: with a 6 dB knee it gives 0 at 3 dB below the
        // threshold and slope x 3 at 3 dB above it.
        const float into = over + knee / 2.0f;
        target = slope * (into * into) / (2.0f * knee);
    } else if (over > 0.0f) {
        target = slope * over;
    }
    if (reduction_limit_db > 0.0f) {
        target = std::isnan(target) ? -reduction_limit_db : std::max(target, -reduction_limit_db);
    }
    if (program_release > 0.0f) {
        program_depth += (std::clamp(target / -12.0f, 0.0f, 1.0f) - program_depth) * depth_smoothing;
    } else {
        program_depth = 0.0f;
    }
    float coefficient = 0.0f;
    // Equality counts as attack, so a steady reduction keeps reloading the hold. Once the target
    // rises, the coefficient stays 0 until the hold has run out.
    if (target < 0.0f && gain_db >= target) {
        coefficient = attack_coefficient;
        hold_remaining = hold_samples;
    } else if (hold_remaining > 0) {
        --hold_remaining;
    } else {
        coefficient = release_coefficient +
                      program_depth * program_release * (slow_release_coefficient - release_coefficient);
    }
    // A release toward 0 dB ends in exact zeros, not subnormals.
    gain_db = flush_subnormal(gain_db + (target - gain_db) * coefficient);
    return std::pow(10.0f, gain_db / 20.0f) * makeup_gain;
}

float peak_level_db(float left, float right) {
    const float a = std::fabs(left);
    const float b = std::fabs(right);
    // A NaN in one channel yields the other channel; with two NaNs the result falls to the -120 dB
    // floor below.
    const float peak = a > b || std::isnan(b) ? a : b;  // fmax without the call
    if (!std::isfinite(peak)) {
        return -120.0f;
    }
    return 20.0f * std::log10(std::max(peak, 1e-6f));
}

}  // namespace fx_core
