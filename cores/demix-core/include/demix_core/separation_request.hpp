// The caller's options for one separation and the progress reports it
// receives. The callback is called on the separating thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "onnx_core/cancel_token.hpp"

namespace demix_core {

enum class SeparationMode : std::uint8_t {
    TwoStem = 1,
    SixStemExperimental = 2,
};

struct SeparationProgress {
    std::optional<std::size_t> current;  // segments finished (stage 4 only)
    std::optional<std::size_t> total;    // segments of the run (stage 4 only)
    float fraction = 0.0f;               // of the whole separation, 0..1
    std::uint8_t stage = 0;              // 1 input, 2 model check, 3 session, 4 segments, 5 files, 6 done
};

using SeparationProgressCallback = std::function<void(const SeparationProgress&)>;

struct SeparationRequest {
    std::optional<std::uint32_t> output_sample_rate;  // Hz; must be 44,100 when present
    std::shared_ptr<const SeparationProgressCallback> progress;
    std::optional<onnx_core::CancelToken> cancel;
    SeparationMode mode = SeparationMode::SixStemExperimental;

    bool is_cancelled() const { return cancel.has_value() && cancel->is_cancelled(); }
};

// Sends {fraction, stage} unless the token is set: a fraction that is not
// finite becomes 0, others are clamped to [0, 1].
void report_separation_progress(const SeparationRequest& request, std::uint8_t stage, float fraction);

}  // namespace demix_core
