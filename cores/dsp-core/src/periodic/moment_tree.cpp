// Aligned blocks of the moment tree and the transfer of a block's moments
// onto a span of the output interval (a prefix and a suffix map, each a
// Horner pass in the Bernstein basis).
#include "dsp_core/periodic/moment_tree.hpp"

#include <algorithm>
#include <bit>

#include "pcm_core/precondition.hpp"

namespace dsp_core {

namespace {

Enclosure moment_clamp01(Enclosure x) { return Enclosure::clamp_into(x, 0.0, 1.0); }

// clamp01 of 1 - t, stepped outward (the whole line, clamped, when unordered).
Enclosure moment_complement(Enclosure t) {
    const double lo = 1.0 - t.upper;
    const double hi = 1.0 - t.lower;
    if (hi < lo) {
        return moment_clamp01(Enclosure::whole());
    }
    return moment_clamp01({step_down(lo), step_up(hi)});
}

void moment_reverse(BernsteinMoments& g) { std::reverse(g.entries.begin(), g.entries.end()); }

}  // namespace

std::optional<AlignedBlock> MomentTree::aligned_node(std::uint64_t start, std::uint64_t count) const {
    if (count < 8 || start % 8 != 0 || start >= cells) {
        return std::nullopt;
    }
    const std::uint64_t m = std::min(count, cells - start);
    std::uint64_t f = 8;
    while (f <= m / 2 && start % (2 * f) == 0) {
        f *= 2;
    }
    const int shift = std::countr_zero(f);
    const std::uint64_t index = (cells >> shift) + (start >> shift) - 1;
    pcm_core::require(index < nodes.size(), "moment tree node index past the node list");
    return AlignedBlock{f, &nodes[index]};
}

std::optional<BernsteinMoments> finite_moments(const BernsteinMoments& g) {
    for (const Enclosure& x : g.entries) {
        if (!std::isfinite(x.lower) || !std::isfinite(x.upper)) {
            return std::nullopt;
        }
    }
    return g;
}

BernsteinMoments scale_moments(const BernsteinMoments& g, Enclosure w) {
    BernsteinMoments out;
    for (std::size_t k = 0; k < 8; ++k) {
        out.entries[k] = Enclosure::mul_exact_zero(g.entries[k], w);
    }
    return out;
}

std::optional<BernsteinMoments> moments_on_prefix(const BernsteinMoments& g, Enclosure t) {
    if (t.is_exactly(1.0)) {
        return finite_moments(g);
    }
    const Enclosure v = t.is_exact_zero() ? Enclosure{1.0, 1.0} : moment_complement(t);
    // W_k = sum over j >= k of C(j, k) t^k (1 - t)^(j - k) G_j, by Horner
    // over j from 7 down.
    BernsteinMoments w;
    w.entries.fill({0.0, 0.0});
    w.entries[0] = g.entries[7];
    for (int j = 6; j >= 0; --j) {
        const int n = 7 - j;
        auto& e = w.entries;
        e[n] = Enclosure::mul_exact_zero(t, e[n - 1]);
        for (int m = n - 1; m >= 1; --m) {
            e[m] =
                Enclosure::add_exact_zero(Enclosure::mul_exact_zero(v, e[m]), Enclosure::mul_exact_zero(t, e[m - 1]));
        }
        e[0] = Enclosure::add_exact_zero(g.entries[j], Enclosure::mul_exact_zero(v, e[0]));
    }
    return finite_moments(w);
}

std::optional<BernsteinMoments> moments_on_suffix(BernsteinMoments& g, Enclosure t) {
    moment_reverse(g);
    Enclosure c;
    if (t.is_exact_zero()) {
        c = {1.0, 1.0};
    } else if (t.is_exactly(1.0)) {
        c = {0.0, 0.0};
    } else {
        c = moment_complement(t);
    }
    std::optional<BernsteinMoments> h = moments_on_prefix(g, c);
    if (h) {
        moment_reverse(*h);
    }
    return h;
}

std::optional<BernsteinMoments> node_moments_on_span(const BernsteinMoments& node, bool reversed, Enclosure s,
                                                     Enclosure e) {
    if (!std::isfinite(s.lower) || !std::isfinite(s.upper) || !std::isfinite(e.lower) || !std::isfinite(e.upper) ||
        !(s.lower >= 0.0) || !(s.upper <= 1.0) || !(e.lower >= 0.0) || !(e.upper <= 1.0) || !(s.lower <= e.upper)) {
        return std::nullopt;
    }
    BernsteinMoments g = node;
    if (reversed) {
        moment_reverse(g);
    }
    if (s.lower == s.upper && s.upper == e.lower && e.lower == e.upper) {
        BernsteinMoments zero;
        zero.entries.fill({0.0, 0.0});
        return zero;
    }
    const bool s_zero = s.is_exact_zero();
    const bool e_one = e.is_exactly(1.0);
    if (s_zero && e_one) {
        return finite_moments(g);
    }
    Enclosure w;
    if (s_zero) {
        w = e;
    } else if (e_one) {
        w = moment_clamp01(Enclosure::sub({1.0, 1.0}, s));
    } else {
        w = moment_clamp01(Enclosure::sub(e, s));
    }
    // Divide by the larger of 1 - s and e: path A writes the span as the
    // prefix [0, lambda] of [s, 1], path B as the suffix [sigma, 1] of [0, e].
    std::optional<BernsteinMoments> h;
    const bool s_one = s.is_exactly(1.0);
    const Enclosure u = s_zero ? Enclosure{1.0, 1.0} : moment_clamp01(Enclosure::sub({1.0, 1.0}, s));
    if (!s_one && u.lower > 0.0 && u.lower >= e.lower) {
        h = moments_on_prefix(g, moment_clamp01(Enclosure::div(w, u)));
        if (h) {
            h = moments_on_suffix(*h, s);
        }
    } else if (e.lower > 0.0) {
        h = moments_on_suffix(g, moment_clamp01(Enclosure::div(s, e)));
        if (h) {
            h = moments_on_prefix(*h, e);
        }
    } else {
        return std::nullopt;
    }
    if (!h) {
        return std::nullopt;
    }
    return finite_moments(scale_moments(*h, w));
}

}  // namespace dsp_core
