// The piano model: construction, voice start, the modal layer's mode set-up,
// strike and per-frame render, the sampled layer, and the instrument
// operations.
#include "synth_core/piano.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <immintrin.h>

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/interpolate/catmull_rom.hpp"

namespace synth_core {

namespace {

// Replaces a non-finite value with the fallback before clamping, because std::clamp would pass a
// NaN straight through. An infinity therefore also becomes the fallback and not the nearer bound:
// for brightness, +inf gives 0.62 while 7.0 gives 1.0.
float piano_clamp(float value, float fallback, float low, float high) {
    return std::clamp(std::isfinite(value) ? value : fallback, low, high);
}

// The constant is ln(1e-5), so multiplying by the result once a frame brings a level down by 100
// dB after `seconds`. One second at 48000 Hz gives about 0.99976. The 0.001 s floor keeps a zero
// time from dividing by zero.
float decay_multiplier(double seconds, float rate) {
    return static_cast<float>(std::exp(-11.512925 / (std::max(seconds, 0.001) * rate)));
}

// 2^(cents/1200) with non-finite as 0, at least -9600, and 256 above 9600.
double cents_factor(double cents) {
    if (!std::isfinite(cents)) {
        cents = 0.0;
    }
    cents = std::max(cents, -9600.0);
    // 9600 cents are eight octaves, so 256 = 2^8 meets the curve at the bound and the result stays
    // within 1/256 to 256.
    if (cents > 9600.0) {
        return 256.0;
    }
    return std::exp2(cents / 1200.0);
}

// Returns the pitch in semitones on the key scale: key 60 with tune_cents 10 and 50 cents gives
// 60.6. A non-finite sum falls back to 69, which callers turn into 440 Hz, and the clamp keeps
// their exp2 in a finite range.
double piano_pitch(std::uint8_t key, float tune_cents, float cents) {
    const double p = static_cast<double>(key) + tune_cents / 100.0 + cents / 100.0;
    return std::clamp(std::isfinite(p) ? p : 69.0, -150.0, 150.0);
}

// Of the controls, the envelope takes just the release time. Sanitized controls already lie within
// 20 to 5000 ms, so the wider clamp here leaves them as they are.
AdsrSettings sampled_envelope_settings(const PianoControls& controls) {
    return {0.5f, 1.0f, 1.0f, piano_clamp(controls.release_ms, 250.0f, 2.0f, 30000.0f)};
}

// Works on its own copy and returns it, so the caller's settings stay untouched and the
// constructor can use it in its initialiser list.
PianoControls sanitized_piano(PianoControls controls) {
    controls.sanitize();
    return controls;
}

// Gives every voice the same kind of layer: the sampled one when there is a bank, otherwise a
// modal voice on the heap. The other methods tell the two apart by whether `modal` is set. The
// count is held to 1 to 64, so the pool gets at least one voice.
std::vector<PianoVoice> build_piano_voices(std::size_t count, const std::shared_ptr<const PianoBank>& bank,
                                           const PianoControls& controls, float rate) {
    std::vector<PianoVoice> voices(std::clamp<std::size_t>(count, 1, 64));
    for (PianoVoice& voice : voices) {
        // The constant is ln(0.001), so a fade falls to 0.001 in 3 ms, the level at which
        // render_add ends the voice. At 48000 Hz that is 144 frames with a factor of about 0.953.
        voice.fade_coef = std::exp(-6.9077554f / (std::max(rate, 8000.0f) * 0.003f));
        if (bank) {
            voice.sampled.zones = bank->zones;
            voice.sampled.zone_map = bank->zone_map;
            voice.sampled.sample_rate = rate;
            voice.sampled.controls = controls;
            AdsrSettings settings = sampled_envelope_settings(controls);
            voice.sampled.envelope = AdsrEnvelope::create(settings, rate);
            // Reads the current zone, the output rate and the tuning, so it has to come after the
            // assignments above and needs a bank with at least one zone.
            voice.sampled.compute_step();
        } else {
            voice.modal = std::make_unique<ModalPianoVoice>(rate);
            // The modes are not tuned yet. The strike that starts the voice calls set_up_modes
            // with the controls stored here.
            voice.modal->controls = controls;
            // Lies outside the range 1 to 4 that sounding() accepts for a sampled voice. A modal
            // voice is judged by its own flags, so this value stays unchanged.
            voice.state = 5;
        }
    }
    return voices;
}

static_assert(piano_mode_limit % 4 == 0, "the wide mode step reads whole groups of four");

// Four modes' rotation by (c, s), renormalised by (3 - |z|^2) / 2.
struct TurnedPianoStrings {
    // The coordinate that is heard. Rest is (y, x) = (0, 1), so a string starts like a sine from
    // zero.
    __m256d y;
    __m256d x;
};
__attribute__((target("avx2"), always_inline)) inline TurnedPianoStrings turned_piano_strings(__m256d y, __m256d x,
                                                                                               const double* sines,
                                                                                               const double* cosines) {
    const __m256d s = _mm256_loadu_pd(sines);
    const __m256d c = _mm256_loadu_pd(cosines);
    const __m256d ny = _mm256_add_pd(_mm256_mul_pd(x, s), _mm256_mul_pd(y, c));
    const __m256d nx = _mm256_sub_pd(_mm256_mul_pd(x, c), _mm256_mul_pd(y, s));
    // One Newton step towards length 1, which stops rounding errors from making the oscillator
    // grow or die over millions of frames. A squared length of 1.02 gives the factor 0.99 and a
    // new squared length of about 0.9997, without a square root or a division.
    const __m256d r = _mm256_mul_pd(
        _mm256_sub_pd(_mm256_set1_pd(3.0), _mm256_add_pd(_mm256_mul_pd(nx, nx), _mm256_mul_pd(ny, ny))),
        _mm256_set1_pd(0.5));
    return {_mm256_mul_pd(ny, r), _mm256_mul_pd(nx, r)};
}

// The frames of a run that render_add_wide steps at once: their modes'
// contributions (frame by frame, piano_mode_limit floats a frame, per
// channel) stay in the first-level cache.
constexpr std::size_t piano_run_frames = 64;

// `frames` frames (at most piano_run_frames) of the modes in four lanes of
// AVX2, each lane the scalar step's arithmetic in its order (no
// contraction): decays, hammer smoothing, the two strings' contributions
// before they turn, the renormalised rotations. Frame i's contribution of
// mode m goes to to_left / to_right[i * piano_mode_limit + m], for the
// caller to add in mode order, and whether some mode is still audible after
// it (a NaN level counts as audible) to audible[i]. Every lane is stepped;
// the lanes past the mode count are put back as they were at the end.
__attribute__((target("avx2"))) void step_piano_mode_run(ModalPianoVoice& v, std::size_t frames, float* to_left,
                                                         float* to_right, bool* audible) {
    const std::size_t count = v.mode_count;
    // Rounds up to whole groups: 18 modes take 5 groups, and the last one starts at mode 16 with
    // two lanes in use.
    const std::size_t groups = (count + 3) / 4;
    // After release both level parts decay at the release rate. The tables are picked once for the
    // run, so `released` must not change within it.
    const float* k_first = v.released ? v.k_release.data() : v.k_prompt.data();
    const float* k_second = v.released ? v.k_release.data() : v.k_after.data();
    const __m128 hammer = _mm_set1_ps(v.hammer_coef);
    const __m128 near = _mm_set1_ps(0.64f);
    const __m128 far = _mm_set1_ps(0.36f);
    // Minus zero has just the sign bit set, so and-not with it gives the absolute value.
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 floor_level = _mm_set1_ps(1e-5f);
    // With no modes, the start of the last group below would wrap around below zero, so this has
    // to return first.
    if (groups == 0) {
        std::fill_n(audible, frames, false);
        return;
    }
    // The last group's lanes to step, and its values to put back in the others.
    const std::size_t last = 4 * (groups - 1);
    // All ones in the lanes below the mode count. With 18 modes, `last` is 16 and the lane numbers
    // 0 to 3 are compared with 2, which keeps lanes 0 and 1.
    const __m128 keep_f = _mm_castsi128_ps(
        _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(static_cast<int>(count - last))));
    // Sign extension turns each 32-bit all-ones or zero word into a 64-bit one, so the same lanes
    // are chosen for the doubles.
    const __m256d keep_d = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(keep_f)));
    // The loop writes whole groups, so the last group's old values are saved here. The one-by-one
    // step does not touch modes past the count, and neither may this one in its final result.
    const __m256d kept_y1 = _mm256_loadu_pd(v.y1.data() + last);
    const __m256d kept_x1 = _mm256_loadu_pd(v.x1.data() + last);
    const __m256d kept_y2 = _mm256_loadu_pd(v.y2.data() + last);
    const __m256d kept_x2 = _mm256_loadu_pd(v.x2.data() + last);
    const __m128 kept_prompt = _mm_loadu_ps(v.prompt.data() + last);
    const __m128 kept_after = _mm_loadu_ps(v.after.data() + last);
    const __m128 kept_env = _mm_loadu_ps(v.env.data() + last);
    for (std::size_t i = 0; i < frames; ++i) {
        __m128 heard = _mm_setzero_ps();
        float* frame_left = to_left + i * piano_mode_limit;
        float* frame_right = to_right + i * piano_mode_limit;
        for (std::size_t m = 0; m < 4 * groups; m += 4) {
            // Decay comes before the output, as in render_frame, so the first frame after a strike
            // is already one decay step down.
            const __m128 prompt = _mm_mul_ps(_mm_loadu_ps(v.prompt.data() + m), _mm_loadu_ps(k_first + m));
            const __m128 after = _mm_mul_ps(_mm_loadu_ps(v.after.data() + m), _mm_loadu_ps(k_second + m));
            const __m128 sum = _mm_add_ps(prompt, after);
            const __m128 env0 = _mm_loadu_ps(v.env.data() + m);
            // The envelope moves a fixed fraction of the way to the sum of the two level parts
            // each frame. A strike raises that sum at once, and this smoothing turns the jump into
            // the hammer's short onset.
            const __m128 env = _mm_add_ps(env0, _mm_mul_ps(_mm_sub_ps(sum, env0), hammer));
            // Reads the strings before they turn, so a voice struck from rest outputs zero from
            // its modes in its first frame.
            const __m128 a = _mm256_cvtpd_ps(_mm256_loadu_pd(v.y1.data() + m));
            const __m128 b = _mm256_cvtpd_ps(_mm256_loadu_pd(v.y2.data() + m));
            // The first string leans left and the second right. The weights add up to 1 on each
            // side, so two strings in unison sound the same in both channels.
            _mm_storeu_ps(frame_left + m, _mm_mul_ps(env, _mm_add_ps(_mm_mul_ps(near, a), _mm_mul_ps(far, b))));
            _mm_storeu_ps(frame_right + m, _mm_mul_ps(env, _mm_add_ps(_mm_mul_ps(far, a), _mm_mul_ps(near, b))));
            const TurnedPianoStrings one = turned_piano_strings(
                _mm256_loadu_pd(v.y1.data() + m), _mm256_loadu_pd(v.x1.data() + m), v.s1.data() + m, v.c1.data() + m);
            const TurnedPianoStrings two = turned_piano_strings(
                _mm256_loadu_pd(v.y2.data() + m), _mm256_loadu_pd(v.x2.data() + m), v.s2.data() + m, v.c2.data() + m);
            _mm256_storeu_pd(v.y1.data() + m, one.y);
            _mm256_storeu_pd(v.x1.data() + m, one.x);
            _mm256_storeu_pd(v.y2.data() + m, two.y);
            _mm256_storeu_pd(v.x2.data() + m, two.x);
            _mm_storeu_ps(v.prompt.data() + m, prompt);
            _mm_storeu_ps(v.after.data() + m, after);
            _mm_storeu_ps(v.env.data() + m, env);
            // std::max(|prompt + after|, |env|): the second only when the
            // first is below it, so a NaN first stays and a NaN second is
            // passed over.
            const __m128 first = _mm_andnot_ps(sign, sum);
            const __m128 second = _mm_andnot_ps(sign, env);
            const __m128 level = _mm_blendv_ps(first, second, _mm_cmplt_ps(first, second));
            const __m128 loud = _mm_cmpnlt_ps(level, floor_level);
            // In the last group the lanes past the count are masked out, since whatever they hold
            // must not keep the voice alive.
            heard = _mm_or_ps(heard, m == last ? _mm_and_ps(keep_f, loud) : loud);
        }
        audible[i] = _mm_movemask_ps(heard) != 0;
    }
    // The used lanes take the stepped values and the others get their saved ones back, for each of
    // the seven state arrays.
    _mm256_storeu_pd(v.y1.data() + last, _mm256_blendv_pd(kept_y1, _mm256_loadu_pd(v.y1.data() + last), keep_d));
    _mm256_storeu_pd(v.x1.data() + last, _mm256_blendv_pd(kept_x1, _mm256_loadu_pd(v.x1.data() + last), keep_d));
    _mm256_storeu_pd(v.y2.data() + last, _mm256_blendv_pd(kept_y2, _mm256_loadu_pd(v.y2.data() + last), keep_d));
    _mm256_storeu_pd(v.x2.data() + last, _mm256_blendv_pd(kept_x2, _mm256_loadu_pd(v.x2.data() + last), keep_d));
    _mm_storeu_ps(v.prompt.data() + last, _mm_blendv_ps(kept_prompt, _mm_loadu_ps(v.prompt.data() + last), keep_f));
    _mm_storeu_ps(v.after.data() + last, _mm_blendv_ps(kept_after, _mm_loadu_ps(v.after.data() + last), keep_f));
    _mm_storeu_ps(v.env.data() + last, _mm_blendv_ps(kept_env, _mm_loadu_ps(v.env.data() + last), keep_f));
}

