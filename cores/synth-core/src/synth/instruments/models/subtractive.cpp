// The band-limited oscillator and the subtractive model.
#include "synth_core/subtractive.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace synth_core {

namespace {

float subtractive_finite_or(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

// The finite test comes first because std::clamp would pass a NaN through. An infinite value also
// takes the fallback, not the nearer bound: an infinite cutoff becomes 1200 Hz, not the top of its
// range.
float clamp_or(float value, float fallback, float low, float high) {
    return std::clamp(subtractive_finite_or(value, fallback), low, high);
}

// The polynomial that rounds off a step at the phase wrap, within one increment on either side.
// With dt = 0.01, t = 0.995 gives +0.25 and t = 0.005 gives -0.25; further than dt from the wrap
// it is 0. For dt = 0 and t in [0, 1) neither branch is taken, so nothing is divided by zero.
float blep_residual(float t, float dt) {
    if (t < dt) {
        const float x = t / dt;
        return 2.0f * x - x * x - 1.0f;
    }
    if (t > 1.0f - dt) {
        const float x = (t - 1.0f) / dt;
        return x * x + 2.0f * x + 1.0f;
    }
    return 0.0f;
}

// u is the phase counted from the falling edge: t = 0.1 with width 0.3 gives -0.2, wrapped to 0.8.
// The rising edge at phase 0 adds the residual and the falling edge at width subtracts it, as the
// two steps go opposite ways.
float square_with_blep(float t, float dt, float width) {
    float u = t - width;
    if (u < 0.0f) {
        u += 1.0f;
    }
    return (t < width ? 1.0f : -1.0f) + blep_residual(t, dt) - blep_residual(u, dt);
}

// The factor the triangle's integrator is multiplied by on each sample. It forgets faster at
// higher pitch: an increment of 0.01 loses 0.0025 a sample, unless the floor is larger. A NaN
// increment uses the floor.
float oscillator_leak(float increment, float floor) {
    const float quarter = 0.25f * increment;
    return 1.0f - (std::isnan(quarter) ? floor : std::max(floor, quarter));
}

// One sample of a shape at phase t (before the clamp to +-1); the triangle
// steps its integrator.
template <Waveform W>
float shape_at(float t, float dt, float width, float leak, float& triangle) {
    if constexpr (W == Waveform::Sine) {
        return std::sin(6.2831855f * t);
    } else if constexpr (W == Waveform::Saw) {
        // The ramp drops by 2 at the wrap, so the residual is subtracted.
        return 2.0f * t - 1.0f - blep_residual(t, dt);
    } else if constexpr (W == Waveform::Pulse) {
        return square_with_blep(t, dt, width);
    } else {
        // Integrates a square of width 0.5. Half a period of +1 scaled by 4 x dt adds up to 2, the
        // full swing from -1 to 1. The leak lets an offset die away, and the +-2 clamp bounds the
        // stored state while the callers clamp the output to +-1.
        triangle = std::clamp(4.0f * dt * square_with_blep(t, dt, 0.5f) + leak * triangle, -2.0f, 2.0f);
        return triangle;
    }
}

// next_sample() for samples whose increments are given (set_frequency
// before each), the shape chosen once, on a copy of the phase and the
// triangle's integrator; store() leaves the last increment and its leak in
// the oscillator.
template <Waveform W>
struct OscillatorRun {
    float phase;
    float triangle;
    float width;
    float floor;

    explicit OscillatorRun(const BlepOscillator& o, float leak_floor)
        : phase(o.phase), triangle(o.triangle_state), width(o.pulse_width), floor(leak_floor) {}

    // Only the triangle reads the leak, so the other shapes skip working it out. The sample is
    // taken at the phase before the advance. One subtraction is enough to wrap because the
    // increments must stay below 1; render_add() holds them to 0.45.
    float next(float dt) {
        const float leak = W == Waveform::Triangle ? oscillator_leak(dt, floor) : 0.0f;
        const float s = shape_at<W>(phase, dt, width, leak, triangle);
        phase = phase + dt;
        if (phase >= 1.0f) {
            phase -= 1.0f;
        }
        return std::clamp(s, -1.0f, 1.0f);
    }
    // The leak is worked out here for every shape, including those that skipped it in next(), so
    // the oscillator ends up as set_frequency() would have left it.
    void store(BlepOscillator& o, float last_increment) const {
        o.phase = phase;
        o.triangle_state = triangle;
        o.increment = last_increment;
        o.leak = oscillator_leak(last_increment, floor);
    }
};

// Two oscillators of one shape stepped side by side (their steps do not
// wait on each other), else each on its own.
template <Waveform W>
void oscillator_pair_run(std::array<BlepOscillator, 2>& o, const std::array<const float*, 2>& increments,
                         const std::array<float, 2>& floors, const std::array<float*, 2>& out, std::size_t n) {
    OscillatorRun<W> first(o[0], floors[0]);
    OscillatorRun<W> second(o[1], floors[1]);
    for (std::size_t i = 0; i < n; ++i) {
        out[0][i] = first.next(increments[0][i]);
        out[1][i] = second.next(increments[1][i]);
    }
    // Reads the last increment, so n must be at least 1.
    first.store(o[0], increments[0][n - 1]);
    second.store(o[1], increments[1][n - 1]);
}

template <Waveform W>
void oscillator_run(BlepOscillator& o, const float* increments, float floor, float* out, std::size_t n) {
    OscillatorRun<W> run(o, floor);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = run.next(increments[i]);
    }
    run.store(o, increments[n - 1]);
}

void oscillators_run(std::array<BlepOscillator, 2>& o, const std::array<const float*, 2>& increments,
                     const std::array<float, 2>& floors, const std::array<float*, 2>& out, std::size_t n) {
    // With equal shapes both oscillators go through one loop; with different shapes each gets a
    // loop of its own. The samples are the same either way, since the two share no state.
    if (o[0].waveform == o[1].waveform) {
        switch (o[0].waveform) {
            case Waveform::Sine:
                oscillator_pair_run<Waveform::Sine>(o, increments, floors, out, n);
                return;
            case Waveform::Saw:
                oscillator_pair_run<Waveform::Saw>(o, increments, floors, out, n);
                return;
            case Waveform::Pulse:
                oscillator_pair_run<Waveform::Pulse>(o, increments, floors, out, n);
                return;
            case Waveform::Triangle:
                oscillator_pair_run<Waveform::Triangle>(o, increments, floors, out, n);
                return;
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        switch (o[k].waveform) {
            case Waveform::Sine:
                oscillator_run<Waveform::Sine>(o[k], increments[k], floors[k], out[k], n);
                break;
            case Waveform::Saw:
                oscillator_run<Waveform::Saw>(o[k], increments[k], floors[k], out[k], n);
                break;
            case Waveform::Pulse:
                oscillator_run<Waveform::Pulse>(o[k], increments[k], floors[k], out[k], n);
                break;
            case Waveform::Triangle:
                oscillator_run<Waveform::Triangle>(o[k], increments[k], floors[k], out[k], n);
                break;
        }
    }
}

// An oscillator's exponent of two for each LFO value v: (p - 69) / 12 of the
// pitch p = octave + (detune + vibrato x v) / 100 made finite (else 69) and
// held to +-150. Four at a time where SSE2 is there: the same operations
// in each lane, the finite test and the clamp as selects.
void pitch_exponents(const float* v, float octave, float detune, float vibrato, float* out, std::size_t n) {
    // The index is shared by both loops: for n = 10 the vector loop does 8 values and the scalar
    // loop the last 2. Without SSE2 the scalar loop does them all.
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 octave4 = _mm_set1_ps(octave);
    const __m128 detune4 = _mm_set1_ps(detune);
    const __m128 vibrato4 = _mm_set1_ps(vibrato);
    const __m128 hundred = _mm_set1_ps(100.0f);
    // Clears the sign bit, leaving |p|. The compare with the largest float is then false for an
    // infinity and for NaN, so one test finds both.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
    const __m128 a4 = _mm_set1_ps(69.0f);
    const __m128 low = _mm_set1_ps(-150.0f);
    const __m128 high = _mm_set1_ps(150.0f);
    const __m128 twelve = _mm_set1_ps(12.0f);
    for (; i + 4 <= n; i += 4) {
        const __m128 p =
            _mm_add_ps(octave4, _mm_div_ps(_mm_add_ps(detune4, _mm_mul_ps(vibrato4, _mm_loadu_ps(v + i))), hundred));
        const __m128 finite = _mm_cmple_ps(_mm_and_ps(p, magnitude), largest);
        __m128 q = _mm_or_ps(_mm_and_ps(finite, p), _mm_andnot_ps(finite, a4));
        // Both compares look at q before either select changes it. At most one of them can be true
        // in a lane, so the order of the selects doesn't matter.
        const __m128 below = _mm_cmplt_ps(q, low);
        const __m128 above = _mm_cmplt_ps(high, q);
        q = _mm_or_ps(_mm_and_ps(above, high), _mm_andnot_ps(above, q));
        q = _mm_or_ps(_mm_and_ps(below, low), _mm_andnot_ps(below, q));
        _mm_storeu_ps(out + i, _mm_div_ps(_mm_sub_ps(q, a4), twelve));
    }
#endif
    for (; i < n; ++i) {
        // Pitch 81 with no detune gives (81 - 69) / 12 = 1, one octave above 440 Hz.
        const float p = octave + (detune + vibrato * v[i]) / 100.0f;
        out[i] = (std::clamp(subtractive_finite_or(p, 69.0f), -150.0f, 150.0f) - 69.0f) / 12.0f;
    }
}

// exp2 of each argument, called again only where an argument's bits differ
// from the one before (the memo carries over between calls on one array).
struct Exp2Memo {
    std::uint32_t bits = 0x7fc00000u;  // a NaN: no argument here is one
    float value = 0.0f;

    // Compares bits, not values, so a repeated argument returns the stored result exactly. +0 and
    // -0 count as different and merely cost one more call.
    float operator()(float argument) {
        const auto b = std::bit_cast<std::uint32_t>(argument);
        if (b != bits) {
            bits = b;
            value = std::exp2(argument);
        }
        return value;
    }
    // Works through the array in order, so a run of equal arguments costs one exp2 at most, and
    // none if the run continues the previous call's last argument.
    void apply(const float* arguments, float* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = (*this)(arguments[i]);
        }
    }
};

// The pulse width is kept off 0 and 1, where the two edges would meet and the pulse would be a
// constant.
void sanitize_oscillator(SubtractiveOscillatorControls& c) {
    c.detune_cents = clamp_or(c.detune_cents, 0.0f, -100.0f, 100.0f);
    c.level = clamp_or(c.level, 1.0f, 0.0f, 1.0f);
    c.pulse_width = clamp_or(c.pulse_width, 0.5f, 0.05f, 0.95f);
    c.octave = std::clamp<std::int8_t>(c.octave, -3, 3);
}

AdsrSettings filter_settings(const SubtractiveControls& c) {
    return {c.filter_attack_ms, c.filter_decay_ms, c.filter_sustain, c.filter_release_ms};
}
AdsrSettings amp_settings(const SubtractiveControls& c) {
    return {c.amp_attack_ms, c.amp_decay_ms, c.amp_sustain, c.amp_release_ms};
}

// Passes each voice its index, from which the voice forms its own noise seed.
std::vector<SubtractiveVoice> build_subtractive_voices(std::size_t count, const SubtractiveControls& controls,
                                                       float rate) {
    std::vector<SubtractiveVoice> voices;
    voices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        voices.emplace_back(i, controls, rate);
    }
    return voices;
}

