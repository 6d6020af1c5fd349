#include "fx_core/oversample/oversampler.hpp"

#include <algorithm>

#include "fx_core/oversample/fir_designs.hpp"
#include "precondition.hpp"

namespace fx_core {
namespace {

constexpr std::uint64_t kInterpolationMask = 31;
constexpr std::uint64_t kDecimationMask = 63;
constexpr std::uint64_t kFirMask = 127;

}  // namespace

void HalfbandStage::interpolate(std::span<const float> input, std::span<float> output, const HalfbandTaps& taps) {
    if (output.size() < 2 * input.size()) {
        fail_precondition("halfband interpolation needs two output samples per input");
    }
    for (std::size_t i = 0; i < input.size(); ++i) {
        interpolation_index = (interpolation_index + 1) & kInterpolationMask;
        interpolation_ring[interpolation_index] = input[i];
        float sum = 0.0f;
        for (std::uint64_t j = 0; j < 24; ++j) {
            sum += taps[j] * interpolation_ring[(interpolation_index - j) & kInterpolationMask];
        }
        output[2 * i] = 2.0f * sum;
        output[2 * i + 1] = interpolation_ring[(interpolation_index - 11) & kInterpolationMask];
    }
}

float HalfbandStage::decimate(const HalfbandTaps& taps) const {
    const std::uint64_t n = decimation_index;
    float sum = 0.5f * decimation_ring[(n - 23) & kDecimationMask];
    for (std::uint64_t i = 0; i < 24; ++i) {
        sum += taps[i] * decimation_ring[(n - 2 * i) & kDecimationMask];
    }
    return sum;
}

void HalfbandStage::clear() {
    decimation_ring.fill(0.0f);
    interpolation_ring.fill(0.0f);
    interpolation_index = 0;
    decimation_index = 0;
}

float DecimationFir::push_pair(float older, float newer) {
    ring[(index + 1) & kFirMask] = older;
    ring[(index + 2) & kFirMask] = newer;
    index = (index + 2) & kFirMask;
    const std::size_t count = taps.size();
    float sum = 0.0f;
    std::size_t j = 0;
    for (; j + 1 < count; j += 2) {
        sum += taps[j] * ring[(index - j) & kFirMask] + taps[j + 1] * ring[(index - j - 1) & kFirMask];
    }
    if (j < count) {
        sum += taps[j] * ring[(index - j) & kFirMask];
    }
    return sum;
}

void DecimationFir::clear() {
    ring.fill(0.0f);
    index = 0;
}

OversamplingChannel::OversamplingChannel() : halfband_taps(HalfbandFir::design_24_tap()) {
    decimation.taps = AntiAliasFir::design_79_tap();
}

std::array<float, 4> OversamplingChannel::upsample4(float x) {
    std::array<float, 2> doubled{};
    stage1.interpolate(std::span<const float>(&x, 1), doubled, halfband_taps);
    std::array<float, 4> out{};
    stage2.interpolate(doubled, out, halfband_taps);
    return out;
}

// Decimating at the first and third shaped sample of each group makes the
// whole road 42 base-rate samples long.
float OversamplingChannel::downsample4(const std::array<float, 4>& shaped) {
    HalfbandStage& s = stage2;
    const std::uint64_t n = s.decimation_index;
    s.decimation_index = (n + 1) & kDecimationMask;
    s.decimation_ring[s.decimation_index] = shaped[0];
    const float first = s.decimate(halfband_taps);
    s.decimation_ring[(n + 2) & kDecimationMask] = shaped[1];
    s.decimation_index = (n + 3) & kDecimationMask;
    s.decimation_ring[s.decimation_index] = shaped[2];
    const float second = s.decimate(halfband_taps);
    s.decimation_index = (n + 4) & kDecimationMask;
    s.decimation_ring[s.decimation_index] = shaped[3];
    return decimation.push_pair(first, second);
}

void OversamplingChannel::clear() {
    decimation.clear();
    stage1.clear();
    stage2.clear();
}

HalfbandOversampler::HalfbandOversampler(std::uint8_t mode, std::uint64_t tap_count)
    : halfband_taps_(HalfbandFir::design_24_tap()), mode_(mode) {
    if (tap_count > 128) {
        fail_precondition("the decimation filter holds at most 128 taps");
    }
    decimation_.taps = kaiser_lowpass_taps(tap_count, 39.0f, static_cast<float>(kaiser_i0(7.0)));
}

float HalfbandOversampler::downsample(std::span<const float> samples) {
    if (samples.size() < samples_per_output()) {
        fail_precondition("oversampler input shorter than its mode");
    }
    if (mode_ == 0) {
        return samples[0];
    }
    if (mode_ == 1) {
        return decimation_.push_pair(samples[0], samples[1]);
    }
    HalfbandStage& s = stage_;
    s.decimation_ring[(s.decimation_index + 1) & kDecimationMask] = samples[0];
    s.decimation_ring[(s.decimation_index + 2) & kDecimationMask] = samples[1];
    s.decimation_index = (s.decimation_index + 2) & kDecimationMask;
    const float first = s.decimate(halfband_taps_);
    s.decimation_ring[(s.decimation_index + 1) & kDecimationMask] = samples[2];
    s.decimation_ring[(s.decimation_index + 2) & kDecimationMask] = samples[3];
    s.decimation_index = (s.decimation_index + 2) & kDecimationMask;
    const float second = s.decimate(halfband_taps_);
    return decimation_.push_pair(first, second);
}

bool HalfbandOversampler::copy_state(const HalfbandOversampler& source) {
    if (source.mode_ != mode_) {
        return false;
    }
    if (source.decimation_.taps.size() != decimation_.taps.size()) {
        fail_precondition("oversampler state copied between different tap counts");
    }
    halfband_taps_ = source.halfband_taps_;
    stage_ = source.stage_;
    std::copy(source.decimation_.taps.begin(), source.decimation_.taps.end(), decimation_.taps.begin());
    decimation_.ring = source.decimation_.ring;
    decimation_.index = source.decimation_.index;
    return true;
}

void HalfbandOversampler::clear() {
    decimation_.clear();
    stage_.clear();
}

FirShape oversampler_fir_shape() { return {79, 79 * sizeof(float)}; }

}  // namespace fx_core
