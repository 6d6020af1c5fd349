// The Additive and SpectralMorph nodes.
#include "partial_nodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

constexpr double partial_two_pi = 2.0 * std::numbers::pi;

// The result divides every phase step, so it is kept finite and at least 8000.
double partial_node_rate(float sample_rate) {
    return std::isfinite(sample_rate) ? std::clamp(static_cast<double>(sample_rate), 8000.0, 1536000.0) : 48000.0;
}

double partial_start_fraction(double x) {
    if (!std::isfinite(x)) return 0.0;
    const double f = x - std::floor(x);
    // The subtraction can round up to 1: for x = -1e-20 the floor is -1 and the difference is 1.0,
    // which must become 0 to stay in [0, 1).
    return f >= 1.0 ? 0.0 : f;
}

// Within a partial's block, offset 0 is the ratio, 1 the level, 2 the phase offset in cycles and 3
// the envelope amount. The ten contour settings fill offsets 4 to 13, and offset 13 is also read
// on its own as the reset value.
std::span<const float> partial_contour_controls(std::span<const float> controls, std::size_t head, std::size_t i) {
    return controls.subspan(head + partial_control_block * i + 4, 10);
}

}  // namespace

// Takes the step in cycles per sample and ignores its sign. Between 0.4 and 0.45 a smoothstep
// avoids a jump in level as the pitch moves: 0.425 gives u = 0.5 and a fade of 0.5.
double partial_band_fade(double step) {
    const double d = std::abs(step);
    if (d <= 0.4) return 1.0;
    // Written as a negation so that a NaN step also yields 0 and mutes the partial.
    if (!(d < 0.45)) return 0.0;
    const double u = (0.45 - d) / 0.05;
    return (3.0 - 2.0 * u) * u * u;
}

double wrap_partial_phase(double p) {
    // The first three cases cover a phase in [0, 1) moved by less than one cycle, which spares the
    // fmod on ordinary steps.
    if (p >= 0.0 && p < 1.0) return p;
    if (p >= 1.0 && p < 2.0) return p - 1.0;
    if (p < 0.0 && p > -1.0) {
        const double q = p + 1.0;
        return q >= 1.0 ? 0.0 : q;
    }
    // Returning 0 lets a phase recover after a non-finite step; a stored NaN would persist through
    // all later additions.
    if (!std::isfinite(p)) return 0.0;
    // fmod keeps the sign of its argument: -2.3 leaves -0.3, and adding 1 gives 0.7.
    double q = std::fmod(p, 1.0);
    if (q < 0.0) q += 1.0;
    return q >= 1.0 ? 0.0 : q;
}

namespace {

[[gnu::always_inline]] inline double partial_sine_inline(double t) {
    // The negated test also catches NaN, which returns 0.
    if (!(std::abs(t) < 0x1p51)) return 0.0;  // beyond 2^51 every phase is a whole or half cycle
    // r = t - round(t) in [-0.5, 0.5] (the sum rounds t to an integer), then
    // |r| folded into [0, 0.25], where sin(2 pi r) is its Taylor series to
    // the 19th power (remainder below 3e-16). No branch depends on t.
    constexpr double round_constant = 0x1.8p52;
    // Below 2^51 the sum lies between 2^52 and 2^53, where doubles are whole numbers, so the
    // addition itself rounds. The order must be kept: if the compiler were allowed to reassociate,
    // whole would equal t and each sine would be 0.
    const double whole = (t + round_constant) - round_constant;
    const double r = t - whole;
    const double a = std::abs(r);
    // The fold uses the sine's symmetry about a quarter cycle: t = 0.3 gives r = 0.3 and min(0.3,
    // 0.2) = 0.2, whose sine is the same, about 0.951.
    const double x = partial_two_pi * std::copysign(std::min(a, 0.5 - a), r);
    const double x2 = x * x;
    constexpr double terms[] = {1.0,
                                -1.0 / 6.0,
                                1.0 / 120.0,
                                -1.0 / 5040.0,
                                1.0 / 362880.0,
                                -1.0 / 39916800.0,
                                1.0 / 6227020800.0,
                                -1.0 / 1307674368000.0,
                                1.0 / 355687428096000.0,
                                -1.0 / 121645100408832000.0};
    // Horner's scheme in x squared, from the highest term down; s ends as sin(x) / x, hence the
    // last multiplication by x.
    double s = terms[9];
    for (int k = 8; k >= 0; --k) s = s * x2 + terms[k];
    return x * s;
}

}  // namespace