SubtractiveControls sanitized_subtractive(SubtractiveControls controls, float rate) {
    controls.sanitize(rate);
    return controls;
}

}  // namespace

// The range test must come before the cast, so that a byte above 3 never becomes a Waveform that
// the switches have no case for.
std::optional<Waveform> waveform_from(std::uint8_t value) {
    if (value > 3) {
        return std::nullopt;
    }
    return static_cast<Waveform>(value);
}

// The increment is in cycles per sample: 440 Hz at 48 kHz is about 0.00917. The leak depends on
// it, so the two are set together.
void BlepOscillator::set_frequency(float hz, float floor) {
    increment = hz / sample_rate;
    leak = oscillator_leak(increment, floor);
}

// On a change to the triangle the integrator is seeded with the ideal triangle at the current
// phase: -1 at phase 0, 0 at 0.25, 1 at 0.5. A stale state would start the shape with an offset
// that only the leak removes. If the shape is already the triangle, the running state is kept.
void BlepOscillator::set_waveform(Waveform shape) {
    if (shape == Waveform::Triangle && waveform != Waveform::Triangle) {
        triangle_state = 1.0f - 4.0f * std::abs(phase - 0.5f);
    }
    waveform = shape;
}

// Steps one sample with the increment and leak that set_frequency() left. OscillatorRun::next()
// repeats this arithmetic for whole runs, so a change to one must be made in the other.
float BlepOscillator::next_sample() {
    const float t = phase;
    const float dt = increment;
    float s = 0.0f;
    switch (waveform) {
        case Waveform::Sine:
            s = shape_at<Waveform::Sine>(t, dt, pulse_width, leak, triangle_state);
            break;
        case Waveform::Saw:
            s = shape_at<Waveform::Saw>(t, dt, pulse_width, leak, triangle_state);
            break;
        case Waveform::Pulse:
            s = shape_at<Waveform::Pulse>(t, dt, pulse_width, leak, triangle_state);
            break;
        case Waveform::Triangle:
            s = shape_at<Waveform::Triangle>(t, dt, pulse_width, leak, triangle_state);
            break;
    }
    phase = t + dt;
    if (phase >= 1.0f) {
        phase -= 1.0f;
    }
    return std::clamp(s, -1.0f, 1.0f);
}

