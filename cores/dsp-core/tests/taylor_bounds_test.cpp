// Cell Taylor and Cauchy remainder bounds, periodic Taylor batches and the
// affine moment cells, against exact rationals (GMP) and 200-bit MPFR
// values.
#include <mpfr.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dsp_core/cauchy/bounds.hpp"
#include "dsp_core/cpu_features.hpp"
#include "dsp_core/periodic/affine_moments.hpp"
#include "dsp_core/periodic/cell_taylor.hpp"
#include "dsp_core/periodic/taylor.hpp"
#include "enclosure_test_support.hpp"

namespace dsp_core {
namespace {
namespace taylor_bounds_testing {

using namespace enclosure_testing;

// Index i holds the coefficient of power i. The copy of the first argument is padded with zeros
// when it is the shorter one; when it is the longer one its upper coefficients pass through
// unchanged.
ExactPoly exact_add(ExactPoly a, const ExactPoly& b) {
    if (a.size() < b.size()) {
        a.resize(b.size(), mpq_class(0));
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        a[i] += b[i];
    }
    return a;
}

// p(inner) for p given by binary64 coefficients (lowest power first).
ExactPoly exact_compose(std::span<const double> p, const ExactPoly& inner) {
    // Horner's scheme from the highest power down, in rationals, so nothing is rounded. For p =
    // {0, 1} and inner = {u0, 1} the result goes from 0 to {1} and then to {u0, 1}, which is u0 +
    // s.
    ExactPoly out{mpq_class(0)};
    for (std::size_t k = p.size(); k-- > 0;) {
        out = exact_add(exact_mul(out, inner), ExactPoly{exact(p[k])});
    }
    return out;
}

// sum over m >= from of |f_m| x^m.
mpq_class exact_tail(const ExactPoly& f, std::size_t from, const mpq_class& x) {
    mpq_class total = 0;
    mpq_class power = 1;
    // The power must advance for the skipped terms too, so that it equals x^m when term m is
    // reached. For f = {1, -2, 3}, from = 1 and x = 1/2 the sum is 2/2 + 3/4 = 7/4. The result
    // bounds the tail of f only for x >= 0, since x^m is used without its absolute value.
    for (std::size_t m = 0; m < f.size(); ++m) {
        if (m >= from) {
            total += abs(f[m]) * power;
        }
        power *= x;
    }
    return total;
}

// A 200-bit MPFR value with its comparison against an enclosure.
class Big {
public:
    // The other constructors delegate here, so the 200-bit storage exists before any mpfr_set call
    // writes to it, and each object has exactly one init for the one clear in the destructor.
    Big() { mpfr_init2(v_, 200); }
    explicit Big(double x) : Big() { mpfr_set_d(v_, x, MPFR_RNDN); }
    Big(const Big& other) : Big() { mpfr_set(v_, other.v_, MPFR_RNDN); }
    // The target is already initialised, so only the value is copied. Copying the mpfr_t struct
    // itself would make two objects share one block of digits and clear it twice.
    Big& operator=(const Big& other) {
        mpfr_set(v_, other.v_, MPFR_RNDN);
        return *this;
    }
    ~Big() { mpfr_clear(v_); }
    mpfr_ptr get() { return v_; }
    mpfr_srcptr get() const { return v_; }
    // The ends belong to the interval, and the comparison is made with the 200-bit value itself.
    // Rounding it to binary64 first could move a value lying just outside an end onto that end and
    // hide a miss.
    bool inside(const Enclosure& x) const {
        return mpfr_cmp_d(v_, x.lower) >= 0 && mpfr_cmp_d(v_, x.upper) <= 0;
    }
    // Rounds down for the lower end and up for the upper end, so the stored 200-bit value lies
    // between them. A value that is itself a binary64 number gives a point enclosure.
    Enclosure enclosure() const { return {mpfr_get_d(v_, MPFR_RNDD), mpfr_get_d(v_, MPFR_RNDU)}; }

private:
    mpfr_t v_;
};

Big big_pi() {
    Big pi;
    mpfr_const_pi(pi.get(), MPFR_RNDN);
    return pi;
}


// Passes the same position as both ends, so the expansion is about a point. A refusal is recorded
// with EXPECT, because ASSERT cannot be used in a function that returns a value; zeros are then
// returned so that the caller can go on.
std::array<Enclosure, 8> shifted_of(std::array<double, 8> c, double at) {
    const auto t = cell_taylor_bounds(c, at, at);
    EXPECT_TRUE(t.has_value());
    return t.value_or(std::array<Enclosure, 8>{});
}

// Two results match only if the work done matches as well as the bound, so a cached route that
// tried a different number of radii fails here. Two absent bounds are equal, and the has_value
// test comes first so that neither is dereferenced then.
bool same_remainder(const CellRemainder& a, const CellRemainder& b) {
    return a.evaluations == b.evaluations && a.bound.has_value() == b.bound.has_value() &&
           (!a.bound || to_bits(*a.bound) == to_bits(*b.bound));
}

std::size_t cache_slots_filled(const RatioPowerCache& cache) {
    std::size_t n = 0;
    for (const auto& slot : cache.slots) {
        n += slot.is_set() ? 1 : 0;
    }
    return n;
}

// The cell series t^28: p(u) = u^7 at u0 = 0, o = t^4, one factor g = 1.
struct CellCase {
    std::string name;
    std::array<Enclosure, 8> t{};
    // The offset series has no constant term: entry 0 must stay exactly zero, and one of the
    // refused rows breaks just this rule.
    std::array<Enclosure, 20> o{};
    // Factor i occupies entries 20 * i to 20 * i + 19 of one flat list, so 60 entries leave room
    // for the largest accepted count of three.
    std::vector<Enclosure> factors;
    std::size_t n = 1;
    double x = 0.1;
    bool present = true;
    std::optional<double> exact_bound;  // when the bound is known exactly
    std::vector<double> radii;          // the trial radii, in order
};

// The offset t^4 raised to the seventh power gives t^28, which lies past order 24, so the
// remainder is not zero. The second and third factor blocks stay zero and play no part while n is
// 1.
CellCase t28_case(std::string name, double x) {
    CellCase row;
    row.name = std::move(name);
    row.t = shifted_of({0, 0, 0, 0, 0, 0, 0, 1}, 0.0);
    row.o[4] = {1, 1};
    row.factors.assign(60, Enclosure{0, 0});
    row.factors[0] = {1, 1};
    row.x = x;
    return row;
}

}  // namespace taylor_bounds_testing

using namespace enclosure_testing;
using namespace taylor_bounds_testing;

TEST(CellTaylor, ReexpansionEdgeCasesAndRatioPowers) {
    // For p(u) = u the shifted constant term is the position 0.5 itself. It comes out one binary64
    // step wide on each side, while the slope 1 and the zero coefficients must come back without
    // any widening.
    const auto half = cell_taylor_bounds(std::array<double, 8>{0, 1, 0, 0, 0, 0, 0, 0}, 0.5, 0.5);
    ASSERT_TRUE(half.has_value());
    EXPECT_TRUE(same_bits((*half)[0], Enclosure{0.49999999999999994, 0.5000000000000001}));
    EXPECT_TRUE(same_bits((*half)[1], Enclosure{1, 1}));
    for (std::size_t k = 2; k < 8; ++k) {
        EXPECT_TRUE(same_bits((*half)[k], Enclosure{0, 0})) << k;
    }

    // About position zero the shifted polynomial is p itself, so every coefficient must come back
    // bit for bit as a point. The negative zero, the smallest subnormal and 1e300 would show up
    // any stray addition, rounding or outward step. A lower end of -0.0 counts as zero.
    const std::array<double, 8> c{1.5, -2.25, 3e-300, -0.0, 7.0, 1e300, -5e-324, 0.1};
    for (const double lower : {0.0, -0.0}) {
        const auto at_zero = cell_taylor_bounds(c, lower, 0.0);
        ASSERT_TRUE(at_zero.has_value());
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_TRUE(same_bits((*at_zero)[k], Enclosure{c[k], c[k]})) << k;
        }
    }

    // Every exact coefficient of p(u0 + s) lies in T for u0 in [0.25, 0.75].
    const std::array<double, 8> q{0.5, -1.25, 2.0, 0.75, -3.5, 1.0, 0.125, -0.625};
    const auto wide = cell_taylor_bounds(q, 0.25, 0.75);
    ASSERT_TRUE(wide.has_value());
    for (const double u0 : {0.25, 0.4, 0.75}) {
        // Composing with u0 + s gives the shifted coefficients as rationals. The position 0.4
        // enters as its binary64 value, so the check is exact for the number that was really used.
        const ExactPoly shifted = exact_compose(q, ExactPoly{exact(u0), 1});
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_TRUE(contains((*wide)[k], shifted[k])) << u0 << " " << k;
        }
    }

