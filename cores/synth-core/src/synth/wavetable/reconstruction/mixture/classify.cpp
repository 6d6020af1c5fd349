// Mixture classification and its read error bound.
#include "synth/wavetable/reconstruction/mixture/classify.hpp"

#include <cmath>
#include <limits>

#include "dsp_core/saturating_cast.hpp"
#include "pcm_core/precondition.hpp"

namespace synth_core::wavetable {

namespace {

// 2^-53, the largest relative error of one double operation rounded to nearest.
constexpr double classify_unit_roundoff = 0x1p-53;
// The smallest subnormal, added as an absolute error because a relative bound does not cover
// results that underflow.
constexpr double classify_eta = std::numeric_limits<double>::denorm_min();

// One weight term: the frame or level index with its weight.
struct WeightTerm {
    std::uint64_t index = 0;
    MixtureWeight weight{};
};
struct TermPair {
    WeightTerm first{};
    WeightTerm second{};  // axis 2 when one term suffices
};

bool finite_number(double v) { return std::isfinite(v); }
bool finite_ordered(Enclosure x) { return x.is_finite_ordered(); }

// A constant weight of one: slope 0, intercept 1. The second term has axis 2, which makes
// classify_mixture skip it.
TermPair single_term(std::uint64_t index, std::uint8_t axis) {
    return {{index, {{0.0, 0.0}, {1.0, 1.0}, axis}}, {0, {{}, {}, 2}}};
}

// The blend of a and b at the fraction frac in (0, 1): (1 - frac) and frac.
TermPair point_blend(std::uint64_t a, std::uint64_t b, double frac, std::uint8_t axis) {
    // The fraction is a known number here, so both weights keep it in the intercept and leave the
    // slope at zero.
    const Enclosure rest = Enclosure::sub(Enclosure{1.0, 1.0}, Enclosure::point(frac));
    return {{a, {{-0.0, -0.0}, rest, axis}}, {b, {{0.0, 0.0}, Enclosure::point(frac), axis}}};
}

// p clamped into [lo, hi]; the caller made sure p is not NaN.
double clamp_number(double p, double lo, double hi) {
    const double raised = p < lo ? lo : p;
    return raised > hi ? hi : raised;
}

// Needs frames >= 1, since frames - 1 is unsigned. With 5 frames s is 4: the point 0.3 gives x =
// 1.2, so frames 1 and 2 get the constant weights 0.8 and 0.2. The interval [0.3, 0.4] scales to
// about [1.2, 1.6] and gives the same frames the affine weights 2 - 4x and 4x - 1, which agree
// with the point weights at 0.3.
std::optional<TermPair> frame_terms(std::uint64_t frames, bool point, Enclosure position, double p) {
    const double s = static_cast<double>(frames - 1);
    if (point) {
        if (!finite_number(p) || !(position.lower <= p && p <= position.upper)) {
            return std::nullopt;
        }
        const double x = clamp_number(p, 0.0, 1.0) * s;
        const auto i0 = dsp_core::detail::saturating_cast<std::uint64_t>(clamp_number(x, 0.0, 255.0));
        // Stops at the last frame, so position 1 yields i0 == i1 and a single term instead of an
        // index past the end.
        const std::uint64_t i1 = i0 + 1 < frames - 1 ? i0 + 1 : frames - 1;
        const double frac = x - static_cast<double>(i0);
        if (i0 == i1 || frac == 0.0) {
            return single_term(i0, 0);
        }
        if (frac == 1.0) {
            return single_term(i1, 0);
        }
        return point_blend(i0, i1, frac, 0);
    }
    // Positions outside [0, 1] act as the nearest end, so an interval wholly beyond one end has a
    // constant weight on the first or last frame.
    if (position.upper <= 0.0 || frames == 1) {
        return single_term(0, 0);
    }
    if (position.lower >= 1.0) {
        return single_term(frames - 1, 0);
    }
    // An interval that straddles 0 or 1 is constant on one side and sloped on the other, which one
    // affine weight cannot express.
    if (position.lower < 0.0 || position.upper > 1.0) {
        return std::nullopt;
    }
    // Outward rounding can push the scaled ends slightly past 0 or s, so they are brought back
    // before the cell is taken.
    const Enclosure scaled = Enclosure::clamp_into(Enclosure::scale_outward(position, s), 0.0, s);
    const std::uint64_t cell = dsp_core::detail::saturating_cast<std::uint64_t>(scaled.lower);
    // Capping at frames - 2 keeps i0 + 1 a valid frame; the single-frame case has already
    // returned, so the subtraction cannot wrap.
    const std::uint64_t i0 = cell < frames - 2 ? cell : frames - 2;
    // The interval must stay within one pair of neighbours. With 5 frames, [0.2, 0.3] scales to
    // about [0.8, 1.2], crosses frame 1 and is refused.
    if (scaled.upper > static_cast<double>(i0 + 1)) {
        return std::nullopt;
    }
    const double next = static_cast<double>(i0 + 1);
    const double here = static_cast<double>(i0);
    return TermPair{{i0, {{-s, -s}, {next, next}, 0}}, {i0 + 1, {{s, s}, {-here, -here}, 0}}};
}

// Takes the first row whose harmonics all stay within the limit at this magnitude, or the last row
// when none does. With limit 21600 and counts 400 and 200, magnitude 60 gives 24000 for row 0 and
// 12000 for row 1, so row 1 is chosen. The rows must not be empty.
std::size_t select_row(const WavetableMixturePlan& plan, double magnitude) {
    const auto& rows = plan.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (plan.limit() >= magnitude * static_cast<double>(rows[i].harmonic_count)) {
            return i;
        }
    }
    return rows.size() - 1;
}

// The row is the selected one even when the only term is the next level, because the error bound
// looks up the crossfade range by row.
struct LevelTerms {
    TermPair terms;
    std::size_t row = 0;
};

// Blends level i into level i + 1 by the fraction (|f| - range_start) / range_width, clamped to
// [0, 1]. With start 100 and width 50, f = -120 gives 0.4, so the levels weigh 0.6 and 0.4. For an
// interval the fraction must be one affine function of f throughout, or one constant; otherwise
// there is no result.
std::optional<LevelTerms> level_terms(const WavetableMixturePlan& plan, bool point, Enclosure f1, Enclosure f2,
                                      double f) {
    const auto& rows = plan.rows();
    const std::size_t last = rows.size() - 1;
    if (point) {
        if (!finite_number(f) || !(f1.lower <= f && f <= f1.upper) || !(f2.lower <= f && f <= f2.upper)) {
            return std::nullopt;
        }
        const double af = std::fabs(f);
        const std::size_t i = select_row(plan, af);
        double frac = 0.0;
        if (i < last && rows[i].range_width > 0.0) {
            const double q = (af - rows[i].range_start) / rows[i].range_width;
            frac = std::isnan(q) ? 0.0 : clamp_number(q, 0.0, 1.0);
        }
        const std::size_t j = i < last ? i + 1 : last;
        if (i == j || frac == 0.0) {
            return LevelTerms{single_term(i, 1), i};
        }
        if (frac == 1.0) {
            return LevelTerms{single_term(j, 1), i};
        }
        return LevelTerms{point_blend(i, j, frac, 1), i};
    }
    const Enclosure m1 = Enclosure::magnitude(f1);
    const Enclosure m2 = Enclosure::magnitude(f2);
    // The selected row never moves back as the magnitude grows, so if the smallest and largest
    // magnitudes of both enclosures pick the same row, everything between them does too.
    const double lo = m1.lower < m2.lower ? m1.lower : m2.lower;
    const double hi = m1.upper > m2.upper ? m1.upper : m2.upper;
    const std::size_t i = select_row(plan, lo);
    if (select_row(plan, hi) != i) {
        return std::nullopt;
    }
    const MixturePlanRow& row = rows[i];
    // The whole interval lies before the crossfade starts, or there is no crossfade to enter, so
    // level i stands alone.
    if (i == last || !(row.range_width > 0.0) || row.range_start >= m1.upper) {
        return LevelTerms{single_term(i, 1), i};
    }
    const Enclosure start = Enclosure::point(row.range_start);
    // Even the smallest magnitude is past the end of the crossfade, so only the next level sounds.
    if (Enclosure::sub(Enclosure::point(m1.lower), start).lower >= row.range_width) {
        return LevelTerms{single_term(i + 1, 1), i};
    }
    // The interval contains a start or end of the crossfade, where the clamped fraction has a
    // kink.
    if (row.range_start > m1.lower || Enclosure::sub(Enclosure::point(m1.upper), start).upper > row.range_width) {
        return std::nullopt;
    }
    // The magnitude |f| bends at zero, so an interval with zero strictly inside has no single
    // slope. One that merely ends at zero is accepted.
    if (f1.lower < 0.0 && 0.0 < f1.upper) {
        return std::nullopt;
    }
    // The sign turns |f| into sign * f. For f in [-130, -120], start 100 and width 50, the slope
    // is -1/50 and the intercept -2, so f = -120 gives 2.4 - 2 = 0.4, as in the point case.
    const double sign = f1.lower >= 0.0 ? 1.0 : -1.0;
    const Enclosure width = Enclosure::point(row.range_width);
    const Enclosure slope = Enclosure::div(Enclosure::point(sign), width);
    const Enclosure intercept = Enclosure::neg(Enclosure::div(start, width));
    if (!finite_ordered(slope) || !finite_ordered(intercept)) {
        return std::nullopt;
    }
    // The weight of level i is one minus the fraction: the slope is negated and the intercept
    // subtracted from 1. A zero intercept skips the subtraction so that the 1 stays exact.
    const Enclosure rest_slope = Enclosure::neg(slope);
    const Enclosure rest_intercept =
        intercept.is_exact_zero() ? Enclosure{1.0, 1.0} : Enclosure::sub(Enclosure{1.0, 1.0}, intercept);
    if (!finite_ordered(rest_slope) || !finite_ordered(rest_intercept)) {
        return std::nullopt;
    }
    return LevelTerms{TermPair{{i, {rest_slope, rest_intercept, 1}}, {i + 1, {slope, intercept, 1}}}, i};
}

// The error of the crossfade fraction computed at a frequency magnitude.
Enclosure crossfade_fraction_error(Enclosure magnitude, double start, double width) {
    // Wholly before or wholly past the crossfade the fraction is clamped to 0 or 1, so rounding
    // leaves no error in it.
    if (start >= magnitude.upper) {
        return {0.0, 0.0};
    }
    const Enclosure offset = Enclosure::sub(magnitude, Enclosure::point(start));
    if (offset.lower >= width) {
        return {0.0, 0.0};
    }
    // The largest absolute offset from the crossfade start over the whole magnitude interval.
    const double size = offset.lower >= 0.0   ? offset.upper
                        : offset.upper <= 0.0 ? -offset.lower
                        : (offset.upper > -offset.lower ? offset.upper : -offset.lower);
    // First the rounding error of the subtraction, which the division by the width then scales;
    // the total adds the rounding of the division itself, at most one unit roundoff for a quotient
    // up to 1.
    const Enclosure relative = Enclosure::add_exact_zero(
        Enclosure::mul_exact_zero(Enclosure::point(size), Enclosure::point(classify_unit_roundoff)),
        Enclosure::point(classify_eta));
    const Enclosure total =
        Enclosure::add_exact_zero(Enclosure::div_exact_zero(relative, Enclosure::point(width)),
                                  Enclosure::add_exact_zero(Enclosure::point(classify_unit_roundoff),
                                                            Enclosure::point(classify_eta)));
    // Two fractions in [0, 1] cannot differ by more than 1.
    return Enclosure::clamp_into(total, 0.0, 1.0);
}

bool radius_valid(double r) { return std::isfinite(r) && r >= 0.0; }

}  // namespace

