// The 512-bit interpolation kernel: eight sub-samples per vector, the
// baseline's products and additions in its order (compiled for AVX-512F only; kept
// out of unity batches so the instruction set stays in this file).
#include "synth/phase_reconstruction/interpolation/interpolation.hpp"

#include "pcm_core/precondition.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace synth_core::phase_reconstruction {

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void interpolate_channel_avx512(const InterpolationKernels& kernels,
                                                            const InterpolationNodes& nodes,
                                                            std::size_t channel, double* out) {
    pcm_core::require(channel < interpolation_channel_count, "interpolation channel must be below 3");
    // All 4 vectors of the channel at once, node by node: each sub-sample
    // still adds its products in node order.
    __m512d sum[4];
    for (__m512d& s : sum) {
        s = _mm512_setzero_pd();
    }
    for (std::size_t j = 0; j < interpolation_node_count; ++j) {
        const __m512d node = _mm512_set1_pd(nodes[3 * j + channel]);
        for (std::size_t v = 0; v < 4; ++v) {
            const __m512d product = _mm512_mul_pd(node, _mm512_loadu_pd(&kernels.rows[j][8 * v]));
            sum[v] = _mm512_add_pd(sum[v], product);
        }
    }
    for (std::size_t v = 0; v < 4; ++v) {
        _mm512_storeu_pd(out + 8 * v, sum[v]);
    }
}
#else
void interpolate_channel_avx512(const InterpolationKernels& kernels, const InterpolationNodes& nodes,
                             std::size_t channel, double* out) {
    interpolate_channel(kernels, nodes, channel, out);
}
#endif

}  // namespace synth_core::phase_reconstruction
