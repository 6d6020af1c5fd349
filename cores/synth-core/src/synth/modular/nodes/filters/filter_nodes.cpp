// The filter and shaping node kernels.
#include "filter_nodes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// Processes single samples for the state-variable, ladder, filter bank and wavefolder nodes. Each
// make function builds a state that the matching tick then updates: it checks slot counts, adds
// modulation inputs to controls, configures the core and writes the outputs. The filter ticks lean
// on small caches in that state, so exp2 and pow run again only when their argument changes. The
// wavefolder does its own arithmetic instead, carrying the previous input and fold argument from
// one tick to the next so that it can average over the step between them.
constexpr double filter_signal_limit = 1000000.0;

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// An infinity takes the fallback, not the nearer limit: filter_input turns +infinity into 0, but a
// finite 2000000 into 1000000.
double clamped_or(double value, double fallback, double low, double high) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

double filter_input(double x) { return clamped_or(x, 0.0, -filter_signal_limit, filter_signal_limit); }

void require_slots(std::size_t have, std::size_t need, const char* what) {
    pcm_core::require(have >= need, what);
}

}  // namespace

// Key 72 with tracking 1 and offset 0 gives s = 12 and a ratio of 2; the clamp keeps the ratio
// within 2^-16 to 2^16. NaN is tested first because std::clamp would let it through. The initial
// fields already agree with each other (s = +0.0, ratio 1), so the cache is valid before its first
// calculation.
double KeyTrackingCache::ratio_for(double key, double tracking, double offset) {
    double s = (key - 60.0) * tracking + offset;
    s = std::isnan(s) ? 0.0 : std::clamp(s, -192.0, 192.0);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(s);
    if (bits != semitone_bits) {
        semitone_bits = bits;
        ratio = std::exp2(s / 12.0);
    }
    return ratio;
}

double DecibelCache::factor_for(double db) {
    // Comparing bits rather than values lets a repeated NaN count as unchanged. The defaults, 0 dB
    // and factor 1, form a valid first entry.
    if (std::bit_cast<std::uint64_t>(db) != std::bit_cast<std::uint64_t>(decibels)) {
        decibels = db;
        factor = std::pow(10.0, db / 20.0);
    }
    return factor;
}

WavefolderSettings WavefolderSettings::from_controls(double drive, double bias, double threshold, double mix,
                                                     double gain, double offset) {
    WavefolderSettings s;
    s.drive = clamped_or(drive, 2.0, 0.0, 32.0);
    s.bias = clamped_or(bias, 0.0, -8.0, 8.0);
    // The lower limit of 0.01 matters because wavefolder_tick divides by the threshold.
    s.threshold = clamped_or(threshold, 1.0, 0.01, 4.0);
    s.mix = clamped_or(mix, 1.0, 0.0, 1.0);
    s.output_gain = clamped_or(gain, 1.0, -4.0, 4.0);
    s.output_offset = clamped_or(offset, 0.0, -4.0, 4.0);
    return s;
}

// fmod keeps the sign of v, so r lies strictly between -4 and 4 and needs five straight pieces.
// For example, v = 5 leaves r = 1 and gives 1, while v = -2.5 gives -2 + 2.5 = 0.5.
double wavefolder_fold(double v) {
    const double r = std::fmod(v, 4.0);
    if (r >= -1.0 && r < 1.0) return r;
    if (r >= 1.0 && r < 3.0) return 2.0 - r;
    if (r >= 3.0) return r - 4.0;
    if (r >= -3.0) return -2.0 - r;
    return r + 4.0;
}

// The fold is odd and its area over one period is zero, so this antiderivative is even and also
// has period 4; hence abs and fmod lose nothing. The pieces meet at 0.5 for w = 1 and w = 3, and
// the peak is 1 at w = 2.
double wavefolder_fold_integral(double v) {
    const double w = std::abs(std::fmod(v, 4.0));
    if (w <= 1.0) return 0.5 * w * w;
    if (w <= 3.0) return 1.0 - 0.5 * (w - 2.0) * (w - 2.0);
    return 0.5 * (w - 4.0) * (w - 4.0);
}