// Eight doubles rounded to floats (as _mm512_cvtpd_ps, whose undefined
// upper part the compiler warns of).
__attribute__((target("avx512f,avx512vl"), always_inline)) inline __m256 piano_floats8(__m512d x) {
    return _mm512_maskz_cvtpd_ps(static_cast<__mmask8>(0xFF), x);
}

// Eight modes' rotation by (c, s) in one 512-bit register, the arithmetic
// of turned_piano_strings.
struct TurnedPianoStrings8 {
    __m512d y;
    __m512d x;
};
__attribute__((target("avx512f,avx512vl"), always_inline)) inline TurnedPianoStrings8 turned_piano_strings8(
    __m512d y, __m512d x, const double* sines, const double* cosines) {
    const __m512d s = _mm512_loadu_pd(sines);
    const __m512d c = _mm512_loadu_pd(cosines);
    const __m512d ny = _mm512_add_pd(_mm512_mul_pd(x, s), _mm512_mul_pd(y, c));
    const __m512d nx = _mm512_sub_pd(_mm512_mul_pd(x, c), _mm512_mul_pd(y, s));
    // The operations keep the order used for four lanes and in render_frame. Floating-point
    // results depend on that order, so a change here has to be made in all three places to keep
    // them equal.
    const __m512d r = _mm512_mul_pd(
        _mm512_sub_pd(_mm512_set1_pd(3.0), _mm512_add_pd(_mm512_mul_pd(nx, nx), _mm512_mul_pd(ny, ny))),
        _mm512_set1_pd(0.5));
    return {_mm512_mul_pd(ny, r), _mm512_mul_pd(nx, r)};
}

// The first `lanes` lanes (all eight from 8 on) as a bit mask.
inline unsigned piano_lane_mask(std::size_t lanes) { return lanes >= 8 ? 0xFFu : (1u << lanes) - 1u; }

// A bit mask's eight lanes as a vector of all-ones and zero words.
__attribute__((target("avx2"))) inline __m256i piano_lane_vector8(unsigned mask) {
    // Each lane tests its own bit, so mask 5 sets lanes 0 and 2 to all ones.
    const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(mask)), bits), bits);
}

