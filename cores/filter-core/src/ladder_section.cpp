/*
 * Runs a four-stage ladder filter one sample at a time, solving the feedback equations by Newton
 * iteration instead of delaying the feedback by a sample. A process call scales the input, solves
 * for the stage outputs y_ starting from the previous sample's, advances the states s_, then mixes
 * the low-, high- and band-pass results. That order matters: the solver reads s_ by reference, and
 * the state update needs the new y_ together with the old s_. The double and single entry points
 * share the state and the solver but differ in residual model, tolerance and flushing.
 */
#include "filter_core/ladder_section.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "filter_core/finite_values.hpp"
#include "filter_core/state_flush.hpp"

namespace filter_core {
namespace {

// Magnitude bound for the raw input, the stored stage outputs and states, and each mixed output.
// The input gain comes after the clamp, so the x the solver sees may exceed it.
constexpr double kLimit = 1e6;
constexpr int kMaxSteps = 16;
constexpr int kMaxHalvings = 8;
// 64 times the double epsilon 2^-52, so the precise solve has to converge almost to rounding
// level.
constexpr double kPreciseTolerance = 1.4210854715202004e-14;  // 2^-46
constexpr double kInfinity = std::numeric_limits<double>::infinity();

using Vec4 = std::array<double, 4>;

// The call is qualified because inside this namespace the one-argument overload hides the
// two-argument one.
double finite_clamped(double value) { return filter_core::finite_clamped(value, kLimit); }

// What the solvers share: the stage equations at one input.
struct StageProblem {
    double x;  // sanitised input times the input gain
    double g;
    double k;
    double a;  // nonlinear amount
    // Refers to the section's own s_, so the states must stay unchanged until the solve has
    // finished.
    const Vec4& s;

    // Blends tanh with a straight line: a = 0 is linear, a = 1 saturates fully. For a = 0.5 and v
    // = 2 it gives 0.5 * 0.964 + 0.5 * 2 = 1.482.
    double f(double v) const { return a * std::tanh(v) + (1.0 - a) * v; }
    // The feedback takes y_4 of the same sample, which is what makes the equations implicit and a
    // solver necessary.
    double in1(const Vec4& y) const { return x - k * y[3]; }
};

// The fast solve: plain residuals, absolute tolerance.
struct FastModel {
    StageProblem p;
    double tolerance;

    // Equals 1 - a tanh^2(v), so for a in 0..1 it stays between 1 - a and 1 and is never negative;
    // newton_step relies on that for its divisions.
    double df(double v) const {
        const double t = std::tanh(v);
        return p.a * (1.0 - t * t) + (1.0 - p.a);
    }
    // Stage i is solved when y_i = s_i + g (f(in_i) - f(y_i)). Each f(y_i) serves both as the
    // stage's own term and as the next stage's input, so five tanh calls do the work of eight.
    Vec4 residuals(const Vec4& y) const {
        const double f_in1 = p.f(p.in1(y));
        Vec4 fy;
        for (int i = 0; i < 4; ++i) {
            fy[i] = p.f(y[i]);
        }
        Vec4 r;
        for (int i = 0; i < 4; ++i) {
            const double f_in = i == 0 ? f_in1 : fy[i - 1];
            r[i] = y[i] - p.s[i] - p.g * (f_in - fy[i]);
        }
        return r;
    }
    // The largest |F_i|; a non-finite residual counts as infinite.
    double measure(const Vec4&, const Vec4& r) const {
        double m = 0.0;
        for (const double v : r) {
            m = std::isfinite(v) ? std::max(m, std::fabs(v)) : kInfinity;
        }
        return m;
    }
    bool converged(double measure) const { return measure <= tolerance; }
};

// tanh(p) - tanh(q) without cancellation for arguments of equal sign:
// tanh(M) - tanh(m) = -2 e^(-2m) expm1(-2(M - m)) / ((e^(-2M) + 1)(e^(-2m) + 1)).
double tanh_difference(double p, double q) {
    // Zero counts as either sign. For opposite signs the plain subtraction adds two magnitudes, so
    // nothing cancels.
    const bool both_positive = p >= 0.0 && q >= 0.0;
    const bool both_negative = p <= 0.0 && q <= 0.0;
    if (!both_positive && !both_negative) {
        return std::tanh(p) - std::tanh(q);
    }
    const double ap = std::fabs(p);
    const double aq = std::fabs(q);
    const double m = std::min(ap, aq);
    const double big = std::max(ap, aq);
    const double em = std::exp(-2.0 * m);
    const double eb = std::exp(-2.0 * big);
    // For p = 1 and q = 0.5: em = 0.3679, eb = 0.1353, expm1(-1) = -0.6321, so d = 0.4651 / 1.5530
    // = 0.2995, which is 0.7616 - 0.4621.
    const double d = -2.0 * em * std::expm1(-2.0 * (big - m)) / ((eb + 1.0) * (em + 1.0));
    const double of_magnitudes = ap >= aq ? d : -d;  // tanh|p| - tanh|q|
    return both_positive ? of_magnitudes : -of_magnitudes;
}

// The precise solve: fused residuals, relative tolerance 2^-46.
struct PreciseModel {
    StageProblem p;

