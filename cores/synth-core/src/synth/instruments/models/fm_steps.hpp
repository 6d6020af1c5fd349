// The FM voice's per-sample stage over a chunk: the four operator envelopes,
// the kill fade and the four phases, stepped in sample order until the
// chunk ends or the voice does. The scalar form is the rule; the AVX2 form
// steps the envelopes four lanes at a time and the phases four lanes at a
// time, each lane with the scalar form's IEEE operations in its order, so
// both give the same bits. Nothing allocates; one voice, one thread.
#pragma once

#include <array>
#include <cstddef>

#include "synth_core/envelope.hpp"

namespace synth_core::fm_kernels {

struct VoiceSteps {
    std::array<AdsrEnvelope, 4>* envelopes = nullptr;  // stepped in place
    std::array<double, 4>* phases = nullptr;           // turns, stepped in place
    float* kill_gain = nullptr;                        // stepped in place while killing
    std::array<bool, 4> carriers{};
    std::array<double, 4> increments{};
    float kill_factor = 1.0f;
    bool killing = false;
    // Per sample, rows of at least `frames` rounded up to a multiple of 4:
    // each envelope's output, 2 pi times each phase, the kill gain.
    std::array<float*, 4> levels{};
    std::array<double*, 4> bases{};
    float* kill = nullptr;
    std::size_t frames = 0;
};

struct StepsDone {
    std::size_t count = 0;  // samples stepped
    bool ended = false;     // the carriers have ended or the kill has faded out
    // Per envelope: an output other than 0 (of either sign) among the
    // samples stepped; a silent operator's chunk needs no sine.
    std::array<bool, 4> sounding{};
};

StepsDone step_voice(const VoiceSteps& steps);
// The AVX2 form (a processor without AVX2 must not call it).
StepsDone step_voice_avx2(const VoiceSteps& steps);

}  // namespace synth_core::fm_kernels