    struct Refused {
        const char* name;
        std::array<double, 8> c;
        double lower, upper;
    };
    const std::array<double, 8> ok{0, 1, 0, 0, 0, 0, 0, 0};
    std::array<double, 8> with_inf = ok;
    with_inf[3] = kInf;
    std::array<double, 8> with_nan = ok;
    with_nan[7] = kNan;
    std::array<double, 8> huge{};
    huge.fill(1e308);
    // The first two positions miss [0, 1] by the smallest possible step on either side. In the
    // overflow row the position and all coefficients are in range, but the constant term at u = 1
    // is 8 * 1e308, past the largest binary64 number of about 1.8e308.
    for (const Refused& row : {Refused{"lower -5e-324", ok, -kTiny, 0.5}, Refused{"upper above 1", ok, 0.5, 1.0000000000000002},
                               Refused{"+inf coefficient", with_inf, 0.5, 0.5}, Refused{"NaN coefficient", with_nan, 0.5, 0.5},
                               Refused{"NaN position", ok, kNan, 0.5}, Refused{"overflow", huge, 1.0, 1.0}}) {
        EXPECT_FALSE(cell_taylor_bounds(row.c, row.lower, row.upper).has_value()) << row.name;
    }

    // 0.5^24 is 2^-24 = 5.9604644775390625e-08, which lies between the two ends. A zero ratio is
    // exact and gets no outward step, and a -0.0 end comes back as +0.0.
    EXPECT_TRUE(same_bits(ratio_power_24({0.5, 0.5}), Enclosure{5.9604644775390466e-08, 5.960464477539094e-08}));
    EXPECT_TRUE(same_bits(ratio_power_24({0, 0}), Enclosure{0, 0}));
    EXPECT_TRUE(same_bits(ratio_power_24({-0.0, 0.0}), Enclosure{0, 0}));
}

TEST(CellRemainder, ValidationTrivialTailsAndRadiusSearch) {
    std::vector<CellCase> rows;
    // Each refused row starts from an accepted case and breaks one rule, so its refusal can be put
    // down to that rule. Such rows list no radii, and the loop below then also requires that no
    // radius was evaluated.
    auto refused = [&](std::string name, auto change) {
        CellCase row = t28_case(std::move(name), 0.1);
        change(row);
        row.present = false;
        rows.push_back(row);
    };
    refused("n = 0", [](CellCase& r) { r.n = 0; });
    refused("n = 4", [](CellCase& r) { r.n = 4; });
    refused("o[0] not zero", [](CellCase& r) { r.o[0] = {0, kTiny}; });
    refused("x = 0", [](CellCase& r) { r.x = 0; });
    refused("x = -1", [](CellCase& r) { r.x = -1; });
    refused("x = +inf", [](CellCase& r) { r.x = kInf; });
    refused("x = NaN", [](CellCase& r) { r.x = kNan; });
    // A trial radius must be strictly above x and the largest one is 2^30, so x = 2^30 leaves no
    // candidate. The row just below that limit has exactly one.
    refused("x = 2^30", [](CellCase& r) { r.x = 1073741824.0; });
    refused("infinite T", [](CellCase& r) { r.t[2] = {0, kInf}; });
    refused("NaN offset", [](CellCase& r) { r.o[3] = {kNan, 0}; });
    refused("infinite factor", [](CellCase& r) { r.factors[5] = {-kInf, 0}; });

    CellCase tiny = t28_case("x = 5e-324 passes", kTiny);
    tiny.radii = {1, 2, 4};
    rows.push_back(tiny);

    // With the outer polynomial zero the whole product vanishes, so the bound is exactly 0 and is
    // given without trying any radius.
    CellCase zero_t = t28_case("T all zero", 0.1);
    zero_t.t = {};
    zero_t.exact_bound = 0.0;
    rows.push_back(zero_t);
    // The second factor block is still all zeros, and raising n to 2 makes it part of the product.
    // One zero factor is enough for an exact zero bound.
    CellCase zero_factor = t28_case("a zero factor series", 0.1);
    zero_factor.n = 2;
    zero_factor.exact_bound = 0.0;
    rows.push_back(zero_factor);

    // Here p(u) = u and the offset has degree 4, so with a factor of degree 19 the product reaches
    // 1 * 4 + 19 = 23. Nothing is left from order 24 on and the bound must be exactly zero.
    CellCase degree23 = t28_case("degrees 19 + 1 x 4", 0.5);
    degree23.t = shifted_of({0, 1, 0, 0, 0, 0, 0, 0}, 0.0);
    degree23.factors[19] = {1, 1};
    degree23.exact_bound = 0.0;
    rows.push_back(degree23);
    CellCase degree24 = degree23;
    degree24.name = "degrees 19 + 1 x 5";
    // A coefficient at power 5 lifts the degree to 5 + 19 = 24, the first order that counts
    // towards the remainder. The degree shortcut must no longer apply, so a search over radii is
    // required.
    degree24.o[5] = {0.5, 0.5};
    degree24.exact_bound.reset();
    rows.push_back(degree24);

    CellCase small = t28_case("x = 0.3 starts at radius 1", 0.3);
    small.radii = {1, 2, 4};
    rows.push_back(small);
    // The radius has to exceed x strictly: at x = 1 a radius of 1 would make the ratio x / r equal
    // to 1 and the geometric series diverge. The search therefore begins at 2 and goes on to 4 and
    // 8.
    CellCase one = t28_case("x = 1 starts at radius 2", 1.0);
    one.radii = {2, 4, 8};
    rows.push_back(one);
    CellCase top = t28_case("x just below 2^30", 1073741823.5);
    top.radii = {1073741824.0};
    rows.push_back(top);
    CellCase t28 = t28_case("t^28 at x = 0.1", 0.1);
    t28.radii = {1, 2, 4};
    rows.push_back(t28);

    for (const CellCase& row : rows) {
        SCOPED_TRACE(row.name);
        // This uncached result is the reference for every anchored call made later for the same
        // row.
        const CellRemainder plain = periodic_cell_remainder(row.t, row.o, row.factors, row.n, row.x);
        if (!row.present) {
            EXPECT_FALSE(plain.bound.has_value());
        }
        if (row.exact_bound) {
            ASSERT_TRUE(plain.bound.has_value());
            EXPECT_EQ(to_bits(*plain.bound), to_bits(*row.exact_bound));
            EXPECT_EQ(plain.evaluations, 0u);
        }
        if (!row.present && row.radii.empty()) {
            EXPECT_EQ(plain.evaluations, 0u);
        }
        if (row.name == "degrees 19 + 1 x 5") {
            EXPECT_GT(plain.evaluations, 0u);
            EXPECT_TRUE(plain.bound.has_value());
        }
        if (!row.radii.empty()) {
            // The rows with radii are solved a second time by hand: the magnitudes are taken here
            // and each listed radius is evaluated separately. This catches a search that tries the
            // right number of radii but the wrong ones.
            EXPECT_EQ(plain.evaluations, row.radii.size());
            // The bound is the smallest of the trial radii's bounds.
            std::array<double, 8> m{};
            std::array<double, 20> a{};
            std::array<std::array<double, 20>, 3> h{};
            for (std::size_t j = 0; j < 8; ++j) {
                m[j] = enclosure_magnitude(row.t[j]);
            }
            for (std::size_t k = 0; k < 20; ++k) {
                a[k] = enclosure_magnitude(row.o[k]);
                // Only the first factor block is filled, which is enough because every row that
                // lists radii has n = 1. A row with more factors would need h[1] and h[2] filled
                // as well.
                h[0][k] = enclosure_magnitude(row.factors[k]);
            }
            std::optional<double> best;
            for (const double r : row.radii) {
                const auto b = remainder_bound_at_radius(row.x, r, m, a, h, row.n, nullptr);
                // A radius without a bound is passed over rather than ending the search, so the
                // result is absent only when every listed radius fails.
                if (b && (!best || *b < *best)) {
                    best = b;
                }
            }
            ASSERT_EQ(best.has_value(), plain.bound.has_value());
            if (best) {
                EXPECT_EQ(to_bits(*best), to_bits(*plain.bound));
            }
        }

        // The anchored entry: the same bits with a new cache, again from its
        // slots, and with another x (which leaves the cache alone).
        RatioPowerCache cache;
        // The first anchored call meets an empty cache and may fill it; the identical call further
        // down can then read its slots. Both must reproduce the plain result, including the count
        // of evaluations.
        EXPECT_TRUE(same_remainder(plain, periodic_cell_remainder_anchored(row.t, row.o, row.factors, row.n, row.x, cache)));
        if (!row.radii.empty()) {
            // One slot per trial radius 2^k above x: the radii tried.
            std::uint32_t expected = 0;
            std::uint32_t filled_slots = 0;
            for (const double r : row.radii) {
                // The slot index is the exponent of the radius, found as the number of trailing
                // zero bits. Radii 1, 2, 4 give the mask 0b111 and radii 2, 4, 8 give 0b1110. The
                // cast is exact, since each radius is a power of two no greater than 2^30.
                expected |= row.x < r ? std::uint32_t{1} << std::countr_zero(static_cast<std::uint32_t>(r)) : 0u;
            }
            for (std::size_t k = 0; k < cache.slots.size(); ++k) {
                filled_slots |= cache.slots[k].is_set() ? std::uint32_t{1} << k : 0u;
            }
            EXPECT_EQ(filled_slots, expected);
        }
        EXPECT_TRUE(same_remainder(plain, periodic_cell_remainder_anchored(row.t, row.o, row.factors, row.n, row.x, cache)));
        const std::optional<double> key = cache.key;
        const std::size_t filled = cache_slots_filled(cache);
        // The second position has to differ from the row's own, or the call would simply hit the
        // cache. Rows that already use 0.1 therefore take 0.2.
        const double other_x = row.x == 0.1 ? 0.2 : 0.1;
        EXPECT_TRUE(same_remainder(periodic_cell_remainder(row.t, row.o, row.factors, row.n, other_x),
                                   periodic_cell_remainder_anchored(row.t, row.o, row.factors, row.n, other_x, cache)));
        // The first calls may have set no key, as when a row is refused. The later call is then
        // free to claim the cache, so the check that key and slots stay put applies only where a
        // key existed before.
        if (key) {
            EXPECT_EQ(to_bits(*cache.key), to_bits(*key));
            EXPECT_EQ(cache_slots_filled(cache), filled);
        }
    }

    // t^28 at x = 0.1: the bound comes from radius 1, just above 0.1^24 / 0.9.
    const CellRemainder t28_result = periodic_cell_remainder(t28.t, t28.o, t28.factors, 1, 0.1);
    ASSERT_TRUE(t28_result.bound.has_value());
    EXPECT_GE(*t28_result.bound, 1.1111111111111111e-24);
    EXPECT_LT(*t28_result.bound, 1.1111111111111111e-24 * (1 + 1e-13));

    // The anchored cache: keyed by the first x, one slot per trial radius;
    // clear empties key and slots.
    RatioPowerCache cache;
    (void)periodic_cell_remainder_anchored(t28.t, t28.o, t28.factors, 1, 0.1, cache);
    ASSERT_TRUE(cache.key.has_value());
    EXPECT_EQ(*cache.key, 0.1);
    EXPECT_EQ(cache_slots_filled(cache), 3u);
    EXPECT_TRUE(cache.slots[0].is_set() && cache.slots[1].is_set() && cache.slots[2].is_set());
    // Slot 0 belongs to radius 2^0 = 1, so it must hold the 24th power of the enclosed ratio 0.1 /
    // 1, with the same bits as a direct computation.
    EXPECT_TRUE(same_bits(*cache.slots[0].get(), ratio_power_24(Enclosure::div({0.1, 0.1}, {1, 1}))));
    cache.clear();
    EXPECT_FALSE(cache.key.has_value());
    EXPECT_EQ(cache_slots_filled(cache), 0u);
}