// step_piano_mode_run with AVX-512, for a mode count that `Wide` groups of
// eight modes and, with `Tail`, one group of four cover (the count past
// the groups before the last). Every mode's state stays in registers
// through the run and goes back to the voice at its end, the lanes past
// the count left as they were; each lane's arithmetic and the
// contributions and audible flags are those of the four-lane step.
template <std::size_t Wide, bool Tail>
__attribute__((target("avx512f,avx512vl"))) void step_piano_modes_held(ModalPianoVoice& v, std::size_t frames,
                                                              float* to_left, float* to_right, bool* audible) {
    // The first mode of the four-lane group: 16 when Wide is 2.
    constexpr std::size_t tail = 8 * Wide;
    const std::size_t count = v.mode_count;
    const float* k_first = v.released ? v.k_release.data() : v.k_prompt.data();
    const float* k_second = v.released ? v.k_release.data() : v.k_after.data();
    const __m256 hammer = _mm256_set1_ps(v.hammer_coef);
    const __m256 near = _mm256_set1_ps(0.64f);
    const __m256 far = _mm256_set1_ps(0.36f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 floor_level = _mm256_set1_ps(1e-5f);
    // One element more than the groups need, because Wide is 0 for up to four modes and an array
    // may not have length zero.
    __m512d y1[Wide + 1], x1[Wide + 1], y2[Wide + 1], x2[Wide + 1];  // NOLINT: registers, loaded for every group
    __m256 prompt[Wide + 1], after[Wide + 1], env[Wide + 1];          // NOLINT: as y1
    unsigned lanes[Wide + 1];                                         // NOLINT: as y1
    for (std::size_t g = 0; g < Wide; ++g) {
        y1[g] = _mm512_loadu_pd(v.y1.data() + 8 * g);
        x1[g] = _mm512_loadu_pd(v.x1.data() + 8 * g);
        y2[g] = _mm512_loadu_pd(v.y2.data() + 8 * g);
        x2[g] = _mm512_loadu_pd(v.x2.data() + 8 * g);
        prompt[g] = _mm256_loadu_ps(v.prompt.data() + 8 * g);
        after[g] = _mm256_loadu_ps(v.after.data() + 8 * g);
        env[g] = _mm256_loadu_ps(v.env.data() + 8 * g);
        // The count minus the modes before this group. With 13 modes, group 0 gets all eight lanes
        // and group 1 gets five, the mask 0x1F.
        lanes[g] = piano_lane_mask(count - 8 * g);
    }
    // Zeroed so that the variables hold a value even when there is no tail group to load.
    __m256d ty1 = _mm256_setzero_pd(), tx1 = ty1, ty2 = ty1, tx2 = ty1;
    __m128 tprompt = _mm_setzero_ps(), tafter = tprompt, tenv = tprompt;
    unsigned tail_lanes = 0;
    if constexpr (Tail) {
        ty1 = _mm256_loadu_pd(v.y1.data() + tail);
        tx1 = _mm256_loadu_pd(v.x1.data() + tail);
        ty2 = _mm256_loadu_pd(v.y2.data() + tail);
        tx2 = _mm256_loadu_pd(v.x2.data() + tail);
        tprompt = _mm_loadu_ps(v.prompt.data() + tail);
        tafter = _mm_loadu_ps(v.after.data() + tail);
        tenv = _mm_loadu_ps(v.env.data() + tail);
        tail_lanes = piano_lane_mask(count - tail);
    }
    for (std::size_t i = 0; i < frames; ++i) {
        unsigned heard = 0;
        float* frame_left = to_left + i * piano_mode_limit;
        float* frame_right = to_right + i * piano_mode_limit;
#pragma GCC unroll 4
        for (std::size_t g = 0; g < Wide; ++g) {
            const std::size_t m = 8 * g;
            // The new levels stay in registers. Within the frame loop only the contribution rows
            // and the audible flags are written to memory, so the voice's fields are out of date
            // until the stores after the loop.
            prompt[g] = _mm256_mul_ps(prompt[g], _mm256_loadu_ps(k_first + m));
            after[g] = _mm256_mul_ps(after[g], _mm256_loadu_ps(k_second + m));
            const __m256 sum = _mm256_add_ps(prompt[g], after[g]);
            env[g] = _mm256_add_ps(env[g], _mm256_mul_ps(_mm256_sub_ps(sum, env[g]), hammer));
            const __m256 a = piano_floats8(y1[g]);
            const __m256 b = piano_floats8(y2[g]);
            _mm256_storeu_ps(frame_left + m,
                             _mm256_mul_ps(env[g], _mm256_add_ps(_mm256_mul_ps(near, a), _mm256_mul_ps(far, b))));
            _mm256_storeu_ps(frame_right + m,
                             _mm256_mul_ps(env[g], _mm256_add_ps(_mm256_mul_ps(far, a), _mm256_mul_ps(near, b))));
            const TurnedPianoStrings8 one = turned_piano_strings8(y1[g], x1[g], v.s1.data() + m, v.c1.data() + m);
            const TurnedPianoStrings8 two = turned_piano_strings8(y2[g], x2[g], v.s2.data() + m, v.c2.data() + m);
            y1[g] = one.y;
            x1[g] = one.x;
            y2[g] = two.y;
            x2[g] = two.x;
            const __m256 first = _mm256_andnot_ps(sign, sum);
            const __m256 second = _mm256_andnot_ps(sign, env[g]);
            // The ordered less-than is false when either side is NaN, so the first value is kept
            // then, as std::max does in render_frame.
            const __m256 level = _mm256_blendv_ps(first, second, _mm256_cmp_ps(first, second, _CMP_LT_OS));
            // "Not less than" is true for a NaN, so a broken level counts as audible. The mask
            // drops the lanes past the mode count.
            heard |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(level, floor_level, _CMP_NLT_US))) &
                     lanes[g];
        }
        if constexpr (Tail) {
            const __m128 t_prompt = _mm_mul_ps(tprompt, _mm_loadu_ps(k_first + tail));
            const __m128 t_after = _mm_mul_ps(tafter, _mm_loadu_ps(k_second + tail));
            tprompt = t_prompt;
            tafter = t_after;
            const __m128 sum = _mm_add_ps(t_prompt, t_after);
            // All eight lanes of the constants hold the same value, so their lower half serves as
            // the four-lane constant at no cost.
            tenv = _mm_add_ps(tenv, _mm_mul_ps(_mm_sub_ps(sum, tenv), _mm256_castps256_ps128(hammer)));
            const __m128 a = _mm256_cvtpd_ps(ty1);
            const __m128 b = _mm256_cvtpd_ps(ty2);
            const __m128 near4 = _mm256_castps256_ps128(near);
            const __m128 far4 = _mm256_castps256_ps128(far);
            _mm_storeu_ps(frame_left + tail, _mm_mul_ps(tenv, _mm_add_ps(_mm_mul_ps(near4, a), _mm_mul_ps(far4, b))));
            _mm_storeu_ps(frame_right + tail, _mm_mul_ps(tenv, _mm_add_ps(_mm_mul_ps(far4, a), _mm_mul_ps(near4, b))));
            const TurnedPianoStrings one = turned_piano_strings(ty1, tx1, v.s1.data() + tail, v.c1.data() + tail);
            const TurnedPianoStrings two = turned_piano_strings(ty2, tx2, v.s2.data() + tail, v.c2.data() + tail);
            ty1 = one.y;
            tx1 = one.x;
            ty2 = two.y;
            tx2 = two.x;
            const __m128 sign4 = _mm256_castps256_ps128(sign);
            const __m128 first = _mm_andnot_ps(sign4, sum);
            const __m128 second = _mm_andnot_ps(sign4, tenv);
            const __m128 level = _mm_blendv_ps(first, second, _mm_cmplt_ps(first, second));
            heard |= static_cast<unsigned>(
                         _mm_movemask_ps(_mm_cmpnlt_ps(level, _mm256_castps256_ps128(floor_level)))) &
                     tail_lanes;
        }
        audible[i] = heard != 0;
    }
    for (std::size_t g = 0; g < Wide; ++g) {
        // The masked stores write just the lanes below the count. Nothing has to be saved
        // beforehand, unlike in the four-lane step, which overwrites its last group and then
        // repairs it.
        const auto keep = static_cast<__mmask8>(lanes[g]);
        _mm512_mask_storeu_pd(v.y1.data() + 8 * g, keep, y1[g]);
        _mm512_mask_storeu_pd(v.x1.data() + 8 * g, keep, x1[g]);
        _mm512_mask_storeu_pd(v.y2.data() + 8 * g, keep, y2[g]);
        _mm512_mask_storeu_pd(v.x2.data() + 8 * g, keep, x2[g]);
        const __m256i keep_f = piano_lane_vector8(lanes[g]);
        _mm256_maskstore_ps(v.prompt.data() + 8 * g, keep_f, prompt[g]);
        _mm256_maskstore_ps(v.after.data() + 8 * g, keep_f, after[g]);
        _mm256_maskstore_ps(v.env.data() + 8 * g, keep_f, env[g]);
    }
    if constexpr (Tail) {
        const __m256i keep_f = piano_lane_vector8(tail_lanes);
        // The store of doubles looks at the top bit of 64-bit lanes, so the 32-bit mask is widened
        // by sign extension.
        const __m256i keep = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(keep_f));
        _mm256_maskstore_pd(v.y1.data() + tail, keep, ty1);
        _mm256_maskstore_pd(v.x1.data() + tail, keep, tx1);
        _mm256_maskstore_pd(v.y2.data() + tail, keep, ty2);
        _mm256_maskstore_pd(v.x2.data() + tail, keep, tx2);
        _mm_maskstore_ps(v.prompt.data() + tail, _mm256_castsi256_si128(keep_f), tprompt);
        _mm_maskstore_ps(v.after.data() + tail, _mm256_castsi256_si128(keep_f), tafter);
        _mm_maskstore_ps(v.env.data() + tail, _mm256_castsi256_si128(keep_f), tenv);
    }
}

