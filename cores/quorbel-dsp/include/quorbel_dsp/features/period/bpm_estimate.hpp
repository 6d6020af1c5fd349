// BpmEstimate: a merged legacy tempo estimate. The confidence may exceed
// 1.0 after the consensus boosts; method_agreement counts the candidates
// merged into it.
#pragma once

#include <cstdint>

namespace quorbel {

struct BpmEstimate {
    float bpm = 0.0f;
    float confidence = 0.0f;
    std::uint32_t method_agreement = 0;
};

}  // namespace quorbel
