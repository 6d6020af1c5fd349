// The windowed sinc of the sample-rate converter, tabulated.
//
// The filter spans 256 input samples and is tabulated at 256 sub-sample
// positions per input sample (257 rows, so that every position has a right
// neighbour). The value between two tabulated positions is their linear
// interpolation. Building allocates 257 x 256 floats and may throw
// std::bad_alloc; the finished table is read-only.
#pragma once

#include <cstddef>
#include <vector>

namespace resample_core {

inline constexpr std::size_t sinc_taps = 256;
inline constexpr std::size_t sinc_positions = 256;
// An output at input position ip + f (0 <= f < 1) weights the input samples
// ip - 127 .. ip + 128: the filter is centred on the output position, which
// puts the converter's output in line with its input.
inline constexpr std::size_t taps_before = 127;
inline constexpr std::size_t taps_after = 128;

// Cut-off of the filter relative to the input's Nyquist frequency: 0.95 of
// the lower of the two Nyquist frequencies.
double sinc_cutoff(double ratio);

class SincTable {
public:
    explicit SincTable(double cutoff);

    // Row p holds the filter at the fractional position f = p / 256:
    // coefficient m weights input sample ip - 127 + m, i.e. it is the filter
    // at distance f + 127 - m from the output position.
    const float* row(std::size_t position) const { return coefficients_.data() + position * sinc_taps; }

private:
    std::vector<float> coefficients_;
};

}  // namespace resample_core
