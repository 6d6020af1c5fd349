/*
 * Tabulates 20-point Lagrange weights and applies them to turn node values into 32 sub-samples per
 * channel. The build step fills the rows and records a vector level; the interpolate step rechecks
 * that level against the processor, then takes each channel through a linear shortcut, a constant
 * shortcut or a weighted-sum kernel. The level affects speed alone, since the kernels add the same
 * products in the same order.
 */
#include "synth/phase_reconstruction/interpolation/interpolation.hpp"

#include <cmath>

#include "dsp_core/cpu_features.hpp"
#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

KernelSimdLevel processor_kernel_level(bool needs_avx2) {
    const dsp_core::CpuFeatures& features = dsp_core::cpu_features();
    if (features.avx512f && (features.avx2 || !needs_avx2)) {
        return KernelSimdLevel::Wide512;
    }
    return features.avx ? KernelSimdLevel::Wide256 : KernelSimdLevel::Portable;
}

// A stored 512-bit level that cannot run drops straight to the baseline, not to 256 bits, and a
// stored 256-bit level is never raised.
KernelSimdLevel runnable_level(KernelSimdLevel stored, bool needs_avx2) {
    const dsp_core::CpuFeatures& features = dsp_core::cpu_features();
    if (stored == KernelSimdLevel::Portable) {
        return KernelSimdLevel::Portable;
    }
    if (stored == KernelSimdLevel::Wide256) {
        return features.avx ? KernelSimdLevel::Wide256 : KernelSimdLevel::Portable;
    }
    return features.avx512f && (features.avx2 || !needs_avx2) ? KernelSimdLevel::Wide512
                                                                : KernelSimdLevel::Portable;
}

InterpolationKernels InterpolationKernels::build_at_level(KernelSimdLevel level) {
    InterpolationKernels kernels{};
    for (std::size_t j = 0; j < interpolation_node_count; ++j) {
        const double b = static_cast<double>(j) - 9.0;
        for (std::size_t k = 1; k <= subsample_count; ++k) {
            const double a = static_cast<double>(k) * 0.03125;
            double weight = 1.0;
            // Multiplies (a - m) / (b - m) over the other 19 nodes; skipping m = b avoids a
            // division by zero. At k = 32, a is exactly 1, so the node at offset 1 gets weight 1
            // and the others 0.
            for (int m = -9; m <= 10; ++m) {
                if (static_cast<double>(m) == b) {
                    continue;
                }
                weight = weight * ((a - m) / (b - m));
            }
            kernels.rows[j][k - 1] = weight;
        }
    }
    kernels.level = level;
    return kernels;
}

InterpolationKernels InterpolationKernels::build() {
    return build_at_level(processor_kernel_level(false));
}

void interpolate_channel(const InterpolationKernels& kernels, const InterpolationNodes& nodes,
                         std::size_t channel, double* out) {
    pcm_core::require(channel < interpolation_channel_count, "interpolation channel must be below 3");
    for (std::size_t k = 0; k < subsample_count; ++k) {
        double sum = 0.0;
        // The vector kernels also multiply, then add in node order from zero; changing the order
        // here alone would break the bit equality.
        for (std::size_t j = 0; j < interpolation_node_count; ++j) {
            const double product = nodes[3 * j + channel] * kernels.rows[j][k];
            sum = sum + product;
        }
        out[k] = sum;
    }
}

void InterpolationKernels::interpolate(const InterpolationNodes& nodes, bool channel0_linear,
                                       SubsampleBlock& out, double step) const {
    const KernelSimdLevel run = runnable_level(level, false);
    for (std::size_t c = 0; c < interpolation_channel_count; ++c) {
        double* channel_out = out.data() + subsample_count * c;
        if (c == 0 && channel0_linear) {
            // Node 9 sits at offset 0, so the line starts at t0 and reaches base + step at k = 32.
            const double base = nodes[3 * 9];
            for (std::size_t k = 1; k <= subsample_count; ++k) {
                channel_out[k - 1] = base + (static_cast<double>(k) * step) * 0.03125;
            }
            continue;
        }
        const double first = nodes[c];
        // Equal nodes are copied exactly, because rounded weights need not sum to exactly 1. A NaN
        // channel goes through the kernel.
        bool constant = !std::isnan(first);
        for (std::size_t j = 1; constant && j < interpolation_node_count; ++j) {
            constant = nodes[3 * j + c] == first;
        }
        if (constant) {
            for (std::size_t k = 0; k < subsample_count; ++k) {
                channel_out[k] = first;
            }
            continue;
        }
        switch (run) {
        case KernelSimdLevel::Wide512:
            interpolate_channel_avx512(*this, nodes, c, channel_out);
            break;
        case KernelSimdLevel::Wide256:
            interpolate_channel_avx(*this, nodes, c, channel_out);
            break;
        case KernelSimdLevel::Portable:
            interpolate_channel(*this, nodes, c, channel_out);
            break;
        }
    }
}

}  // namespace synth_core::phase_reconstruction
