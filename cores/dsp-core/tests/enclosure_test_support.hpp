// What the enclosure tests share: printing, bit comparisons, exact
// rationals of binary64 values and the fixed-seed corpus of ends.
#pragma once

#include <gmpxx.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "dsp_core/enclosure.hpp"

namespace dsp_core {

inline void PrintTo(const Enclosure& x, std::ostream* os) {
    *os << fmt::format("[{} ({:#018x}), {} ({:#018x})]", x.lower, std::bit_cast<std::uint64_t>(x.lower), x.upper,
                       std::bit_cast<std::uint64_t>(x.upper));
}

namespace enclosure_testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kTiny = std::numeric_limits<double>::denorm_min();
inline constexpr double kLargest = std::numeric_limits<double>::max();

inline double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
inline std::uint64_t to_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

inline bool same_bits(const Enclosure& x, const Enclosure& y) {
    return to_bits(x.lower) == to_bits(y.lower) && to_bits(x.upper) == to_bits(y.upper);
}

// The exact rational value of a finite binary64.
inline mpq_class exact(double x) { return mpq_class(x); }

// lower <= v <= upper, infinite ends counting as unbounded.
inline bool contains(const Enclosure& x, const mpq_class& v) {
    const bool above = x.lower == -kInf || (std::isfinite(x.lower) && exact(x.lower) <= v);
    const bool below = x.upper == kInf || (std::isfinite(x.upper) && v <= exact(x.upper));
    return above && below;
}

// The binary64 enclosure [round down, round up] of a rational.
inline Enclosure enclose(const mpq_class& v) {
    double d = v.get_d();
    double lo = exact(d) <= v ? d : std::nextafter(d, -kInf);
    double hi = exact(d) >= v ? d : std::nextafter(d, kInf);
    if (exact(lo) > v) {
        lo = std::nextafter(lo, -kInf);
    }
    if (exact(hi) < v) {
        hi = std::nextafter(hi, kInf);
    }
    return {lo, hi};
}

// Ends mixing magnitudes from subnormal to near overflow, signed zeros and
// exact small integers, from a fixed seed.
class EndCorpus {
public:
    explicit EndCorpus(std::uint32_t seed) : rng_(seed) {}

    double finite() {
        switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
            case 0: return pick({0.0, -0.0});
            case 1: return signed_value(kTiny * std::uniform_int_distribution<int>(1, 1000)(rng_));
            case 2: return signed_value(std::ldexp(unit(), std::uniform_int_distribution<int>(-1074, -1000)(rng_)));
            case 3: return signed_value(std::ldexp(unit(), std::uniform_int_distribution<int>(900, 1023)(rng_)));
            case 4: return signed_value(static_cast<double>(std::uniform_int_distribution<int>(1, 16)(rng_)));
            case 5: return pick({kLargest, -kLargest, 1.0, -1.0});
            default: return signed_value(std::ldexp(unit(), std::uniform_int_distribution<int>(-60, 60)(rng_)));
        }
    }
    Enclosure ordered() {
        double a = finite();
        double b = finite();
        if (b < a) {
            std::swap(a, b);
        }
        return {a, b};
    }
    // Mostly ordered finite enclosures, with infinite and NaN ends, exact
    // zeros, unordered pairs and values whose sums overflow.
    Enclosure any() {
        switch (std::uniform_int_distribution<int>(0, 11)(rng_)) {
            case 0: return {0.0, 0.0};
            case 1: return pick_enclosure({{-kInf, 1.0}, {2.0, kInf}, {-kInf, kInf}, {kInf, kInf}});
            case 2: return pick_enclosure({{kNan, 1.0}, {0.5, kNan}});
            case 3: {
                const Enclosure x = ordered();
                return {x.upper, x.lower};
            }
            case 4: return pick_enclosure({{kLargest * 0.75, kLargest}, {-kLargest, -kLargest * 0.75}, {-0.0, -0.0}});
            default: return ordered();
        }
    }
    std::mt19937& rng() { return rng_; }

private:
    double unit() { return std::uniform_real_distribution<double>(1.0, 2.0)(rng_); }
    double signed_value(double v) { return std::uniform_int_distribution<int>(0, 1)(rng_) ? v : -v; }
    double pick(std::initializer_list<double> values) {
        const auto i = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng_);
        return values.begin()[i];
    }
    Enclosure pick_enclosure(std::initializer_list<Enclosure> values) {
        const auto i = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng_);
        return values.begin()[i];
    }
    std::mt19937 rng_;
};

// Exact polynomials with rational coefficients (index = power): products,
// the Bernstein basis of degree 7 and definite integrals.
using ExactPoly = std::vector<mpq_class>;

inline ExactPoly exact_mul(const ExactPoly& a, const ExactPoly& b) {
    ExactPoly out(a.size() + b.size() - 1, mpq_class(0));
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (sgn(a[i]) == 0) {
            continue;
        }
        for (std::size_t j = 0; j < b.size(); ++j) {
            out[i + j] += a[i] * b[j];
        }
    }
    return out;
}

// C(7, k) x^k (1 - x)^(7 - k).
inline ExactPoly exact_bernstein(std::size_t k) {
    static const int binomials[8] = {1, 7, 21, 35, 35, 21, 7, 1};
    ExactPoly p{mpq_class(binomials[k])};
    for (std::size_t j = 0; j < 7; ++j) {
        p = exact_mul(p, j < k ? ExactPoly{0, 1} : ExactPoly{1, -1});
    }
    return p;
}

// The integral of p from `from` to `to`.
inline mpq_class exact_integral(const ExactPoly& p, const mpq_class& from, const mpq_class& to) {
    mpq_class total = 0;
    mpq_class to_power = to, from_power = from;
    for (std::size_t k = 0; k < p.size(); ++k) {
        total += p[k] * (to_power - from_power) / static_cast<long>(k + 1);
        to_power *= to;
        from_power *= from;
    }
    return total;
}

}  // namespace enclosure_testing
}  // namespace dsp_core