static_assert(piano_mode_limit == 20, "the held step's groups cover up to twenty modes");

// The held step for the voice's mode count: eights, and a four for a
// count whose last eight would hold at most four modes.
__attribute__((target("avx512f,avx512vl"))) void step_piano_mode_run_avx512(ModalPianoVoice& v, std::size_t frames,
                                                                   float* to_left, float* to_right, bool* audible) {
    // Picks the smallest cover: 9 modes use one eight and a four, 12 lanes in all, while 13 modes
    // need two eights. The default case takes 17 to 20 modes, as set_up_modes counts no more than
    // piano_mode_limit.
    switch (v.mode_count) {
    case 0:
        std::fill_n(audible, frames, false);
        return;
    case 1: case 2: case 3: case 4:
        step_piano_modes_held<0, true>(v, frames, to_left, to_right, audible);
        return;
    case 5: case 6: case 7: case 8:
        step_piano_modes_held<1, false>(v, frames, to_left, to_right, audible);
        return;
    case 9: case 10: case 11: case 12:
        step_piano_modes_held<1, true>(v, frames, to_left, to_right, audible);
        return;
    case 13: case 14: case 15: case 16:
        step_piano_modes_held<2, false>(v, frames, to_left, to_right, audible);
        return;
    default:
        step_piano_modes_held<2, true>(v, frames, to_left, to_right, audible);
        return;
    }
}

// One run of the voice's mode step.
void step_piano_modes(ModalPianoVoice& v, std::size_t frames, float* to_left, float* to_right, bool* audible) {
    // Whatever is not avx512 runs the AVX2 step, including one_by_one, so callers have to rule
    // that value out first, as render_frame and render_add do.
    if (v.mode_step == PianoModeStep::avx512) {
        step_piano_mode_run_avx512(v, frames, to_left, to_right, audible);
    } else {
        step_piano_mode_run(v, frames, to_left, to_right, audible);
    }
}

// Eight frames' rows of eight contributions (frame f's at
// rows + f * piano_mode_limit) turned so that mode[k] holds mode k of the
// eight frames.
struct TurnedPianoFrames {
    __m256 mode[8];  // NOLINT: registers
};
__attribute__((target("avx2"), always_inline)) inline TurnedPianoFrames turned_piano_frames(const float* rows) {
    __m256 r[8];  // NOLINT: registers, loaded for every frame
    for (std::size_t f = 0; f < 8; ++f) {
        // Loads eight floats from a row of 20. For the block that starts at mode 16 the last four
        // come from the next row, and sum_piano_modes does not add them.
        r[f] = _mm256_loadu_ps(rows + f * piano_mode_limit);
    }
    __m256 t[8];  // NOLINT: as r
    for (std::size_t f = 0; f < 8; f += 2) {
        // First of three transpose stages. With rows a, b, c and so on, this interleaves
        // neighbouring rows within each 128-bit half: a0 b0 a1 b1 | a4 b4 a5 b5, and the high
        // variant a2 b2 a3 b3 | a6 b6 a7 b7.
        t[f] = _mm256_unpacklo_ps(r[f], r[f + 1]);
        t[f + 1] = _mm256_unpackhi_ps(r[f], r[f + 1]);
    }
    __m256 u[8];  // NOLINT: as r
    for (std::size_t f = 0; f < 8; f += 4) {
        // The second stage joins pairs into fours. Mask 0x44 takes the low pair of both inputs,
        // giving a0 b0 c0 d0 | a4 b4 c4 d4, and 0xEE the high pair, giving a1 b1 c1 d1 | a5 b5 c5
        // d5.
        u[f] = _mm256_shuffle_ps(t[f], t[f + 2], 0x44);
        u[f + 1] = _mm256_shuffle_ps(t[f], t[f + 2], 0xEE);
        u[f + 2] = _mm256_shuffle_ps(t[f + 1], t[f + 3], 0x44);
        u[f + 3] = _mm256_shuffle_ps(t[f + 1], t[f + 3], 0xEE);
    }
    TurnedPianoFrames out;
    for (std::size_t k = 0; k < 4; ++k) {
        // The last stage joins the 128-bit halves of the two row groups: the low halves give modes
        // 0 to 3 for all eight frames, the high halves modes 4 to 7.
        out.mode[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
        out.mode[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
    }
    return out;
}

// Each frame's sum of the first `count` modes' contributions, added from 0
// in mode order as render_frame adds them: eight (then four) frames at a
// time, the frames' groups of eight (four) turned so that one register
// holds one mode of the frames. The rows' reads reach up to the next
// multiple of eight past the limit.
__attribute__((target("avx2"))) void sum_piano_modes(const float* contributions, std::size_t count,
                                                     std::size_t frames, float* sums) {
    // Runs on through the three loops, so each continues where the one before stopped. For 15
    // frames that is one block of eight, one of four and three single frames.
    std::size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const float* at = contributions + i * piano_mode_limit;
        __m256 sum = _mm256_setzero_ps();
        for (std::size_t m = 0; m < count; m += 8) {
            const TurnedPianoFrames c = turned_piano_frames(at + m);
            // With 18 modes the block at 16 adds two lanes. Padding and floats from the next row
            // beyond them stay out of the sum. The loop condition makes this at least 1, so
            // mode[0] can be added unchecked.
            const std::size_t lanes = std::min<std::size_t>(8, count - m);
            sum = _mm256_add_ps(sum, c.mode[0]);
            // Added one mode at a time and not in a tree, because floating-point addition rounds
            // differently in another order.
            for (std::size_t k = 1; k < lanes; ++k) {
                sum = _mm256_add_ps(sum, c.mode[k]);
            }
        }
        _mm256_storeu_ps(sums + i, sum);
    }
    for (; i + 4 <= frames; i += 4) {
        const float* at = contributions + i * piano_mode_limit;
        __m128 sum = _mm_setzero_ps();
        for (std::size_t m = 0; m < count; m += 4) {
            // Groups of four do not run past a row, since the row length of 20 is a multiple of
            // four. Only the blocks of eight above need the extra floats at the end.
            __m128 r0 = _mm_loadu_ps(at + m);
            __m128 r1 = _mm_loadu_ps(at + piano_mode_limit + m);
            __m128 r2 = _mm_loadu_ps(at + 2 * piano_mode_limit + m);
            __m128 r3 = _mm_loadu_ps(at + 3 * piano_mode_limit + m);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            const std::size_t lanes = std::min<std::size_t>(4, count - m);
            sum = _mm_add_ps(sum, r0);
            if (lanes > 1) {
                sum = _mm_add_ps(sum, r1);
            }
            if (lanes > 2) {
                sum = _mm_add_ps(sum, r2);
            }
            if (lanes > 3) {
                sum = _mm_add_ps(sum, r3);
            }
        }
        _mm_storeu_ps(sums + i, sum);
    }
    for (; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t m = 0; m < count; ++m) {
            sum += contributions[i * piano_mode_limit + m];
        }
        sums[i] = sum;
    }
}

}  // namespace

PianoModeStep widest_piano_mode_step() {
    // Tested first because the AVX-512 step also relies on AVX2 helpers, such as the tail's
    // rotation and the lane masks.
    if (!dsp_core::simd_has_avx2()) {
        return PianoModeStep::one_by_one;
    }
    // The held step's 256-bit and 128-bit operations use the upper sixteen
    // registers too (AVX-512VL, which every AVX-512 processor but the
    // oldest accelerators has).
    const bool wide_registers = dsp_core::cpu_features().avx512f && __builtin_cpu_supports("avx512vl");
    return wide_registers ? PianoModeStep::avx512 : PianoModeStep::avx2;
}

// Brings each field into its range: a non-finite value becomes that field's default, any other
// goes to the nearest bound. Nothing is rejected, and sanitizing twice gives the same result as
// once. The code that follows relies on these ranges.
void PianoControls::sanitize() {
    brightness = piano_clamp(brightness, 0.62f, 0.0f, 1.0f);
    hammer_hardness = piano_clamp(hammer_hardness, 0.52f, 0.0f, 1.0f);
    decay = piano_clamp(decay, 0.68f, 0.0f, 1.0f);
    spread = piano_clamp(spread, 0.72f, 0.0f, 1.0f);
    release_ms = piano_clamp(release_ms, 650.0f, 20.0f, 5000.0f);
    tune_cents = piano_clamp(tune_cents, 0.0f, -100.0f, 100.0f);
    output_gain = piano_clamp(output_gain, 0.9f, 0.0f, 4.0f);
}