double wavefolder_mean(double from, double to) {
    // Equal ends would make the quotient below 0 / 0, so the fold's own value is returned, or 0
    // for a non-finite argument.
    if (from == to) {
        return std::isfinite(to) ? wavefolder_fold(to) : 0.0;
    }
    const double lo = std::min(from, to);
    const double hi = std::max(from, to);
    const double d = hi - lo;
    // Over a wide interval the mean is the antiderivative's difference divided by the width. Over
    // a narrow one that would subtract nearly equal numbers and lose precision, so the straight
    // pieces are averaged directly below.
    if (d >= 2.0) {
        return (wavefolder_fold_integral(hi) - wavefolder_fold_integral(lo)) / d;
    }
    // At most one corner (the odd integers) lies inside the interval.
    const double r = std::fmod(lo, 4.0);
    // This is the slope of the fold just to the right of lo. At a corner it belongs to the piece
    // that begins there, so r = 1 gives -1.
    const double sigma = ((r >= -1.0 && r < 1.0) || r >= 3.0 || r < -3.0) ? 1.0 : -1.0;
    // 5 is the next corner when r is 3 or more, where the loop finds none. The strict comparison
    // in the loop makes an interval starting on a corner look to the following one, 2 away.
    double corner = 5.0;
    for (const double c : {-3.0, -1.0, 1.0, 3.0}) {
        if (c > r) {
            corner = c;
            break;
        }
    }
    const double e = corner - r;
    const double f0 = wavefolder_fold(lo);
    // With no corner before hi, the mean of a straight line is its value at the midpoint.
    if (d <= e) {
        return f0 + sigma * d / 2.0;
    }
    // The two pieces are weighted by their share of the width. The fold equals sigma at the
    // corner, then runs back with slope -sigma. From 0.5 to 1.5, e = 0.5 and f0 = 0.5, so the mean
    // is 0.5 x 0.75 + 0.5 x 0.75 = 0.75.
    return (e / d) * (f0 + sigma * e / 2.0) + ((d - e) / d) * (sigma - sigma * (d - e) / 2.0);
}

SvfNodeRuntime make_svf_node(std::uint8_t mode, float sample_rate) {
    SvfNodeRuntime state{KeyTrackingCache{}, filter_core::SvfSectionF32(sample_rate), mode};
    state.section.output_mode = mode;
    return state;
}

StateVariableRuntime make_state_variable_node(float sample_rate) {
    StateVariableRuntime state{KeyTrackingCache{}, filter_core::SvfSection(sample_rate), {}, {}};
    // Damping 2 until the first tick sets the node's Q.
    state.section.set(state.section.cutoff_hz(), 0.5);
    return state;
}

// The mode stays in the node and is not given to the section; the ticks pass it to the slope gain
// calculation.
LadderRuntime make_ladder_node(std::uint8_t mode, float sample_rate) {
    return LadderRuntime{filter_core::LadderSection(sample_rate), KeyTrackingCache{}, DecibelCache{}, mode};
}

FilterBankRuntime make_filter_bank_node(float sample_rate) {
    return FilterBankRuntime{filter_core::BandBank(sample_rate), DecibelCache{}};
}

// These settings come from the controls without modulation, and each tick replaces them. The
// history starts at zero, so the first tick averages the fold from an argument of 0.
WavefolderRuntime make_wavefolder_node(std::span<const float> controls) {
    require_slots(controls.size(), 6, "wavefolder controls");
    WavefolderRuntime state;
    state.settings =
        WavefolderSettings::from_controls(controls[0], controls[1], controls[2], controls[3], controls[4], controls[5]);
    return state;
}

