// BpmCandidate: one tempo hypothesis of the legacy estimators, a BPM and a
// confidence (0..1 after normalisation). Lists are best first.
#pragma once

namespace quorbel {

struct BpmCandidate {
    float bpm = 0.0f;
    float confidence = 0.0f;
};

}  // namespace quorbel
