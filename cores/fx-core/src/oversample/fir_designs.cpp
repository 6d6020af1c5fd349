/*
 * Computes Kaiser-windowed sinc low-pass taps for the oversampling filters. lowpass_tap is the one
 * formula behind both the vector designs and the 79-tap array, so the two 79-tap forms hold equal
 * values. The window needs the Bessel series kaiser_i0, whose value at the shape parameter is
 * worked out once and passed in as the divisor. The taps are not scaled to a unit sum afterwards.
 */
#include "fx_core/oversample/fir_designs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "out_of_memory.hpp"

namespace fx_core {
namespace {

float lowpass_tap(std::uint64_t index, float centre, float i0_7) {
    const float l = static_cast<float>(index) - centre;
    // At the centre the quotient is 0 / 0, so its limit 1.3665929 / 3.1415927 = 0.435 stands in.
    const float sinc = l == 0.0f ? 0.435f : std::sin(1.3665929f * l) / (3.1415927f * l);
    const float u = l / centre;
    // Past the window's edge 1 - u * u turns negative; the clamp keeps the root real and the
    // window at 1 / i0_7.
    const float window = static_cast<float>(kaiser_i0(7.0f * std::sqrt(std::max(1.0f - u * u, 0.0f)))) / i0_7;
    return sinc * window;
}

void reserve_taps(std::vector<float>& taps, std::uint64_t count) {
    // Tested first so that the byte counts reported below cannot wrap.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
        abort_out_of_memory("FIR taps (capacity overflow)", std::numeric_limits<std::size_t>::max());
    }
    try {
        taps.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        abort_out_of_memory("FIR taps", static_cast<std::size_t>(count) * sizeof(float));
    } catch (const std::length_error&) {
        abort_out_of_memory("FIR taps (capacity overflow)", static_cast<std::size_t>(count) * sizeof(float));
    }
}

}  // namespace

double kaiser_i0(double x) {
    const double half = x / 2.0;
    double sum = 1.0;
    double term = 1.0;
    // Term k is ((x / 2)^k / k!)^2, made from the term before it: x = 2 sums 1 + 1 + 0.25 + 0.0278
    // and so on to about 2.2796.
    for (int k = 1; k <= 23; ++k) {
        const double step = half / k;
        term *= step * step;
        sum += term;
        if (term < 1e-12 * sum) {
            break;
        }
    }
    return sum;
}

std::vector<float> design_kaiser_lowpass(std::uint64_t first, std::uint64_t end, float centre, float i0_7) {
    std::vector<float> taps;
    if (end <= first) {
        return taps;
    }
    reserve_taps(taps, end - first);
    for (std::uint64_t i = first; i < end; ++i) {
        taps.push_back(lowpass_tap(i, centre, i0_7));
    }
    return taps;
}

std::vector<float> kaiser_lowpass_taps(std::uint64_t count, float centre, float i0_7) {
    return design_kaiser_lowpass(0, count, centre, i0_7);
}

std::vector<float> AntiAliasFir::design_79_tap() {
    return design_kaiser_lowpass(0, 79, 39.0f, static_cast<float>(kaiser_i0(7.0)));
}

std::array<float, 79> AntiAliasFir::design_79_tap_array() {
    const auto i0_7 = static_cast<float>(kaiser_i0(7.0));
    std::array<float, 79> taps{};
    for (std::size_t i = 0; i < taps.size(); ++i) {
        taps[i] = lowpass_tap(i, 39.0f, i0_7);
    }
    return taps;
}

std::array<float, 24> HalfbandFir::design_24_tap() {
    const auto i0_8 = static_cast<float>(kaiser_i0(8.0));
    std::array<float, 24> taps{};
    for (int j = 0; j < 24; ++j) {
        // d takes the odd values from -23 to 23 and so is never 0. The taps at even distances are
        // zero except the centre one of 0.5, which the filter steps apply themselves.
        const auto d = static_cast<float>(2 * j - 23);
        const float sinc = std::sin(1.5707964f * d) / (3.1415927f * d);
        const float u = d / 23.0f;
        const float window = static_cast<float>(kaiser_i0(8.0f * std::sqrt(std::max(1.0f - u * u, 0.0f)))) / i0_8;
        taps[static_cast<std::size_t>(j)] = sinc * window;
    }
    return taps;
}

}  // namespace fx_core
