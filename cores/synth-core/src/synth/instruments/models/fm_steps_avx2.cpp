// The AVX2 voice steps: the four envelopes in the lanes of one 128-bit
// vector, each lane's target and coefficient those of its stage, so a sample
// is one subtraction, one multiplication and one addition for all four; a
// stage change (rare: a few per note) is applied lane by lane as the
// envelope's own step applies it. The four phases share one 256-bit vector.
// Every 4 samples the lanes are transposed into the per-operator rows.
// Compiled for AVX2 only and kept out of unity batches so the instruction
// set stays in this file.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "synth/instruments/models/fm_steps.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace synth_core::fm_kernels {

#if defined(__x86_64__)
namespace {

// Each lane's stage rule as numbers: level += (target - level) x
// coefficient, then a change of stage where the level reaches `rise` from
// below (the attack) or `fall` from above (the decay, the release); NaN
// never compares, so it marks a bound a stage does not have. An idle lane
// holds +0, which target 0 and coefficient 0 keep.
struct LaneRules {
    alignas(16) float target[4];
    alignas(16) float coefficient[4];
    alignas(16) float rise[4];
    alignas(16) float fall[4];
};

void rules_of(const std::array<AdsrEnvelope, 4>& envelopes, LaneRules& r) {
    constexpr float none = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t k = 0; k < 4; ++k) {
        const AdsrEnvelope& e = envelopes[k];
        r.rise[k] = none;
        r.fall[k] = none;
        switch (e.stage) {
            case EnvelopeStage::Idle:
                r.target[k] = 0.0f;
                r.coefficient[k] = 0.0f;
                break;
            case EnvelopeStage::Attack:
                r.target[k] = 1.3f;
                r.coefficient[k] = e.attack_coefficient;
                r.rise[k] = 1.0f;
                break;
            case EnvelopeStage::Decay:
                r.target[k] = e.sustain - 0.001f;
                r.coefficient[k] = e.decay_coefficient;
                r.fall[k] = e.sustain;
                break;
            case EnvelopeStage::Sustain:
                r.target[k] = e.sustain;
                r.coefficient[k] = e.decay_coefficient;
                break;
            case EnvelopeStage::Release:
                r.target[k] = -0.0001f;
                r.coefficient[k] = e.release_coefficient;
                r.fall[k] = 0.0001f;
                break;
        }
    }
}

}  // namespace