// The rate is made usable first because the cutoff's upper bound follows from it: 21600 Hz at 48
// kHz. Durations are in milliseconds and have a lower bound above 0.
void SubtractiveControls::sanitize(float sample_rate) {
    const float rate = sanitize_model_rate(sample_rate);
    filter_attack_ms = clamp_or(filter_attack_ms, 5.0f, 0.5f, 20000.0f);
    filter_decay_ms = clamp_or(filter_decay_ms, 150.0f, 1.0f, 20000.0f);
    filter_sustain = clamp_or(filter_sustain, 0.7f, 0.0f, 1.0f);
    filter_release_ms = clamp_or(filter_release_ms, 250.0f, 2.0f, 30000.0f);
    amp_attack_ms = clamp_or(amp_attack_ms, 5.0f, 0.5f, 20000.0f);
    amp_decay_ms = clamp_or(amp_decay_ms, 150.0f, 1.0f, 20000.0f);
    amp_sustain = clamp_or(amp_sustain, 0.7f, 0.0f, 1.0f);
    amp_release_ms = clamp_or(amp_release_ms, 250.0f, 2.0f, 30000.0f);
    lfo_rate_hz = clamp_or(lfo_rate_hz, 5.0f, 0.0f, 12.0f);
    vibrato_cents = clamp_or(vibrato_cents, 0.0f, 0.0f, 100.0f);
    noise_level = clamp_or(noise_level, 0.0f, 0.0f, 1.0f);
    cutoff_hz = clamp_or(cutoff_hz, 1200.0f, 20.0f, 0.45f * rate);
    resonance = clamp_or(resonance, 0.2f, 0.0f, 1.0f);
    filter_env_octaves = clamp_or(filter_env_octaves, 2.5f, -6.0f, 6.0f);
    key_tracking = clamp_or(key_tracking, 0.5f, 0.0f, 1.0f);
    velocity_to_cutoff = clamp_or(velocity_to_cutoff, 0.4f, 0.0f, 1.0f);
    output_gain = clamp_or(output_gain, 1.0f, 0.0f, 4.0f);
    sanitize_oscillator(oscillator1);
    sanitize_oscillator(oscillator2);
}