double partial_sine(double t) { return partial_sine_inline(t); }

std::uint64_t partial_entry_bytes(std::uint8_t count) { return std::uint64_t{count} * sizeof(PartialEntry); }

PartialAdapter PartialAdapter::create(std::uint8_t count, std::size_t head, std::span<const float> controls,
                                      float sample_rate, bool curve_cache, bool gate_connected) {
    // The limit of 64 matches the fixed arrays in tick, which are written without a further check.
    pcm_core::require(count <= 64 && controls.size() >= head + partial_control_block * count,
                      "compiled partial controls match storage layout");
    PartialAdapter adapter;
    adapter.sample_rate = partial_node_rate(sample_rate);
    adapter.head = head;
    adapter.gate_connected = gate_connected;
    // One cache serves all partials of this adapter. Without it the contour laws receive a null
    // pointer.
    if (curve_cache) adapter.cache.emplace();
    adapter.partials.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        adapter.partials.push_back(
            {0.0, ContourLaw::create(adapter.sample_rate, contour_settings_from(partial_contour_controls(controls, head, i)))});
    }
    return adapter;
}

// Counts the partials whose whole block fits in the control slice, at most those built. The
// comparison with head comes first because the unsigned subtraction would wrap for a short slice.
std::size_t PartialAdapter::active_partials(std::size_t controls) const {
    const std::size_t fit = controls > head ? (controls - head) / partial_control_block : 0;
    return std::min(fit, partials.size());
}

void PartialAdapter::set_additive_phases(double start, std::span<const float> controls) {
    for (std::size_t i = 0; i < active_partials(controls.size()); ++i) {
        // Scaling by the ratio keeps the partials aligned as harmonics of one start phase: with
        // start 0.25, ratio 3 begins at 0.75 and ratio 5 at 0.25.
        partials[i].phase = partial_start_fraction(static_cast<double>(controls[head + partial_control_block * i]) * start);
    }
}

// Moves one partial on by a sample and returns its band fade; g receives the envelope gain and
// p_old the phase before the step, which is the one to render. The caller keeps i below
// active_partials, since neither the entry nor its controls are checked here.
double PartialAdapter::advance(std::size_t i, double ratio, double f0, float gate, bool changed,
                               std::span<const float> controls, double& g, double& p_old) {
    PartialEntry& entry = partials[i];
    const std::size_t base = head + partial_control_block * i;
    const double d = f0 * ratio / sample_rate;
    p_old = entry.phase;
    entry.phase = wrap_partial_phase(entry.phase + d);
    ContourCurveCache* shared = cache ? &*cache : nullptr;
    const float reset = controls[base + 13];
    // The order matters: new settings first, then the gate, then the step, so a control change and
    // a gate edge both count in the sample they arrive with.
    if (changed) entry.law.refresh(shared, contour_settings_from(partial_contour_controls(controls, head, i)));
    entry.law.apply_gate(shared, gate, reset);
    const double level = entry.law.step(shared);
    const double amount = controls[base + 3];
    // The amount blends between a constant 1 and the envelope: level 0.2 with amount 0.5 gives
    // 0.6. An amount of exactly 0 bypasses the envelope level altogether.
    g = amount != 0.0 ? level * amount + (1.0 - amount) : 1.0;
    return partial_band_fade(d);
}