void svf_node_tick(SvfNodeRuntime& state, float key, std::span<const float> inputs, std::span<const float> controls,
                   std::span<float> outputs) {
    require_slots(inputs.size(), 3, "filter inputs");
    require_slots(controls.size(), 3, "filter controls");
    require_slots(outputs.size(), 1, "filter outputs");
    const double ratio = state.pitch.ratio_for(key, controls[2], inputs[1]);
    // Input 1 is a pitch offset in semitones, so an offset of 12 with no key tracking doubles the
    // cutoff. The product is formed in binary64 and narrowed once.
    const float cutoff = static_cast<float>(static_cast<double>(controls[0]) * ratio);
    state.section.set_cutoff_amount(cutoff, controls[1] + inputs[2]);
    const filter_core::SvfOutputsF32 y = state.section.tick(inputs[0]);
    outputs[0] = state.mode == 0 ? y.low : state.mode == 1 ? y.band : y.high;
}

namespace {

// One body serves both the binary32 and the binary64 tick; the section itself runs in binary64 for
// either, and T decides how input gain is applied and how outputs are rounded.
template <class T>
void state_variable_step(StateVariableRuntime& state, double key, std::span<const T> inputs,
                         std::span<const T> controls, std::span<T> outputs) {
    require_slots(inputs.size(), 4, "state-variable filter inputs");
    pcm_core::require(controls.size() == 8, "compiled node control storage matches its catalog");
    const double ratio = state.pitch.ratio_for(key, controls[2], inputs[1]);
    const double cutoff = static_cast<double>(controls[0]) * ratio;
    const double q = clamped_or(static_cast<double>(controls[1]) + static_cast<double>(inputs[2]), 1.0, 0.25, 32.0);
    // A non-finite cutoff becomes 1000 Hz before it reaches the section; q has already been
    // limited to 0.25 to 32.
    state.section.set(std::isfinite(cutoff) ? cutoff : 1000.0, q);
    const double in_db =
        clamped_or(static_cast<double>(controls[6]) + static_cast<double>(inputs[3]), 0.0, -96.0, 24.0);
    const double out_db = clamped_or(static_cast<double>(controls[7]), 0.0, -96.0, 24.0);
    const double g_in = state.input_gain.factor_for(in_db);
    const double g_out = state.output_gain.factor_for(out_db);
    double x = 0.0;
    // The float form narrows the gain and multiplies in binary32 before widening, so its rounding
    // differs from the double form. Removing the branch would change its output bits.
    if constexpr (std::is_same_v<T, float>) {
        x = static_cast<double>(inputs[0] * static_cast<float>(g_in));
    } else {
        x = inputs[0] * g_in;
    }
    const filter_core::SvfOutputs y = state.section.tick(x);
    // Read after the section is set, so k matches this tick's q in the last two outputs.
    const double k = state.section.k();
    // The order fixes the output slots: the mix weighted by controls 3 to 5, low, band, high, then
    // the notch sum, the all-pass combination and the band scaled by k.
    const double values[7] = {
        static_cast<double>(controls[3]) * y.low + static_cast<double>(controls[4]) * y.band +
            static_cast<double>(controls[5]) * y.high,
        y.low,
        y.band,
        y.high,
        y.low + y.high,
        y.low + y.high - k * y.band,
        k * y.band,
    };
    // A shorter output slice receives just the leading values, and slots beyond the seventh are
    // left untouched.
    const std::size_t n = std::min<std::size_t>(outputs.size(), 7);
    for (std::size_t i = 0; i < n; ++i) {
        outputs[i] = static_cast<T>(values[i] * g_out);
    }
}

// Slot 0 carries the selected slope; the other seven taps keep their positions in either mode. The
// same gain applies to all of them.
template <class Outputs, class T>
void write_ladder_taps(const Outputs& y, T tap_slope, T gain, std::uint8_t mode, std::span<T> outputs) {
    const T values[8] = {tap_slope,        y.low_pass[0],  y.low_pass[1], y.low_pass[2],
                         y.low_pass[3],    y.high_pass[3], y.band_pass_12, y.band_pass_24};
    (void)mode;
    const std::size_t n = std::min<std::size_t>(outputs.size(), 8);
    for (std::size_t i = 0; i < n; ++i) {
        outputs[i] = values[i] * gain;
    }
}

}  // namespace

void state_variable_tick(StateVariableRuntime& state, float key, std::span<const float> inputs,
                         std::span<const float> controls, std::span<float> outputs) {
    state_variable_step<float>(state, key, inputs, controls, outputs);
}

