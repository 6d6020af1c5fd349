#include <algorithm>
#include <cmath>

#include "tonality_core/key_analysis.hpp"

namespace tonality_core {

// Windows of L = clamp(window_seconds, 4, 12) seconds every max(L / 2, 1)
// seconds, the last one cut at the end: a 10-second piece with L = 4 gives
// (0, 4), (2, 6), (4, 8), (6, 10), (8, 10).
std::vector<KeyWindow> key_analysis_windows(const KeyAnalysisSettings& settings, float duration_seconds) {
    std::vector<KeyWindow> windows;
    if (!std::isfinite(duration_seconds)) {
        return windows;
    }
    const float length = std::clamp(settings.window_seconds, 4.0F, 12.0F);
    if (!(length < duration_seconds)) {
        windows.push_back({0.0F, duration_seconds});
        return windows;
    }
    const float hop = std::max(length / 2.0F, 1.0F);
    float t = 0.0F;
    while (t < duration_seconds) {
        windows.push_back({t, std::min(duration_seconds, t + length)});
        const float next = t + hop;
        if (!(next > t)) {
            break;  // the hop no longer moves t at this magnitude
        }
        t = next;
    }
    return windows;
}

}  // namespace tonality_core