// Multiplying by the index spreads the seeds of neighbouring voices; index 1 gives 5308871538, cut
// to 32 bits as 1013904242, then 1013904243 with the low bit set. That bit matters: the
// shift-and-xor generator would stay at 0 for ever if seeded with 0.
SubtractiveVoice::SubtractiveVoice(std::size_t index, const SubtractiveControls& sanitized, float rate)
    : filter(rate), sample_rate(rate) {
    noise_seed = static_cast<std::uint32_t>((index + 1) * 2654435769ULL) | 1u;
    noise_state = noise_seed;
    // The gain reaches 0.001 after 3 ms, about 144 samples at 48 kHz.
    kill_factor = std::exp(-6.9077554f / (0.003f * rate));
    for (BlepOscillator& oscillator : oscillators) {
        // The rate must be set before set_frequency(), which divides by it.
        oscillator.sample_rate = rate;
        oscillator.set_frequency(std::min(0.45f * rate, 440.0f));
    }
    AdsrSettings f = filter_settings(sanitized);
    AdsrSettings a = amp_settings(sanitized);
    filter_envelope = AdsrEnvelope::create(f, rate);
    amp_envelope = AdsrEnvelope::create(a, rate);
    // Comes last because it updates the coefficients of the envelopes created just above.
    apply_controls(sanitized);
}