TEST(CellRemainder, BoundsHoldTheExactTailOfRandomCells) {
    std::mt19937 rng(5901);
    // Draws a multiple of 2^-bits between -1 and 1 and scales it by a power of two. Such values
    // are exact in binary64, so the point enclosures given to the code and the rationals used as
    // reference describe the same polynomial.
    auto dyadic = [&](int bits, double scale) {
        return std::ldexp(static_cast<double>(std::uniform_int_distribution<int>(-(1 << bits), 1 << bits)(rng)), -bits) *
               scale;
    };
    int proved = 0;
    for (int cell = 0; cell < 200; ++cell) {
        SCOPED_TRACE(cell);
        std::array<double, 8> c{};
        for (double& v : c) {
            v = dyadic(6, 1.0);
        }
        const double u0 = std::ldexp(std::uniform_int_distribution<int>(0, 64)(rng), -6);
        const std::size_t offset_degree = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
        std::array<Enclosure, 20> o{};
        // The list starts with the zero constant term, so each push_back in the loop lands at the
        // index equal to its power.
        ExactPoly exact_o{0};
        for (std::size_t k = 1; k <= offset_degree; ++k) {
            const double v = dyadic(5, 0.5);
            o[k] = {v, v};
            exact_o.push_back(exact(v));
        }
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
        std::vector<Enclosure> factors(60, Enclosure{0, 0});
        // Builds p(u0 + o(t)) as an exact polynomial in t. Its degree is at most 7 * 7 = 49, and
        // up to three factors of degree 9 can raise it to 76, so many cells have a real tail from
        // order 24 on.
        ExactPoly f = exact_compose(c, exact_add(exact_o, ExactPoly{exact(u0)}));
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t degree = std::uniform_int_distribution<std::size_t>(0, 9)(rng);
            ExactPoly g;
            for (std::size_t k = 0; k <= degree; ++k) {
                // The constant term stays within [0.75, 1.25], so no factor can be identically
                // zero and make its cell trivial.
                const double v = k == 0 ? 1.0 + dyadic(4, 0.25) : dyadic(4, 0.5);
                factors[20 * i + k] = {v, v};
                g.push_back(exact(v));
            }
            f = exact_mul(f, g);
        }
        const double x = std::ldexp(std::uniform_int_distribution<int>(1, 60)(rng), -6);
        const auto t = cell_taylor_bounds(c, u0, u0);
        ASSERT_TRUE(t.has_value());
        const CellRemainder result = periodic_cell_remainder(*t, o, factors, n, x);
        // A cell without a bound is a permitted answer and not a failure. The count of proved
        // cells is what keeps the test from passing with nearly everything refused.
        if (result.bound) {
            ++proved;
            EXPECT_LE(exact_tail(f, 24, exact(x)), exact(*result.bound));
        }
    }
    EXPECT_GT(proved, 150);
}

namespace taylor_bounds_testing {

struct CauchyCase {
    std::string name;
    std::vector<Enclosure> phase;
    std::vector<std::vector<Enclosure>> channels;
    // Passed separately from the channel list, so that a row can ask for a count of 0 while its
    // channels are still present.
    std::size_t count = 1;
    std::uint64_t b = 1;
    std::uint32_t q = 24;
    double c = 1.0;
    double d = 0.25;
    enum class Expect { none, zero, positive } expect = Expect::positive;
    // The value -1 means that the row makes no claim about the search. Otherwise it is the lowest
    // bit expected in the slope mask, where bit k stands for radius 2^k.
    int first_slope_exponent = -1;  // the first radius the search doubles to
};

CauchyCase cauchy_base(std::string name) {
    CauchyCase row;
    row.name = std::move(name);
    row.phase = {{0.5, 0.5}, {1.0, 1.0}, {0.25, 0.3}, {-0.125, 0.0}};
    row.channels = {{{1.0, 1.0}, {0.5, 0.5}, {-0.25, -0.25}}, {{2.0, 2.0}, {0.0, 0.125}}};
    row.count = 2;
    return row;
}

// The views refer to the vectors inside the row, so the row must outlive them and its channels
// must not be resized while they are in use.
std::vector<std::span<const Enclosure>> cauchy_views(const CauchyCase& row) {
    std::vector<std::span<const Enclosure>> views;
    for (const auto& channel : row.channels) {
        views.emplace_back(channel);
    }
    return views;
}

bool same_optional(std::optional<double> a, std::optional<double> b) {
    return a.has_value() == b.has_value() && (!a || to_bits(*a) == to_bits(*b));
}

// Holds copies of the parts of the plan that a call can fill. Comparing a copy from before a
// repeated call with one from after it shows whether the call stored anything.
struct PlanSnapshot {
    std::uint32_t mask = 0;
    std::size_t ring = 0;
    std::array<CauchyRadiusSlot, 5> radii{};
};
PlanSnapshot plan_snapshot(const PhasePlanCache& cache) { return {cache.slope_mask, cache.ring, cache.radii}; }
bool same_snapshot(const PlanSnapshot& a, const PlanSnapshot& b) {
    if (a.mask != b.mask || a.ring != b.ring) {
        return false;
    }
    for (std::size_t i = 0; i < 5; ++i) {
        // Radii are compared by their bits, so even a change that keeps them numerically equal,
        // such as the sign of a zero, counts as a change of the plan.
        if (a.radii[i].state != b.radii[i].state || to_bits(a.radii[i].radius) != to_bits(b.radii[i].radius) ||
            a.radii[i].key != b.radii[i].key) {
            return false;
        }
    }
    return true;
}

}  // namespace taylor_bounds_testing

