// The contour law and the ContourEnvelope node.
#include "contour.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// Computes a delay, attack, hold, decay, sustain and release envelope one sample at a time. On
// each tick the node refreshes the settings, applies the gate and then steps the law, in that
// order. A moving stage runs a progress value from 0 to 1 by a two-coefficient recurrence, which
// avoids an exponential per sample. Those coefficients depend only on curvature and remaining
// samples, so an optional small cache can reuse them. Starting a stage always departs from the
// current level, which keeps retriggers and setting changes free of jumps unless a reset is asked
// for.
ContourCurveCache::Entry contour_curve(float curvature, std::uint64_t remaining) {
    ContourCurveCache::Entry e;
    e.remaining = remaining;
    e.curvature_bits = std::bit_cast<std::uint32_t>(curvature);
    const double r = static_cast<double>(remaining);
    // Zero curvature needs its own branch because the general formula would divide zero by zero.
    // With 4 samples left, each step adds 0.25.
    if (curvature == 0.0f) {
        e.m = 0.0;
        e.a = 1.0 / r;
    } else {
        const double c = curvature;
        // Repeating x = x + m * x + a gives expm1(c * k / r) / expm1(c) after k steps, which is
        // exactly 1 at k = r. Positive curvature starts slowly and negative curvature starts fast.
        // Using expm1 keeps accuracy when c / r is tiny.
        e.m = std::expm1(c / r);
        e.a = e.m / std::expm1(c);
    }
    return e;
}

// Compares bit patterns, so a NaN equals the same NaN and cannot force a restart on every tick.
bool same_settings(const ContourSettings& a, const ContourSettings& b) {
    const float x[9] = {a.delay_ms, a.attack_ms, a.hold_ms, a.decay_ms, a.sustain,
                        a.release_ms, a.attack_curvature, a.decay_curvature, a.release_curvature};
    const float y[9] = {b.delay_ms, b.attack_ms, b.hold_ms, b.decay_ms, b.sustain,
                        b.release_ms, b.attack_curvature, b.decay_curvature, b.release_curvature};
    for (int i = 0; i < 9; ++i) {
        if (std::bit_cast<std::uint32_t>(x[i]) != std::bit_cast<std::uint32_t>(y[i])) return false;
    }
    return true;
}

}  // namespace

ContourCurveCache::Entry ContourCurveCache::lookup(float curvature, std::uint64_t remaining) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(curvature);
    if (last.remaining == remaining && last.curvature_bits == bits) {
        return last;
    }
    // The two keys are mixed into one of eight slots, and a slot holding another key is simply
    // overwritten. With curvature 0, 480 remaining samples use slot 0 and 481 use slot 1. A
    // collision costs a recomputation but never gives a wrong curve, since both keys are checked.
    Entry& slot = entries[(bits ^ remaining ^ (remaining >> 32)) & 7];
    if (slot.remaining != remaining || slot.curvature_bits != bits) {
        slot = contour_curve(curvature, remaining);
    }
    last = slot;
    return slot;
}

ContourSettings contour_settings_from(std::span<const float> controls) {
    pcm_core::require(controls.size() >= 9, "contour controls");
    ContourSettings s;
    s.delay_ms = controls[0];
    s.attack_ms = controls[1];
    s.hold_ms = controls[2];
    s.decay_ms = controls[3];
    s.sustain = controls[4];
    s.release_ms = controls[5];
    s.attack_curvature = controls[6];
    s.decay_curvature = controls[7];
    s.release_curvature = controls[8];
    return s;
}

ContourLaw ContourLaw::create(double sample_rate, const ContourSettings& raw) {
    ContourLaw law;
    law.sample_rate = sample_rate;
    law.settings = ContourSettings::sanitise(raw);
    return law;
}

// Rounds up, so any positive time lasts at least one sample: at 48000 Hz, 10 ms is 480 samples and
// 0.01 ms is 1. Negative and NaN times give 0, and the cap of 2^32 keeps the integer cast in
// range.
std::uint64_t ContourLaw::stage_samples(float milliseconds) const {
    const double v = static_cast<double>(milliseconds) * sample_rate / 1000.0;
    const double n = std::ceil(std::max(0.0, v));
    constexpr double ceiling = 4294967296.0;
    return n >= ceiling ? static_cast<std::uint64_t>(ceiling) : static_cast<std::uint64_t>(n);
}