// Phases, envelope levels and filter state are kept, so a sounding note carries on under the new
// controls. The oscillator frequencies are not set here: render_add() works them out for each
// sample.
void SubtractiveVoice::apply_controls(const SubtractiveControls& sanitized) {
    controls = sanitized;
    const std::array<const SubtractiveOscillatorControls*, 2> settings{&controls.oscillator1, &controls.oscillator2};
    for (std::size_t k = 0; k < 2; ++k) {
        oscillators[k].set_waveform(settings[k]->waveform);
        oscillators[k].pulse_width = clamp_or(settings[k]->pulse_width, 0.5f, 0.05f, 0.95f);
    }
    AdsrSettings f = filter_settings(controls);
    AdsrSettings a = amp_settings(controls);
    filter_envelope.update_coefficients(f);
    amp_envelope.update_coefficients(a);
    // In cycles per sample: 6 Hz at 48 kHz gives 0.000125, so one subtraction in render_add()
    // wraps the phase.
    lfo_increment = clamp_or(controls.lfo_rate_hz, 1.0f, 0.0f, 40.0f) / sample_rate;
}

// Silences the voice at once and ends a kill fade. The oscillators, the LFO and the noise
// generator keep their place; only reset() rewinds them.
void SubtractiveVoice::make_idle() {
    filter_envelope.stage = EnvelopeStage::Idle;
    filter_envelope.level = 0.0f;
    amp_envelope.stage = EnvelopeStage::Idle;
    amp_envelope.level = 0.0f;
    filter.clear();
    killing = false;
    kill_gain = 1.0f;
}

