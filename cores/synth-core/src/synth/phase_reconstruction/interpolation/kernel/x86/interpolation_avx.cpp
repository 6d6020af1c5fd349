// The 256-bit interpolation kernel: four sub-samples per vector, the
// baseline's products and additions in its order (compiled for AVX only; kept
// out of unity batches so the instruction set stays in this file).
#include "synth/phase_reconstruction/interpolation/interpolation.hpp"

#include "pcm_core/precondition.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace synth_core::phase_reconstruction {

#if defined(__x86_64__)
__attribute__((target("avx"))) void interpolate_channel_avx(const InterpolationKernels& kernels,
                                                            const InterpolationNodes& nodes,
                                                            std::size_t channel, double* out) {
    pcm_core::require(channel < interpolation_channel_count, "interpolation channel must be below 3");
    // All 8 vectors of the channel at once, node by node: each sub-sample
    // still adds its products in node order.
    __m256d sum[8];
    for (__m256d& s : sum) {
        s = _mm256_setzero_pd();
    }
    for (std::size_t j = 0; j < interpolation_node_count; ++j) {
        const __m256d node = _mm256_set1_pd(nodes[3 * j + channel]);
        for (std::size_t v = 0; v < 8; ++v) {
            const __m256d product = _mm256_mul_pd(node, _mm256_loadu_pd(&kernels.rows[j][4 * v]));
            sum[v] = _mm256_add_pd(sum[v], product);
        }
    }
    for (std::size_t v = 0; v < 8; ++v) {
        _mm256_storeu_pd(out + 4 * v, sum[v]);
    }
}
#else
void interpolate_channel_avx(const InterpolationKernels& kernels, const InterpolationNodes& nodes,
                             std::size_t channel, double* out) {
    interpolate_channel(kernels, nodes, channel, out);
}
#endif

}  // namespace synth_core::phase_reconstruction
