// The contraction guard's corpus and report, compiled both into the test
// program and into a probe program built with -O2 -mavx2 -mfma: the inline
// enclosure operations on fixed-seed pairs, one line of bits per pair.
#pragma once

#include <string>

#include <fmt/format.h>

#include "enclosure_test_support.hpp"

namespace dsp_core::enclosure_testing {

inline void probe_line(std::string& out, std::initializer_list<Enclosure> values) {
    for (const Enclosure& x : values) {
        out += fmt::format("{:016x}{:016x} ", to_bits(x.lower), to_bits(x.upper));
    }
    out += '\n';
}

inline std::string enclosure_probe_report() {
    std::string out;
    // A product-sum that a fused multiply-add would change: (1 + 2^-30)^2
    // rounds to 1 + 2^-29, so without contraction the result is 0, with it
    // 2^-60.
    volatile double factor = 1.0 + std::ldexp(1.0, -30);
    volatile double offset = -(1.0 + std::ldexp(1.0, -29));
    const double f = factor;
    const double o = offset;
    out += fmt::format("product-sum {:016x}\n", to_bits(f * f + o));
    EndCorpus corpus(1234);
    for (int i = 0; i < 1500; ++i) {
        const Enclosure x = corpus.any();
        const Enclosure y = corpus.any();
        const auto [m, r] = Enclosure::midpoint_radius(x);
        // Horner over three steps with the inline operations.
        Enclosure horner = x;
        for (int k = 0; k < 3; ++k) {
            horner = Enclosure::add(Enclosure::mul(horner, y), x);
        }
        probe_line(out, {Enclosure::add(x, y), Enclosure::sub(x, y), Enclosure::mul(x, y), Enclosure::div(x, y),
                         Enclosure::clamp_into(x, y.lower, y.upper), Enclosure{m, r}, Enclosure::mul_exact_zero(x, y),
                         Enclosure::add_exact_zero(x, y), horner, Enclosure{step_down(x.lower), step_up(x.upper)}});
    }
    return out;
}

}  // namespace dsp_core::enclosure_testing