// An idle or fading voice starts from level 0 with a cleared filter. One that is still sounding
// keeps its levels and filter state, so the new attack rises from where the old note stood and
// does not jump. Oscillator phases run on in both cases.
void SubtractiveVoice::start(std::uint8_t key, float cents, float note_velocity) {
    if (killing || !active()) {
        filter_envelope.level = 0.0f;
        amp_envelope.level = 0.0f;
        filter.clear();
        killing = false;
        kill_gain = 1.0f;
    }
    pitch = static_cast<float>(key) + subtractive_finite_or(cents, 0.0f) / 100.0f;
    velocity = clamp_or(note_velocity, 0.0f, 0.0f, 1.0f);
    // The square is the loudness factor, so velocity 0.5 gives 0.25; the cutoff uses the plain
    // velocity.
    velocity_squared = velocity * velocity;
    filter_envelope.stage = EnvelopeStage::Attack;
    amp_envelope.stage = EnvelopeStage::Attack;
}

// Only the amplitude envelope decides when the voice stops; the filter's release may still be
// running then and is cut off by make_idle().
void SubtractiveVoice::release() {
    filter_envelope.release();
    amp_envelope.release();
}

void SubtractiveVoice::render_add(float* left, float* right, std::size_t n) {
    // The samples are worked out on copies of the state and the controls,
    // the state stored back where the render stops, in runs of up to 64
    // samples, one stage of the voice at a time over a run: the envelopes
    // (they decide where the voice stops) with the LFO, then the
    // oscillators' frequencies, the two oscillators side by side, the mix,
    // the cutoffs' exponents, the filter (the cutoffs formed as it goes) and
    // the output. Each sample's arithmetic is the same as one sample at a
    // time; the library calls of a stage do not wait on each other, an exp2
    // whose argument is bit for bit the previous one is not called again (a
    // held note's fixed pitch and settled filter envelope), and without
    // vibrato the LFO's sine is not needed: 0 x sin is +-0, which leaves
    // every pitch as it is. Nothing is kept between calls: a resumed copy
    // of the voice forms the same values.
    if (n == 0) {
        return;
    }
    // make_idle() also settles what the amplitude envelope doesn't cover: the filter envelope, the
    // filter's memory and a pending kill.
    if (amp_envelope.idle()) {
        make_idle();
        return;
    }
    const float nyquist_limit = 0.45f * sample_rate;
    const std::array<const SubtractiveOscillatorControls*, 2> settings{&controls.oscillator1, &controls.oscillator2};
    std::array<float, 2> octave_pitch{};
    std::array<float, 2> detune{};
    for (std::size_t k = 0; k < 2; ++k) {
        // An octave is 12 semitones, so octave -1 on pitch 60 gives 48.
        octave_pitch[k] = 12.0f * static_cast<float>(settings[k]->octave) + pitch;
        detune[k] = settings[k]->detune_cents;
    }
    const float vibrato = controls.vibrato_cents;
    const bool vibrato_on = vibrato != 0.0f;
    const float noise_level = controls.noise_level;
    const float level1 = controls.oscillator1.level;
    const float level2 = controls.oscillator2.level;
    const float cutoff_hz = controls.cutoff_hz;
    const float env_octaves = controls.filter_env_octaves;
    // In octaves, zero at pitch 60: with tracking 0.5, pitch 84 gives 0.5 x 24 / 12 = 1 octave.
    const float key_term = controls.key_tracking * (pitch - 60.0f) / 12.0f;
    // Also in octaves: full velocity with full depth raises the cutoff by 2.
    const float velocity_term = 2.0f * controls.velocity_to_cutoff * velocity;
    const float resonance = controls.resonance;
    const float lfo_step = lfo_increment;
    const float amplitude = velocity_squared;
    const bool kill_on = killing;
    const float kill_step = kill_factor;
    std::array<BlepOscillator, 2> osc = oscillators;
    const std::array<float, 2> leak_floor{osc[0].leak_floor(), osc[1].leak_floor()};
    AdsrEnvelope filter_env = filter_envelope;
    AdsrEnvelope amp_env = amp_envelope;
    filter_core::SvfSectionF32 svf = filter;
    float lfo = lfo_phase;
    std::uint32_t noise = noise_state;
    float kill = kill_gain;
    std::array<Exp2Memo, 3> exp2_memo{};  // the two oscillators, the cutoff

    // Each run writes a stage's values before they are read, so the arrays
    // are left unset.
    constexpr std::size_t kRun = 64;
    std::array<float, kRun> filter_level;
    std::array<float, kRun> amp_level;
    std::array<float, kRun> kill_level;
    std::array<float, kRun> lfo_value;
    std::array<float, kRun> scratch;
    std::array<float, kRun> powers;
    std::array<std::array<float, kRun>, 2> increments;
    std::array<std::array<float, kRun>, 2> shapes;
    std::array<float, kRun> signal;
    bool stopped = false;
    for (std::size_t done = 0; done < n && !stopped;) {
        // m is the length of this run. The loop below may shorten it to the sample where the voice
        // stops, and the later stages then handle only those m samples.
        std::size_t m = std::min(kRun, n - done);
        for (std::size_t i = 0; i < m; ++i) {
            filter_env.step();
            filter_level[i] = filter_env.output();
            amp_env.step();
            amp_level[i] = amp_env.output();
            bool idle_after = false;
            if (kill_on) {
                // The gain is stored before it is stepped, so the first sample of a fade still has
                // the gain the fade began with.
                kill_level[i] = kill;
                kill *= kill_step;
                idle_after = kill < 0.001f;
            }
            // Only the sine is skipped without vibrato. The phase below advances regardless, so
            // vibrato switched on later finds the LFO where it would have been.
            lfo_value[i] = vibrato_on ? std::sin(6.2831855f * lfo) : 0.0f;
            lfo += lfo_step;
            if (lfo >= 1.0f) {
                lfo -= 1.0f;
            }
            // The stopping sample is still rendered: a voice that goes idle at i = 9 has a run of
            // 10. Whichever ends first, the kill or the amplitude envelope, stops the voice.
            if (idle_after || amp_env.idle()) {
                m = i + 1;
                stopped = true;
                break;
            }
        }
        for (std::size_t k = 0; k < 2; ++k) {
            // scratch holds the exponents only until the powers are formed; the cutoff stage
            // reuses it further down.
            pitch_exponents(lfo_value.data(), octave_pitch[k], detune[k], vibrato, scratch.data(), m);
            exp2_memo[k].apply(scratch.data(), powers.data(), m);
            const float rate = osc[k].sample_rate;
            for (std::size_t i = 0; i < m; ++i) {
                const float f = subtractive_finite_or(440.0f * powers[i], 440.0f);
                // Pitches go up to 150, about 47359 Hz, so the limit matters: at 48 kHz it is
                // 21600 Hz, an increment of 0.45. That keeps the phase's single-subtraction wrap
                // valid.
                increments[k][i] = std::clamp(f, 0.0f, nyquist_limit) / rate;
            }
        }
        oscillators_run(osc, {increments[0].data(), increments[1].data()}, leak_floor,
                        {shapes[0].data(), shapes[1].data()}, m);
        for (std::size_t i = 0; i < m; ++i) {
            // A 32-bit xorshift step. It runs even when the noise level is 0, so the noise
            // sequence depends only on the samples rendered and not on the controls.
            std::uint32_t x = noise;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            noise = x;
            // The top 24 bits times 2^-23, less 1, cover -1 up to just under 1: 0 gives -1 and
            // 0x800000 gives 0.
            const float w = static_cast<float>(x >> 8) * 1.1920929e-7f - 1.0f;
            signal[i] = noise_level * w + level2 * shapes[1][i] + level1 * shapes[0][i];
        }
        for (std::size_t i = 0; i < m; ++i) {
            // All three terms are in octaves, so they add here and multiply the cutoff below: a
            // sum of 2 turns 1200 Hz into 4800 Hz.
            scratch[i] = env_octaves * filter_level[i] + key_term + velocity_term;
        }
        Exp2Memo& cutoff_memo = exp2_memo[2];
        // Filters in place: signal is both input and output, so the unfiltered mix is gone
        // afterwards. The callback supplies the cutoff for sample i, and its memo saves calls
        // while the exponents hold still.
        svf.low_pass_run(
            signal.data(), [&](std::size_t i) { return cutoff_hz * cutoff_memo(scratch[i]); }, resonance,
            signal.data(), m);
        // The voice is mono: the same value is added to both channels, on top of what other voices
        // have put there.
        for (std::size_t i = 0; i < m; ++i) {
            float y = amp_level[i] * signal[i] * amplitude;
            if (kill_on) {
                y *= kill_level[i];
            }
            left[done + i] += y;
            right[done + i] += y;
        }
        done += m;
    }
    // The working copies go back before make_idle(), which then overrides the envelopes, the
    // filter and the kill gain. In the other order the stale copies would undo it.
    oscillators = osc;
    filter_envelope = filter_env;
    amp_envelope = amp_env;
    filter = svf;
    lfo_phase = lfo;
    noise_state = noise;
    kill_gain = kill;
    if (stopped) {
        make_idle();
    }
}

