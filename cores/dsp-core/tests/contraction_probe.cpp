// The contraction guard's probe: prints the report of
// enclosure_probe_corpus.hpp. Built with -O2 -mavx2 -mfma and no option but
// those dsp_core passes on to its users; run by the test program only on
// processors with AVX2 and FMA.
#include <cstdio>

#include "enclosure_probe_corpus.hpp"

int main() {
    const std::string report = dsp_core::enclosure_testing::enclosure_probe_report();
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}