__attribute__((target("avx2"))) StepsDone step_voice_avx2(const VoiceSteps& s) {
    std::array<AdsrEnvelope, 4>& envelope = *s.envelopes;
    for (const AdsrEnvelope& e : envelope) {
        if (e.idle() && std::bit_cast<std::uint32_t>(e.level) != 0) {
            return step_voice(s);  // outside the lanes' rule: an idle level other than +0
        }
    }
    const auto sounding = [&] {
        bool any = false;
        for (std::size_t k = 0; k < 4; ++k) {
            any |= s.carriers[k] && !envelope[k].idle();
        }
        return any;
    };
    StepsDone done;
    done.ended = !sounding();
    if (done.ended) {
        return done;
    }
    LaneRules rules;
    rules_of(envelope, rules);
    __m128 target = _mm_load_ps(rules.target);
    __m128 coefficient = _mm_load_ps(rules.coefficient);
    __m128 rise = _mm_load_ps(rules.rise);
    __m128 fall = _mm_load_ps(rules.fall);
    alignas(16) float lanes[4] = {envelope[0].level, envelope[1].level, envelope[2].level, envelope[3].level};
    __m128 level = _mm_load_ps(lanes);
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    __m256d phase = _mm256_loadu_pd(s.phases->data());
    const __m256d increment = _mm256_loadu_pd(s.increments.data());
    const __m256d two_pi = _mm256_set1_pd(6.283185307179586);
    const __m256d whole = _mm256_set1_pd(1.0);
    float kill_gain = *s.kill_gain;
    __m128 heard = zero;
    for (std::size_t start = 0; start < s.frames && !done.ended; start += 4) {
        __m128 out[4] = {zero, zero, zero, zero};
        __m256d base[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        const std::size_t group = std::min<std::size_t>(4, s.frames - start);
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j) {
            if (j == group || done.ended) {
                break;
            }
            const std::size_t i = start + j;
            const __m128 next = _mm_add_ps(level, _mm_mul_ps(_mm_sub_ps(target, level), coefficient));
            const int changed =
                _mm_movemask_ps(_mm_or_ps(_mm_cmp_ps(next, rise, _CMP_GE_OQ), _mm_cmp_ps(next, fall, _CMP_LE_OQ)));
            level = next;
            if (changed != 0) {
                _mm_store_ps(lanes, next);
                for (std::size_t k = 0; k < 4; ++k) {
                    if ((changed >> k & 1) == 0) {
                        continue;
                    }
                    AdsrEnvelope& e = envelope[k];
                    switch (e.stage) {
                        case EnvelopeStage::Attack:
                            lanes[k] = 1.0f;
                            e.stage = EnvelopeStage::Decay;
                            break;
                        case EnvelopeStage::Decay: e.stage = EnvelopeStage::Sustain; break;
                        case EnvelopeStage::Release:
                            lanes[k] = 0.0f;
                            e.stage = EnvelopeStage::Idle;
                            break;
                        case EnvelopeStage::Idle:
                        case EnvelopeStage::Sustain: break;
                    }
                }
                level = _mm_load_ps(lanes);
                rules_of(envelope, rules);
                target = _mm_load_ps(rules.target);
                coefficient = _mm_load_ps(rules.coefficient);
                rise = _mm_load_ps(rules.rise);
                fall = _mm_load_ps(rules.fall);
                done.ended = !sounding();
            }
            // The output clamp: below 0 gives 0, above 1 gives 1, else (NaN
            // too) the level; max and min return their second operand
            // unless the first compares greater (less).
            out[j] = _mm_min_ps(one, _mm_max_ps(zero, level));
            heard = _mm_or_ps(heard, out[j]);
            s.kill[i] = 1.0f;
            if (s.killing) {
                s.kill[i] = kill_gain;
                kill_gain *= s.kill_factor;
                done.ended = done.ended || kill_gain < 0.001f;
            }
            base[j] = _mm256_mul_pd(two_pi, phase);
            const __m256d stepped = _mm256_add_pd(phase, increment);
            // next >= 1 ? next - 1 : next, both sides formed at once.
            phase = _mm256_blendv_pd(stepped, _mm256_sub_pd(stepped, whole), _mm256_cmp_pd(stepped, whole, _CMP_GE_OQ));
            done.count = i + 1;
        }
        _MM_TRANSPOSE4_PS(out[0], out[1], out[2], out[3]);
        for (std::size_t k = 0; k < 4; ++k) {
            _mm_storeu_ps(s.levels[k] + start, out[k]);
        }
        const __m256d low01 = _mm256_unpacklo_pd(base[0], base[1]);
        const __m256d high01 = _mm256_unpackhi_pd(base[0], base[1]);
        const __m256d low23 = _mm256_unpacklo_pd(base[2], base[3]);
        const __m256d high23 = _mm256_unpackhi_pd(base[2], base[3]);
        _mm256_storeu_pd(s.bases[0] + start, _mm256_permute2f128_pd(low01, low23, 0x20));
        _mm256_storeu_pd(s.bases[1] + start, _mm256_permute2f128_pd(high01, high23, 0x20));
        _mm256_storeu_pd(s.bases[2] + start, _mm256_permute2f128_pd(low01, low23, 0x31));
        _mm256_storeu_pd(s.bases[3] + start, _mm256_permute2f128_pd(high01, high23, 0x31));
    }
    _mm_store_ps(lanes, level);
    for (std::size_t k = 0; k < 4; ++k) {
        envelope[k].level = lanes[k];
    }
    alignas(16) float heard_lanes[4];
    _mm_store_ps(heard_lanes, heard);
    for (std::size_t k = 0; k < 4; ++k) {
        done.sounding[k] = (std::bit_cast<std::uint32_t>(heard_lanes[k]) << 1) != 0;
    }
    *s.kill_gain = kill_gain;
    _mm256_storeu_pd(s.phases->data(), phase);
    return done;
}
#else
StepsDone step_voice_avx2(const VoiceSteps& s) { return step_voice(s); }
#endif

}  // namespace synth_core::fm_kernels
