// The tempo ranges and confidence multipliers of the legacy guardrails:
// the preferred range [min, max] of its pair, the soft range widened to
// hold the preferred one, and multipliers that count only when finite and
// not negative. Ranges include both ends; min and max ignore NaN.
#pragma once

#include "quorbel_dsp/features/period/legacy_bpm.hpp"

namespace quorbel::detail {

struct BpmRange {
    float lo = 0.0f;
    float hi = 0.0f;
    bool contains(float bpm) const { return bpm >= lo && bpm <= hi; }
};

struct GuardrailRanges {
    BpmRange preferred;
    BpmRange soft;
    float preferred_multiplier = 0.0f;
    float soft_multiplier = 0.0f;
    float outside_multiplier = 0.0f;
};

GuardrailRanges guardrail_ranges(const LegacyGuardrails& guardrails);

// 0 for a non-finite BPM, else the multiplier of the first range holding it.
float guardrail_multiplier(const GuardrailRanges& ranges, float bpm);

}  // namespace quorbel::detail