void PartialAdapter::tick(std::span<const float> inputs, std::span<const float> controls, bool changed,
                          std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 5 && !outputs.empty(), "additive ports");
    const double f0 = tuning_law_frequency(tuning, inputs, controls);
    // The phase modulation in cycles: theta = 2 pi (pm_cycles x ratio + p_old + offset).
    const double pm_cycles = static_cast<double>(controls[4]) * inputs[3] / partial_two_pi;
    // The phases and envelopes first, then the sines in a loop of their own
    // (independent of one another), summed in partial order.
    std::array<double, 64> cycles;
    std::array<double, 64> weights;
    std::size_t sounding = 0;
    for (std::size_t i = 0; i < active_partials(controls.size()); ++i) {
        const std::size_t base = head + partial_control_block * i;
        const double ratio = controls[base];
        double g = 1.0;
        double p_old = 0.0;
        // Must run before the skip below, so that silent partials keep their phase and envelope
        // moving and return in step when their level or fade rises again.
        const double fade = advance(i, ratio, f0, inputs[4], changed, controls, g, p_old);
        const double h = controls[base + 1];
        if (h == 0.0 || fade == 0.0) continue;
        // The modulation grows with the ratio, as a time shift of the whole tone would: 0.1 cycles
        // on the fundamental is 0.3 on ratio 3.
        cycles[sounding] = pm_cycles * ratio + p_old + controls[base + 2];
        weights[sounding] = g * h * fade;
        ++sounding;
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < sounding; ++k) sum += weights[k] * partial_sine_inline(cycles[k]);
    outputs[0] = static_cast<float>(static_cast<double>(controls[3]) * sum);
}

// Both adapters must have the same partial count and agree on having a cache. The entries are then
// overwritten in place, so the vector keeps its buffer.
void PartialAdapter::copy_checkpoint(const PartialAdapter& source) {
    pcm_core::require(partials.size() == source.partials.size(), "checkpoint construction shape");
    if (cache.has_value() != source.cache.has_value()) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint construction shape");
    }
    std::copy(source.partials.begin(), source.partials.end(), partials.begin());
    if (cache) *cache = *source.cache;
    tuning = source.tuning;
    sample_rate = source.sample_rate;
    head = source.head;
    gate_connected = source.gate_connected;
}

void PartialAdapter::note_start(std::span<const float> controls) {
    ContourCurveCache* shared = cache ? &*cache : nullptr;
    for (std::size_t i = 0; i < active_partials(controls.size()); ++i) {
        // With a gate connected the contours are left to apply_gate in advance. The phases are not
        // touched here in either case.
        if (!gate_connected) {
            partials[i].law.restart_on_note(shared, contour_settings_from(partial_contour_controls(controls, head, i)),
                                            controls[head + partial_control_block * i + 13]);
        }
    }
}

void PartialAdapter::clear_envelopes() {
    // Covers all built partials, including those beyond the current control slice.
    for (PartialEntry& entry : partials) {
        entry.law.clear();
    }
}

double spectral_scan_position(std::span<const float> inputs, std::span<const float> controls) {
    // Input 5 moves the morph between the scan positions in controls 9 and 10. With control 7 =
    // 0.25, control 8 = 0.5 and input 1, m is 0.75; positions 0 and 0.8 then give 0.6.
    const double m = std::clamp(static_cast<double>(controls[7]) + static_cast<double>(controls[8]) * inputs[5], 0.0, 1.0);
    const double s = (1.0 - m) * controls[9] + m * controls[10];
    // std::clamp lets NaN through, so this test is what keeps the frame index in tick valid.
    return std::isfinite(s) ? std::clamp(s, 0.0, 1.0) : 0.0;
}

SpectralAdapter SpectralAdapter::create(const GraphNode& node, std::span<const float> controls, float sample_rate,
                                        bool curve_cache) {
    const auto& morph = std::get<kind::SpectralMorph>(node.kind);
    pcm_core::require(node.bank != nullptr && node.bank->id == morph.bank, "spectral node has a bound bank");
    const bool gate = node.inputs.size() > 4 && !node.inputs[4].connections.empty();
    // The last field is restart_pending: the start phases wait for the first tick because they
    // depend on the bank's ratios at the scan position of that sample.
    SpectralAdapter adapter{PartialAdapter::create(morph.partials, spectral_partial_head, controls, sample_rate,
                                                   curve_cache, gate),
                            node.bank, controls.size() > 5 ? controls[5] : 0.0f, morph.interpolation, true};
    return adapter;
}