TEST(CauchyBounds, DomainZeroAnswersRadiiAndCaches) {
    using Expect = CauchyCase::Expect;
    std::vector<CauchyCase> rows;
    // The edit is applied first and the expectation is set last, so an edit cannot override the
    // expected answer by accident.
    auto add = [&](std::string name, Expect expect, auto change) {
        CauchyCase row = cauchy_base(std::move(name));
        change(row);
        row.expect = expect;
        rows.push_back(row);
    };
    add("the base series", Expect::positive, [](CauchyCase&) {});
    // A zero amplitude makes the whole function zero. The huge channel entry checks that the
    // answer is given directly, with no product on the way that might overflow.
    add("c = 0", Expect::zero, [](CauchyCase& r) {
        r.c = 0;
        r.channels[0][0] = {1e300, 1e300};
    });
    add("d = 0", Expect::zero, [](CauchyCase& r) { r.d = 0; });
    add("d = -0", Expect::zero, [](CauchyCase& r) { r.d = -0.0; });
    add("a zero channel", Expect::zero, [](CauchyCase& r) { r.channels[1] = {{0, 0}, {-0.0, 0}}; });
    // With b = 0 only the channel product is left. Channels of 11 and 13 entries have degrees 10
    // and 12, so the product has degree 22: from order 24 on nothing remains, while q = 22 still
    // meets the top coefficient.
    auto polynomial = [](CauchyCase& r, std::uint32_t q) {
        r.b = 0;
        r.q = q;
        r.channels[0].assign(11, Enclosure{0.5, 0.5});
        r.channels[1].assign(13, Enclosure{-0.25, 0.25});
    };
    add("b = 0, degrees 10 + 12, q = 24", Expect::zero, [&](CauchyCase& r) { polynomial(r, 24); });
    add("b = 0, degrees 10 + 12, q = 22", Expect::positive, [&](CauchyCase& r) { polynomial(r, 22); });
    // Radius 1 is the first power of two above 0.75, and the first doubling leads to 2 = 2^1,
    // hence exponent 1. At d = 1 the start moves to 2 and the first doubling to 4, hence exponent
    // 2.
    add("d = 0.75 starts at radius 1", Expect::positive, [](CauchyCase& r) {
        r.d = 0.75;
        r.first_slope_exponent = 1;
    });
    add("d = 1 starts at radius 2", Expect::positive, [](CauchyCase& r) {
        r.d = 1.0;
        r.first_slope_exponent = 2;
    });
    add("d = 2^30", Expect::none, [](CauchyCase& r) { r.d = 1073741824.0; });
    add("channel count 0", Expect::none, [](CauchyCase& r) { r.count = 0; });
    // Four real channels are supplied as well, so it is the count itself that is refused and not a
    // list that is too short for it.
    add("channel count 4", Expect::none, [](CauchyCase& r) {
        r.channels.resize(4, r.channels[0]);
        r.count = 4;
    });
    add("21 phase entries", Expect::none, [](CauchyCase& r) { r.phase.resize(21, Enclosure{0.125, 0.125}); });
    add("an empty channel", Expect::none, [](CauchyCase& r) { r.channels[1].clear(); });
    add("q = 0", Expect::none, [](CauchyCase& r) { r.q = 0; });
    add("q = 65", Expect::none, [](CauchyCase& r) { r.q = 65; });
    // 2^53 + 1 is the first positive integer that binary64 cannot hold exactly, so converting it
    // to double would silently change the frequency.
    add("b = 2^53 + 1", Expect::none, [](CauchyCase& r) { r.b = (std::uint64_t{1} << 53) + 1; });
    add("c = -1", Expect::none, [](CauchyCase& r) { r.c = -1; });
    add("d = NaN", Expect::none, [](CauchyCase& r) { r.d = kNan; });
    add("an infinite phase end", Expect::none, [](CauchyCase& r) { r.phase[2].upper = kInf; });
    add("the exponential passes 1024", Expect::none, [](CauchyCase& r) { r.b = std::uint64_t{1} << 40; });
    // A bound past the binary64 range at every candidate radius is no
    // bound: the answer is none, never +inf (the amplitude solve then
    // takes its majorant road).
    add("an infinite bound", Expect::none, [](CauchyCase& r) {
        r.c = 1e300;
        r.channels[0][0] = {1e300, 1e300};
    });

    for (const CauchyCase& row : rows) {
        SCOPED_TRACE(row.name);
        const auto views = cauchy_views(row);
        const auto plain = cauchy_bounds_plain(row.phase, views, row.count, row.b, row.q, row.c, row.d);
        switch (row.expect) {
            case Expect::none: EXPECT_FALSE(plain.has_value()); break;
            case Expect::zero:
                ASSERT_TRUE(plain.has_value());
                EXPECT_EQ(to_bits(*plain), to_bits(0.0));
                break;
            case Expect::positive:
                ASSERT_TRUE(plain.has_value());
                EXPECT_GT(*plain, 0.0);
                EXPECT_TRUE(std::isfinite(*plain));
                break;
        }
        // The cached routes give the same bits, twice; the second call
        // fills nothing new.
        PhasePlanCache cache = PhasePlanCache::create(row.phase);
        CauchyAnchor anchor;
        const auto first = cauchy_bounds_with_state(cache, views, row.count, row.b, row.q, &anchor, row.c, row.d);
        EXPECT_TRUE(same_optional(plain, first));
        const PlanSnapshot filled = plan_snapshot(cache);
        EXPECT_TRUE(same_optional(plain, cauchy_bounds_with_state(cache, views, row.count, row.b, row.q, &anchor, row.c, row.d)));
        EXPECT_TRUE(same_snapshot(filled, plan_snapshot(cache)));
        // The route that takes only an anchor starts from a fresh one, so its result cannot come
        // from entries left by the plan calls above.
        CauchyAnchor own_anchor;
        EXPECT_TRUE(same_optional(
            plain, cauchy_bounds_with_anchor(row.phase, views, row.count, row.b, row.q, row.c, row.d, own_anchor)));
        if (row.first_slope_exponent >= 0) {
            ASSERT_NE(cache.slope_mask, 0u);
            EXPECT_EQ(std::countr_zero(cache.slope_mask), row.first_slope_exponent);
        }
    }

    // An anchor met with a second half-width: correct bounds, nothing stored.
    const CauchyCase base = cauchy_base("anchor");
    const auto views = cauchy_views(base);
    CauchyAnchor anchor;
    const auto at_quarter = cauchy_bounds_with_anchor(base.phase, views, 2, 1, 24, 1.0, 0.25, anchor);
    ASSERT_TRUE(anchor.set);
    EXPECT_EQ(anchor.half_width, 0.25);
    std::size_t entries = 0;
    for (const auto& entry : anchor.entries) {
        entries += entry.is_set() ? 1 : 0;
    }
    EXPECT_GT(entries, 0u);
    EXPECT_TRUE(same_optional(at_quarter, cauchy_bounds_plain(base.phase, views, 2, 1, 24, 1.0, 0.25)));
    // The anchor holds data for half-width 0.25, which would be wrong at 0.3. The result must
    // therefore match the plain route while the stored half-width and the number of filled entries
    // stay as they were.
    const auto at_third = cauchy_bounds_with_anchor(base.phase, views, 2, 1, 24, 1.0, 0.3, anchor);
    EXPECT_TRUE(same_optional(at_third, cauchy_bounds_plain(base.phase, views, 2, 1, 24, 1.0, 0.3)));
    EXPECT_EQ(anchor.half_width, 0.25);
    std::size_t after = 0;
    for (const auto& entry : anchor.entries) {
        after += entry.is_set() ? 1 : 0;
    }
    EXPECT_EQ(after, entries);
}

TEST(CauchyBounds, PolynomialTailsAndTheExponentialBound) {
    // With b = 0 the function is c times the channel product: the bound is
    // never below its exact tail from order q on.
    std::mt19937 rng(5902);
    int proved = 0;
    auto dyadic = [&](int bits) {
        return std::ldexp(static_cast<double>(std::uniform_int_distribution<int>(-(1 << bits), 1 << bits)(rng)), -bits);
    };
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
        std::vector<std::vector<Enclosure>> channels(count);
        // The amplitude is a positive multiple of 1/16, so it is exact in binary64 and never zero.
        // The exact product starts from it, which makes f the complete function whose tail is
        // bounded.
        const double c = std::ldexp(std::uniform_int_distribution<int>(1, 64)(rng), -4);
        ExactPoly f{exact(c)};
        for (auto& channel : channels) {
            const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 20)(rng);
            ExactPoly a;
            for (std::size_t k = 0; k < length; ++k) {
                const double v = dyadic(4);
                channel.push_back({v, v});
                a.push_back(exact(v));
            }
            f = exact_mul(f, a);
        }
        std::vector<std::span<const Enclosure>> views(channels.begin(), channels.end());
        const std::uint32_t q = std::uniform_int_distribution<std::uint32_t>(1, 40)(rng);
        const double d = std::ldexp(std::uniform_int_distribution<int>(1, 96)(rng), -6);
        // Any finite phase will do here, because b = 0 takes it out of the function. It has to be
        // given all the same, since the call expects one.
        const std::vector<Enclosure> phase{{0.5, 0.5}, {0.25, 0.25}};
        const auto bound = cauchy_bounds_plain(phase, views, count, 0, q, c, d);
        if (bound) {
            ++proved;
            EXPECT_LE(exact_tail(f, q, exact(d)), exact(*bound));
        }
    }
    // At least 91 of the 100 rounds must give a bound, so the inequality above cannot pass merely
    // because the calls refuse.
    EXPECT_GT(proved, 90);

    const auto at_zero = exp_upper_bound(0.0);
    ASSERT_TRUE(at_zero.has_value());
    EXPECT_EQ(*at_zero, 1.0);
    // Relative error: about 30 upward steps (2^-52 each) before squaring, 14
    // squarings doubling it each time: 30 * 2.2e-16 * 2^14 is about 1.1e-10;
    // at most 6e-11 for x <= 709 (13 squarings).
    std::mt19937 points(5903);
    Big exact_exp;
    for (int i = 0; i < 1000; ++i) {
        const double x = i == 0 ? 709.0 : std::uniform_real_distribution<double>(0.0, 709.0)(points);
        if (x == 0.0) {
            continue;
        }
        SCOPED_TRACE(x);
        const auto upper = exp_upper_bound(x);
        ASSERT_TRUE(upper.has_value());
        mpfr_set_d(exact_exp.get(), x, MPFR_RNDN);
        mpfr_exp(exact_exp.get(), exact_exp.get(), MPFR_RNDN);
        // The first check demands a true upper bound, so the 200-bit value may not exceed it at
        // all. The second limits the excess to 1e-9, about nine times the 1.1e-10 estimated above,
        // which leaves room for the error without hiding a loose bound.
        EXPECT_LE(mpfr_cmp_d(exact_exp.get(), *upper), 0);
        EXPECT_LE(*upper, mpfr_get_d(exact_exp.get(), MPFR_RNDU) * (1 + 1e-9));
    }
    // The exponential at 710 is about 2.2e308, already past the largest binary64 number, so no
    // finite upper bound exists there. Negative, NaN and infinite arguments have to be refused as
    // well.
    for (const double x : {-1.0, 710.0, 1024.0, 1025.0, kNan, kInf}) {
        EXPECT_FALSE(exp_upper_bound(x).has_value()) << x;
    }
}