ModalPianoVoice::ModalPianoVoice(float rate) : sample_rate(rate) {
    rest_oscillators();
    c1.fill(1.0);
    c2.fill(1.0);
    // One-pole coefficients of the form 1 - exp(-2 pi f / rate). 2638.938 is 2 pi times 420 Hz and
    // 471.23892 is 2 pi times 75 Hz, so finish_frame's noise band lies roughly between the two.
    noise_lp_coef = 1.0f - std::exp(-2638.938f / rate);
    noise_hp_coef = 1.0f - std::exp(-471.23892f / rate);
    // A starting value with a time constant of 1.4 ms. Each strike that sounds replaces it with
    // one that depends on hardness and velocity.
    hammer_coef = 1.0f - std::exp(-1.0f / (0.0014f * rate));
}

// Sets the strings to angle zero at length 1, where the heard coordinate y is 0. x has to be 1,
// because a vector of length zero stays zero under rotation and the mode would be silent.
void ModalPianoVoice::rest_oscillators() {
    y1.fill(0.0);
    x1.fill(1.0);
    y2.fill(0.0);
    x2.fill(1.0);
}

// Derives tuning, decay, pan and brightness from key, cents, velocity and controls, which must be
// set beforehand. For modes below the frequency limit it leaves phases and levels alone, so
// handle_event can call it on a ringing voice without restarting the note.
void ModalPianoVoice::set_up_modes() {
    const double k = std::min(static_cast<double>(key) / 127.0, 1.0);
    const double f0 = 440.0 * std::exp2((piano_pitch(key, controls.tune_cents, cents) - 69.0) / 12.0);
    // String stiffness: it grows with the key and stretches the upper modes. For key 60 it is
    // about 1.3e-4, which puts mode 10 at 10 * f0 * 1.0065, some 11 cents sharp of a pure
    // harmonic.
    const double b = 4.2e-5 + 4.6e-4 * std::pow(k, 2.2);
    const double limit = 0.45 * sample_rate;
    const double g = 1.18 * controls.decay + 0.45;
    mode_count = 0;
    for (std::size_t m = 0; m < piano_mode_limit; ++m) {
        const double n = static_cast<double>(m + 1);
        const double f = n * f0 * std::sqrt(1.0 + b * n * n);
        // Written as a negation so that a NaN frequency is muted too. The frequency rises with n,
        // so the muted modes come after the sounding ones and mode_count describes an unbroken run
        // from 0. At 48000 Hz the limit is 21600 Hz, and key 127, near 12544 Hz, keeps just its
        // first mode.
        if (!(f < limit)) {
            s1[m] = 0.0;
            c1[m] = 1.0;
            s2[m] = 0.0;
            c2[m] = 1.0;
            // Levels are cleared, so a mode that drops back below the limit after a later retune
            // starts silent and does not resume an old level.
            prompt[m] = 0.0f;
            after[m] = 0.0f;
            env[m] = 0.0f;
            continue;
        }
        mode_count = m + 1;
        // In cents. The two strings are moved apart in opposite directions, by 1 and 1.15 times
        // this, so they beat slowly against each other. A spread of 0 leaves them in unison.
        const double detune = (0.032 * n + 0.24 + 0.28 * k) * controls.spread;
        const double w1 = 2.0 * std::numbers::pi * f * cents_factor(-detune) / sample_rate;
        const double w2 = 2.0 * std::numbers::pi * f * cents_factor(1.15 * detune) / sample_rate;
        s1[m] = std::sin(w1);
        c1[m] = std::cos(w1);
        s2[m] = std::sin(w2);
        c2[m] = std::cos(w2);
        // Times to fall by 100 dB: t1 for the quick first part, t2 for the long after-sound, t3
        // after release. Key 60 at decay 0.68 and release 650 ms gives mode 1 about 1.15, 7.8 and
        // 0.72 seconds. Higher modes have shorter times in all three.
        const double t1 = (0.45 * g + 0.65) * std::max(1.35 - 0.85 * k, 0.28) / std::max(std::pow(n, 0.68), 1.0);
        const double t2 = std::max(9.2 - 6.3 * k, 1.4) * g / std::max(std::pow(n, 0.46), 1.0);
        const double t3 = (controls.release_ms / 1000.0) * (1.3 - 0.42 * k) / (1.0 + 0.06 * (n - 1.0));
        k_prompt[m] = decay_multiplier(t1, sample_rate);
        k_after[m] = decay_multiplier(t2, sample_rate);
        k_release[m] = decay_multiplier(t3, sample_rate);
    }
    // Zero at key 62, negative below it (to the left) and positive above (to the right). ql and qr
    // add up to 2, and their square roots become the gains, so the total power is the same for
    // each key. Key 126 at spread 0.72 gives q = 0.259 and gains of about 0.86 and 1.12.
    const float q = (static_cast<float>(key) - 62.0f) / 64.0f * 0.36f * controls.spread;
    const float ql = 1.0f - q;
    const float qr = 1.0f + q;
    pan_left = std::sqrt(std::isnan(ql) ? 0.1f : std::max(ql, 0.1f));
    pan_right = std::sqrt(std::isnan(qr) ? 0.1f : std::max(qr, 0.1f));
    // Louder and brighter notes open the low-pass: velocity 1 at brightness 0.62 gives 9104 Hz.
    // The highest value is 12600 Hz, so the cap at 0.42 of the rate takes effect below a rate of
    // 30000 Hz.
    float cutoff = (0.45f + 0.55f * velocity) * (9200.0f * controls.brightness) + 3400.0f;
    cutoff = std::isnan(cutoff) ? 0.42f * sample_rate : std::min(cutoff, 0.42f * sample_rate);
    brightness_coef = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * cutoff / sample_rate);
}