void state_variable_tick_precise(StateVariableRuntime& state, double key, std::span<const double> inputs,
                                 std::span<const double> controls, std::span<double> outputs) {
    state_variable_step<double>(state, key, inputs, controls, outputs);
}

void ladder_tick(LadderRuntime& state, float key, std::span<const float> inputs, std::span<const float> controls,
                 std::span<float> outputs) {
    require_slots(inputs.size(), 4, "ladder filter inputs");
    require_slots(controls.size(), 8, "ladder filter controls");
    require_slots(outputs.size(), 8, "ladder filter outputs");
    const double ratio = state.pitch.ratio_for(key, controls[2], inputs[1]);
    filter_core::LadderParametersF32 p;
    p.cutoff_hz = static_cast<float>(static_cast<double>(controls[0]) * ratio);
    p.resonance = controls[1] + inputs[2];
    p.drive_db = controls[3] + inputs[3];
    p.nonlinear_amount = controls[4];
    p.compensation = controls[5];
    state.section.set_parameters_f32(p);
    // The input is limited in binary64 and then narrowed, so a non-finite sample enters the ladder
    // as 0.
    const filter_core::LadderOutputsF32 y =
        state.section.process_f32(static_cast<float>(filter_input(static_cast<double>(inputs[0]))));
    // The slope output is derived from the taps of the sample just processed, so it has to follow
    // process_f32.
    const float slope = filter_core::ladder_slope_gain_f32(y, state.mode, controls[6]);
    const float gain = static_cast<float>(state.output_gain.factor_for(controls[7]));
    write_ladder_taps<filter_core::LadderOutputsF32, float>(y, slope, gain, state.mode, outputs);
}

// The output count is not required here because write_ladder_taps stops at the end of a shorter
// slice.
void ladder_tick_precise(LadderRuntime& state, double key, std::span<const double> inputs,
                         std::span<const double> controls, std::span<double> outputs) {
    require_slots(inputs.size(), 4, "ladder filter inputs");
    require_slots(controls.size(), 8, "ladder filter controls");
    const double ratio = state.pitch.ratio_for(key, controls[2], inputs[1]);
    filter_core::LadderParameters p;
    p.cutoff_hz = controls[0] * ratio;
    p.resonance = controls[1] + inputs[2];
    p.drive_db = controls[3] + inputs[3];
    p.nonlinear_amount = controls[4];
    p.compensation = controls[5];
    state.section.set_parameters(p);
    const filter_core::LadderOutputs y = state.section.process(filter_input(inputs[0]));
    const double slope = filter_core::ladder_slope_gain(y, state.mode, controls[6]);
    // The output gain control is held to -36 to 12 dB, and a non-finite value means 0 dB.
    const double gain = state.output_gain.factor_for(clamped_or(controls[7], 0.0, -36.0, 12.0));
    write_ladder_taps<filter_core::LadderOutputs, double>(y, slope, gain, state.mode, outputs);
}