TEST(CauchyBoundsDeathTest, ReenteringAOnceFilledCell) {
    // The threadsafe style runs the statement in a freshly started copy of the test program, so
    // threads of the parent process cannot disturb the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The initialiser asks the very cell that is being filled for its value. The inner call must
    // stop the process with its message, since the cell has no finished value to hand out at that
    // moment.
    EXPECT_DEATH(
        {
            OnceCell<Enclosure> cell;
            (void)cell.get_or_fill([&] { return cell.get_or_fill([] { return Enclosure{1, 1}; }); });
        },
        "reentrant init");
}

namespace taylor_bounds_testing {

// The angular rate 2 pi k of harmonic k and its factor entries, enclosed
// from 200-bit values.
Enclosure big_rate_enclosure(unsigned k) {
    Big w = big_pi();
    mpfr_mul_ui(w.get(), w.get(), 2 * k, MPFR_RNDN);
    return w.enclosure();
}

// Entry 0 holds the rate w and entry n holds w^2 / (n (n + 1)). That is the size of the step from
// Taylor order n - 1 to n + 1, because w^(n+1) / (n+1)! divided by w^(n-1) / (n-1)! is w^2 / (n (n
// + 1)). Entry 23 thus leads to order 24. Harmonic k is stored at index k - 1.
std::vector<PeriodicFactorEntry> taylor_factor_table(unsigned harmonics) {
    std::vector<PeriodicFactorEntry> table(harmonics);
    for (unsigned k = 1; k <= harmonics; ++k) {
        Big w = big_pi();
        mpfr_mul_ui(w.get(), w.get(), 2 * k, MPFR_RNDN);
        table[k - 1].e[0] = w.enclosure();
        for (unsigned n = 1; n < 24; ++n) {
            Big entry;
            mpfr_sqr(entry.get(), w.get(), MPFR_RNDN);
            mpfr_div_ui(entry.get(), entry.get(), n * (n + 1), MPFR_RNDN);
            table[k - 1].e[n] = entry.enclosure();
        }
    }
    return table;
}

// sum over k of 2 |c_k| w_k^n / n!, generously rounded up.
std::array<double, 25> taylor_coefficient_bounds(const std::vector<HarmonicCoefficient>& c) {
    std::array<double, 25> bounds{};
    // Each harmonic contributes at most twice its modulus, times w^n / n!. For the single
    // coefficient 1 and n = 1 that is 2 * 2 pi, about 12.57. The factor 1 + 1e-9 covers the
    // rounding of this plain arithmetic, and the added 1e-300 keeps the bound above zero even for
    // an empty list.
    for (std::size_t n = 0; n < 25; ++n) {
        double total = 0;
        for (std::size_t i = 0; i < c.size(); ++i) {
            const double w = 2 * 3.141592653589793 * static_cast<double>(i + 1);
            total += 2 * std::hypot(c[i].re, c[i].im) * std::pow(w, static_cast<double>(n)) / std::tgamma(n + 1.0);
        }
        bounds[n] = total * (1 + 1e-9) + 1e-300;
    }
    return bounds;
}

PeriodicSeries taylor_series(const std::vector<HarmonicCoefficient>& c, const std::vector<PeriodicFactorEntry>& table) {
    PeriodicSeries series;
    series.coefficients = c;
    series.factors = table;
    series.coefficient_bounds = taylor_coefficient_bounds(c);
    // The rotor rate is that of harmonic 1 whatever the list holds, even if the first coefficient
    // is zero.
    series.rotor_rate = big_rate_enclosure(1);
    return series;
}

PeriodicSeries taylor_constant() {
    PeriodicSeries series;
    series.constant = true;
    return series;
}

// f^(n)(theta) / n! of sum over k of 2 Re(c_k e^(2 pi i k theta)).
Big taylor_exact(const std::vector<HarmonicCoefficient>& c, std::size_t n, double theta) {
    // Differentiating n times multiplies each harmonic by (i w)^n, so the coefficient is 2 w^n
    // Re(i^n z) / n!. Everything runs at 200 bits, which leaves an error far below the width of
    // the enclosures being tested.
    Big total(0.0);
    for (std::size_t i = 0; i < c.size(); ++i) {
        Big w = big_pi();
        mpfr_mul_ui(w.get(), w.get(), 2 * (i + 1), MPFR_RNDN);
        Big angle(theta);
        mpfr_mul(angle.get(), angle.get(), w.get(), MPFR_RNDN);
        Big sine, cosine;
        mpfr_sin_cos(sine.get(), cosine.get(), angle.get(), MPFR_RNDN);
        // z = c e^(i angle); Re(i^n z).
        Big re, im, t;
        mpfr_mul_d(re.get(), cosine.get(), c[i].re, MPFR_RNDN);
        mpfr_mul_d(t.get(), sine.get(), c[i].im, MPFR_RNDN);
        mpfr_sub(re.get(), re.get(), t.get(), MPFR_RNDN);
        mpfr_mul_d(im.get(), sine.get(), c[i].re, MPFR_RNDN);
        mpfr_mul_d(t.get(), cosine.get(), c[i].im, MPFR_RNDN);
        mpfr_add(im.get(), im.get(), t.get(), MPFR_RNDN);
        Big part;
        // Multiplying by i turns re + i im into -im + i re, so the real part cycles through re,
        // -im, -re, im as n grows. At n = 1 this gives the -sin of a differentiated cosine.
        switch (n % 4) {
            case 0: mpfr_set(part.get(), re.get(), MPFR_RNDN); break;
            case 1: mpfr_neg(part.get(), im.get(), MPFR_RNDN); break;
            case 2: mpfr_neg(part.get(), re.get(), MPFR_RNDN); break;
            default: mpfr_set(part.get(), im.get(), MPFR_RNDN); break;
        }
        Big scale;
        mpfr_pow_ui(scale.get(), w.get(), n, MPFR_RNDN);
        mpfr_mul(part.get(), part.get(), scale.get(), MPFR_RNDN);
        mpfr_mul_ui(part.get(), part.get(), 2, MPFR_RNDN);
        // Divides by 2, 3, up to n in turn instead of forming n! first, because 24! does not fit
        // the integer argument of mpfr_div_ui.
        for (unsigned f = 2; f <= n; ++f) {
            mpfr_div_ui(part.get(), part.get(), f, MPFR_RNDN);
        }
        mpfr_add(total.get(), total.get(), part.get(), MPFR_RNDN);
    }
    return total;
}

// Two dropped lanes are equal whatever their coefficient arrays hold, since those have no meaning
// without the flag.
bool same_lane(const TaylorLane& a, const TaylorLane& b) {
    if (a.some != b.some) {
        return false;
    }
    if (!a.some) {
        return true;
    }
    for (std::size_t n = 0; n < 25; ++n) {
        if (!same_bits(a.coefficients[n], b.coefficients[n])) {
            return false;
        }
    }
    return true;
}

// Requires a valid lane whose 25 coefficients are all the point +0. A dropped lane is not a zero
// lane, and neither is one with a -0.0 end.
bool zero_lane(const TaylorLane& lane) {
    if (!lane.some) {
        return false;
    }
    for (const Enclosure& e : lane.coefficients) {
        if (!same_bits(e, Enclosure{0, 0})) {
            return false;
        }
    }
    return true;
}

}  // namespace taylor_bounds_testing

