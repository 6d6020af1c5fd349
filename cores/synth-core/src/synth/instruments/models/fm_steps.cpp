#include "synth/instruments/models/fm_steps.hpp"

#include <bit>
#include <cstdint>

namespace synth_core::fm_kernels {

// A kill that fades out ends the voice as one whose carriers have ended
// does. The phases step beside the envelopes: each is a chain of additions
// from sample to sample, independent of the envelopes' chains, so the two
// overlap; the wrap subtracts 1 or 0 (x - 0 is x), which needs no branch.
StepsDone step_voice(const VoiceSteps& s) {
    constexpr double two_pi = 6.283185307179586;
    std::array<AdsrEnvelope, 4> envelope = *s.envelopes;
    const auto sounding = [&] {
        bool any = false;
        for (std::size_t k = 0; k < 4; ++k) {
            any |= s.carriers[k] && !envelope[k].idle();
        }
        return any;
    };
    float kill_gain = *s.kill_gain;
    std::array<double, 4> phase = *s.phases;
    StepsDone done;
    std::array<std::uint32_t, 4> heard{};
    done.ended = !sounding();
    for (std::size_t i = 0; i < s.frames && !done.ended; ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            envelope[k].step();
            s.levels[k][i] = envelope[k].output();
            heard[k] |= std::bit_cast<std::uint32_t>(s.levels[k][i]) << 1;
        }
        s.kill[i] = 1.0f;
        if (s.killing) {
            s.kill[i] = kill_gain;
            kill_gain *= s.kill_factor;
            done.ended = kill_gain < 0.001f;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            s.bases[k][i] = two_pi * phase[k];
            const double next = phase[k] + s.increments[k];
            phase[k] = next - (next >= 1.0 ? 1.0 : 0.0);
        }
        done.count = i + 1;
        done.ended = done.ended || !sounding();
    }
    *s.envelopes = envelope;
    *s.kill_gain = kill_gain;
    *s.phases = phase;
    for (std::size_t k = 0; k < 4; ++k) {
        done.sounding[k] = heard[k] != 0;
    }
    return done;
}

}  // namespace synth_core::fm_kernels