void SpectralAdapter::tick(std::span<const float> inputs, std::span<const float> controls, bool changed,
                           std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 6 && !outputs.empty(), "spectral ports");
    const auto& frames = bank->frames;
    const std::size_t count = frames.size();
    pcm_core::require(count > 0, "spectral bank has frames");
    // Five frames and a scan position of 0.6 give q = 2.4: frames 2 and 3 with t = 0.4. At
    // position 1, a and b are both the last frame and t is 0, so nothing past the end is read.
    const double q = static_cast<double>(count - 1) * spectral_scan_position(inputs, controls);
    const std::size_t a = std::min(static_cast<std::size_t>(q), count - 1);
    const std::size_t b = std::min(a + 1, count - 1);
    const double t = q - static_cast<double>(a);
    const std::vector<SpectralPartial>& frame_a = frames[a];
    const std::vector<SpectralPartial>& frame_b = frames[b];
    const std::size_t active = partials.active_partials(controls.size());
    pcm_core::require(frame_a.size() >= active && frame_b.size() >= active,
                      "compiled spectral bank matches partial controls");
    // At t = 0 the first value is returned untouched, so a scan position right on a frame
    // reproduces it exactly, whatever the second value holds.
    auto mix = [t](double x, double y) { return t == 0.0 ? x : t == 1.0 ? y : x * (1.0 - t) + y * t; };
    auto multiplier = [&](std::size_t i) {
        return static_cast<double>(controls[spectral_partial_head + partial_control_block * i]);
    };
    if (restart_pending) {
        restart_pending = false;
        for (std::size_t i = 0; i < active; ++i) {
            // The same mixed ratio drives the phase step further down, so the start phase matches
            // the partial that is about to sound.
            const double ratio = multiplier(i) * mix(frame_a[i].ratio, frame_b[i].ratio);
            partials.partials[i].phase = partial_start_fraction(ratio * static_cast<double>(note_start_phase));
        }
    }
    const double f0 = tuning_law_frequency(partials.tuning, inputs, controls);
    const double pm_cycles = static_cast<double>(controls[4]) * inputs[3] / partial_two_pi;
    double sum = 0.0;
    for (std::size_t i = 0; i < active; ++i) {
        const SpectralPartial& pa = frame_a[i];
        const SpectralPartial& pb = frame_b[i];
        const std::size_t base = spectral_partial_head + partial_control_block * i;
        double s = 0.0;
        double c = 0.0;
        // Cartesian mixes the sine and cosine amplitudes of both frames. The other law reads the
        // 32 variants, and between frames its cosine comes from c0 and c1 of frame a alone, while
        // the sine still mixes both frames.
        if (interpolation == SpectralInterpolation::Cartesian) {
            s = mix(pa.sine, pb.sine);
            c = mix(pa.cosine, pb.cosine);
        } else if (t == 0.0) {
            s = pa.sine32;
            c = pa.cosine32;
        } else if (t == 1.0) {
            s = pb.sine32;
            c = pb.cosine32;
        } else {
            s = mix(pa.sine32, pb.sine32);
            c = pa.c0 + t * pa.c1;
        }
        const double ratio = multiplier(i) * mix(pa.ratio, pb.ratio);
        const double level = controls[base + 1];
        s *= level;
        c *= level;
        double g = 1.0;
        double p_old = 0.0;
        // Runs ahead of the skip for the same reason as in PartialAdapter::tick: muted partials
        // must keep their phase and envelope going.
        const double fade = partials.advance(i, ratio, f0, inputs[4], changed, controls, g, p_old);
        if ((s == 0.0 && c == 0.0) || fade == 0.0) continue;
        const double cycles = pm_cycles * ratio + p_old + controls[base + 2];
        // A quarter cycle turns the sine into a cosine, so s and c set amplitude and phase
        // together: s = 3 and c = 4 give a partial of amplitude 5.
        sum += g * (s * partial_sine_inline(cycles) + c * partial_sine_inline(cycles + 0.25)) * fade;
    }
    outputs[0] = static_cast<float>(static_cast<double>(controls[3]) * sum);
}

void SpectralAdapter::copy_checkpoint(const SpectralAdapter& source) {
    partials.copy_checkpoint(source.partials);
    note_start_phase = source.note_start_phase;
    interpolation = source.interpolation;
    // Copied so that a state taken before its first tick still sets its start phases after being
    // restored.
    restart_pending = source.restart_pending;
    // The bank is the graph's and the same for every voice.
}

}  // namespace synth_core::modular