TEST(TaylorBatch, PreparationEdgeCases) {
    const auto table = taylor_factor_table(3);
    const std::vector<HarmonicCoefficient> one{{1.0, 0.0}};
    const std::vector<HarmonicCoefficient> mixed{{0.25, -0.5}, {0.0, 0.0}, {-0.125, 0.375}};
    // The same coefficient once as harmonic 2 and once as harmonic 1. The position in the list
    // carries the frequency, so a leading zero coefficient must not be stripped.
    const std::vector<HarmonicCoefficient> shifted{{0.0, 0.0}, {0.25, -0.5}};
    const std::vector<HarmonicCoefficient> unshifted{{0.25, -0.5}};
    const std::vector<HarmonicCoefficient> empty;

    const std::array<PeriodicSeries, 2> beside{taylor_constant(), taylor_series(mixed, table)};
    // A non-finite interval end drops every lane, including that of a constant series, although
    // its answer does not depend on the position.
    for (const auto& [lo, hi] : {std::pair{kNan, 0.5}, std::pair{0.0, kInf}}) {
        for (const TaylorLane& lane : prepare_taylor_batch_x2(beside, lo, hi)) {
            EXPECT_FALSE(lane.some);
        }
        const std::array<PeriodicSeries, 1> alone{taylor_constant()};
        EXPECT_FALSE(prepare_taylor_batch_x1(alone, lo, hi)[0].some);
    }

    const std::array<PeriodicSeries, 3> constants{taylor_constant(), taylor_constant(), taylor_constant()};
    for (const TaylorLane& lane : prepare_taylor_batch_x3(constants, 0.3, 0.7)) {
        EXPECT_TRUE(zero_lane(lane));
    }

    // A constant lane must neither lose its zeros nor disturb its neighbour: the second lane has
    // to carry the same bits as when it is prepared alone.
    const auto pair = prepare_taylor_batch_x2(beside, 0.1, 0.1001);
    EXPECT_TRUE(zero_lane(pair[0]));
    const std::array<PeriodicSeries, 1> mixed_alone{beside[1]};
    EXPECT_TRUE(same_lane(pair[1], prepare_taylor_batch_x1(mixed_alone, 0.1, 0.1001)[0]));
    EXPECT_TRUE(pair[1].some);

    const std::array<PeriodicSeries, 1> later{taylor_series(shifted, table)};
    const std::array<PeriodicSeries, 1> first{taylor_series(unshifted, table)};
    const auto later_lane = prepare_taylor_batch_x1(later, 0.2, 0.2)[0];
    const auto first_lane = prepare_taylor_batch_x1(first, 0.2, 0.2)[0];
    ASSERT_TRUE(later_lane.some && first_lane.some);
    EXPECT_FALSE(same_lane(later_lane, first_lane));
    EXPECT_TRUE(taylor_exact(shifted, 3, 0.2).inside(later_lane.coefficients[3]));

    // A single coefficient 1 is the function 2 cos(2 pi theta). At theta = 0 its value is 2 and
    // its slope 0, and the width limits rule out an enclosure that is correct but useless.
    const std::array<PeriodicSeries, 1> unit{taylor_series(one, table)};
    const auto at_zero = prepare_taylor_batch_x1(unit, 0.0, 0.0)[0];
    ASSERT_TRUE(at_zero.some);
    EXPECT_TRUE(contains(at_zero.coefficients[0], 2));
    EXPECT_LT(at_zero.coefficients[0].upper - at_zero.coefficients[0].lower, 1e-12);
    EXPECT_TRUE(contains(at_zero.coefficients[1], 0));
    EXPECT_LT(at_zero.coefficients[1].upper - at_zero.coefficients[1].lower, 1e-12);
    // At phase zero the centre is exactly 1 + 0i, yet the radius must stay above zero by a few
    // subnormal units rather than collapse to a point.
    const auto point_rotor = UnitRotor::from_phase(big_rate_enclosure(1), 0.0, 0.0);
    ASSERT_TRUE(point_rotor.has_value());
    EXPECT_EQ(point_rotor->rotor.re, 1.0);
    EXPECT_EQ(point_rotor->rotor.im, 0.0);
    EXPECT_GT(point_rotor->rotor.radius, 0.0);
    EXPECT_LT(point_rotor->rotor.radius, 100 * kTiny);

    const std::array<PeriodicSeries, 1> none_listed{taylor_series(empty, table)};
    EXPECT_TRUE(zero_lane(prepare_taylor_batch_x1(none_listed, 0.25, 0.5)[0]));

    // A very wide interval: the rotor saturates, every rectangle is the unit
    // square, and the lanes stay valid.
    const auto wide_rotor = UnitRotor::from_phase(big_rate_enclosure(1), 0.0, 100.0);
    ASSERT_TRUE(wide_rotor.has_value());
    EXPECT_EQ(wide_rotor->rotor.radius, 4.0);
    EXPECT_EQ(wide_rotor->deviation, 4.0);
    const ComplexRect square = UnitRotor::to_rect(wide_rotor->rotor);
    EXPECT_TRUE(same_bits(square.x, Enclosure{-1, 1}) && same_bits(square.y, Enclosure{-1, 1}));
    const auto wide = prepare_taylor_batch_x1(mixed_alone, 0.0, 100.0)[0];
    ASSERT_TRUE(wide.some);
    for (const double theta : {0.0, 13.37, 50.0, 100.0}) {
        for (std::size_t n = 0; n < 25; ++n) {
            EXPECT_TRUE(taylor_exact(mixed, n, theta).inside(wide.coefficients[n])) << theta << " " << n;
        }
    }
}

TEST(TaylorBatch, LanesContainTheExactCoefficientsAndBatchesMatchSingles) {
    const auto table = taylor_factor_table(3);
    const std::vector<std::vector<HarmonicCoefficient>> lists{
        {{0.3, -0.7}}, {{0.25, -0.5}, {0.0, 0.0}, {-0.125, 0.375}}, {{-1.0, 0.5}, {0.75, 0.0}}, {{0.0, 2.0}}};
    // The intervals are a very narrow one, one wide enough for the spread to matter, one at
    // negative positions and a single point.
    const std::array<std::pair<double, double>, 4> intervals{
        std::pair{0.1, 0.1 + 1e-6}, std::pair{0.3, 0.35}, std::pair{-2.7, -2.6}, std::pair{0.9, 0.9}};
    for (const auto& [lo, hi] : intervals) {
        for (const auto& list : lists) {
            SCOPED_TRACE(testing::Message() << lo << " " << list.size());
            const std::array<PeriodicSeries, 1> single{taylor_series(list, table)};
            const TaylorLane lane = prepare_taylor_batch_x1(single, lo, hi)[0];
            ASSERT_TRUE(lane.some);
            for (const double theta : {lo, 0.5 * lo + 0.5 * hi, hi}) {
                for (std::size_t n = 0; n < 25; ++n) {
                    EXPECT_TRUE(taylor_exact(list, n, theta).inside(lane.coefficients[n])) << theta << " " << n;
                }
            }
        }
        // One rate and one table: a batch equals its single batches.
        const std::array<PeriodicSeries, 4> four{taylor_series(lists[0], table), taylor_series(lists[1], table),
                                                 taylor_series(lists[2], table), taylor_series(lists[3], table)};
        const auto batch4 = prepare_taylor_batch_x4(four, lo, hi);
        const auto batch3 = prepare_taylor_batch_x3(std::span<const PeriodicSeries, 3>(four.data(), 3), lo, hi);
        // This batch starts at the second series, so lane j of the four appears as lane j - 1
        // here. A result that depended on a series' place in the batch would differ.
        const auto batch2 = prepare_taylor_batch_x2(std::span<const PeriodicSeries, 2>(four.data() + 1, 2), lo, hi);
        for (std::size_t j = 0; j < 4; ++j) {
            const auto single = prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1>(four.data() + j, 1), lo, hi)[0];
            EXPECT_TRUE(same_lane(batch4[j], single)) << j;
            if (j < 3) {
                EXPECT_TRUE(same_lane(batch3[j], single)) << j;
            }
            if (j >= 1 && j < 3) {
                EXPECT_TRUE(same_lane(batch2[j - 1], single)) << j;
            }
        }
    }

    // A lane that overflows along the recurrence: none, and its neighbour
    // keeps the bits of its single batch.
    const std::vector<HarmonicCoefficient> huge{{1e307, -1e307}, {1e307, 0.0}};
    const std::array<PeriodicSeries, 2> overflowing{taylor_series(huge, table), taylor_series(lists[1], table)};
    const auto pair_lanes = prepare_taylor_batch_x2(overflowing, 0.3, 0.31);
    EXPECT_FALSE(pair_lanes[0].some);
    EXPECT_TRUE(same_lane(pair_lanes[1],
                          prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1>(overflowing.data() + 1, 1), 0.3, 0.31)[0]));

    // The evaluation step clamps into the bounds and refuses non-finite
    // accumulators; a constant series takes the given value.
    std::array<PeriodicSeries, 2> pair{taylor_series(lists[0], table), taylor_constant()};
    // Setting every bound to 0.5 makes the clamp visible: the raw [-2, 0.25] becomes [-0.5, 0.25],
    // with only the lower end moved.
    pair[0].coefficient_bounds.fill(0.5);
    std::array<TaylorAccumulator, 2> acc{};
    acc[0].fill(Enclosure{-2, 0.25});
    const TaylorBatchContext context{pair, Enclosure{0.125, 0.25}, acc};
    TaylorLane out;
    taylor_batch_evaluate_x2(out, context, 0);
    ASSERT_TRUE(out.some);
    EXPECT_TRUE(same_bits(out.coefficients[24], Enclosure{-0.5, 0.25}));
    taylor_batch_evaluate_x2(out, context, 1);
    ASSERT_TRUE(out.some);
    EXPECT_TRUE(same_bits(out.coefficients[7], Enclosure{0.125, 0.25}));
    // The context refers to this array and does not copy it, so the next call sees the change. A
    // single infinite end at coefficient 13 is enough to drop the whole lane.
    acc[0][13].upper = kInf;
    taylor_batch_evaluate_x2(out, context, 0);
    EXPECT_FALSE(out.some);
    TaylorLane filled;
    TaylorBatch::fill_lanes(filled, Enclosure{0, 0}, pair[1]);
    EXPECT_TRUE(zero_lane(filled));
    // The lane is still valid and zero from the call before. For a series that is not constant
    // fill_lanes must clear the flag, or the old zeros would pass for a result.
    TaylorBatch::fill_lanes(filled, Enclosure{0, 0}, pair[0]);
    EXPECT_FALSE(filled.some);
}

