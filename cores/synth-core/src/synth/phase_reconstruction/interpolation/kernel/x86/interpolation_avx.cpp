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
    for (std::size_t k = 0; k < subsample_count; k += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (std::size_t j = 0; j < interpolation_node_count; ++j) {
            const __m256d node = _mm256_set1_pd(nodes[3 * j + channel]);
            const __m256d product = _mm256_mul_pd(node, _mm256_loadu_pd(&kernels.rows[j][k]));
            sum = _mm256_add_pd(sum, product);
        }
        _mm256_storeu_pd(out + k, sum);
    }
}
#else
void interpolate_channel_avx(const InterpolationKernels& kernels, const InterpolationNodes& nodes,
                             std::size_t channel, double* out) {
    interpolate_channel(kernels, nodes, channel, out);
}
#endif

}  // namespace synth_core::phase_reconstruction