    double df(double v) const {
        // Taking |v| keeps e at or below 1, so the exponential cannot overflow; the derivative of
        // tanh is even, so the sign is not needed.
        const double e = std::exp(-2.0 * std::fabs(v));
        return p.a * 4.0 * e / ((1.0 + e) * (1.0 + e)) + (1.0 - p.a);
    }
    double f_difference(double in, double y) const {
        return p.a * tanh_difference(in, y) + (1.0 - p.a) * (in - y);
    }
    Vec4 residuals(const Vec4& y) const {
        const double in1 = p.in1(y);
        Vec4 r;
        for (int i = 0; i < 4; ++i) {
            const double in = i == 0 ? in1 : y[i - 1];
            // The fma rounds product and sum once, and the difference comes from the arguments
            // rather than from two rounded tanh values, so a residual near zero keeps its digits.
            r[i] = std::fma(-p.g, f_difference(in, y[i]), y[i] - p.s[i]);
        }
        return r;
    }
    // The largest relative residual |F_i| / (|s_i| + |y_i| + |G| (|f(in_i)| + |f(y_i)|)).
    double measure(const Vec4& y, const Vec4& r) const {
        const double in1 = p.in1(y);
        double m = 0.0;
        for (int i = 0; i < 4; ++i) {
            const double in = i == 0 ? in1 : y[i - 1];
            const double scale = std::fabs(p.s[i]) + std::fabs(y[i]) + std::fabs(p.g) * (std::fabs(p.f(in)) + std::fabs(p.f(y[i])));
            double relative = 0.0;
            // A zero scale means that every term of the equation is zero; the separate case avoids
            // 0 / 0.
            if (scale == 0.0) {
                relative = r[i] == 0.0 ? 0.0 : kInfinity;
            } else {
                relative = std::fabs(r[i]) / scale;
            }
            m = std::isfinite(relative) ? std::max(m, relative) : kInfinity;
        }
        return m;
    }
    bool converged(double measure) const { return measure <= kPreciseTolerance; }
};

double max_abs(const Vec4& r) {
    double m = 0.0;
    for (const double v : r) {
        m = std::isfinite(v) ? std::max(m, std::fabs(v)) : kInfinity;
    }
    return m;
}

// The Newton step: J delta = -F, with J lower bidiagonal (diagonal
// 1 + G f'(y_i), sub-diagonal -G f'(y_(i-1))) plus the corner G k f'(in_1)
// in row 1, column 4. Forward substitution makes delta_2 .. delta_4 affine in
// delta_1; the corner row then gives delta_1 in one division.
template <class Model>
Vec4 newton_step(const Model& model, const Vec4& y, const Vec4& r) {
    const StageProblem& p = model.p;
    Vec4 dfy;
    for (int i = 0; i < 4; ++i) {
        dfy[i] = model.df(y[i]);
    }
    const double corner = p.g * p.k * model.df(p.in1(y));
    // Each later delta is held as offset_i + slope_i * delta_1. In the linear case with g = 1 the
    // diagonal is 2 and the sub-diagonal -1, so the slopes run 1, 0.5, 0.25, 0.125.
    Vec4 offset{0.0, 0.0, 0.0, 0.0};
    Vec4 slope{1.0, 0.0, 0.0, 0.0};
    for (int i = 1; i < 4; ++i) {
        const double diagonal = 1.0 + p.g * dfy[i];
        const double sub = -p.g * dfy[i - 1];
        offset[i] = (-r[i] - sub * offset[i - 1]) / diagonal;
        slope[i] = -sub * slope[i - 1] / diagonal;
    }
    // With g, k and f' non-negative the denominator is at least 1, so this cannot divide by zero.
    // Continuing the example with k = 4, it is 2 + 4 * 0.125 = 2.5.
    const double d1 = (-r[0] - corner * offset[3]) / ((1.0 + p.g * dfy[0]) + corner * slope[3]);
    Vec4 delta;
    for (int i = 0; i < 4; ++i) {
        delta[i] = offset[i] + slope[i] * d1;
    }
    return delta;
}

}  // namespace

LadderSection::LadderSection(float sample_rate_hz)
    : sample_rate_hz_(std::isfinite(sample_rate_hz) ? static_cast<double>(std::clamp(sample_rate_hz, 8000.0f, 1536000.0f))
                                                    : 48000.0) {
    const float rate = static_cast<float>(sample_rate_hz_);
    // Built in float, so the stored resonance is 0.2f widened to double, the same number
    // set_parameters hands to clamped_or.
    const LadderParametersF32 initial{std::min(0.45f * rate, 1200.0f), 0.2f, 0.0f, 1.0f, 0.0f};
    stored_ = {initial.cutoff_hz, initial.resonance, initial.drive_db, initial.nonlinear_amount, initial.compensation};
    g_ = std::tan(std::numbers::pi * stored_.cutoff_hz / sample_rate_hz_);
    k_ = 4.0 * stored_.resonance;
    // What apply would compute for 0 dB drive and no compensation: (0 * k + 1) * 1.
    input_gain_ = 1.0;
}

void LadderSection::set_parameters(const LadderParameters& p) {
    apply({clamped_or(p.cutoff_hz, 1200.0, 20.0, 0.45 * sample_rate_hz_),
           clamped_or(p.resonance, 0.20000000298023224, 0.0, 1.25),
           clamped_or(p.drive_db, 0.0, -24.0, 36.0),
           clamped_or(p.nonlinear_amount, 1.0, 0.0, 1.0),
           clamped_or(p.compensation, 0.0, 0.0, 1.0)},
          LadderPrecision::Double);
}

void LadderSection::set_parameters_f32(const LadderParametersF32& p) {
    const float top = 0.45f * static_cast<float>(sample_rate_hz_);
    apply({clamped_or(p.cutoff_hz, 1200.0f, 20.0f, top),
           clamped_or(p.resonance, 0.2f, 0.0f, 1.25f),
           clamped_or(p.drive_db, 0.0f, -24.0f, 36.0f),
           clamped_or(p.nonlinear_amount, 1.0f, 0.0f, 1.0f),
           clamped_or(p.compensation, 0.0f, 0.0f, 1.0f)},
          LadderPrecision::Single);
}

// g again on a cutoff change, k and the input gain again on a change of
// resonance, drive or compensation; a precision switch forces both.
void LadderSection::apply(const LadderParameters& p, LadderPrecision precision) {
    const bool force = precision != precision_;
    if (force || p.cutoff_hz != stored_.cutoff_hz) {
        // The setters cap the cutoff at 0.45 of the rate, which keeps the tangent clear of its
        // pole at half the rate; at the cap g is tan(0.45 pi), about 6.31.
        g_ = std::tan(std::numbers::pi * p.cutoff_hz / sample_rate_hz_);
    }
    if (force || p.resonance != stored_.resonance || p.drive_db != stored_.drive_db ||
        p.compensation != stored_.compensation) {
        k_ = 4.0 * p.resonance;
        // Resonance 0.5, compensation 1 and 6 dB of drive give k = 2 and a gain of 3 * 1.995 =
        // 5.986.
        input_gain_ = (p.compensation * k_ + 1.0) * std::pow(10.0, p.drive_db / 20.0);
    }
    // The nonlinear amount has no derived coefficient; each process call reads it from here.
    stored_ = p;
    precision_ = precision;
}

double LadderSection::sanitized_input(double x) const {
    return finite_clamped(x, kLimit) * input_gain_;
}

template <class Model>
void LadderSection::solve(const Model& model) {
    const StageProblem& p = model.p;
    Vec4 y = y_;
    int steps = 0;
    Vec4 r;
    double m = 0.0;
    if (p.a == 0.0) {
        // With a = 0 each stage is y_i = c y_(i-1) + t_i, so y_4 is c^4 times the first input plus
        // sum, and the feedback resolves in one division. For g = 1, k = 4, zero states and x = 1:
        // c = 0.5, y_1 = 0.5 / 1.25 = 0.4 and y_4 = 0.05.
        const double c = p.g / (1.0 + p.g);
        Vec4 t;
        for (int i = 0; i < 4; ++i) {
            t[i] = p.s[i] / (1.0 + p.g);
        }
        const double sum = ((t[0] * c + t[1]) * c + t[2]) * c + t[3];
        y[0] = c * (p.x - p.k * sum) / (1.0 + p.k * (c * c * c * c)) + t[0];
        y[1] = c * y[0] + t[1];
        y[2] = c * y[1] + t[2];
        y[3] = c * y[2] + t[3];
        r = model.residuals(y);
        m = model.measure(y, r);
    } else {
        r = model.residuals(y);
        m = model.measure(y, r);
        while (!model.converged(m) && steps < kMaxSteps) {
            const Vec4 delta = newton_step(model, y, r);
            double factor = 1.0;
            Vec4 trial;
            Vec4 trial_r;
            double trial_m = 0.0;
            // Tries the full Newton step, then halves it until the measure drops. After nine
            // trials without a drop, the last one, at 1/256 of the step, is taken and the outer
            // loop goes on from there.
            for (int halving = 0; halving <= kMaxHalvings; ++halving) {
                for (int i = 0; i < 4; ++i) {
                    trial[i] = y[i] + factor * delta[i];
                }
                trial_r = model.residuals(trial);
                trial_m = model.measure(trial, trial_r);
                if (trial_m < m) {
                    break;
                }
                factor *= 0.5;
            }
            y = trial;
            r = trial_r;
            m = trial_m;
            ++steps;
        }
    }
    // The counter stops at its maximum instead of wrapping to zero. The linear branch is checked
    // here too, although it reports zero iterations.
    if (!model.converged(m) && unconverged_ != std::numeric_limits<std::uint64_t>::max()) {
        ++unconverged_;
    }
    y_ = y;
    last_residual_ = max_abs(r);
    last_iterations_ = static_cast<std::uint8_t>(steps);
}

void LadderSection::update_states(bool flush_tiny) {
    for (int i = 0; i < 4; ++i) {
        double y = y_[i];
        // The state moves to the mirror image of its old value about y: s = 0.2 and y = 0.5 give
        // 0.8. It must be taken before y is replaced or clamped below.
        const double next_state = 2.0 * y - s_[i];
        bool fault = false;
        if (!std::isfinite(y)) {
            fault = true;
            y = 0.0;
        } else {
            // The state can leave the range while y is still inside it: y = 6e5 with s = -3e5
            // gives 1.5e6. Faults count per stage, so one sample can add up to four.
            fault = std::fabs(next_state) > kLimit || std::fabs(y) > kLimit || !std::isfinite(next_state);
        }
        if (fault && faults_ != std::numeric_limits<std::uint64_t>::max()) {
            ++faults_;
        }
        y_[i] = std::clamp(y, -kLimit, kLimit);
        s_[i] = finite_clamped(next_state, kLimit);
        if (flush_tiny) {
            if (std::fabs(y_[i]) < 1e-30) {
                y_[i] = 0.0;
            }
            if (std::fabs(s_[i]) < 1e-30) {
                s_[i] = 0.0;
            }
        } else {
            // The precise path keeps the full range but not the subnormals,
            // where a decaying state would otherwise creep for ever.
            y_[i] = flush_subnormal(y_[i]);
            s_[i] = flush_subnormal(s_[i]);
        }
    }
}

LadderOutputs LadderSection::outputs(double x) const {
    const double u = x - k_ * y_[3];
    const double y1 = y_[0];
    const double y2 = y_[1];
    const double y3 = y_[2];
    const double y4 = y_[3];
    LadderOutputs out;
    out.low_pass = {finite_clamped(y1), finite_clamped(y2), finite_clamped(y3), finite_clamped(y4)};
    // The high-pass rows use binomial weights, so stages settled at u cancel exactly: 1 - 1, 1 - 2
    // + 1, 1 - 3 + 3 - 1 and 1 - 4 + 6 - 4 + 1 are all zero.
    out.high_pass = {finite_clamped(u - y1), finite_clamped(u - 2.0 * y1 + y2),
                     finite_clamped(u - 3.0 * y1 + 3.0 * y2 - y3),
                     finite_clamped(u - 4.0 * y1 + 6.0 * y2 - 4.0 * y3 + y4)};
    // In the linear case y1 - y2 is u / 2 at the cutoff and y2 - 2 y3 + y4 is u / 4 in magnitude,
    // so the factors 2 and 4 bring both peaks to the level of u.
    out.band_pass_12 = finite_clamped(2.0 * (y1 - y2));
    out.band_pass_24 = finite_clamped(4.0 * (y2 - 2.0 * y3 + y4));
    return out;
}

LadderOutputs LadderSection::process(double x) {
    const double input = sanitized_input(x);
    solve(PreciseModel{StageProblem{input, g_, k_, stored_.nonlinear_amount, s_}});
    update_states(false);
    return outputs(input);
}

LadderOutputsF32 LadderSection::process_f32(float x) {
    const double input = sanitized_input(static_cast<double>(x));
    double largest_state = 0.0;
    for (const double s : s_) {
        largest_state = std::max(largest_state, std::fabs(s));
    }
    // The tolerance grows with the states: 1e-10 at rest, 1e-8 when the largest state is 99.
    solve(FastModel{StageProblem{input, g_, k_, stored_.nonlinear_amount, s_}, (largest_state + 1.0) * 1e-10});
    update_states(true);
    const LadderOutputs wide = outputs(input);
    LadderOutputsF32 out;
    for (int i = 0; i < 4; ++i) {
        out.low_pass[i] = static_cast<float>(wide.low_pass[i]);
        out.high_pass[i] = static_cast<float>(wide.high_pass[i]);
    }
    out.band_pass_12 = static_cast<float>(wide.band_pass_12);
    out.band_pass_24 = static_cast<float>(wide.band_pass_24);
    return out;
}

}  // namespace filter_core