// Starts the note or, if the voice still rings, adds energy to it. The order matters: the restart
// from rest looks at the old `active`, and set_up_modes needs the new key, cents and velocity.
void ModalPianoVoice::strike(std::uint8_t note_key, float note_cents, float note_velocity) {
    const float v = piano_clamp(note_velocity, 0.0f, 0.0f, 1.0f);
    const float a = v * v;
    // A velocity of zero acts as a release and starts nothing. The test is on the square, so a
    // velocity tiny enough for its square to underflow to zero counts as well.
    if (a == 0.0f) {
        if (active) {
            released = true;
        }
        return;
    }
    // A ringing voice keeps its phases, levels and filter state, so a repeated strike adds to the
    // sound without a jump.
    if (!active) {
        rest_oscillators();
        env.fill(0.0f);
        prompt.fill(0.0f);
        after.fill(0.0f);
        bright_left = 0.0f;
        bright_right = 0.0f;
    }
    key = std::min<std::uint8_t>(note_key, 127);
    cents = piano_clamp(note_cents, 0.0f, -1200.0f, 1200.0f);
    velocity_sq = a;
    velocity = v;
    active = true;
    released = false;
    set_up_modes();
    // The effective hardness, from the control and the velocity. It shortens the onset: 0 gives a
    // time constant of 3.4 ms, 1 gives 0.8 ms.
    const float e = std::clamp(0.52f * controls.hammer_hardness + 0.48f * v, 0.0f, 1.0f);
    const float tc = std::clamp(0.0034f - 0.0026f * e, 0.00065f, 0.004f);
    hammer_coef = 1.0f - std::exp(-1.0f / (tc * sample_rate));
    const double k = std::min(static_cast<double>(key) / 127.0, 1.0);
    // From 0 to 1 for louder and brighter strikes. It lowers the slope from 1.48 to 0.96 and
    // widens the spectrum, so upper modes get a larger share.
    const double p = std::clamp((0.58 * v + 0.42) * controls.brightness, 0.0, 1.0);
    const double slope = 1.48 - 0.52 * p;
    // Where the hammer meets the string, as a fraction of its length, about 1/7.6 at the lowest
    // key. Modes with a node near that point, 7 and 8, are excited least. The 0.24 in the amount
    // keeps them from vanishing.
    const double h = 0.13157895 - 0.026 * k;
    const double width = std::max((0.55 * e + 0.45) * 12.5 * p + 3.2, 2.0);
    const double f0 = 440.0 * std::exp2((piano_pitch(key, controls.tune_cents, cents) - 69.0) / 12.0);
    // The share that goes to the quickly decaying part: half for the softest strikes and 0.66 at
    // full velocity. The rest feeds the after-sound.
    const float split = 0.5f + 0.16f * v;
    for (std::size_t m = 0; m < mode_count; ++m) {
        const double n = static_cast<double>(m + 1);
        double loud = 1.0;
        // Thins the fundamental of low notes and lifts modes 2 and 3 instead. At f0 = 67.5 Hz the
        // fundamental gets 0.56 + 0.22 = 0.78.
        if (m == 0 && f0 < 135.0) {
            loud = 0.56 + 0.44 * f0 / 135.0;
        } else if ((m == 1 || m == 2) && f0 < 185.0) {
            loud = 1.18;
        }
        const double spectral = (n - 1.0) / width;
        const double amount = (0.24 + 0.76 * std::abs(std::sin(n * std::numbers::pi * h))) * a *
                              std::exp(-0.52 * spectral * spectral) * loud / std::pow(n, slope);
        // Limits what repeated strikes can pile up. At key 60 and full velocity one strike adds
        // about 0.34 to the prompt level of mode 1, so a third with little decay in between would
        // reach 1.03 and is held at 0.884.
        const float prompt_cap = static_cast<float>(0.884 / std::pow(n, 1.02));
        const float after_cap = static_cast<float>(0.676 / std::pow(n, 1.02));
        const float next_prompt = prompt[m] + split * static_cast<float>(amount);
        const float next_after = after[m] + (1.0f - split) * static_cast<float>(amount);
        // std::min would return a NaN passed as its first argument, so that case is sent to the
        // cap by hand.
        prompt[m] = std::isnan(next_prompt) ? prompt_cap : std::min(next_prompt, prompt_cap);
        after[m] = std::isnan(next_after) ? after_cap : std::min(next_after, after_cap);
    }
    strike_count += 1;
    // Mixes the strike count with the key, so successive strikes get different noise, yet the same
    // sequence after a reset gives the same sound again.
    noise_seed = (strike_count * 0xC2B2AE35u) ^ (static_cast<std::uint32_t>(key) * 0x85EBCA6Bu) ^ 0x9E3779B9u;
    noise_pos = 0;
    // The noise burst lasts 8.5 ms for the hardest strike and 13 ms for the softest: 408 and 624
    // frames at 48000 Hz. It has at least one frame.
    const double length = std::round((0.0085 + 0.0045 * (1.0 - e)) * sample_rate);
    noise_len = static_cast<std::uint32_t>(std::clamp(length, 1.0, 4294967295.0));
    noise_lp1 = 0.0f;
    noise_lp2 = 0.0f;
    noise_hp = 0.0f;
}

// Silences the voice and clears its levels and filters. Phases, key and strike count stay: the
// next strike resets the phases, since the voice is then inactive, and needs the count for its
// noise seed.
void ModalPianoVoice::end() {
    active = false;
    released = false;
    mode_count = 0;
    velocity_sq = 0.0f;
    velocity = 0.0f;
    bright_left = 0.0f;
    bright_right = 0.0f;
    env.fill(0.0f);
    prompt.fill(0.0f);
    after.fill(0.0f);
    noise_pos = 0;
    noise_len = 0;
    noise_lp1 = 0.0f;
    noise_lp2 = 0.0f;
    noise_hp = 0.0f;
}

// Steps every mode by one frame and hands the sums to finish_frame. Returns false in the frame
// where the voice ends, with both outputs zero.
bool ModalPianoVoice::render_frame(float& out_left, float& out_right) {
    float left = 0.0f;
    float right = 0.0f;
    float level = 0.0f;
    bool level_nan = false;
    bool wide_audible = false;
    const bool wide_modes = mode_step != PianoModeStep::one_by_one;
    if (wide_modes) {
        std::array<float, piano_mode_limit> to_left;   // NOLINT: written for every mode below the count
        std::array<float, piano_mode_limit> to_right;  // NOLINT: as to_left
        // The vector steps store whole groups, which is why the arrays have room for
        // piano_mode_limit floats, a multiple of four, and not just for the mode count.
        step_piano_modes(*this, 1, to_left.data(), to_right.data(), &wide_audible);
        for (std::size_t m = 0; m < mode_count; ++m) {
            left += to_left[m];
            right += to_right[m];
        }
    }
    // The bound of 0 skips this loop when a vector step has already done the work, since stepping
    // twice would double pitch and decay.
    for (std::size_t m = 0; m < (wide_modes ? 0 : mode_count); ++m) {
        if (released) {
            prompt[m] *= k_release[m];
            after[m] *= k_release[m];
        } else {
            prompt[m] *= k_prompt[m];
            after[m] *= k_after[m];
        }
        env[m] += (prompt[m] + after[m] - env[m]) * hammer_coef;
        const auto a = static_cast<float>(y1[m]);
        const auto b = static_cast<float>(y2[m]);
        left += env[m] * (0.64f * a + 0.36f * b);
        right += env[m] * (0.36f * a + 0.64f * b);
        const double ny1 = x1[m] * s1[m] + y1[m] * c1[m];
        const double nx1 = x1[m] * c1[m] - y1[m] * s1[m];
        const double r1 = (3.0 - (nx1 * nx1 + ny1 * ny1)) * 0.5;
        y1[m] = ny1 * r1;
        x1[m] = nx1 * r1;
        const double ny2 = x2[m] * s2[m] + y2[m] * c2[m];
        const double nx2 = x2[m] * c2[m] - y2[m] * s2[m];
        const double r2 = (3.0 - (nx2 * nx2 + ny2 * ny2)) * 0.5;
        y2[m] = ny2 * r2;
        x2[m] = nx2 * r2;
        // Looks at the target as well as the envelope. Right after a strike the envelope is still
        // near zero, and on its own it would end the note before its onset.
        const float mode_level = std::max(std::abs(prompt[m] + after[m]), std::abs(env[m]));
        // Recorded separately, because std::max(level, NaN) returns the old level and the NaN
        // would be lost.
        level_nan = level_nan || std::isnan(mode_level);
        level = std::max(level, mode_level);
    }
    const bool audible = wide_audible || level_nan || level >= 1e-5f;
    return finish_frame(left, right, audible, out_left, out_right);
}

// Adds hammer noise to the summed modes, low-passes the modes, pans the result and decides whether
// the voice is over. It changes noise and filter state, so it must run exactly once per frame,
// after the mode step.
bool ModalPianoVoice::finish_frame(float left, float right, bool audible, float& out_left, float& out_right) {
    float noise = 0.0f;
    bool noise_running = false;
    if (noise_pos < noise_len) {
        noise_seed = noise_seed * 1664525u + 1013904223u;
        // The upper 24 bits, 0 to 16777215, map to -1 to 1. A float holds 24 bits exactly, and the
        // low bits of such a generator are its least random.
        const float white = static_cast<float>(noise_seed >> 8) / 8388607.5f - 1.0f;
        noise_lp1 += (white - noise_lp1) * noise_lp_coef;
        noise_lp2 += (noise_lp1 - noise_lp2) * noise_lp_coef;
        // Follows the low-passed noise slowly. Subtracting it further down removes the lowest
        // frequencies, so the two low-passes and this one together form a band-pass.
        noise_hp += (noise_lp2 - noise_hp) * noise_hp_coef;
        // The half puts each frame in the middle of its slot, so the window is symmetrical and is
        // not zero at either end. The max below matters because pow of a negative base with
        // exponent 1.6 is NaN.
        const float phase = (static_cast<float>(noise_pos) + 0.5f) / static_cast<float>(noise_len);
        const float window = std::pow(std::max(std::sin(phase * std::numbers::pi_v<float>), 0.0f), 1.6f);
        noise = (0.14f + 0.16f * controls.hammer_hardness) * window * (noise_lp2 - noise_hp) * velocity_sq;
        noise_pos += 1;
        noise_running = noise_pos < noise_len;
    }
    bright_left += brightness_coef * (left - bright_left);
    bright_right += brightness_coef * (right - bright_right);
    // All three sources have to be quiet. The low-pass can still ring after the modes have faded,
    // and cutting it off there would click.
    if (!audible && !noise_running && std::abs(bright_left) < 1e-5f && std::abs(bright_right) < 1e-5f) {
        end();
        out_left = 0.0f;
        out_right = 0.0f;
        return false;
    }
    out_left = pan_left * (noise + 0.58f * bright_left);
    out_right = pan_right * (noise + 0.58f * bright_right);
    return true;
}

