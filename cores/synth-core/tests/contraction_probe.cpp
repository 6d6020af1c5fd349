// The contraction guard's probe: the reconstructed sources' kernels compiled
// with AVX-512F and FMA available, printing the guard's report.
#include <cstdio>

#include "phase_contraction_report.hpp"

int main() {
    const std::string report = phase_contraction::phase_contraction_report();
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}
