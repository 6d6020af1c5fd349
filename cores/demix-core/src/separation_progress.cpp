/*
 * Delivers a progress report to the request's callback, or nothing once the request is cancelled
 * or when no callable is set.
 */
#include <algorithm>
#include <cmath>

#include "demix_core/separation_request.hpp"

namespace demix_core {

void report_separation_progress(const SeparationRequest& request, std::uint8_t stage, float fraction) {
    // NaN and infinities become 0, while 1.5 becomes 1.
    const float clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
    if (request.is_cancelled() || !request.progress || !*request.progress) {
        return;
    }
    (*request.progress)(SeparationProgress{std::nullopt, std::nullopt, clamped, stage});
}

}  // namespace demix_core
