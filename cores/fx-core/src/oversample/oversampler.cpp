/*
 * Takes a signal to four times its rate and back through halfband filters and a last decimating
 * FIR. upsample4_lanes passes each sample through stage1 and then stage2; downsample4_lanes
 * reduces four shaped samples to two with the decimation ring of stage2 and hands the pair to the
 * FIR, which gives one. HalfbandOversampler does the downward part alone, from one, two or four
 * samples. The histories are rings whose index names the newest sample, so calls must follow the
 * order of the signal and each channel needs its own state.
 */
#include "fx_core/oversample/oversampler.hpp"

#include <algorithm>

#include "fx_core/oversample/fir_designs.hpp"
#include "precondition.hpp"

namespace fx_core {
namespace {

// The masks are ring lengths less one: 32 slots cover the 24 inputs of an interpolation, 64 the
// 47-sample span of a decimation and 128 the longest FIR. An index may wrap below zero before it
// is masked, because each length divides 2^64: 3 - 5 masked with 31 is slot 30.
constexpr std::uint64_t kInterpolationMask = 31;
constexpr std::uint64_t kDecimationMask = 63;
constexpr std::uint64_t kFirMask = 127;

// The filter steps run on several channels at once: every lane performs the
// operations of one channel alone in the same order (so its bits are those
// of the single-channel step), and the lanes' independent sums overlap in the
// processor. Channels are passed by pointer; N = 1 is the plain step.

template <std::size_t N>
void interpolate_lanes(const std::array<HalfbandStage*, N>& stages, const HalfbandTaps& taps,
                       const std::array<float, N>& input, std::array<float, N>& even, std::array<float, N>& odd) {
    std::array<std::uint64_t, N> index{};
    for (std::size_t l = 0; l < N; ++l) {
        HalfbandStage& s = *stages[l];
        s.interpolation_index = (s.interpolation_index + 1) & kInterpolationMask;
        s.interpolation_ring[s.interpolation_index] = input[l];
        index[l] = s.interpolation_index;
    }
    std::array<float, N> sum{};
    for (std::uint64_t j = 0; j < 24; ++j) {
        for (std::size_t l = 0; l < N; ++l) {
            sum[l] += taps[j] * stages[l]->interpolation_ring[(index[l] - j) & kInterpolationMask];
        }
    }
    for (std::size_t l = 0; l < N; ++l) {
        // The factor 2 makes up for the zeros that doubling the rate puts between inputs. In the
        // odd phase only the centre tap is left, 2 * 0.5 = 1, so that output is a plain copy of
        // the input 11 steps back. Both phases lag by 11.5 inputs.
        even[l] = 2.0f * sum[l];
        odd[l] = stages[l]->interpolation_ring[(index[l] - 11) & kInterpolationMask];
    }
}

template <std::size_t N>
std::array<float, N> decimate_lanes(const std::array<const HalfbandStage*, N>& stages, const HalfbandTaps& taps) {
    std::array<float, N> sum{};
    for (std::size_t l = 0; l < N; ++l) {
        // The centre tap of 0.5 lies 23 samples back, between taps[11] at 22 and taps[12] at 24.
        sum[l] = 0.5f * stages[l]->decimation_ring[(stages[l]->decimation_index - 23) & kDecimationMask];
    }
    for (std::uint64_t i = 0; i < 24; ++i) {
        for (std::size_t l = 0; l < N; ++l) {
            sum[l] += taps[i] * stages[l]->decimation_ring[(stages[l]->decimation_index - 2 * i) & kDecimationMask];
        }
    }
    return sum;
}

template <std::size_t N>
std::array<float, N> push_pair_lanes(const std::array<DecimationFir*, N>& firs, const std::array<float, N>& older,
                                     const std::array<float, N>& newer) {
    std::size_t count = firs[0]->taps.size();
    for (std::size_t l = 0; l < N; ++l) {
        DecimationFir& f = *firs[l];
        f.ring[(f.index + 1) & kFirMask] = older[l];
        f.ring[(f.index + 2) & kFirMask] = newer[l];
        f.index = (f.index + 2) & kFirMask;
        // The smallest count is kept, so a filter with more taps than another is found by the
        // check below, whichever lane it is in.
        count = std::min(count, f.taps.size());
    }
    for (std::size_t l = 0; l < N; ++l) {
        if (firs[l]->taps.size() != count) {
            fail_precondition("decimation filters run together need equal tap counts");
        }
    }
    std::array<float, N> sum{};
    std::size_t j = 0;
    for (; j + 1 < count; j += 2) {
        for (std::size_t l = 0; l < N; ++l) {
            const DecimationFir& f = *firs[l];
            // The two products are added together before they join the sum; another grouping would
            // round differently and change the output bits.
            sum[l] += f.taps[j] * f.ring[(f.index - j) & kFirMask] + f.taps[j + 1] * f.ring[(f.index - j - 1) & kFirMask];
        }
    }
    // Takes the last tap of an odd count, such as tap 78 of 79.
    if (j < count) {
        for (std::size_t l = 0; l < N; ++l) {
            const DecimationFir& f = *firs[l];
            sum[l] += f.taps[j] * f.ring[(f.index - j) & kFirMask];
        }
    }
    return sum;
}

}  // namespace

// Input and output must not share memory: the pair written for the first input would overwrite the
// second before it is read.
void HalfbandStage::interpolate(std::span<const float> input, std::span<float> output, const HalfbandTaps& taps) {
    if (output.size() < 2 * input.size()) {
        fail_precondition("halfband interpolation needs two output samples per input");
    }
    for (std::size_t i = 0; i < input.size(); ++i) {
        std::array<float, 1> even{};
        std::array<float, 1> odd{};
        interpolate_lanes<1>({this}, taps, {input[i]}, even, odd);
        output[2 * i] = even[0];
        output[2 * i + 1] = odd[0];
    }
}

// Only reads the ring. The caller must first store the new samples and move decimation_index to
// the newest one.
float HalfbandStage::decimate(const HalfbandTaps& taps) const { return decimate_lanes<1>({this}, taps)[0]; }

void HalfbandStage::clear() {
    decimation_ring.fill(0.0f);
    interpolation_ring.fill(0.0f);
    interpolation_index = 0;
    decimation_index = 0;
}

float DecimationFir::push_pair(float older, float newer) { return push_pair_lanes<1>({this}, {older}, {newer})[0]; }

// The taps stay in place, so the filter can go on from silence without a new design.
void DecimationFir::clear() {
    ring.fill(0.0f);
    index = 0;
}

OversamplingChannel::OversamplingChannel() : halfband_taps(HalfbandFir::design_24_tap()) {
    decimation.taps = AntiAliasFir::design_79_tap();
}

std::array<float, 4> OversamplingChannel::upsample4(float x) {
    std::array<std::array<float, 4>, 1> out{};
    upsample4_lanes<1>({this}, {x}, out);
    return out[0];
}

float OversamplingChannel::downsample4(const std::array<float, 4>& shaped) {
    return downsample4_lanes<1>({this}, {shaped})[0];
}

template <std::size_t N>
void upsample4_lanes(const std::array<OversamplingChannel*, N>& channels, const std::array<float, N>& x,
                     std::array<std::array<float, 4>, N>& out) {
    std::array<HalfbandStage*, N> first{};
    std::array<HalfbandStage*, N> second{};
    for (std::size_t l = 0; l < N; ++l) {
        first[l] = &channels[l]->stage1;
        second[l] = &channels[l]->stage2;
    }
    // The taps of lane 0 serve all lanes, so channels run together must hold equal halfband taps,
    // as the constructor gives them.
    const HalfbandTaps& taps = channels[0]->halfband_taps;
    std::array<float, N> even{};
    std::array<float, N> odd{};
    interpolate_lanes<N>(first, taps, x, even, odd);
    std::array<float, N> a{};
    std::array<float, N> b{};
    // The even sample comes before the odd one in time, and stage2 carries its history from one
    // call to the next, so these two calls cannot be swapped.
    interpolate_lanes<N>(second, taps, even, a, b);
    for (std::size_t l = 0; l < N; ++l) {
        out[l][0] = a[l];
        out[l][1] = b[l];
    }
    interpolate_lanes<N>(second, taps, odd, a, b);
    for (std::size_t l = 0; l < N; ++l) {
        out[l][2] = a[l];
        out[l][3] = b[l];
    }
}

// Decimating at the first and third shaped sample of each group makes the
// whole road 42 base-rate samples long.
template <std::size_t N>
std::array<float, N> downsample4_lanes(const std::array<OversamplingChannel*, N>& channels,
                                       const std::array<std::array<float, 4>, N>& shaped) {
    std::array<const HalfbandStage*, N> stages{};
    std::array<DecimationFir*, N> firs{};
    std::array<std::uint64_t, N> start{};
    for (std::size_t l = 0; l < N; ++l) {
        HalfbandStage& s = channels[l]->stage2;
        const std::uint64_t n = s.decimation_index;
        // Slots are counted from the index at entry: with n there, the four samples go to n + 1 up
        // to n + 4, each masked.
        start[l] = n;
        s.decimation_index = (n + 1) & kDecimationMask;
        s.decimation_ring[s.decimation_index] = shaped[l][0];
        stages[l] = &s;
        firs[l] = &channels[l]->decimation;
    }
    const HalfbandTaps& taps = channels[0]->halfband_taps;
    // Must run while the first sample is the newest, since decimate_lanes reads back from
    // decimation_index; the second run follows once the index is at n + 3.
    const std::array<float, N> first = decimate_lanes<N>(stages, taps);
    for (std::size_t l = 0; l < N; ++l) {
        HalfbandStage& s = channels[l]->stage2;
        s.decimation_ring[(start[l] + 2) & kDecimationMask] = shaped[l][1];
        s.decimation_index = (start[l] + 3) & kDecimationMask;
        s.decimation_ring[s.decimation_index] = shaped[l][2];
    }
    const std::array<float, N> second = decimate_lanes<N>(stages, taps);
    for (std::size_t l = 0; l < N; ++l) {
        HalfbandStage& s = channels[l]->stage2;
        s.decimation_index = (start[l] + 4) & kDecimationMask;
        s.decimation_ring[s.decimation_index] = shaped[l][3];
    }
    // The delays in base-rate samples are 23/2 and 23/4 on the way up, then 23/4 and 39/2 on the
    // way down, 42.5 in all. The FIR output belongs to the newer of the pair, half a sample after
    // the start of the group, which leaves 42.
    return push_pair_lanes<N>(firs, first, second);
}

// The templates are defined in this source file, so a further lane count used elsewhere needs its
// own instantiation here to link.
template void upsample4_lanes<1>(const std::array<OversamplingChannel*, 1>&, const std::array<float, 1>&,
                                 std::array<std::array<float, 4>, 1>&);
template void upsample4_lanes<2>(const std::array<OversamplingChannel*, 2>&, const std::array<float, 2>&,
                                 std::array<std::array<float, 4>, 2>&);
template void upsample4_lanes<6>(const std::array<OversamplingChannel*, 6>&, const std::array<float, 6>&,
                                 std::array<std::array<float, 4>, 6>&);
template std::array<float, 1> downsample4_lanes<1>(const std::array<OversamplingChannel*, 1>&,
                                                   const std::array<std::array<float, 4>, 1>&);
template std::array<float, 2> downsample4_lanes<2>(const std::array<OversamplingChannel*, 2>&,
                                                   const std::array<std::array<float, 4>, 2>&);
template std::array<float, 6> downsample4_lanes<6>(const std::array<OversamplingChannel*, 6>&,
                                                   const std::array<std::array<float, 4>, 6>&);

void OversamplingChannel::clear() {
    decimation.clear();
    stage1.clear();
    stage2.clear();
}

HalfbandOversampler::HalfbandOversampler(std::uint8_t mode, std::uint64_t tap_count)
    : halfband_taps_(HalfbandFir::design_24_tap()), mode_(mode) {
    // With more taps than the 128 ring slots, the masked index would come round and read the same
    // samples twice.
    if (tap_count > 128) {
        fail_precondition("the decimation filter holds at most 128 taps");
    }
    // The centre stays at 39 whatever the count: 79 taps make the filter symmetric, and fewer cut
    // off its tail.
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
    // Both samples of a pair are stored before decimating, so the filter is taken at the second
    // and fourth sample, not at the first and third as in downsample4_lanes.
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

// A source of another mode is refused with false and nothing changed, while equal modes with
// different tap counts stop the program.
bool HalfbandOversampler::copy_state(const HalfbandOversampler& source) {
    if (source.mode_ != mode_) {
        return false;
    }
    if (source.decimation_.taps.size() != decimation_.taps.size()) {
        fail_precondition("oversampler state copied between different tap counts");
    }
    halfband_taps_ = source.halfband_taps_;
    stage_ = source.stage_;
    // Copies into the existing vector, which the size check above has shown to fit, so no memory
    // is allocated.
    std::copy(source.decimation_.taps.begin(), source.decimation_.taps.end(), decimation_.taps.begin());
    decimation_.ring = source.decimation_.ring;
    decimation_.index = source.decimation_.index;
    return true;
}

void HalfbandOversampler::clear() {
    decimation_.clear();
    stage_.clear();
}

// These numbers repeat the length of the AntiAliasFir design, 79 taps or 316 bytes, and must
// change with it.
FirShape oversampler_fir_shape() { return {79, 79 * sizeof(float)}; }

}  // namespace fx_core
