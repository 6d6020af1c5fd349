// Four-times oversampling for the nonlinear effects, and the decimating half
// on its own.
//
// HalfbandStage: one factor-2 step with the 47-tap halfband filter (the 24
// odd taps of HalfbandFir plus the centre 0.5), up or down; 23 samples of the
// higher rate of delay either way.
// DecimationFir: the last factor-2 step down to the base rate through the
// 79-tap low-pass of AntiAliasFir (39 samples of the higher rate of delay).
// OversamplingChannel: base rate -> 2x -> 4x through two stages, the owner
// shapes the four samples, then 4x -> 2x (halfband) -> 1x (79 taps). The whole
// road, upsample4() then downsample4(), delays by exactly 42 base-rate
// samples; the effects that use it delay their dry path by as much.
// HalfbandOversampler: the decimating half for a signal made at one, two or
// four times the base rate (mode 0, 1, anything else).
//
// Filters are fixed at construction (the only allocation: the tap list);
// processing, clear() and copy_state() never allocate. Ring lengths are
// powers of two and indices wrap with a mask. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace fx_core {

using HalfbandTaps = std::array<float, 24>;

struct HalfbandStage {
    // Two output samples per input, in time order: 2 x sum h[j] x[n - j],
    // then x[n - 11] (the centre tap 0.5 times the gain 2). `output` holds
    // twice as many samples as `input`.
    void interpolate(std::span<const float> input, std::span<float> output, const HalfbandTaps& taps);
    // 0.5 x[n - 23] + sum h[i] x[n - 2i], with x[n] the decimation ring's
    // sample at decimation_index; the caller writes the ring and moves the
    // index.
    float decimate(const HalfbandTaps& taps) const;
    void clear();

    std::array<float, 64> decimation_ring{};
    std::array<float, 32> interpolation_ring{};
    std::uint64_t interpolation_index = 0;  // slot of the newest interpolation input
    std::uint64_t decimation_index = 0;     // slot of the newest decimation input
};

struct DecimationFir {
    // Stores the two samples (twice the base rate, older first) and returns
    // sum g[j] x[n - j] over the taps, x[n] the newer sample, summed by tap
    // pairs in order; 0 without taps. At most 128 taps.
    float push_pair(float older, float newer);
    void clear();

    std::vector<float> taps;
    std::array<float, 128> ring{};
    std::uint64_t index = 0;  // slot of the newest sample
};

class OversamplingChannel {
public:
    // Designs both tap sets; every ring and index zero.
    OversamplingChannel();

    // One base-rate sample to four at four times the rate, oldest first.
    std::array<float, 4> upsample4(float x);
    // Four shaped samples, oldest first, to one base-rate sample.
    float downsample4(const std::array<float, 4>& shaped);
    // Rings and indices zero; the taps stay.
    void clear();

    DecimationFir decimation;
    HalfbandTaps halfband_taps;
    HalfbandStage stage1;  // 1x -> 2x (its decimation ring is never used)
    HalfbandStage stage2;  // 2x -> 4x and 4x -> 2x
};

// upsample4() and downsample4() of N channels at once (N = 1, 2 or 6): each
// channel's result has exactly the bits of its own call, while the
// channels' independent filter sums overlap in the processor, which makes a
// stereo pair or the drive's six band channels much cheaper than one call
// each. The channels are distinct; their halfband taps are those of the
// first (every channel designs the same ones).
template <std::size_t N>
void upsample4_lanes(const std::array<OversamplingChannel*, N>& channels, const std::array<float, N>& x,
                     std::array<std::array<float, 4>, N>& out);
template <std::size_t N>
std::array<float, N> downsample4_lanes(const std::array<OversamplingChannel*, N>& channels,
                                       const std::array<std::array<float, 4>, N>& shaped);

class HalfbandOversampler {
public:
    // Mode 0 takes one sample per output, 1 two, any other value four. The
    // decimation filter is the Kaiser low-pass with `tap_count` taps centred
    // on tap 39 (79 in this system; more than 128 stops the program).
    HalfbandOversampler(std::uint8_t mode, std::uint64_t tap_count);

    // 1, 2 or 4 samples by the mode, oldest first (a shorter span stops the
    // program); one base-rate sample. Mode 0 returns the first unchanged.
    float downsample(std::span<const float> samples);

    // Takes over the whole running state of `source` (taps, rings and
    // indices) and returns true; returns false and changes nothing when the
    // modes differ. Different tap counts are an internal error that stops the
    // program.
    bool copy_state(const HalfbandOversampler& source);
    // The 128-sample ring, its index and the whole stage zero.
    void clear();

    std::uint8_t mode() const { return mode_; }
    std::size_t samples_per_output() const { return mode_ == 0 ? 1 : mode_ == 1 ? 2 : 4; }
    const DecimationFir& decimation() const { return decimation_; }
    const HalfbandStage& stage() const { return stage_; }

private:
    DecimationFir decimation_;
    HalfbandTaps halfband_taps_;
    HalfbandStage stage_;
    std::uint8_t mode_;
};

struct FirShape {
    std::uint64_t taps;
    std::uint64_t bytes;  // the tap storage

    friend bool operator==(const FirShape&, const FirShape&) = default;
};

// The decimation filter's size for voice storage sizing: (79, 316).
FirShape oversampler_fir_shape();

}  // namespace fx_core