std::optional<MixtureClassification> classify_mixture(const WavetableMixturePlan& plan, bool position_is_point,
                                                      bool frequency_is_point, Enclosure position,
                                                      Enclosure frequency, Enclosure widened_frequency,
                                                      double position_value, double frequency_value) {
    // Covers the six interval ends only. The point values are tested in frame_terms and
    // level_terms, and are ignored when their flag is not set.
    for (const double v : {position.lower, position.upper, frequency.lower, frequency.upper,
                           widened_frequency.lower, widened_frequency.upper}) {
        if (!finite_number(v)) {
            return std::nullopt;
        }
    }
    pcm_core::require(!plan.rows().empty(), "a mixture plan has rows");
    const std::uint64_t frames = plan.bank()->frame_count();
    const auto frame = frame_terms(frames, position_is_point, position, position_value);
    if (!frame) {
        return std::nullopt;
    }
    const auto level = level_terms(plan, frequency_is_point, frequency, widened_frequency, frequency_value);
    if (!level) {
        return std::nullopt;
    }
    MixtureClassification out;
    out.magnitude = Enclosure::magnitude(widened_frequency);
    out.level = level->row;
    // Keeps the plan's address, not a copy: the plan must outlive the result and stay in place,
    // since mixture_read_error_bound compares this pointer.
    out.plan = &plan;
    out.position_is_point = position_is_point ? 1 : 0;
    out.frequency_is_point = frequency_is_point ? 1 : 0;
    // Pairs each present level with each present frame, levels outermost. Two of each give the
    // four components the array can hold; one level and two frames give two.
    for (const WeightTerm* l : {&level->terms.first, &level->terms.second}) {
        if (l->weight.axis == 2) {
            continue;
        }
        for (const WeightTerm* fr : {&frame->first, &frame->second}) {
            if (fr->weight.axis == 2) {
                continue;
            }
            out.components[out.count++] = {l->index, fr->index, fr->weight, l->weight};
        }
    }
    return out;
}

