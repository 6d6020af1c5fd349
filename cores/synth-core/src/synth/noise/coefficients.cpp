// The portable coefficient kernel and the choice of variant.
#include "synth/noise/coefficients.hpp"

#include <cmath>
#include <numbers>

namespace synth_core::noise_kernels {

// Also finishes the bands the wide kernels leave over, so a change in the order of operations here
// must be made there too, or the variants round differently. Without compute_prototypes it reads
// prototypes that an earlier run must have filled for the same centres.
void run_portable(const NoiseKernelArgs& a, std::size_t first) {
    const double pi = std::numbers::pi;
    const double g = a.reference_term;
    const double g2 = g * g;
    for (std::size_t i = first; i < a.count; ++i) {
        const double pf = pi * a.centres[i];
        NoiseBandPrototype& p = a.prototypes[i];
        if (a.compute_prototypes) {
            const double x = a.sample_rate / pf;
            const double m = x * x;
            const double q = std::sqrt(noise_c1 * m + noise_c2);
            const double h = (1.0 + q) / 2.0;
            const double t = noise_c3 - noise_c4 * m;
            const double u = -t / 4.0;
            // k is the larger root of k * k - h * k - u / 4 = 0, which makes k + r + v equal 1.
            const double k = (std::sqrt(h * h + u) + h) / 2.0;
            p = NoiseBandPrototype{k, (1.0 - q) / 2.0, -u / (4.0 * k), m};
        }
        const double x2 = a.sample_rate / (pf * a.tilt_ratio);
        const double m2 = x2 * x2;
        const double q2 = std::sqrt(noise_c1 * m2 + noise_c2);
        const double t2 = noise_c3 - noise_c4 * m2;
        const double t = noise_c3 - noise_c4 * p.m;
        // The quotient is the squared magnitude of the pole polynomial over that of the zero
        // polynomial at the reference frequency, so each section has a gain of 1 there.
        const double gain = std::sqrt((t * g2 + (p.m - noise_c5) * g + 1.0) / (t2 * g2 + (m2 - noise_c5) * g + 1.0));
        NoiseSection& s = a.sections[i];
        s.a1 = p.r / p.k;
        s.a2 = p.v / p.k;
        // A tilt ratio of 1 lands here: zeros and poles coincide, and numerator and denominator
        // are the same.
        if (m2 == p.m) {
            s.b0 = 1.0;
            s.b1 = s.a1;
            s.b2 = s.a2;
            continue;
        }
        const double h2 = (1.0 + q2) / 2.0;
        const double u2 = -t2 / 4.0;
        const double k2 = (std::sqrt(h2 * h2 + u2) + h2) / 2.0;
        s.b0 = k2 * gain / p.k;
        s.b1 = (1.0 - q2) / 2.0 * gain / p.k;
        s.b2 = -u2 / (4.0 * k2) * gain / p.k;
    }
}

void run(KernelSimdLevel level, const NoiseKernelArgs& args) {
    switch (level) {
        case KernelSimdLevel::Wide512:
            run_wide512(args, 0);
            return;
        case KernelSimdLevel::Wide256:
            run_wide256(args, 0);
            return;
        case KernelSimdLevel::Portable:
            break;
    }
    run_portable(args, 0);
}

KernelSimdLevel select_noise_kernel(std::uint64_t band_count, const dsp_core::CpuFeatures& features) {
    if (band_count < 4) {
        return KernelSimdLevel::Portable;
    }
    // Twelve bands take one step of eight, and the last four go to the portable kernel, not the
    // 256-bit one.
    if (band_count >= 8 && features.avx512f) {
        return KernelSimdLevel::Wide512;
    }
    return features.avx ? KernelSimdLevel::Wide256 : KernelSimdLevel::Portable;
}

}  // namespace synth_core::noise_kernels
