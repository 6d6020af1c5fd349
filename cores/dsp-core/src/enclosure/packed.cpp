// The packed kernels' dispatch and scalar forms, and the series routines.
#include "dsp_core/enclosure/packed.hpp"

#include <algorithm>

#include "dsp_core/cpu_features.hpp"
#include "enclosure/packed_rules.hpp"
#include "pcm_core/precondition.hpp"

namespace dsp_core {

namespace {

void require_packed_lengths(bool equal) {
    pcm_core::require(equal, "assertion failed: packed enclosure lists must have equal lengths");
}

bool packed_finite(Enclosure s) { return std::isfinite(s.lower) && std::isfinite(s.upper); }

}  // namespace

// Replaces each acc[i] with c[i] + s * acc[i], so a polynomial is evaluated by calling this from
// the highest coefficient down. `wide` is taken as given: unlike packed_horner_step_lanes, nothing
// here asks the processor, so the caller passes true only where AVX2 exists.
void packed_horner_step(bool wide, std::span<const Enclosure> c, std::span<Enclosure> acc, Enclosure s) {
    require_packed_lengths(c.size() == acc.size());
    // This must come before the dispatch, because the AVX2 form masks zero lanes of acc but
    // assumes s itself is not zero. The old acc is dropped even where it is unbounded.
    if (s.is_exact_zero()) {
        std::copy(c.begin(), c.end(), acc.begin());
        return;
    }
    // The AVX2 form checks c and acc block by block but not s, so a non-finite s has to take the
    // scalar loop.
    if (wide && packed_finite(s)) {
        detail::packed_horner_step_avx2(c.data(), acc.data(), c.size(), s);
        return;
    }
    for (std::size_t i = 0; i < c.size(); ++i) {
        acc[i] = detail::packed_horner_element(c[i], s, acc[i]);
    }
}

void packed_scale_accumulate(bool wide, std::span<const Enclosure> x, std::span<Enclosure> acc, Enclosure s) {
    require_packed_lengths(x.size() == acc.size());
    if (s.is_exact_zero()) {
        return;
    }
    if (wide && packed_finite(s)) {
        detail::packed_scale_accumulate_avx2(x.data(), acc.data(), x.size(), s);
        return;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        acc[i] = detail::packed_scale_element(acc[i], s, x[i]);
    }
}

void packed_symmetric_accumulate(bool wide, std::span<const Enclosure> a, std::span<const Enclosure> b,
                                 std::span<Enclosure> acc, double w) {
    require_packed_lengths(a.size() == acc.size() && b.size() == acc.size());
    // A zero weight leaves acc untouched, even where a[i] + b[i] is unbounded.
    if (w == 0.0) {
        return;
    }
    if (wide && std::isfinite(w)) {
        detail::packed_symmetric_accumulate_avx2(a.data(), b.data(), acc.data(), acc.size(), w);
        return;
    }
    for (std::size_t i = 0; i < acc.size(); ++i) {
        acc[i] = detail::packed_symmetric_element(acc[i], a[i], b[i], w);
    }
}

// Every element has its own multiplier, so there is no list-wide zero shortcut: both forms test
// s[i] per element and take c[i] where it is zero.
void packed_horner_step_lanes(std::span<const Enclosure> s, std::span<const Enclosure> c, std::span<Enclosure> acc) {
    require_packed_lengths(s.size() == acc.size() && c.size() == acc.size());
    if (simd_has_avx2()) {
        detail::packed_horner_step_lanes_avx2(s.data(), c.data(), acc.data(), acc.size());
        return;
    }
    for (std::size_t i = 0; i < acc.size(); ++i) {
        acc[i] = detail::packed_horner_element(c[i], s[i], acc[i]);
    }
}

// Multiplies two power series and drops the terms past the last slot: p[2] is a[0]b[2] + a[1]b[1]
// + a[2]b[0]. Sums start from an exact zero, so products that are exactly zero add no rounding
// width.
EnclosureSeries truncated_series_product(const EnclosureSeries& a, const EnclosureSeries& b) {
    EnclosureSeries p{};
    for (std::size_t k = 0; k < p.size(); ++k) {
        Enclosure sum{0.0, 0.0};
        for (std::size_t j = 0; j <= k; ++j) {
            sum = Enclosure::add_exact_zero(sum, Enclosure::mul_exact_zero(a[j], b[k - j]));
        }
        p[k] = sum;
    }
    return p;
}

// Expands the degree 7 Bernstein polynomial i about t, with r[m] enclosing the coefficient of h^m
// in binomials[i] * (t + h)^i * (1 - t - h)^(7 - i). An index above 7, or a t with an end outside
// [0, 1], gives nullopt.
std::optional<EnclosureSeries> bernstein7_basis_enclosure(std::size_t i, Enclosure t) {
    static constexpr double binomials[8] = {1, 7, 21, 35, 35, 21, 7, 1};
    if (i > 7 || !std::isfinite(t.lower) || !std::isfinite(t.upper) || !(t.lower >= 0.0) || !(t.upper <= 1.0)) {
        return std::nullopt;
    }
    EnclosureSeries r{};
    r[0] = Enclosure::point(binomials[i]);
    // 1 - t as [step_down(1 - b), step_up(1 - a)].
    Enclosure rest{step_down(1.0 - t.upper), step_up(1.0 - t.lower)};
    if (!(rest.upper >= rest.lower)) {
        rest = Enclosure::whole();
    }
    EnclosureSeries falling{};
    falling[0] = rest;
    // The slope in h: falling is (1 - t) - h and rising is t + h.
    falling[1] = {-1.0, -1.0};
    EnclosureSeries rising{};
    rising[0] = t;
    rising[1] = {1.0, 1.0};
    for (std::size_t k = 0; k < 7; ++k) {
        // Seven linear factors are multiplied in, i of them rising and the rest falling. For i =
        // 2, k = 0 and 1 take rising and k = 2 to 6 take falling.
        r = truncated_series_product(r, i <= k ? falling : rising);
    }
    return r;
}

}  // namespace dsp_core