TEST(TaylorBatchDeathTest, LaneIndexBeyondTheBatch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::array<PeriodicSeries, 4> series{taylor_constant(), taylor_constant(), taylor_constant(),
                                               taylor_constant()};
    const std::array<TaylorAccumulator, 4> acc{};
    const TaylorBatchContext context{series, Enclosure{0, 0}, acc};
    TaylorLane out;
    // The arrays hold four lanes, so index 2 exists in memory. What stops the call is the width of
    // the entry point: the two-lane entry accepts only 0 and 1.
    EXPECT_DEATH(taylor_batch_evaluate_x2(out, context, 2), "lane index");
    EXPECT_DEATH(taylor_batch_evaluate_x1(out, context, 1), "lane index");
    EXPECT_DEATH((void)UnitRotor::to_rect(UnitRotor{1, 0, kInf}), "radius");
}

namespace taylor_bounds_testing {

// The exact moments of p read affinely from x_s at t_s to x_e at t_e.
std::array<mpq_class, 8> affine_exact_moments(const std::array<double, 8>& c, double xs, double xe, double ts,
                                              double te) {
    std::array<mpq_class, 8> m;
    // A span of no length has zero moments. The early return is also needed because the slope
    // below divides by te - ts.
    if (ts == te) {
        for (auto& v : m) {
            v = 0;
        }
        return m;
    }
    // The reader's position is the line alpha + beta t through both ends. From 0.9 at t = 0.25 to
    // 0.1 at t = 0.75 the slope is -1.6 and alpha is 1.3. Putting that line into p gives a
    // polynomial in t that can be integrated exactly against each Bernstein polynomial.
    const mpq_class beta = (exact(xe) - exact(xs)) / (exact(te) - exact(ts));
    const mpq_class alpha = exact(xs) - beta * exact(ts);
    const ExactPoly q = exact_compose(c, ExactPoly{alpha, beta});
    for (std::size_t k = 0; k < 8; ++k) {
        m[k] = exact_integral(exact_mul(q, exact_bernstein(k)), exact(ts), exact(te));
    }
    return m;
}

AffineSpan affine_points(double xs, double xe, double ts, double te) {
    return {{xs, xs}, {xe, xe}, {ts, ts}, {te, te}};
}

bool same_moments(const std::optional<BernsteinMoments>& a, const std::optional<BernsteinMoments>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    // The test of a in the loop condition keeps two absent results from being dereferenced; they
    // count as equal.
    for (std::size_t k = 0; a && k < 8; ++k) {
        if (!same_bits(a->entries[k], b->entries[k])) {
            return false;
        }
    }
    return true;
}

}  // namespace taylor_bounds_testing

TEST(AffineMoments, TablesAndTheGaussRule) {
    const AffineMomentTables& tables = AffineMomentTables::shared();
    EXPECT_EQ(&tables, &AffineMomentTables::shared());
    mpq_class factorial7 = 5040;
    auto factorial = [](unsigned n) {
        mpz_class f = 1;
        for (unsigned i = 2; i <= n; ++i) {
            f *= i;
        }
        return f;
    };
    for (unsigned r = 0; r < 8; ++r) {
        for (unsigned j = 0; j < 8; ++j) {
            // This is the integral over [0, 1] of t^j times the degree-7 Bernstein polynomial of
            // index r, by the beta function. For j = 0 it is 7! / 8! = 1/8 for every r, which is
            // why the first entry of each row has the same bits.
            const mpq_class value = factorial7 * mpq_class(factorial(r + j)) / mpq_class(factorial(r) * factorial(8 + j));
            EXPECT_TRUE(contains(tables.monomial_moments[8 * r + j], value)) << r << " " << j;
            EXPECT_TRUE(same_bits(tables.monomial_moments[8 * r + j], monomial_moment_row(r)[j]));
        }
        EXPECT_TRUE(same_bits(tables.monomial_moments[8 * r], Enclosure{0.12499999999999999, 0.12500000000000003}));
    }
    // A Gauss rule with eight nodes integrates polynomials up to degree 2 * 8 - 1 = 15 exactly,
    // and the integral of t^j over [0, 1] is 1 / (j + 1). Testing every degree up to 15 therefore
    // checks nodes and weights together.
    for (unsigned j = 0; j <= 15; ++j) {
        Enclosure sum{0, 0};
        for (std::size_t i = 0; i < 8; ++i) {
            Enclosure power{1, 1};
            for (unsigned k = 0; k < j; ++k) {
                power = Enclosure::mul(power, tables.gauss8_nodes[i]);
            }
            sum = Enclosure::add(sum, Enclosure::mul(tables.gauss8_weights[i], power));
        }
        EXPECT_TRUE(contains(sum, mpq_class(1, j + 1))) << j;
        EXPECT_LT(sum.upper - sum.lower, 1e-13) << j;
    }
    // The plain nodes of the fast path lie in the enclosures.
    EXPECT_EQ(to_bits(tables.gauss8_nodes[0].lower), 0x3F9454E34F533990u);
    EXPECT_EQ(to_bits(tables.gauss8_weights[3].upper), 0x3FC736360B199346u);
}

TEST(AffineMoments, EdgeCasesAndRefusals) {
    const AffineMomentTables& tables = AffineMomentTables::shared();
    const bool wide = simd_has_avx2();
    const std::array<double, 8> one{1, 0, 0, 0, 0, 0, 0, 0};
    // Without AVX2 the second pass repeats the scalar form instead of running instructions the
    // processor lacks.
    for (const bool packed : {false, wide}) {
        SCOPED_TRACE(packed);
        // For p = 1 over the whole interval each moment is the plain integral of a Bernstein
        // polynomial of degree 7, which is 1/8 for all eight.
        const auto whole = AffineMomentCell::evaluate(tables, one, packed, affine_points(0, 1, 0, 1));
        ASSERT_TRUE(whole.has_value());
        for (const Enclosure& e : whole->entries) {
            EXPECT_TRUE(contains(e, mpq_class(1, 8)));
        }
        // A point span: every moment encloses 0, a few subnormal units wide.
        const std::array<double, 8> cubic{0.5, -1, 2, 0.25, 0, 0, 0, -0.75};
        for (const double t : {0.0, 0.3, 1.0}) {
            const auto point = AffineMomentCell::evaluate(tables, cubic, packed, affine_points(0.2, 0.6, t, t));
            ASSERT_TRUE(point.has_value()) << t;
            for (const Enclosure& e : point->entries) {
                EXPECT_TRUE(contains(e, 0)) << t;
                EXPECT_LT(e.upper - e.lower, 1e6 * kTiny) << t;
            }
        }
        // A standing reader and reading backwards, against the exact moments.
        for (const auto& [xs, xe] : {std::pair{0.4, 0.4}, std::pair{0.9, 0.1}}) {
            const auto m = AffineMomentCell::evaluate(tables, cubic, packed, affine_points(xs, xe, 0.25, 0.75));
            ASSERT_TRUE(m.has_value());
            const auto exact_m = affine_exact_moments(cubic, xs, xe, 0.25, 0.75);
            for (std::size_t k = 0; k < 8; ++k) {
                EXPECT_TRUE(contains(m->entries[k], exact_m[k])) << xs << " " << k;
            }
        }
        struct Refused {
            const char* name;
            std::array<double, 8> c;
            AffineSpan span;
        };
        std::array<double, 8> nan_c = one;
        nan_c[4] = kNan;
        std::array<double, 8> inf_c = one;
        inf_c[0] = kInf;
        // The rows mix the whole interval with partial spans, so the checks must hold for both.
        // The fast form gets the finite bounds 10 and 10, so for it the refusal has to come from
        // the coefficients or the span.
        for (const Refused& row : {Refused{"NaN coefficient", nan_c, affine_points(0, 1, 0.1, 0.9)},
                                   Refused{"infinite coefficient, whole interval", inf_c, affine_points(0, 1, 0, 1)},
                                   Refused{"x_s above 1", one, affine_points(1.0000000000000002, 0.5, 0.1, 0.9)},
                                   Refused{"x_e below 0 on the whole interval", one, affine_points(0.5, -kTiny, 0, 1)},
                                   Refused{"t_e above 1", one, affine_points(0, 1, 0.1, 1.5)},
                                   Refused{"t_s after t_e", one, affine_points(0, 1, 0.6, 0.5)},
                                   Refused{"an infinite end", one, AffineSpan{{0, kInf}, {0.5, 0.5}, {0, 0}, {0.5, 0.5}}}}) {
            EXPECT_FALSE(AffineMomentCell::evaluate(tables, row.c, packed, row.span).has_value()) << row.name;
            EXPECT_FALSE(AffineMomentCell::evaluate_fast(row.c, 10, 10, row.span).has_value()) << row.name;
        }
    }
}