// Adds up to n frames in runs of 64: all modes for the run, then the sums per frame, then the part
// of finish_frame. mode_step must be one of the vector steps. The output matches calling
// render_frame frame by frame.
void ModalPianoVoice::render_add_wide(float* left, float* right, std::size_t n) {
    if (!active) {
        return;
    }
    // The voice as it was, to step again frame by frame to the frame it
    // ends in: the run steps every mode through all its frames.
    const ModalPianoVoice start = *this;
    // The last frame's row is read up to the next multiple of eight modes.
    constexpr std::size_t read_past = (piano_mode_limit + 7) / 8 * 8 - piano_mode_limit;
    // 64 rows of 20 floats plus 4 make 1284. The extra four let the last row's block at mode 16 be
    // read as eight floats.
    constexpr std::size_t run_floats = piano_run_frames * piano_mode_limit + read_past;
    std::array<float, run_floats> to_left;   // NOLINT: written for every mode below the count
    std::array<float, run_floats> to_right;  // NOLINT: as to_left
    // The padding is read although it is not added, so it has to hold defined values.
    std::fill_n(to_left.end() - read_past, read_past, 0.0f);
    std::fill_n(to_right.end() - read_past, read_past, 0.0f);
    std::array<float, piano_run_frames> sum_left;                     // NOLINT: written for every frame of the run
    std::array<float, piano_run_frames> sum_right;                    // NOLINT: as sum_left
    std::array<bool, piano_run_frames> audible;                       // NOLINT: as sum_left
    const std::size_t count = mode_count;
    for (std::size_t done = 0; done < n;) {
        const std::size_t frames = std::min(piano_run_frames, n - done);
        step_piano_modes(*this, frames, to_left.data(), to_right.data(), audible.data());
        sum_piano_modes(to_left.data(), count, frames, sum_left.data());
        sum_piano_modes(to_right.data(), count, frames, sum_right.data());
        // The voice ends in frame `at`: it steps again from the start.
        const auto end_in = [&](std::size_t at) {
            *this = start;
            float l = 0.0f;
            float r = 0.0f;
            // The saved state dates from the start of the call, not of the run, so the replay
            // covers all frames up to `at`: an end in frame 70 replays 71 frames. Their output is
            // dropped, as the earlier frames are already in the buffers. The last call ends the
            // voice.
            for (std::size_t k = 0; k <= at; ++k) {
                render_frame(l, r);
            }
            // Not without effect: adding +0 turns a -0 in the buffer into +0, which is what adding
            // the zero output of the frame-by-frame path does.
            left[at] += 0.0f;
            right[at] += 0.0f;
        };
        std::size_t i = 0;
        // While the noise lasts, each frame goes through finish_frame. The loop may stop in the
        // middle of a run, and `i` carries on into the next loop.
        for (; i < frames && noise_pos < noise_len; ++i) {
            float l = 0.0f;
            float r = 0.0f;
            if (!finish_frame(sum_left[i], sum_right[i], audible[i], l, r)) {
                end_in(done + i);
                return;
            }
            left[done + i] += l;
            right[done + i] += r;
        }
        // Past the hammer's noise: finish_frame with a noise of 0, the
        // low-pass state held in locals through the frames (a store to the
        // outputs could otherwise be a store to it).
        float low_left = bright_left;
        float low_right = bright_right;
        const float coef = brightness_coef;
        for (; i < frames; ++i) {
            low_left += coef * (sum_left[i] - low_left);
            low_right += coef * (sum_right[i] - low_right);
            if (!audible[i] && std::abs(low_left) < 1e-5f && std::abs(low_right) < 1e-5f) {
                end_in(done + i);
                return;
            }
            // The added 0 stands for the noise term, so a result of -0 becomes +0 here just as it
            // does in finish_frame.
            left[done + i] += pan_left * (0.0f + 0.58f * low_left);
            right[done + i] += pan_right * (0.0f + 0.58f * low_right);
        }
        // Needed before the next run, whose loops start from these fields.
        bright_left = low_left;
        bright_right = low_right;
        done += frames;
    }
}

// Sets how many sample frames to advance per output frame. Key 72 on a root of 60 is 1200 cents, a
// step of 2 at equal rates, and a 44100 Hz sample at its root key steps by 0.91875 at 48000 Hz.
// Call it after any change of zone, key, cents or tuning.
void SampledPianoVoice::compute_step() {
    const PianoZone& z = (*zones)[zone];
    double c = static_cast<double>(cents) + (static_cast<double>(key) - z.root_key) * 100.0 + controls.tune_cents +
               z.cents;
    c = std::clamp(std::isfinite(c) ? c : 0.0, -9600.0, 9600.0);
    step = static_cast<double>(z.sample->sample_rate) / sample_rate * std::exp2(c / 1200.0);
}

// Applies new controls to a note that may be sounding. The read position is left alone, so the
// note continues with its new tuning and release time.
void SampledPianoVoice::set_controls(const PianoControls& sanitized) {
    controls = sanitized;
    AdsrSettings settings = sampled_envelope_settings(controls);
    envelope.update_coefficients(settings);
    compute_step();
}

// A zero velocity releases a sounding note, as in the modal strike. Otherwise the sample restarts
// at its beginning, while the envelope goes to Attack with its level unchanged and so rises from
// where it was.
void SampledPianoVoice::start(std::uint8_t note_key, float note_cents, float note_velocity) {
    const float v = piano_clamp(note_velocity, 0.0f, 0.0f, 1.0f);
    if (v * v == 0.0f) {
        if (!envelope.idle()) {
            envelope.stage = EnvelopeStage::Release;
        }
        return;
    }
    key = std::min<std::uint8_t>(note_key, 127);
    cents = piano_clamp(note_cents, 0.0f, -1200.0f, 1200.0f);
    velocity_sq = v * v;
    const auto velocity_index = static_cast<std::size_t>(std::round(v * 127.0f));
    // The map has 128 velocity steps for each key: key 60 at velocity 0.5 rounds to 64 and reads
    // entry 60 * 128 + 64 = 7744. It therefore needs 128 * 128 entries, each a valid zone index.
    zone = (*zone_map)[static_cast<std::size_t>(key) * 128 + velocity_index];
    position = 0.0;
    filter_left = 0.0f;
    filter_right = 0.0f;
    compute_step();
    envelope.stage = EnvelopeStage::Attack;
}

// Cuts the sound at once. The level goes to 0 too, because start does not clear it and the next
// attack would otherwise begin above silence.
void SampledPianoVoice::stop() {
    envelope.stage = EnvelopeStage::Idle;
    envelope.level = 0.0f;
    position = 0.0;
    filter_left = 0.0f;
    filter_right = 0.0f;
    key = 60;
    compute_step();
}

bool SampledPianoVoice::render_frame(float& out_left, float& out_right) {
    out_left = 0.0f;
    out_right = 0.0f;
    if (envelope.idle()) {
        return false;
    }
    const PianoZone& z = (*zones)[zone];
    // The sample is played once without a loop. Reaching its end puts the envelope in Idle, which
    // is how render_add learns that the voice is over.
    if (z.sample->left.empty() || position >= static_cast<double>(z.sample->left.size())) {
        envelope.stage = EnvelopeStage::Idle;
        envelope.level = 0.0f;
        return false;
    }
    const float xl = dsp_core::catmull_rom_read(z.sample->left, position);
    // A sample without a right channel plays its left one on both sides. Both reads use the same
    // position, which advances afterwards.
    const float xr = z.sample->right.empty() ? xl : dsp_core::catmull_rom_read(z.sample->right, position);
    position += step;
    // Between 1200 and 19200 Hz, depending on brightness and velocity. Full velocity at brightness
    // 0.62 gives 12360 Hz.
    const float cutoff =
        std::clamp((0.28f * velocity_sq + 0.72f) * controls.brightness, 0.0f, 1.0f) * 18000.0f + 1200.0f;
    const float l = std::exp(-2.0f * std::numbers::pi_v<float> * cutoff / sample_rate);
    filter_left += (1.0f - l) * (xl - filter_left);
    filter_right += (1.0f - l) * (xr - filter_right);
    envelope.step();
    const float amplitude = velocity_sq * std::clamp(envelope.level, 0.0f, 1.0f) * z.gain;
    const float mid = (filter_left + filter_right) / 2.0f;
    // Scaling the difference between the channels sets the stereo width: a spread of 0 leaves
    // mono, 1 the recorded image.
    const float side = (filter_left - filter_right) / 2.0f * controls.spread;
    // Pans low keys left and high keys right around key 64. At spread 1, key 0 gives q = -0.28 and
    // gains of about 1.13 and 0.85.
    const float q = (static_cast<float>(key) - 64.0f) / 64.0f * 0.28f * controls.spread;
    out_left = std::sqrt(std::max(1.0f - q, 0.1f)) * amplitude * (mid + side);
    out_right = std::sqrt(std::max(1.0f + q, 0.1f)) * amplitude * (mid - side);
    return true;
}