// Goes further than make_idle(): phases, LFO and noise return to their starting points, so the
// same notes give the same samples again. The triangle's state of -1 is its ideal value at phase
// 0. The controls are kept.
void SubtractiveVoice::reset() {
    make_idle();
    for (BlepOscillator& oscillator : oscillators) {
        oscillator.phase = 0.0f;
        oscillator.triangle_state = -1.0f;
    }
    lfo_phase = 0.0f;
    noise_state = noise_seed;
    pitch = 60.0f;
    velocity = 0.0f;
    velocity_squared = 0.0f;
}

// The rate comes first, since the controls' cutoff bound and the voices depend on it; the
// declaration order must keep that sequence. The voice count is held to 1 to 64, so 0 gives one
// voice.
SubtractiveInstrument::SubtractiveInstrument(std::size_t voices, const SubtractiveControls& controls,
                                             float sample_rate)
    : sample_rate_(sanitize_model_rate(sample_rate)),
      controls_(sanitized_subtractive(controls, sample_rate_)),
      voices_(build_subtractive_voices(std::clamp<std::size_t>(voices, 1, 64), controls_, sample_rate_),
              controls_.output_gain, model_smoother_coefficient(sample_rate_)) {}

void SubtractiveInstrument::note_on(std::uint8_t key, float cents, float velocity) {
    voices_.note_on(key, cents, velocity);
}

