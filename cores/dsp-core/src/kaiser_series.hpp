// The power series of the modified Bessel function I0 used by the Kaiser
// windows of the delay and sample-read kernels.
#pragma once

namespace dsp_core::detail {

// The series sum of ((y / k)^2)^k / (k!)^2, equal to I0(2y); it stops once a
// term falls below 1e-12 of the sum, or after 23 terms (enough for the beta
// of 8.6 both kernels use: the 23rd term is below 1e-16 of I0(8.6)).
inline double kaiser_bessel_series(double y) {
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 23; ++k) {
        const double q = y / k;
        term = (q * q) * term;
        sum = sum + term;
        if (sum * 1e-12 > term) {
            break;
        }
    }
    return sum;
}

}  // namespace dsp_core::detail