// For a sampled voice `state` is a copy of the envelope's stage, so each change to the envelope
// must be followed by a refresh of it, or this answer is out of date.
bool PianoVoice::sounding() const {
    if (modal) {
        return modal->active;
    }
    return state >= 1 && state <= 4;
}

bool PianoVoice::releasing() const {
    if (!sounding()) {
        return false;
    }
    // A voice being faded out counts as releasing even if its note was not released.
    if (fading) {
        return true;
    }
    return modal ? modal->released : state == 4;
}

void PianoVoice::stop_hard() {
    if (modal) {
        modal->end();
    } else {
        sampled.stop();
        state = 0;
    }
    // Resets the fade, so that the next note on this voice starts at full gain.
    fade_gain = 1.0f;
    fading = false;
}

void PianoVoice::start(std::uint8_t key, float cents, float velocity) {
    // A fading voice is cut off first. Otherwise the new note would inherit the falling gain and
    // be ended with the old one.
    if (fading) {
        stop_hard();
    }
    if (modal) {
        modal->strike(key, cents, velocity);
        return;
    }
    sampled.start(key, cents, velocity);
    state = static_cast<std::uint8_t>(sampled.envelope.stage);
}

void PianoVoice::release() {
    if (modal) {
        modal->released = true;
    } else {
        sampled.envelope.release();
        state = static_cast<std::uint8_t>(sampled.envelope.stage);
    }
}

void PianoVoice::render_add(float* left, float* right, std::size_t n) {
    if (modal) {
        // Chosen before the test below, and read again by render_frame, so a fading voice still
        // steps its modes with vectors, one frame at a time.
        modal->mode_step = widest_piano_mode_step();
        // A fading voice goes frame by frame: its fade ends it.
        if (modal->mode_step != PianoModeStep::one_by_one && !fading) {
            modal->render_add_wide(left, right, n);
            return;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Checked for each frame, since a fade, a decayed note or the end of the sample can stop
        // the voice in the middle of a block.
        if (!sounding()) {
            return;
        }
        float l = 0.0f;
        float r = 0.0f;
        if (modal) {
            modal->render_frame(l, r);
        } else {
            sampled.render_frame(l, r);
            state = static_cast<std::uint8_t>(sampled.envelope.stage);
        }
        if (fading) {
            l *= fade_gain;
            r *= fade_gain;
            fade_gain *= fade_coef;
            // stop_hard clears the voice, but l and r already hold this frame's scaled output,
            // which is still added below.
            if (fade_gain < 0.001f) {
                stop_hard();
            }
        }
        left[i] += l;
        right[i] += r;
    }
}

// The modal voice is owned through a unique_ptr, so a copy gets its own and the two then ring
// independently.
PianoVoice::PianoVoice(const PianoVoice& other)
    : modal(other.modal ? std::make_unique<ModalPianoVoice>(*other.modal) : nullptr),
      sampled(other.sampled),
      state(other.state),
      fade_gain(other.fade_gain),
      fade_coef(other.fade_coef),
      fading(other.fading) {}

PianoVoice& PianoVoice::operator=(const PianoVoice& other) {
    // Copies first and then moves the copy in, so a failed allocation leaves this voice unchanged.
    // The assignment below depends on a move assignment operator; without one it would call this
    // function again without end.
    if (this != &other) {
        *this = PianoVoice(other);
    }
    return *this;
}

// Members are initialised in the order of their declaration. The voices use the cleaned rate and
// controls, so those two must be declared before voices_, and bank_ after it, because `bank` is
// moved from at the end.
PianoInstrument::PianoInstrument(std::size_t voices, std::shared_ptr<const PianoBank> bank,
                                 const PianoControls& controls, float sample_rate)
    : sample_rate_(sanitize_model_rate(sample_rate)),
      controls_(sanitized_piano(controls)),
      voices_(build_piano_voices(voices, bank, controls_, sample_rate_), controls_.output_gain,
              model_smoother_coefficient(sample_rate_), bank == nullptr),
      bank_(std::move(bank)) {}

void PianoInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    key = std::min<std::uint8_t>(key, 127);
    // A note-on with velocity 0 is a note-off, as is usual in MIDI. The test uses the value as a
    // byte, so a velocity too small for the first step also ends the note.
    if (velocity_byte(velocity) == 0) {
        note_off(key);
        return;
    }
    key_down_[key] = true;
    voices_.pool().note_on(key, cents, velocity);
}

void PianoInstrument::note_off(std::uint8_t key) {
    key = std::min<std::uint8_t>(key, 127);
    // A note-off for a key that is not down is ignored, so a repeated one has no effect.
    if (!key_down_[key]) {
        return;
    }
    key_down_[key] = false;
    // With the pedal down, the key is just marked as up. set_sustain releases its voices when the
    // pedal rises.
    if (!sustain_) {
        voices_.pool().release_key(key);
    }
}

void PianoInstrument::set_sustain(bool on) {
    if (on == sustain_) {
        return;
    }
    sustain_ = on;
    if (on) {
        return;
    }
    // Releases the keys that were let go under the pedal. With 60 and 64 played and 64 let go,
    // raising the pedal ends 64 and leaves 60 sounding.
    for (std::size_t key = 0; key < key_down_.size(); ++key) {
        if (!key_down_[key]) {
            voices_.pool().release_key(static_cast<std::uint8_t>(key));
        }
    }
}

void PianoInstrument::clear_keys() {
    key_down_.fill(false);
    sustain_ = false;
    voices_.pool().clear_holds();
}

// Lets each voice ring out with its normal release. Voices already in the short fade are left to
// it.
void PianoInstrument::all_notes_off() {
    clear_keys();
    for (PianoVoice& voice : voices_.pool().voices()) {
        if (voice.sounding() && !voice.fading) {
            voice.release();
        }
    }
}

// Ends the sound through the 3 ms fade instead of cutting it, which avoids a click. render_add
// does the fading, so the voices still count as sounding until it has run.
void PianoInstrument::all_sound_off() {
    clear_keys();
    for (PianoVoice& voice : voices_.pool().voices()) {
        if (voice.sounding()) {
            voice.fading = true;
            voice.fade_gain = 1.0f;
        }
    }
}

void PianoInstrument::handle_event(const InstrumentEvent& event) {
    const auto* controls = std::get_if<PianoControls>(&event.payload);
    if (controls == nullptr) {
        return;
    }
    controls_ = sanitized_piano(*controls);
    // Sets the target and leaves the current gain alone, so the output can glide to the new level.
    voices_.gain().target = controls_.output_gain;
    for (PianoVoice& voice : voices_.pool().voices()) {
        if (voice.modal) {
            voice.modal->controls = controls_;
            // A silent voice needs just the stored controls, as its next strike sets up the modes.
            // For a ringing one the onset speed stays that of its last strike.
            if (voice.modal->active) {
                voice.modal->set_up_modes();
            }
        } else {
            voice.sampled.set_controls(controls_);
        }
    }
}

void PianoInstrument::render(std::span<float> left, std::span<float> right) { voices_.render(left, right); }

bool PianoInstrument::is_idle() const { return active_voice_count() == 0; }

std::uint64_t PianoInstrument::active_voice_count() const { return voices_.sounding_count(); }

bool PianoInstrument::key_is_active(std::uint8_t key) const {
    return voices_.pool().key_is_active(std::min<std::uint8_t>(key, 127));
}

// Returns to silence at once, without release or fade.
void PianoInstrument::reset() {
    clear_keys();
    voices_.pool().clear();
    for (PianoVoice& voice : voices_.pool().voices()) {
        voice.stop_hard();
        if (voice.modal) {
            ModalPianoVoice& modal = *voice.modal;
            modal.rest_oscillators();
            // With the count back at 0, the same notes played after a reset get the same noise
            // seeds again.
            modal.strike_count = 0;
            modal.noise_seed = 1;
            modal.key = 60;
        }
    }
    if (std::isfinite(controls_.output_gain)) {
        // The gain jumps to its target here, so the first notes after a reset are not caught in an
        // unfinished glide.
        voices_.gain().current = controls_.output_gain;
        voices_.gain().target = controls_.output_gain;
    }
}

}  // namespace synth_core