void filter_bank_tick(FilterBankRuntime& state, float key, std::span<const float> inputs,
                      std::span<const float> controls, std::span<float> outputs) {
    require_slots(inputs.size(), 18, "filter bank inputs");
    pcm_core::require(controls.size() == 34, "compiled node control storage matches its catalog");
    require_slots(outputs.size(), 15, "filter bank outputs");
    filter_core::BandBankSettings settings;
    // Key tracking, the control and the input add up in semitones: key 72 with tracking 1
    // contributes 12. The bank receives this as a transposition, so no frequency ratio is
    // calculated here.
    settings.transposition_semitones =
        static_cast<float>((static_cast<double>(key) - 60.0) * controls[7] + controls[0] + inputs[1]);
    settings.band_q = controls[1] + inputs[2];
    settings.spacing_power = controls[2];
    settings.low_frequency_hz = controls[3];
    settings.high_frequency_hz = controls[4];
    for (std::size_t i = 0; i < 12; ++i) {
        settings.inner_frequencies_hz[i] = controls[22 + i];
    }
    state.bank.set_parameters(settings);
    const float gain = static_cast<float>(state.output_gain.factor_for(controls[5]));
    std::array<float, filter_core::kBandBankBands> levels{};
    // Band levels pair control 8 + i with input 4 + i. The last band, set after the loop,
    // continues the same pattern with control 21 and input 17, just before the inner frequencies
    // that start at control 22.
    for (std::size_t i = 0; i < 13; ++i) {
        levels[i] = controls[8 + i] + inputs[4 + i];
    }
    levels[13] = controls[21] + inputs[17];
    const float x = inputs[0];
    const filter_core::BandOutputs bands = filter_core::BandBank::scale_band_gains(
        state.bank.process(static_cast<float>(filter_input(static_cast<double>(x)))), levels);
    const float sum = filter_core::BandBank::sum_bands(bands);
    // A non-finite mix falls back to 0, which leaves the unfiltered input in output 0.
    const float mix = static_cast<float>(clamped_or(static_cast<double>(controls[6]) + inputs[3], 0.0, 0.0, 1.0));
    // A mix of 0 passes x and 1 passes the band sum: x = 1, sum = 3 and mix = 0.25 give 1.5 before
    // gain. The band outputs below take the gain but not the mix.
    outputs[0] = (x + (sum - x) * mix) * gain;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        outputs[1 + i] = bands[i] * gain;
    }
}

// The reset latch is left alone, so clearing the history does not make a held reset input count as
// a new edge.
void wavefolder_clear_history(WavefolderRuntime& state) {
    state.x_prev = 0.0;
    state.u_prev = 0.0;
}

void wavefolder_tick(WavefolderRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                     std::span<float> outputs) {
    require_slots(inputs.size(), 6, "wavefolder inputs");
    require_slots(controls.size(), 6, "wavefolder controls");
    require_slots(outputs.size(), 4, "wavefolder outputs");
    const bool reset = inputs[5] >= 0.5f;
    // Just the rising edge clears the history; holding the input high lets folding continue
    // normally. The clearing comes before u_prev and x_prev are used, so it affects this same
    // sample.
    if (reset && !state.reset_latch) {
        wavefolder_clear_history(state);
    }
    state.reset_latch = reset;
    const WavefolderSettings& s = state.settings = WavefolderSettings::from_controls(
        static_cast<double>(controls[0]) + inputs[1], static_cast<double>(controls[1]) + inputs[2],
        static_cast<double>(controls[2]) + inputs[3], static_cast<double>(controls[3]) + inputs[4], controls[4],
        controls[5]);
    const double x = finite_or(inputs[0], 0.0);
    // Dividing by the threshold puts the fold's corners at odd integers, and multiplying y by it
    // later restores the scale. With drive 2, bias 0 and threshold 1, x = 0.75 gives u = 1.5.
    const double u = (s.bias + s.drive * x) / s.threshold;
    // Averaging the fold over the path from the previous argument, rather than sampling it at u,
    // reduces aliasing. It must read u_prev before that is overwritten below.
    const double y = wavefolder_mean(state.u_prev, u);
    // The dry signal averages the same two samples, giving it the half-sample delay of the folded
    // one so that the two blend in step.
    const double dry = (state.x_prev + x) / 2.0;
    state.x_prev = x;
    state.u_prev = u;
    const double r = std::fmod(u, 4.0);
    // Output 3 reports the fold's slope at the current u, 1 where it rises and -1 where it falls,
    // not the sign of the signal.
    const double sign = ((r >= -1.0 && r < 1.0) || r >= 3.0 || r < -3.0) ? 1.0 : -1.0;
    const double folded = y * s.threshold;
    constexpr double largest = std::numeric_limits<float>::max();
    // Gain and offset can push a large input beyond the binary32 range, so the result is limited
    // before the narrowing cast.
    const double out = std::clamp(s.output_offset + s.output_gain * ((1.0 - s.mix) * dry + s.mix * folded), -largest,
                                  largest);
    outputs[0] = static_cast<float>(out);
    outputs[1] = static_cast<float>(folded);
    outputs[2] = static_cast<float>(dry);
    outputs[3] = static_cast<float>(sign);
}

}  // namespace synth_core::modular
