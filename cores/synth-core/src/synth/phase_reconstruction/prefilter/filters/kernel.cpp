/*
 * Derives the prefilter weights as exact integers over a common denominator, then stores them as
 * rounded doubles and as enclosures. Alternating binomial sums give the integer table, whose sign,
 * symmetry and column sums are checked before any division. Both weight sets come from the same
 * integers and share one layout, age times moment count plus moment.
 */
#include "synth/phase_reconstruction/prefilter/filters/kernel.hpp"

#include "dsp_core/cpu_features.hpp"
#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/binomial/coefficients.hpp"

namespace synth_core::phase_reconstruction {

namespace {

std::int64_t prefilter_power(std::int64_t base, std::size_t exponent) {
    std::int64_t value = 1;
    for (std::size_t e = 0; e < exponent; ++e) {
        value *= base;
    }
    return value;
}

// Signed, so that the alternating sums can subtract terms.
std::int64_t prefilter_binomial(std::size_t n, std::size_t k) {
    return static_cast<std::int64_t>(binomial_coefficient(n, k));
}

// E(i, a) = sum over m = 0..i of (-1)^m C(8, m) (i + 1 - m)^a: a scaled
// power-sum of the B-spline's pieces (the Eulerian numbers for a = 7).
std::int64_t prefilter_eulerian_sum(std::size_t i, std::size_t a) {
    std::int64_t sum = 0;
    // Stopping at m = i keeps the base i + 1 - m at 1 or more, so the unsigned subtraction cannot
    // wrap. For i = 1, a = 7 the sum is 128 - 8 = 120.
    for (std::size_t m = 0; m <= i; ++m) {
        const std::int64_t term = prefilter_binomial(8, m) * prefilter_power(static_cast<std::int64_t>(i + 1 - m), a);
        sum += (m % 2 == 0) ? term : -term;
    }
    return sum;
}

}  // namespace

PrefilterNumerators prefilter_numerators() {
    PrefilterNumerators table{};
    for (std::size_t i = 0; i < prefilter_ages; ++i) {
        for (std::size_t j = 0; j < prefilter_moments; ++j) {
            std::int64_t entry = 0;
            // For age 1, moment 1 this is E(1, 7) - E(1, 6) = 120 - 56 = 64. For age 0 each E is
            // 1, so the entry is 1 for moment 0 and cancels to 0 for the others.
            for (std::size_t k = 0; k <= j; ++k) {
                const std::int64_t term = prefilter_binomial(j, k) * prefilter_eulerian_sum(i, 7 - k);
                entry += (k % 2 == 0) ? term : -term;
            }
            table[i][j] = entry;
        }
    }
    for (std::size_t i = 0; i < prefilter_ages; ++i) {
        for (std::size_t j = 0; j < prefilter_moments; ++j) {
            pcm_core::require(table[i][j] >= 0, "prefilter numerators are not negative");
            pcm_core::require(table[i][j] == table[7 - i][7 - j], "prefilter numerators are centro-symmetric");
        }
    }
    // This sum makes each moment's weights over the eight ages add up to 1 before rounding.
    for (std::size_t j = 0; j < prefilter_moments; ++j) {
        std::int64_t column = 0;
        for (std::size_t i = 0; i < prefilter_ages; ++i) {
            column += table[i][j];
        }
        pcm_core::require(column == prefilter_denominator, "prefilter numerator columns sum to 5040");
    }
    return table;
}

PrefilterKernels PrefilterKernels::build() {
    PrefilterKernels kernels{};
    const PrefilterNumerators plain = prefilter_numerators();
    for (std::size_t i = 0; i < prefilter_ages; ++i) {
        for (std::size_t j = 0; j < prefilter_moments; ++j) {
            kernels.weights[i * prefilter_moments + j] =
                static_cast<double>(plain[i][j]) / static_cast<double>(prefilter_denominator);
        }
    }
    const PrefilterNumerators enclosed = prefilter_numerators();
    const dsp_core::Enclosure denominator = dsp_core::Enclosure::point(static_cast<double>(prefilter_denominator));
    for (std::size_t i = 0; i < prefilter_ages; ++i) {
        for (std::size_t j = 0; j < prefilter_moments; ++j) {
            // Zero numerators must stay exact zeros here, because filter_enclosures uses that test
            // to skip weights. Other quotients become intervals that hold the true fraction.
            kernels.enclosure_weights[i * prefilter_moments + j] = dsp_core::Enclosure::div_exact_zero(
                dsp_core::Enclosure::point(static_cast<double>(enclosed[i][j])), denominator);
        }
    }
    // Recorded once at build; filter_enclosures passes it to the packed accumulate on each call.
    kernels.avx2 = dsp_core::simd_has_avx2();
    return kernels;
}

void PrefilterKernels::build(PrefilterKernels& destination) {
    destination = build();
}

}  // namespace synth_core::phase_reconstruction
