// MultibandKernel: the three-band compressor of the effect graph. Each
// channel is split by a ThreeBandCrossover; each band is compressed by its
// own CompressorStage (sidechain filters off, no hold or program release)
// and the bands are summed again with a parallel mix and a band solo.
//
// Its 32 parameters in descriptor order: "Low crossover", "High crossover"
// (Hz), "Parallel mix", "Stereo link", "Solo band" (0 all, 1 low, 2 middle,
// 3 high, above 3 none; fraction dropped, negative or NaN as 0), then per
// band (low, middle, high) threshold (dBFS), ratio, attack (ms), release
// (ms), knee (dB), reduction cap (dB; 0 switches the band's compression off),
// makeup (dB), RMS blend and RMS time (ms). A band's gain never falls below
// makeup - cap; a solo change fades over 4 ms.
//
// Nothing allocates or fails; apply_settings() compares all 32 values first.
// One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/compressor_stage.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/multiband/three_band_crossover.hpp"

namespace fx_core {

// threshold, ratio, attack, release, knee, reduction cap, makeup, RMS blend,
// RMS time.
using MultibandBandSettings = std::array<float, 9>;

class MultibandBand {
public:
    MultibandBand(const MultibandBandSettings& settings, float sample_rate_hz, float stereo_link);

    // The band's values and the link; the stage keeps its state and, once it
    // has run, its detector changes glide.
    void configure(const MultibandBandSettings& settings, float stereo_link);

    CompressorStage stage;
    float floor = 1.0f;  // linear: 10^((makeup - cap) / 20)
    float cap_db = 0.0f;
    float makeup_db = 0.0f;
};

class MultibandKernel {
public:
    static constexpr std::size_t kParameterCount = 32;

    // Any count but 32 stops the program ("multiband descriptor shape").
    MultibandKernel(std::span<const double> values, float sample_rate_hz);

    void apply_settings(std::span<const double> values);
    StereoFrame process_frame(StereoFrame frame);
    // Crossover states zero, each band's stage reset, the solo fades at
    // their targets.
    void reset();
    // No crossover section holds state (the stages are not consulted).
    bool is_silent() const;

    const std::array<MultibandBand, 3>& bands() const { return bands_; }
    const CrossoverFrequencies& frequencies() const { return frequencies_; }
    const std::array<SmoothedParameter, 3>& solo_ramps() const { return solo_; }
    std::uint64_t solo_index() const { return solo_index_; }

private:
    struct Checked {};
    MultibandKernel(Checked, std::span<const double, 32> values, float sample_rate_hz);

    std::array<MultibandBand, 3> bands_;
    CrossoverFrequencies frequencies_;
    ThreeBandCrossover left_;
    ThreeBandCrossover right_;
    double mix_;
    std::uint64_t solo_index_;
    std::array<SmoothedParameter, 3> solo_;
    std::array<double, kParameterCount> values_;
    float sample_rate_hz_;
};

}  // namespace fx_core