// Sets up the segment from the current level to the stage's end level. It serves both a new stage,
// with elapsed at 0, and a stage whose settings changed midway. Delay and Hold keep the target at
// the current level, so they only count time.
void ContourLaw::start_stage(ContourCurveCache* cache) {
    float time = 0.0f;
    float curvature = 0.0f;
    double to = level;
    switch (stage) {
        case ContourStage::Delay:
            time = settings.delay_ms;
            break;
        case ContourStage::Attack:
            time = settings.attack_ms;
            curvature = settings.attack_curvature;
            to = 1.0;
            break;
        case ContourStage::Hold:
            time = settings.hold_ms;
            break;
        case ContourStage::Decay:
            time = settings.decay_ms;
            curvature = settings.decay_curvature;
            to = settings.sustain;
            break;
        case ContourStage::Release:
            time = settings.release_ms;
            curvature = settings.release_curvature;
            to = 0.0;
            break;
        case ContourStage::Idle:
        case ContourStage::Sustain:
            return;
    }
    length = stage_samples(time);
    // Only the time left is spread over the new curve: a length of 480 with 120 elapsed leaves
    // 360. If the stage was shortened to less than the elapsed time, 1 avoids a division by zero
    // and the next step leaves the stage.
    const std::uint64_t remaining = length > elapsed ? length - elapsed : 1;
    start = level;
    target = to;
    x = 0.0;
    compensation = 0.0;
    const ContourCurveCache::Entry e =
        cache != nullptr ? cache->lookup(curvature, remaining) : contour_curve(curvature, remaining);
    m = e.m;
    a = e.a;
}

void ContourLaw::clear() {
    level = 0.0;
    elapsed = 0;
    length = 0;
    start = target = x = compensation = m = a = 0.0;
    stage = ContourStage::Idle;
}

void ContourLaw::advance_stage(ContourCurveCache* cache) {
    // Must come before start_stage, which subtracts elapsed from the new length.
    elapsed = 0;
    switch (stage) {
        case ContourStage::Delay:
            stage = ContourStage::Attack;
            start_stage(cache);
            break;
        case ContourStage::Attack:
            // Setting the end level exactly removes any rounding left by the recurrence, so the
            // hold stays at 1. The end of the decay does the same with the sustain level.
            level = 1.0;
            stage = ContourStage::Hold;
            start_stage(cache);
            break;
        case ContourStage::Hold:
            stage = ContourStage::Decay;
            start_stage(cache);
            break;
        case ContourStage::Decay:
            level = settings.sustain;
            stage = ContourStage::Sustain;
            break;
        case ContourStage::Release:
            clear();
            break;
        case ContourStage::Idle:
        case ContourStage::Sustain:
            break;
    }
}

// Takes new settings without disturbing the envelope more than needed. Only a change to a field
// the current stage uses restarts its segment, with the elapsed time kept; other changes wait
// until their stage begins.
void ContourLaw::refresh(ContourCurveCache* cache, const ContourSettings& raw) {
    const ContourSettings s = ContourSettings::sanitise(raw);
    if (same_settings(s, settings)) {
        return;
    }
    const ContourSettings old = settings;
    settings = s;
    auto changed = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(b); };
    bool restart = false;
    switch (stage) {
        case ContourStage::Delay:
            restart = changed(old.delay_ms, s.delay_ms);
            break;
        case ContourStage::Attack:
            restart = changed(old.attack_ms, s.attack_ms) || changed(old.attack_curvature, s.attack_curvature);
            break;
        case ContourStage::Hold:
            restart = changed(old.hold_ms, s.hold_ms);
            break;
        case ContourStage::Decay:
            restart = changed(old.decay_ms, s.decay_ms) || changed(old.sustain, s.sustain) ||
                      changed(old.decay_curvature, s.decay_curvature);
            break;
        case ContourStage::Release:
            restart = changed(old.release_ms, s.release_ms) || changed(old.release_curvature, s.release_curvature);
            break;
        case ContourStage::Sustain:
            if (changed(old.sustain, s.sustain)) {
                // A moved sustain level goes back through Decay, so the level glides to it over
                // the full decay time instead of jumping.
                stage = ContourStage::Decay;
                elapsed = 0;
                restart = true;
            }
            break;
        case ContourStage::Idle:
            break;
    }
    if (restart) {
        start_stage(cache);
    }
}

