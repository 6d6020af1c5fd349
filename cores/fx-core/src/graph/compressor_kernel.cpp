/*
 * Adapts a flat list of parameter values to the compressor stage and mixes its result into the
 * output. Values 0 to 5 set the compressor, 6 is the dry/wet amount and 7 to 15 set the detector.
 * Each frame goes through the stage for its gains and filtered sidechain, then through the dry/wet
 * mix, and last through the listen crossfade.
 */
#include "fx_core/graph/compressor_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "precondition.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

float compressor_kernel_rate(float rate) { return clamped_or(rate, 48000.0f, 8000.0f, 384000.0f); }

std::array<float, CompressorKernel::kParameterCount> narrowed_compressor_values(std::span<const double> values) {
    if (values.size() < CompressorKernel::kParameterCount) {
        fail_precondition("compressor needs sixteen parameter values");
    }
    std::array<float, CompressorKernel::kParameterCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(values[i]);
    }
    return out;
}

CompressorSettings compressor_settings_of(const std::array<float, 16>& v) { return {v[0], v[1], v[2], v[3], v[4], v[5]}; }

CompressorStageSettings detector_part(const std::array<float, 16>& v) {
    return {v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15] >= 0.5f};
}

}  // namespace

// The initialisers of stage_ and dry_wet_ read values_, so values_ has to be declared before both.
CompressorKernel::CompressorKernel(std::span<const double> values, float rate)
    : values_(narrowed_compressor_values(values)), stage_(compressor_settings_of(values_), compressor_kernel_rate(rate)), dry_wet_(values_[6]) {
    stage_.apply_detector_settings(detector_part(values_));
}

void CompressorKernel::apply_settings(std::span<const double> values) {
    const std::array<float, kParameterCount> v = narrowed_compressor_values(values);
    const CompressorSettings compressor = compressor_settings_of(v);
    if (!(compressor == stage_.linked().settings)) {
        stage_.apply_compressor_settings(compressor);
    }
    // Compares the bits of values 7 to 15 with the previous set, so values_ may be replaced only
    // after this test.
    if (std::memcmp(v.data() + 7, values_.data() + 7, 9 * sizeof(float)) != 0) {
        stage_.apply_detector_settings(detector_part(v));
    }
    dry_wet_ = v[6];
    values_ = v;
}

StereoFrame CompressorKernel::process_frame(StereoFrame input) {
    const CompressorStageOutput s = stage_.process_frame(input);
    const float amount = dry_wet_;
    const float wet[2] = {input.left * s.gains.left, input.right * s.gains.right};
    const float dry[2] = {input.left, input.right};
    const float side[2] = {s.sidechain.left, s.sidechain.right};
    float out[2];
    for (std::size_t ch = 0; ch < 2; ++ch) {
        // The end points bypass the blend, so an amount of 0 returns the input exactly. At 0.25,
        // wet 0.5 and dry 1.0 give 0.125 + 0.75 = 0.875.
        float y = amount == 0.0f ? dry[ch] : amount == 1.0f ? wet[ch] : wet[ch] * amount + dry[ch] * (1.0f - amount);
        if (s.listen == 1.0f) {
            y = side[ch];
        } else if (s.listen != 0.0f) {
            y = y + s.listen * (side[ch] - y);
        }
        out[ch] = y;
    }
    return {out[0], out[1]};
}

bool CompressorKernel::is_silent() const {
    const SmoothedParameter& listen = stage_.listen_ramp();
    // A gain applied to zero input stays zero, so only the sidechain filters can ring on, and they
    // are heard only while listen is on or still fading.
    const bool listening = listen.current != 0.0 || listen.target != 0.0;
    return !(listening && !stage_.detector().cuts.is_silent());
}

}  // namespace fx_core
