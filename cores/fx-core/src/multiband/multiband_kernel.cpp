/*
 * Compresses a stereo signal separately in three frequency bands. MultibandKernel checks a flat
 * list of 32 values, splits each frame with one crossover per channel and lets each
 * MultibandBand's stage compute gains, which are limited from below, blended with unity and
 * applied to the band before the weighted sum. New settings are compared with the stored values_,
 * so just the affected filters, solo targets and bands are updated. Solo changes fade through
 * weights stepped in process_frame.
 */
#include "fx_core/multiband/multiband_kernel.hpp"

#include <algorithm>
#include <cmath>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

std::span<const double, 32> multiband_values(std::span<const double> values) {
    if (values.size() != MultibandKernel::kParameterCount) {
        fail_precondition("multiband descriptor shape");
    }
    return values.first<32>();
}

MultibandBandSettings band_values(std::span<const double> values, std::size_t band) {
    MultibandBandSettings s{};
    for (std::size_t i = 0; i < 9; ++i) {
        // Five global values come first, so the bands start at 5, 14 and 23, and the last one ends
        // at index 31.
        s[i] = static_cast<float>(values[5 + 9 * band + i]);
    }
    return s;
}

// Fraction dropped; negative and NaN give 0; saturating.
std::uint64_t solo_of(double value) { return saturate_to_u64(value); }

// Index 0 plays all bands and 1 to 3 a single one: 2 selects band 1, the middle. A higher index
// gives every band 0, which silences the output.
double solo_weight(std::uint64_t index, std::size_t band) {
    if (index == 0) {
        return 1.0;
    }
    return index == band + 1 ? 1.0 : 0.0;
}

}  // namespace

// The stage needs settings to be built; these fixed ones are placeholders that configure replaces
// straight away.
MultibandBand::MultibandBand(const MultibandBandSettings& settings, float rate, float link)
    : stage({-20.0f, 4.0f, 10.0f, 120.0f, 6.0f, 0.0f}, rate) {
    configure(settings, link);
}

void MultibandBand::configure(const MultibandBandSettings& s, float link) {
    const float cap = s[5];
    const float makeup = s[6];
    // A cap of exactly 0 replaces the compressor's second value with 1, whatever s[1] holds.
    const CompressorSettings compressor{s[0], cap == 0.0f ? 1.0f : s[1], s[2], s[3], s[4], makeup};
    // The compressor settings are applied only when they differ, whereas the detector settings
    // below are passed on at each call.
    if (!(compressor == stage.linked().settings)) {
        stage.apply_compressor_settings(compressor);
    }
    stage.apply_detector_settings({0.0f, 0.0f, s[8], s[7], cap, 0.0f, 0.0f, link, false});
    if (cap != cap_db || makeup != makeup_db) {
        // The lowest gain the band may reach, the cap in dB below the makeup: makeup 3 and cap 12
        // give -9 dB, about 0.355. The makeup has to be included because process_frame compares
        // this floor with the stage's final gain.
        floor = std::pow(10.0f, (makeup - cap) / 20.0f);
        cap_db = cap;
        makeup_db = makeup;
    }
}

// The size is checked while the delegated constructor's arguments are formed, so no member
// initializer can index a list that is too short.
MultibandKernel::MultibandKernel(std::span<const double> values, float rate)
    : MultibandKernel(Checked{}, multiband_values(values), rate) {}

// The crossovers take frequencies_, which therefore has to be declared before left_ and right_.
MultibandKernel::MultibandKernel(Checked, std::span<const double, 32> values, float rate)
    : bands_{MultibandBand(band_values(values, 0), rate, static_cast<float>(values[3])),
             MultibandBand(band_values(values, 1), rate, static_cast<float>(values[3])),
             MultibandBand(band_values(values, 2), rate, static_cast<float>(values[3]))},
      frequencies_(crossover_frequencies(rate, values[0], values[1])),
      left_(frequencies_, rate),
      right_(frequencies_, rate),
      mix_(values[2]),
      solo_index_(solo_of(values[4])),
      sample_rate_hz_(rate) {
    const double k = SmoothedParameter::smoothing_coefficient(4.0, rate);
    for (std::size_t band = 0; band < 3; ++band) {
        const double w = solo_weight(solo_index_, band);
        solo_[band] = {w, w, k};
    }
    std::copy_n(values.begin(), kParameterCount, values_.begin());
}

