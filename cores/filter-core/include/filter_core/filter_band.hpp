// FilterBand: one stereo EQ band, a double-precision direct-form-I biquad
// with its own clamps and defaults, redesigned only when its sanitised
// settings change. The track strip runs three of them; the effect graph's
// filter-band node runs one.
//
// Sanitising (construction and update): a non-finite sample rate becomes
// 48000 Hz, else it is held to 8000 .. 384000 Hz; frequency 1000 Hz when not
// finite, then 20 .. 0.45 x rate; gain 0 dB, then -24 .. +24 dB; q 0.707,
// then 0.1 .. 24. The band type is kept as given; unknown codes design a bell.
//
// process_frame() does five multiplications per channel, never allocates and
// flushes each new state value below 2^-126 in magnitude to +0, so a band
// fed with silence reaches exact zeros (is_silent) instead of running on
// subnormals. One owner, one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "filter_core/biquad_designs.hpp"
#include "filter_core/stereo_frame.hpp"

namespace filter_core {

// Band type codes; stored, never renumbered (the effect graph's filter-band
// variant).
enum class FilterBandType : std::uint8_t {
    Bell = 0,
    LowShelf = 1,
    HighShelf = 2,
    LowPass = 3,
    HighPass = 4,
};

struct FilterBandSettings {
    double frequency_hz = 1000.0;
    double gain_db = 0.0;  // ignored by the low-pass and high-pass types
    double q = 0.707;
    std::uint8_t band_type = 0;  // a FilterBandType code; any other value designs a bell
};

class FilterBand {
public:
    FilterBand(const FilterBandSettings& settings, float sample_rate_hz);

    // Sanitises and redesigns only when the effective frequency, gain, q or
    // the type differ from the stored ones. The state is kept as it is.
    void update(const FilterBandSettings& settings);
    void clear();
    // All eight state values equal zero (-0 counts as zero).
    bool is_silent() const;
    StereoFrame process_frame(float left, float right);
    // n frames, each exactly as process_frame (out may be in).
    void process_block(const float* in_left, const float* in_right, float* out_left, float* out_right,
                       std::size_t n);

    double sample_rate_hz() const { return sample_rate_hz_; }
    const BiquadCoefficients& coefficients() const { return coefficients_; }
    double frequency_hz() const { return frequency_hz_; }
    double gain_db() const { return gain_db_; }
    double q() const { return q_; }
    std::uint8_t band_type() const { return band_type_; }
    // Left x1, x2, y1, y2, then right x1, x2, y1, y2.
    const std::array<double, 8>& state() const { return state_; }

private:
    void design();

    std::array<double, 8> state_{};
    double sample_rate_hz_;
    BiquadCoefficients coefficients_;
    double frequency_hz_ = 0.0;
    double gain_db_ = 0.0;
    double q_ = 0.0;
    std::uint8_t band_type_ = 0;
};

}  // namespace filter_core
