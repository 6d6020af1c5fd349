// Memory figures of the bench process, in MiB.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// Resets the peak resident size (VmHWM) to the present one: writing 5 to
// /proc/self/clear_refs.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A size field of /proc/self/status such as "VmRSS:" or "VmHWM:"; 0 when
// the field is absent.
inline double status_mib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            double kib = 0.0;
            status >> kib;
            return kib / 1024.0;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0.0;
}

inline double resident_mib() { return status_mib("VmRSS:"); }
// The peak since the last reset_peak (or since the start).
inline double peak_mib() { return status_mib("VmHWM:"); }

// The peak of the whole run (getrusage), which reset_peak does not touch.
inline double lifetime_peak_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

}  // namespace bench