void MultibandKernel::apply_settings(std::span<const double> raw) {
    const std::span<const double, 32> v = multiband_values(raw);
    if (std::equal(v.begin(), v.end(), values_.begin())) {
        return;
    }
    if (changed(v[0], values_[0]) || changed(v[1], values_[1])) {
        const CrossoverFrequencies f = crossover_frequencies(sample_rate_hz_, v[0], v[1]);
        // Compared after clamping, so a request that ends at the same frequencies doesn't touch
        // the filters.
        if (!(f == frequencies_)) {
            left_.retune(f);
            right_.retune(f);
            frequencies_ = f;
        }
    }
    mix_ = v[2];
    const std::uint64_t solo = solo_of(v[4]);
    if (solo != solo_index_) {
        solo_index_ = solo;
        for (std::size_t band = 0; band < 3; ++band) {
            solo_[band].target = solo_weight(solo, band);
        }
    }
    // The link value belongs to no single band's nine values, so a change to it has to reconfigure
    // all three.
    const bool link_changed = changed(v[3], values_[3]);
    for (std::size_t band = 0; band < 3; ++band) {
        const std::size_t first = 5 + 9 * band;
        if (link_changed || !std::equal(v.begin() + first, v.begin() + first + 9, values_.begin() + first)) {
            bands_[band].configure(band_values(v, band), static_cast<float>(v[3]));
        }
    }
    std::copy(v.begin(), v.end(), values_.begin());
}

StereoFrame MultibandKernel::process_frame(StereoFrame frame) {
    frame = {finite_or_zero(frame.left), finite_or_zero(frame.right)};
    const ThreeBands l = left_.split(frame.left);
    const ThreeBands r = right_.split(frame.right);
    const double left_bands[3] = {l.low, l.middle, l.high};
    const double right_bands[3] = {r.low, r.middle, r.high};
    double out_left = 0.0;
    double out_right = 0.0;
    for (std::size_t band = 0; band < 3; ++band) {
        MultibandBand& b = bands_[band];
        // Just the gains are used; the audio itself stays in double precision in left_bands and
        // right_bands.
        const CompressorStageOutput s =
            b.stage.process_frame({static_cast<float>(left_bands[band]), static_cast<float>(right_bands[band])});
        solo_[band].step();
        const double weight = solo_[band].current;
        const double floor = b.floor;
        // The larger of floor and gain; a NaN gain gives the floor.
        const double gain_left = s.gains.left > floor ? static_cast<double>(s.gains.left) : floor;
        const double gain_right = s.gains.right > floor ? static_cast<double>(s.gains.right) : floor;
        // The mix moves the gain from 1 towards the band's gain: a gain of 0.5 at mix 0.5 gives
        // 0.75. Blending gains rather than signals keeps dry and compressed parts aligned.
        out_left += left_bands[band] * (1.0 + (gain_left - 1.0) * mix_) * weight;
        out_right += right_bands[band] * (1.0 + (gain_right - 1.0) * mix_) * weight;
    }
    return {static_cast<float>(out_left), static_cast<float>(out_right)};
}

void MultibandKernel::reset() {
    left_.clear();
    right_.clear();
    for (MultibandBand& band : bands_) {
        band.stage.reset();
    }
    for (SmoothedParameter& ramp : solo_) {
        // Ends a running solo fade at its target, so the next frame starts with settled weights.
        ramp.snap();
    }
}

// The crossovers alone decide, since the compressor stages supply factors for the band signals and
// add no signal of their own.
bool MultibandKernel::is_silent() const { return left_.is_silent() && right_.is_silent(); }

}  // namespace fx_core
