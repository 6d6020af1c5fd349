/*
 * Chooses the widest operator kernel the processor supports and finishes with the scalar rule
 * whatever that kernel leaves over.
 */
#include "synth/instruments/models/fm_operator.hpp"

#include "dsp_core/cpu_features.hpp"

namespace synth_core::fm_kernels {

KernelWidth processor_width() {
    if (!dsp_core::simd_has_avx2()) {
        return KernelWidth::Scalar;
    }
    return dsp_core::cpu_features().avx512f ? KernelWidth::Wide512 : KernelWidth::Wide256;
}

void render_operator(const OperatorChunk& chunk, KernelWidth width) {
    std::size_t done = 0;
    switch (width) {
        case KernelWidth::Wide512: done = render_operator_avx512(chunk); break;
        case KernelWidth::Wide256: done = render_operator_avx2(chunk); break;
        case KernelWidth::Scalar: break;
    }
    // With 10 samples, the 256-bit form writes 8 and this loop the last 2; in Scalar it does all
    // 10.
    for (std::size_t i = done; i < chunk.count; ++i) {
        chunk.out[i] = operator_sample(chunk, i);
    }
}

}  // namespace synth_core::fm_kernels