MixtureReadErrorBound mixture_read_error_bound(const WavetableMixturePlan& plan,
                                               const MixtureClassification& classification, double phase_radius,
                                               double position_radius, double frequency_radius) {
    MixtureReadErrorBound out;
    // Invalid inputs do not end the computation; they only force ok to false at the end.
    const bool inputs_valid = classification.plan == &plan && radius_valid(phase_radius) &&
                              radius_valid(position_radius) && radius_valid(frequency_radius);
    const WavetableErrorCoefficients& errors = plan.bank()->reconstruction().errors;
    Enclosure total = Enclosure::add_exact_zero(
        Enclosure::point(errors.constant),
        Enclosure::mul_exact_zero(Enclosure::point(errors.phase), Enclosure::point(phase_radius)));
    const std::uint64_t frames = plan.bank()->frame_count();
    // A position error matters only if there are frames to move between and the position is not a
    // point. The radius and one rounding are both multiplied by frames - 1 to count in frames.
    if (frames != 1 && classification.position_is_point == 0) {
        const Enclosure s = Enclosure::point(static_cast<double>(frames - 1));
        const Enclosure spread = Enclosure::add_exact_zero(
            Enclosure::mul_exact_zero(s, Enclosure::point(position_radius)),
            Enclosure::add_exact_zero(Enclosure::mul_exact_zero(s, Enclosure::point(classify_unit_roundoff)),
                                      Enclosure::point(classify_eta)));
        total = Enclosure::add_exact_zero(total,
                                          Enclosure::mul_exact_zero(Enclosure::point(errors.position), spread));
    }
    const auto& rows = plan.rows();
    pcm_core::require(classification.level < rows.size(), "the classified level is a row of its plan");
    const MixturePlanRow& row = rows[classification.level];
    // The frequency part applies only where a crossfade to a next level exists. Its fraction can
    // be off by frequency_radius / range_width plus the rounding error, at most 1 in total, and is
    // weighted by the row's gain.
    if (classification.level + 1 < rows.size() && classification.frequency_is_point == 0 && row.range_width > 0.0) {
        const Enclosure q =
            Enclosure::div_exact_zero(Enclosure::point(frequency_radius), Enclosure::point(row.range_width));
        const Enclosure e = crossfade_fraction_error(classification.magnitude, row.range_start, row.range_width);
        const Enclosure fraction = Enclosure::clamp_into(Enclosure::add_exact_zero(q, e), 0.0, 1.0);
        total = Enclosure::add_exact_zero(total,
                                          Enclosure::mul_exact_zero(Enclosure::point(row.level_gain), fraction));
    }
    out.bound = total.upper;
    out.ok = inputs_valid && std::isfinite(total.upper) && total.upper >= 0.0;
    return out;
}

}  // namespace synth_core::wavetable
