// The processor's vector features, read once per process (CPUID and
// XGETBV on x86-64: the processor must offer the instructions and the
// operating system must save the wide registers). Kernels that have
// 256-bit or 512-bit variants choose among them with this record. Other
// processors report no feature. Any thread may call it; the first call
// does the detection.
#pragma once

namespace dsp_core {

struct CpuFeatures {
    bool avx = false;
    bool avx2 = false;
    bool avx512f = false;
};

const CpuFeatures& cpu_features();

// The record's AVX2 flag, which selects the four-wide enclosure kernels;
// false while the scalar form is forced.
bool simd_has_avx2();

// Test hook: while set, simd_has_avx2() reports false so that every caller
// takes the scalar form. Any thread; takes effect for later calls.
void force_scalar_simd(bool forced);

}  // namespace dsp_core