TEST(AffineMoments, PackedFormsLeaveTheScalarBits) {
    if (!simd_has_avx2()) {
        GTEST_SKIP() << "the packed forms need a processor with AVX2";
    }
    const AffineMomentTables& tables = AffineMomentTables::shared();
    EndCorpus corpus(5904);
    for (int round = 0; round < 400; ++round) {
        std::array<Enclosure, 8> a{}, b{}, acc{};
        // The special cases recur every 3, 5 and 7 rounds. These periods share no factor, so every
        // combination of them comes up within 105 of the 400 rounds.
        for (std::size_t k = 0; k < 8; ++k) {
            a[k] = round % 3 == 0 ? corpus.any() : corpus.ordered();
            b[k] = round % 5 == 0 ? corpus.any() : corpus.ordered();
            acc[k] = corpus.any();
        }
        const Enclosure v = round % 7 == 0 ? Enclosure{0, 0} : corpus.any();
        // Both forms add to what is already there, so they must start from identical copies of the
        // accumulator.
        std::array<Enclosure, 8> scalar = acc;
        std::array<Enclosure, 8> packed = acc;
        accumulate_bernstein_rows(false, a, b, scalar, v);
        accumulate_bernstein_rows(true, a, b, packed, v);
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_TRUE(same_bits(scalar[k], packed[k])) << round << " " << k;
        }
    }
    std::mt19937 rng(5905);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 300; ++round) {
        std::array<double, 8> c{};
        for (double& v : c) {
            v = round % 4 == 0 ? 0.0 : std::uniform_real_distribution<double>(-3, 3)(rng);
        }
        if (round % 11 == 0) {
            c[3] = 1e308;
        }
        double xs = unit(rng), xe = unit(rng);
        // On odd rounds the start position is an interval up to 1e-9 wide, otherwise a point. The
        // minimum with 1.0 keeps its upper end inside the accepted range.
        const AffineSpan span{{xs, std::min(1.0, xs + (round % 2) * 1e-9)}, {xe, xe}, {0, 0}, {1, 1}};
        // Two refusals also count as agreement, so the rounds with a coefficient of 1e308 may
        // overflow as long as both forms decide alike.
        EXPECT_TRUE(same_moments(AffineMomentCell::evaluate(tables, c, false, span),
                                 AffineMomentCell::evaluate(tables, c, true, span)))
            << round;
    }
}

TEST(AffineMoments, ThreeRoutesContainTheExactMomentsOfRandomCells) {
    const AffineMomentTables& tables = AffineMomentTables::shared();
    const bool wide = simd_has_avx2();
    std::mt19937 rng(5906);
    auto dyadic = [&](int bits) { return std::ldexp(std::uniform_int_distribution<int>(0, 1 << bits)(rng), -bits); };
    for (int cell = 0; cell < 300; ++cell) {
        SCOPED_TRACE(cell);
        std::array<double, 8> c{};
        double value_bound = 0;
        double slope_bound = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            c[k] = (dyadic(16) - 0.5) * 4;
            // On [0, 1] no power of x exceeds 1, so the sum of |c_k| bounds |p| and the sum of k
            // |c_k| bounds its slope. The fast form takes these from its caller, and the factor 1
            // + 1e-12 applied after the loop covers the rounding of the sums.
            value_bound += std::fabs(c[k]);
            slope_bound += static_cast<double>(k) * std::fabs(c[k]);
        }
        value_bound *= 1 + 1e-12;
        slope_bound *= 1 + 1e-12;
        const double xs = dyadic(20), xe = dyadic(20);
        double ts = dyadic(12), te = dyadic(12);
        if (ts > te) {
            std::swap(ts, te);
        }
        // Every tenth cell covers the whole interval and every twenty-fifth, from cell 1 on, is a
        // single point. The two never meet, because the numbers of the point cells end in 1 or 6.
        if (cell % 10 == 0) {
            ts = 0;
            te = 1;
        }
        if (cell % 25 == 1) {
            te = ts;
        }
        const AffineSpan span = affine_points(xs, xe, ts, te);
        const auto exact_m = affine_exact_moments(c, xs, xe, ts, te);
        const auto scalar = AffineMomentCell::evaluate(tables, c, false, span);
        const auto fast = AffineMomentCell::evaluate_fast(c, value_bound, slope_bound, span);
        ASSERT_TRUE(scalar.has_value());
        ASSERT_TRUE(fast.has_value());
        std::optional<BernsteinMoments> packed;
        if (wide) {
            packed = AffineMomentCell::evaluate(tables, c, true, span);
            ASSERT_TRUE(packed.has_value());
        }
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_TRUE(contains(scalar->entries[k], exact_m[k])) << "scalar " << k;
            EXPECT_TRUE(contains(fast->entries[k], exact_m[k])) << "fast " << k;
            if (packed) {
                EXPECT_TRUE(contains(packed->entries[k], exact_m[k])) << "packed " << k;
            }
            EXPECT_LT(scalar->entries[k].upper - scalar->entries[k].lower, 1e-12);
        }
    }
}

TEST(AffineFastPath, AllowancesBoundsAndRefusals) {
    const AffineSpan points = affine_points(0.25, 0.5, 0.125, 0.75);
    const auto centres = centre_radius4(points);
    for (const auto& cr : centres) {
        // Point ends have no width, so any positive allowance found below stands for rounding
        // alone and not for uncertain input.
        EXPECT_EQ(cr.radius, 0.0);
    }
    const FastMomentAllowances allowances = fast_moment_allowances(centres);
    EXPECT_EQ(allowances.tx, 5.551115123125785e-16);
    EXPECT_EQ(allowances.tt, 5.551115123125785e-16);
    EXPECT_EQ(allowances.et, 1.1102230246251568e-16);
    // The length is 0.75 - 0.125 = 0.625, exact in binary64, so it can be compared with ==.
    EXPECT_EQ(allowances.interval, 0.625);
    EXPECT_EQ(position_tolerance(0.0), 5.551115123125785e-16);

    const auto cr = Enclosure::centre_radius({0.25, 0.5});
    EXPECT_EQ(cr.centre, 0.375);
    // Half the width of [0.25, 0.5] is 0.125. The radius is one step larger, so that centre and
    // radius still cover both ends after rounding.
    EXPECT_EQ(cr.radius, step_up(0.125));
    // Half of the smallest subnormal is not a binary64 number, so the midpoint has to round to one
    // of the ends. It must not fall outside them.
    const auto tiny = Enclosure::centre_radius({0.0, kTiny});
    EXPECT_GE(tiny.centre, 0.0);
    EXPECT_LE(tiny.centre, kTiny);

    const std::array<double, 8> zeros{};
    // Positions and times are wide intervals here, but a zero polynomial with zero bounds must
    // still give exact zeros, with no error allowance added.
    const auto zero = AffineMomentCell::evaluate_fast(zeros, 0, 0, AffineSpan{{0, 0.5}, {0.25, 1}, {0, 0.1}, {0.2, 1}});
    ASSERT_TRUE(zero.has_value());
    for (const Enclosure& e : zero->entries) {
        EXPECT_TRUE(same_bits(e, Enclosure{0, 0}));
    }
    // p = 1 over the whole interval: narrow enclosures of 1/8.
    const std::array<double, 8> one{1, 0, 0, 0, 0, 0, 0, 0};
    const auto whole = AffineMomentCell::evaluate_fast(one, 1, 0, affine_points(0, 1, 0, 1));
    ASSERT_TRUE(whole.has_value());
    for (const Enclosure& e : whole->entries) {
        EXPECT_TRUE(contains(e, mpq_class(1, 8)));
        EXPECT_LT(e.upper - e.lower, 1e-13);
    }
    const AffineSpan valid = affine_points(0.1, 0.9, 0.2, 0.8);
    // The two time intervals overlap, so some choices such as 0.5 and 0.55 are in order. The
    // centres 0.6 and 0.475 are not, and the span is refused.
    EXPECT_FALSE(AffineMomentCell::evaluate_fast(one, 1, 0, AffineSpan{{0.1, 0.1}, {0.9, 0.9}, {0.5, 0.7}, {0.4, 0.55}})
                     .has_value());
    EXPECT_FALSE(AffineMomentCell::evaluate_fast(one, kInf, 0, valid).has_value());
    EXPECT_FALSE(AffineMomentCell::evaluate_fast(one, 1, kInf, valid).has_value());
    EXPECT_FALSE(AffineMomentCell::evaluate_fast(one, 1, kNan, valid).has_value());
    // This bound is not infinite itself, but the error bound computed from it overflows, as the
    // last check of this test shows, and the call must then refuse. The line after it runs the
    // same span with ordinary bounds, so the span is not the cause.
    EXPECT_FALSE(AffineMomentCell::evaluate_fast(one, kLargest, 1, valid).has_value());
    EXPECT_TRUE(AffineMomentCell::evaluate_fast(one, 1, 0, valid).has_value());
    EXPECT_TRUE(std::isinf(fast_moments_error_bound(kLargest, 1, 1e-15, 1e-15, 1e-16, 1)));
}

TEST(AffineMomentsDeathTest, RowIndexAndUnorderedCentres) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Eight rows exist, 0 to 7, so 8 is the first index out of range.
    EXPECT_DEATH((void)monomial_moment_row(8), "at most 7");
    EXPECT_DEATH((void)Enclosure::centre_radius({1, 0}), "ordered");
}

}  // namespace
}  // namespace dsp_core
