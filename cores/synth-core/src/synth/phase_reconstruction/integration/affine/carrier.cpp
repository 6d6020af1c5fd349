// The affine pass and its series route.
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/integration/affine/reader/moments.hpp"
#include "synth/phase_reconstruction/integration/services/interval.hpp"

namespace synth_core::phase_reconstruction {

namespace {

// component_gains compares with this before it adds to component_attempts, so the counter stops
// here with a budget failure instead of wrapping to 0.
constexpr std::uint32_t carrier_count_top = std::numeric_limits<std::uint32_t>::max();

// Both ends must be finite. An overflow or an undefined product shows up as an infinite or NaN
// end, and the callers answer it by declining rather than by carrying an unbounded enclosure
// further.
bool carrier_finite(Enclosure x) { return std::isfinite(x.lower) && std::isfinite(x.upper); }

bool carrier_finite_lanes(const LaneEnclosures& lanes) {
    return std::all_of(lanes.begin(), lanes.end(), carrier_finite);
}

// NaN and infinity fail the first test and negative values the second. A radius of 0 is valid and
// means an exactly known value.
bool carrier_bound_valid(double v) { return std::isfinite(v) && v >= 0.0; }

// The counters go into the error as they stand at the call, so whatever was counted before the
// failure is reported with it. The index is a slot: the range's first slot, or the slot being
// charged when the panel budget runs out.
PhaseMixtureIntegrationError carrier_failure(PhaseMixtureFailure failure, std::uint64_t index,
                                            const PhaseMixtureWork& work) {
    return {failure, index, 0.0, 1.0, work};
}

// [x lo, x hi] times the whole number h, each end one ulp outward; exactly
// [0, 0] for an exactly zero x.
Enclosure carrier_whole_multiple(Enclosure x, double h) {
    // Needs h >= 0, since the ends are multiplied without being reordered; the harmonic numbers
    // passed in start at 1. The exact-zero exit keeps a zero phase or rate from being widened by
    // the outward steps below.
    if (x.is_exact_zero()) {
        return {0.0, 0.0};
    }
    const double lo = x.lower * h;
    const double hi = x.upper * h;
    // An infinite end times 0 gives NaN, which bounds nothing, so the answer becomes the whole
    // line and the finiteness checks further on can refuse it.
    if (std::isnan(lo) || std::isnan(hi)) {
        return Enclosure::whole();
    }
    return {dsp_core::step_down(lo), dsp_core::step_up(hi)};
}

// [2, 2] x, zero-skipping: the same bits as the outward product, without its
// four multiplications.
Enclosure carrier_twice(Enclosure x) {
    if (x.is_exact_zero()) {
        return {0.0, 0.0};
    }
    const double p = 2.0 * x.lower;
    const double q = 2.0 * x.upper;
    if (std::isnan(p) || std::isnan(q)) {
        return Enclosure::whole();
    }
    return {dsp_core::step_down(p < q ? p : q), dsp_core::step_up(p < q ? q : p)};
}

// The upper end of |x - [m, m]|.
double carrier_distance(Enclosure x, double m) {
    // The distance is measured from the m actually passed in, with outward rounding. A midpoint
    // that was itself rounded therefore still gets a true bound: for x = [0.2, 0.6] and m = 0.4
    // the result is 0.2 or just above.
    return Enclosure::magnitude(Enclosure::sub(x, Enclosure::point(m))).upper;
}

// A rotation in midpoint-radius form: |z - (c + i s)| <= r for the exact
// rotation z, r capped at 4.
struct CarrierRotation {
    double c = 0.0;
    double s = 0.0;
    double r = 0.0;
};

std::optional<CarrierRotation> carrier_rotation_of(const dsp_core::SineCosine& sc) {
    for (const double v : {sc.sine.lower, sc.sine.upper, sc.cosine.lower, sc.cosine.upper}) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    // Each end is halved before the sum so that two large finite ends cannot overflow. The
    // midpoint need not be exact, because the radius below is measured from the rounded value.
    const double mc = 0.5 * sc.cosine.lower + 0.5 * sc.cosine.upper;
    const double ms = 0.5 * sc.sine.lower + 0.5 * sc.sine.upper;
    if (!std::isfinite(mc) || !std::isfinite(ms) || std::fabs(mc) > 1.0 || std::fabs(ms) > 1.0) {
        return std::nullopt;
    }
    // The sum of the two axis distances is at least the straight-line distance, so it is a valid
    // radius without a square root: 0.03 and 0.04 give 0.07, above the true 0.05.
    const double r = Enclosure::add(Enclosure::point(carrier_distance(sc.cosine, mc)),
                                    Enclosure::point(carrier_distance(sc.sine, ms)))
                         .upper;
    if (!carrier_bound_valid(r)) {
        return std::nullopt;
    }
    // The cap never cuts off a real error. The exact rotation has length 1 and the centre, with
    // both coordinates in [-1, 1], at most sqrt 2, so they are less than 2.5 apart.
    return CarrierRotation{mc, ms, std::min(r, 4.0)};
}

// The rotation advanced by one step.
std::optional<CarrierRotation> carrier_advance_rotation(const CarrierRotation& z, const CarrierRotation& step) {
    // Encloses the exact product of the two centres. It serves only to measure how far the plainly
    // rounded centre computed below lies from that product.
    const ComplexPair p = complex_mul_enclosure({Enclosure::point(z.c), Enclosure::point(z.s)},
                                                {Enclosure::point(step.c), Enclosure::point(step.s)});
    if (!carrier_finite(p.re) || !carrier_finite(p.im)) {
        return std::nullopt;
    }
    double mc = step.c * z.c - z.s * step.s;
    double ms = z.c * step.s + step.c * z.s;
    if (!std::isfinite(mc) || !std::isfinite(ms)) {
        return std::nullopt;
    }
    // The clamp has to come before the distances are taken from mc and ms: the shift it causes is
    // then part of the rounding term. Clamping afterwards would move the centre without enlarging
    // the radius.
    mc = std::clamp(mc, -1.0, 1.0);
    ms = std::clamp(ms, -1.0, 1.0);
    // With exact unit rotations z and w and centre errors e and f, the product of the centres
    // differs from zw by zf + ew - ef, so its error is at most r_z + r_w + r_z r_w. Radii 0.1 and
    // 0.2 give 0.32. The bound uses the length of the exact rotations, not of the centres, which
    // may be slightly longer than 1.
    const Enclosure carried = Enclosure::add(
        Enclosure::add(Enclosure::point(z.r), Enclosure::point(step.r)),
        Enclosure::mul(Enclosure::point(z.r), Enclosure::point(step.r)));
    const Enclosure rounding =
        Enclosure::add(Enclosure::point(carrier_distance(p.re, mc)), Enclosure::point(carrier_distance(p.im, ms)));
    const double r = Enclosure::add(carried, rounding).upper;
    if (!carrier_bound_valid(r)) {
        return std::nullopt;
    }
    return CarrierRotation{mc, ms, std::min(r, 4.0)};
}

// Column 0, the phase, may vary from row to row and is covered by the linear flag and the
// increment. Every other column must equal its row 0 value at all nodes, which is what lets the
// pass read those controls from row 0 alone. The comparison is exact, with no tolerance for drift.
bool carrier_trajectory_is_affine(const CardinalPolynomial& trajectory) {
    if (!trajectory.linear || !std::isfinite(trajectory.increment)) {
        return false;
    }
    if (!std::all_of(trajectory.samples.begin(), trajectory.samples.end(),
                     [](double v) { return std::isfinite(v); })) {
        return false;
    }
    for (std::size_t r = 1; r < trajectory_node_count; ++r) {
        for (std::size_t c = 1; c < trajectory_component_count; ++c) {
            if (!(trajectory.sample(r, c) == trajectory.sample(0, c))) {
                return false;
            }
        }
    }
    return true;
}

// Returns a reference into the plan's bank, and component_gains stores its address, so the bank
// must outlive the CarrierComponents built from it. Both indices are checked before use.
const wavetable::FrameSeries& carrier_mixture_component(const wavetable::WavetableMixturePlan& plan,
                                                const wavetable::ClassifiedComponent& component) {
    const auto& levels = plan.bank()->reconstruction().levels;
    pcm_core::require(component.level < levels.size(), "a classified level lies inside the bank");
    const auto& series = levels[component.level].series;
    pcm_core::require(component.frame < series.size(), "a classified frame lies inside the bank");
    return series[component.frame];
}

}  // namespace

// Only the intercepts enter, so the gain is right only for weights that do not vary.
// integrate_affine_interval declines any component with a slope that is not exactly zero before
// this is reached.
Enclosure affine_component_gain(double amplitude, const wavetable::ClassifiedComponent& component) {
    const Enclosure g = Enclosure::mul_exact_zero(Enclosure::point(amplitude), component.frame_weight.intercept);
    return Enclosure::mul_exact_zero(g, component.level_weight.intercept);
}

std::optional<MixtureTolerances> derived_tolerances(const MixtureIntegrator& settings) {
    const MixtureTolerances t = settings.tolerances();
    // Written as "above 0" tests so that a NaN tolerance also gives no result.
    if (t.panel > 0.0 && t.boundary > 0.0 && t.per_boundary_panel > 0.0) {
        return t;
    }
    return std::nullopt;
}

// The four products are rounded outward separately, so the result encloses every product of
// members of x and y. For (1 + 2i)(3 + 4i) the parts are 3 - 8 = -5 and 4 + 6 = 10, each inside
// its enclosure.
ComplexPair complex_mul_enclosure(ComplexPair x, ComplexPair y) {
    const Enclosure ac = Enclosure::mul_exact_zero(x.re, y.re);
    const Enclosure bd = Enclosure::mul_exact_zero(x.im, y.im);
    const Enclosure ad = Enclosure::mul_exact_zero(x.re, y.im);
    const Enclosure bc = Enclosure::mul_exact_zero(x.im, y.re);
    return {Enclosure::sub_exact_zero(ac, bd), Enclosure::add_exact_zero(ad, bc)};
}

LaneEnclosures widen_lanes(const LaneEnclosures& lanes, Enclosure e) {
    LaneEnclosures out{};
    for (std::size_t k = 0; k < lanes.size(); ++k) {
        out[k] = Enclosure::add_exact_zero(e, lanes[k]);
    }
    return out;
}

std::optional<Enclosure> slot_value_ch1_cells(const MixtureControls& controls, ChannelValueCells& cells,
                                              std::uint64_t slot, double b, double c) {
    if (!slot_position_valid(slot, b, c)) {
        return std::nullopt;
    }
    const ControlChannel& channel = controls.channels[1];
    const ChannelProducts products{&channel.coefficients, std::span<ProductCell>(cells), channel.degree};
    Enclosure v = products.evaluate(0, slot_time(slot, b, c));
    // An exactly zero value is passed on as [0, 0] and skips the product with [1, 1], so silence
    // stays recognisable to later exact-zero tests.
    v = v.is_exact_zero() ? Enclosure{0.0, 0.0} : Enclosure::mul(v, Enclosure{1.0, 1.0});
    return carrier_finite(v) ? std::optional<Enclosure>(v) : std::nullopt;
}

StepOutcome<CarrierComponents> AffineCarrier::component_gains(const wavetable::WavetableMixturePlan& plan,
                                                              std::uint32_t component_budget,
                                                              const wavetable::MixtureClassification& classification,
                                                              const AffineCarrier& carrier, std::uint64_t a,
                                                              PhaseMixtureWork& work) {
    using Outcome = StepOutcome<CarrierComponents>;
    CarrierComponents out;
    for (std::uint64_t i = 0; i < classification.count; ++i) {
        const wavetable::ClassifiedComponent& classified = classification.components[i];
        const wavetable::FrameSeries& component = carrier_mixture_component(plan, classified);
        // A component whose bound is 0 is skipped before the budget is consulted, so it costs no
        // attempt. The entries are packed, and their positions can therefore differ from those in
        // the classification.
        if (component.bounds[0] == 0.0) {
            if (!checked_count(work.zero_components)) {
                return Outcome::failed(carrier_failure(PhaseMixtureFailure::WorkBudgetExceeded, a, work));
            }
            continue;
        }
        // Reader hull calls and component attempts draw on one budget. They are added in 64 bits
        // so the sum cannot wrap. With a budget of 10, 4 hull calls and 6 attempts, the next
        // component fails.
        const std::uint64_t spent =
            static_cast<std::uint64_t>(work.reader_hull_calls) + static_cast<std::uint64_t>(work.component_attempts);
        if (work.component_attempts == carrier_count_top || spent >= component_budget) {
            return Outcome::failed(carrier_failure(PhaseMixtureFailure::ComponentBudgetExceeded, a, work));
        }
        ++work.component_attempts;
        if (!checked_count(work.affine_component_attempts)) {
            return Outcome::failed(carrier_failure(PhaseMixtureFailure::ComponentBudgetExceeded, a, work));
        }
        const Enclosure g = affine_component_gain(carrier.amplitude, classified);
        // The attempt has already been counted here and is not taken back when the gain is
        // refused.
        if (!carrier_finite(g)) {
            return Outcome::declined();
        }
        pcm_core::require(out.count < out.entries.size(), "at most four carrier components");
        out.entries[out.count++] = {&component, g};
    }
    return Outcome::done(out);
}

std::optional<double> AffineCarrier::error_allowance(const AffineContext& context,
                                                     const wavetable::MixtureClassification& classification) {
    const MixtureControls& controls = *context.controls;
    const auto read = wavetable::mixture_read_error_bound(*context.plan, classification,
                                                          controls.value_bounds[0].upper,
                                                          controls.value_bounds[3].upper,
                                                          controls.value_bounds[2].upper);
    if (!read.ok) {
        return std::nullopt;
    }
    // One slot over its full fraction [0, 1] stands for the interval, because the trajectory check
    // has already found the controls equal at all nodes. The read goes through the shared channel
    // 1 cells.
    const auto amplitude = slot_value_ch1_cells(controls, *context.channel1_values, 0, 0.0, 1.0);
    if (!amplitude) {
        return std::nullopt;
    }
    const double magnitude = context.plan->bank()->reconstruction().errors.magnitude;
    const PanelErrorBound bound = panel_error_bound(controls.value_bounds[1], *amplitude, magnitude, read.bound);
    if (!bound.valid) {
        return std::nullopt;
    }
    return bound.beta;
}

StepOutcome<AffineSeriesLanes> AffineCarrier::integrate_series(const wavetable::WavetableMixturePlan& plan,
                                                               const AffineCarrier& carrier,
                                                               const CarrierComponents& components, std::uint64_t a,
                                                               std::uint64_t b, double tolerance,
                                                               PhaseMixtureWork& work) {
    using Outcome = StepOutcome<AffineSeriesLanes>;
    // Starts at exact zero since every harmonic adds its share to the same slots, and slots
    // outside [a, b) are never written.
    AffineSeriesLanes lanes{};
    const double magnitude = plan.bank()->reconstruction().errors.magnitude;
    const Enclosure am = Enclosure::magnitude(Enclosure::point(carrier.amplitude));
    const double peak = Enclosure::mul_exact_zero(am, Enclosure::point(magnitude)).upper;
    if (!std::isfinite(peak)) {
        return Outcome::declined();
    }
    const double sixteenth = tolerance * (1.0 / 16.0);
    const Enclosure share{dsp_core::step_down(sixteenth), dsp_core::step_up(sixteenth)};
    // The tolerance per unit of amplitude, taken at the lower end so rounding only makes it
    // stricter. The divisor is at least 1, so a quiet signal does not loosen it: tolerance 0.016
    // gives 0.00025 at peak 4, but 0.001 at peak 0.5.
    const double tau = Enclosure::div(share, Enclosure::point(std::max(peak, 1.0))).lower;
    if (!std::isfinite(tau) || !(tau > 0.0)) {
        return Outcome::declined();
    }
    const auto pi = dsp_core::pi_enclosure();
    if (!pi) {
        return Outcome::declined();
    }
    const Enclosure two_pi{dsp_core::step_down(pi->lower + pi->lower), dsp_core::step_up(pi->upper + pi->upper)};
    // The increment is in turns per output sample and a sample has 32 slots, so y is turns per
    // slot and omega the same in radians. An increment of 0.5 gives y = 0.015625 and omega of
    // about 0.0982.
    const Enclosure y = Enclosure::div_exact_zero(Enclosure::point(carrier.increment), Enclosure{32.0, 32.0});
    const Enclosure omega = Enclosure::mul_exact_zero(two_pi, y);
    if (!carrier_finite(omega)) {
        return Outcome::declined();
    }
    std::uint64_t harmonics = 0;
    for (std::uint64_t i = 0; i < components.count; ++i) {
        harmonics = std::max<std::uint64_t>(harmonics, components.entries[i].component->coefficients.size());
    }
    for (std::uint64_t h = 1; h <= harmonics; ++h) {
        Enclosure sum_a{0.0, 0.0};
        Enclosure sum_b{0.0, 0.0};
        for (std::uint64_t i = 0; i < components.count; ++i) {
            const CarrierComponent& c = components.entries[i];
            // Components may have series of different lengths, and harmonic h sits at index h - 1.
            // With lengths 3 and 5, harmonic 4 reads only the second component, at index 3.
            if (c.component->coefficients.size() <= h - 1) {
                continue;
            }
            const dsp_core::HarmonicCoefficient& z = c.component->coefficients[h - 1];
            sum_a = Enclosure::add_exact_zero(sum_a, Enclosure::mul_exact_zero(c.gain, Enclosure::point(z.re)));
            sum_b = Enclosure::add_exact_zero(sum_b, Enclosure::mul_exact_zero(c.gain, Enclosure::point(z.im)));
        }
        if (!carrier_finite(sum_a) || !carrier_finite(sum_b)) {
            return Outcome::declined();
        }
        // The components are summed first, so one rotation and one set of moments serve them all.
        // A harmonic that vanishes exactly is left out before it is counted or refined.
        if (sum_a.is_exact_zero() && sum_b.is_exact_zero()) {
            continue;
        }
        if (!checked_count(work.affine_harmonics)) {
            return Outcome::failed(carrier_failure(PhaseMixtureFailure::WorkBudgetExceeded, a, work));
        }
        const auto hd = static_cast<double>(h);
        const auto lambda = periodic_cell_refinement(carrier_whole_multiple(omega, hd), tau);
        // The terms are counted before the refinement's presence is tested, so work spent on a
        // refused refinement still shows in the counters.
        if (!checked_count(work.affine_series_terms, lambda.terms)) {
            return Outcome::failed(carrier_failure(PhaseMixtureFailure::WorkBudgetExceeded, a, work));
        }
        if (!lambda.present) {
            return Outcome::declined();
        }
        const auto start = dsp_core::sincos_turns_enclosure(carrier_whole_multiple(carrier.phase, hd));
        if (!start) {
            return Outcome::declined();
        }
        const auto step = dsp_core::sincos_turns_enclosure(carrier_whole_multiple(y, hd));
        if (!step) {
            return Outcome::declined();
        }
        auto rotation = carrier_rotation_of(*start);
        const auto step_rotation = carrier_rotation_of(*step);
        if (!rotation || !step_rotation) {
            return Outcome::declined();
        }
        // Starts at slot 0 even when a is larger, because the start rotation belongs to the
        // interval's beginning and is reached only by stepping. Slot j thus gets the same rotation
        // whatever a is, and the radius grows with each step.
        for (std::uint64_t j = 0; j < b; ++j) {
            if (j >= a) {
                const double r = rotation->r;
                if (!carrier_bound_valid(r)) {
                    return Outcome::declined();
                }
                const Enclosure spread{-r, r};
                // A true cosine or sine lies in [-1, 1], so clipping loses nothing: centre 0.999
                // with radius 0.01 becomes about [0.989, 1].
                const Enclosure cosine =
                    Enclosure::clamp_into(Enclosure::add(Enclosure::point(rotation->c), spread), -1.0, 1.0);
                const Enclosure sine =
                    Enclosure::clamp_into(Enclosure::add(Enclosure::point(rotation->s), spread), -1.0, 1.0);
                const ComplexPair zr = complex_mul_enclosure({sum_a, sum_b}, {cosine, sine});
                LaneEnclosures& slot = lanes[j];
                for (std::size_t k = 0; k < mixture_lane_count; ++k) {
                    const Enclosure term =
                        Enclosure::sub_exact_zero(Enclosure::mul_exact_zero(zr.re, lambda.moments[k].real),
                                                  Enclosure::mul_exact_zero(zr.im, lambda.moments[k].imag));
                    // The term is the real part of the rotated coefficient times the lane's
                    // moment. Doubling it adds the conjugate harmonic of a real signal.
                    slot[k] = Enclosure::add_exact_zero(slot[k], carrier_twice(term));
                }
                if (!carrier_finite_lanes(slot)) {
                    return Outcome::declined();
                }
            }
            // No step is taken after the last slot, so a rotation nobody reads cannot cause a
            // decline. With b = 4 there are three steps.
            if (j + 1 < b) {
                rotation = carrier_advance_rotation(*rotation, *step_rotation);
                if (!rotation) {
                    return Outcome::declined();
                }
            }
        }
    }
    return Outcome::done(lanes);
}

StepOutcome<IntervalMoments> AffineCarrier::finish_slots(const AffineSeriesLanes& lanes, std::uint64_t a,
                                                         std::uint64_t b, double tolerance, Enclosure e,
                                                         PhaseMixtureWork& work) {
    using Outcome = StepOutcome<IntervalMoments>;
    IntervalMoments out;
    for (std::uint64_t j = a; j < b; ++j) {
        // The widening comes before the radius test, so the tolerance has to cover the reading
        // error as well as the series error.
        const LaneEnclosures widened = widen_lanes(lanes[j], e);
        if (!carrier_finite_lanes(widened)) {
            return Outcome::declined();
        }
        const LaneValues radii = panel_midpoint_forms(widened);
        const LaneValues midpoints = panel_midpoints(widened);
        for (std::size_t k = 0; k < mixture_lane_count; ++k) {
            // The negated comparison also refuses NaN. A single lane out of tolerance declines the
            // whole range, and the slots already filled are dropped.
            if (!std::isfinite(radii[k]) || !(radii[k] <= tolerance) || !std::isfinite(midpoints[k])) {
                return Outcome::declined();
            }
        }
        out.slots[j] = {widened, midpoints, radii, 1};
    }
    if (!checked_count(work.affine_admitted_intervals, static_cast<std::uint32_t>(b - a))) {
        return Outcome::failed(carrier_failure(PhaseMixtureFailure::WorkBudgetExceeded, a, work));
    }
    // Copies the running total in work, which can include panels charged before this call.
    out.candidate_panels = work.candidate_panels;
    return Outcome::done(out);
}

// Cheap tests that may decline come first, then the counted work: the attempt, one panel per slot,
// the component gains, the error allowance, the reader cells, and the series if the reader
// declines. Declined means this route gives no answer; failed carries an error. Counters raised
// before a late decline stay raised.
StepOutcome<IntervalMoments> integrate_affine_interval(const AffineContext& context,
                                                       const CardinalPolynomial& trajectory, std::uint64_t a,
                                                       std::uint64_t b, PhaseMixtureWork& work) {
    using Outcome = StepOutcome<IntervalMoments>;
    // An empty range is an error, not an empty success. b may equal the slot count, since it is
    // exclusive.
    if (a >= b || b > mixture_slot_count) {
        return Outcome::failed(carrier_failure(PhaseMixtureFailure::InvalidInterval, a, work));
    }
    pcm_core::require(context.plan != nullptr && context.controls != nullptr && context.channel1_values != nullptr &&
                          context.settings != nullptr,
                      "the affine pass has its plan, controls, value cells and settings");
    const MixtureIntegrator& settings = *context.settings;
    // Only the presence of the three tolerances matters here; the series route works with
    // settings.tolerance().
    if (!derived_tolerances(settings)) {
        return Outcome::declined();
    }
    if (!carrier_trajectory_is_affine(trajectory)) {
        return Outcome::declined();
    }
    // Column 1 is divided by two pi to bring it to turns, so it can be added to the phase.
    const double p1 = trajectory.sample(0, 1);
    const Enclosure modulation =
        Enclosure::div_exact_zero(Enclosure::point(p1), Enclosure::point(trajectory_two_pi));
    AffineCarrier carrier;
    carrier.phase = Enclosure::add_exact_zero(Enclosure::point(trajectory.sample(9, 0)), modulation);
    if (!carrier_finite(carrier.phase)) {
        return Outcome::declined();
    }
    carrier.increment = trajectory.increment;
    carrier.amplitude = trajectory.sample(0, 2);
    carrier.position = trajectory.sample(0, 3);
    carrier.frequency = trajectory.sample(0, 4);

    const wavetable::WavetableMixturePlan& plan = *context.plan;
    const Enclosure position = Enclosure::point(carrier.position);
    const Enclosure frequency = Enclosure::point(carrier.frequency);
    const auto classification = wavetable::classify_mixture(plan, true, true, position, frequency, frequency,
                                                            carrier.position, carrier.frequency);
    if (!classification) {
        return Outcome::declined();
    }
    pcm_core::require(classification->count <= 4, "at most four classified components");
    bool sounding = false;
    for (std::uint64_t i = 0; i < classification->count; ++i) {
        const wavetable::ClassifiedComponent& c = classification->components[i];
        if (!c.frame_weight.slope.is_exact_zero() || !c.level_weight.slope.is_exact_zero() ||
            !carrier_finite(c.frame_weight.intercept) || !carrier_finite(c.level_weight.intercept)) {
            return Outcome::declined();
        }
        // At least one component must have a bound other than 0. A wholly silent mixture is
        // declined here, before anything is charged.
        sounding = sounding || carrier_mixture_component(plan, c).bounds[0] != 0.0;
    }
    if (!sounding) {
        return Outcome::declined();
    }
    if (!checked_count(work.affine_attempts)) {
        return Outcome::failed(carrier_failure(PhaseMixtureFailure::WorkBudgetExceeded, a, work));
    }
    for (std::uint64_t i = a; i < b; ++i) {
        // The budget is tested before each slot is charged. With a budget of 100 and 98 panels
        // already used, slots 0 and 1 of [0, 4) are charged and the failure names slot 2.
        if (work.candidate_panels >= settings.panel_budget()) {
            return Outcome::failed(carrier_failure(PhaseMixtureFailure::WorkBudgetExceeded, i, work));
        }
        ++work.candidate_panels;
        if (!checked_count(work.stable_panels)) {
            return Outcome::failed(carrier_failure(PhaseMixtureFailure::WorkBudgetExceeded, i, work));
        }
    }
    const auto components =
        AffineCarrier::component_gains(plan, settings.component_budget(), *classification, carrier, a, work);
    if (components.is_failed()) {
        return Outcome::failed(components.error());
    }
    if (components.is_declined()) {
        return Outcome::declined();
    }
    const auto allowance = AffineCarrier::error_allowance(context, *classification);
    if (!allowance) {
        return Outcome::declined();
    }
    auto read = AffineReader::integrate_cells(context, carrier, *classification, *allowance, a, b, work);
    // Success and failure of the reader are both final. Only a decline moves on to the harmonic
    // series, whose components were already charged above.
    if (!read.is_declined()) {
        return read;
    }
    // An eighth of the allowance, rounded up: 0.004 gives 0.0005 or just above. A zero allowance
    // stays exactly 0 instead of picking up a rounding step.
    const double e = *allowance == 0.0
                         ? 0.0
                         : Enclosure::mul(Enclosure{0.125, 0.125}, Enclosure::point(*allowance)).upper;
    if (!carrier_bound_valid(e)) {
        return Outcome::declined();
    }
    const auto lanes = AffineCarrier::integrate_series(plan, carrier, components.value(), a, b,
                                                       settings.tolerance(), work);
    if (lanes.is_failed()) {
        return Outcome::failed(lanes.error());
    }
    if (lanes.is_declined()) {
        return Outcome::declined();
    }
    return AffineCarrier::finish_slots(lanes.value(), a, b, settings.tolerance(), Enclosure{-e, e}, work);
}

}  // namespace synth_core::phase_reconstruction
