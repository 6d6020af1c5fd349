/*
 * Detects which AVX levels are usable on x86, where both the processor and the operating system
 * must support them; other targets report the defaults. Detection runs once, on the first query. A
 * separate switch makes simd_has_avx2 answer false at run time without altering the detected
 * features.
 */
#include "dsp_core/cpu_features.hpp"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace dsp_core {

namespace {

// Relaxed access suffices, as the flag guards no other data.
std::atomic<bool> scalar_simd_forced{false};

#if defined(__x86_64__) || defined(__i386__)
CpuFeatures detect_cpu_features() {
    constexpr unsigned osxsave_bit = 1u << 27;  // leaf 1, ecx
    constexpr unsigned avx_bit = 1u << 28;      // leaf 1, ecx
    constexpr unsigned avx2_bit = 1u << 5;      // leaf 7, ebx
    constexpr unsigned avx512f_bit = 1u << 16;  // leaf 7, ebx
    constexpr unsigned ymm_state = 0x6;         // XCR0: SSE and AVX state
    constexpr unsigned zmm_state = 0xE6;        // XCR0: plus opmask and both ZMM halves

    CpuFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Without OSXSAVE the xgetbv instruction below would fault, so this must be tested first.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & osxsave_bit) == 0) {
        return features;
    }
    const bool avx_cpu = (ecx & avx_bit) != 0;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    const bool ymm_saved = (xcr0_low & ymm_state) == ymm_state;
    const bool zmm_saved = (xcr0_low & zmm_state) == zmm_state;
    features.avx = avx_cpu && ymm_saved;
    // Leaf 7 may be read only if the processor reports it; otherwise the registers would hold
    // unrelated data.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        features.avx2 = features.avx && (ebx & avx2_bit) != 0;
        features.avx512f = features.avx && zmm_saved && (ebx & avx512f_bit) != 0;
    }
    return features;
}
#else
CpuFeatures detect_cpu_features() { return {}; }
#endif

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect_cpu_features();
    return features;
}

bool simd_has_avx2() { return cpu_features().avx2 && !scalar_simd_forced.load(std::memory_order_relaxed); }

void force_scalar_simd(bool forced) { scalar_simd_forced.store(forced, std::memory_order_relaxed); }

}  // namespace dsp_core