void SubtractiveInstrument::note_off(std::uint8_t key) { voices_.note_off(key); }

void SubtractiveInstrument::all_notes_off() { voices_.all_notes_off(); }

// Only marks the sounding voices. The fade runs in their next render_add() calls, and make_idle()
// clears the mark when it ends.
void SubtractiveInstrument::all_sound_off() {
    voices_.all_sound_off([](SubtractiveVoice& voice) {
        if (voice.active()) {
            voice.killing = true;
        }
    });
}

// The sanitiser needs the instrument's rate, because the highest cutoff allowed depends on it.
void SubtractiveInstrument::handle_event(const InstrumentEvent& event) {
    voices_.apply_controls_event(event, controls_,
                                 [&](const SubtractiveControls& c) { return sanitized_subtractive(c, sample_rate_); });
}

void SubtractiveInstrument::render(std::span<float> left, std::span<float> right) { voices_.render(left, right); }

// Counts sounding voices, so an instrument whose notes are released but still fading is not idle
// yet.
bool SubtractiveInstrument::is_idle() const { return active_voice_count() == 0; }

std::uint64_t SubtractiveInstrument::active_voice_count() const { return voices_.sounding_count(); }

// Keys above 127 are looked up as 127.
bool SubtractiveInstrument::key_is_active(std::uint8_t key) const {
    return voices_.pool().key_is_active(std::min<std::uint8_t>(key, 127));
}

void SubtractiveInstrument::reset() { voices_.reset(controls_.output_gain); }

}  // namespace synth_core