// Restarts even when the gate is already high. Settings are refreshed first so that the delay uses
// the new ones, and setting the gate flag stops the next apply_gate from treating the same high
// gate as a second trigger.
void ContourLaw::restart_on_note(ContourCurveCache* cache, const ContourSettings& raw, float reset) {
    refresh(cache, raw);
    if (reset >= 0.5f) {
        level = 0.0;
    }
    stage = ContourStage::Delay;
    elapsed = 0;
    start_stage(cache);
    gate = true;
}

void ContourLaw::apply_gate(ContourCurveCache* cache, float gate_value, float reset) {
    const bool high = gate_value >= 0.5f;
    if (high && !gate) {
        if (reset >= 0.5f) {
            level = 0.0;
        }
        stage = ContourStage::Delay;
        elapsed = 0;
        start_stage(cache);
    } else if (gate_value < 0.5f && gate && stage != ContourStage::Idle && stage != ContourStage::Release) {
        // From a level of zero there is nothing to release, so a note let go during its delay goes
        // straight to idle instead of running a silent release.
        if (level != 0.0) {
            stage = ContourStage::Release;
            elapsed = 0;
            start_stage(cache);
        } else {
            clear();
        }
    }
    gate = high;
}

double ContourLaw::step(ContourCurveCache* cache) {
    auto resting = [this] { return stage == ContourStage::Idle || stage == ContourStage::Sustain; };
    if (resting()) {
        return level;
    }
    // Passes over stages of zero length within one sample. If delay, attack and hold are all 0, a
    // single call reaches the decay and computes its first sample. The limit of five bounds the
    // loop whatever the settings are.
    for (int i = 0; i < 5 && elapsed >= length && !resting(); ++i) {
        advance_stage(cache);
    }
    if (resting()) {
        return level;
    }
    ++elapsed;
    if (stage == ContourStage::Attack || stage == ContourStage::Decay || stage == ContourStage::Release) {
        // Compensated summation: the rounding error of each addition is fed back into the next, so
        // a stage of many thousands of samples still arrives close to 1.
        const double y = m * x + a - compensation;
        const double t = x + y;
        compensation = (t - x) - y;
        x = t;
        level = start + std::clamp(x, 0.0, 1.0) * (target - start);
    }
    // The stage ends on its last sample, so that sample already returns the exact end level. A
    // linear attack of 4 samples from 0 gives 0.25, 0.5, 0.75 and 1.
    if (elapsed >= length) {
        advance_stage(cache);
    }
    return level;
}

ContourRuntime make_contour_node(std::span<const float> controls, float sample_rate, bool curve_cache) {
    // A non-finite rate falls back to 48000 and others are clamped, so that stage lengths are
    // always computed from a positive finite number.
    const double rate = std::isfinite(sample_rate) ? std::clamp<double>(sample_rate, 8000.0, 1536000.0) : 48000.0;
    ContourRuntime state{ContourLaw::create(rate, contour_settings_from(controls)), std::nullopt};
    if (curve_cache) {
        state.cache.emplace();
    }
    return state;
}

void contour_tick(ContourRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                  std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 1, "contour inputs");
    pcm_core::require(controls.size() >= 11, "contour controls");
    pcm_core::require(outputs.size() >= 1, "contour outputs");
    // The cache pointer is taken afresh on each tick and handed down as an argument. Null makes
    // start_stage compute its curve directly.
    ContourCurveCache* cache = state.cache ? &*state.cache : nullptr;
    state.law.refresh(cache, contour_settings_from(controls));
    state.law.apply_gate(cache, inputs[0], controls[9]);
    // Control 10 scales the output only; the law's own level stays unscaled, so changing this
    // control does not affect the stages.
    outputs[0] = static_cast<float>(state.law.step(cache) * controls[10]);
}

}  // namespace synth_core::modular
