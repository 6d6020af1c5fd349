// The moment tree: Bernstein moments of dyadic blocks of table cells, so that
// a reader whose phase crosses many whole cells adds a few block moments
// instead of evaluating every cell.
//
// Moments of a signal g over a span [s, e] of the output interval [0, 1] are
// m_k = integral from s to e of g(tau) B_k(tau) dtau, B_k(x) = C(7, k) x^k
// (1 - x)^(7 - k); they carry the span's width, so adjacent spans add. A
// node holds a block's moments per unit width of its own coordinate.
// Everything is enclosure arithmetic; no result is an absent value, never an
// error. Pure functions (moments_on_suffix reverses its input in place); no
// allocation; a tree is read-only and may be shared by any threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"

namespace dsp_core {

struct BernsteinMoments {
    std::array<Enclosure, 8> entries{};
};

struct AlignedBlock {
    std::uint64_t cells = 0;
    const BernsteinMoments* node = nullptr;
};

// Blocks of 8 x 2^k cells starting at a multiple of their size; the block of
// 8 x 2^k cells at cell a has its node at (cells >> (k + 3)) + (a >> (k + 3))
// - 1 (the binary-heap order when cells is 8 x 2^K: root 0, halves 1 and 2).
// The node list belongs to whoever prepared the table.
struct MomentTree {
    std::span<const BernsteinMoments> nodes;
    std::uint64_t cells = 0;
    // Kept for the affine cells' fast path; the tree's operations ignore them.
    double value_bound = 0.0;
    double slope_bound = 0.0;

    // The largest aligned block that starts at cell `start` and covers no more
    // than `count` cells (and the cells left); none when count < 8, start is
    // not a multiple of 8 or lies past the tree. A node index past the list is
    // a failed precondition.
    std::optional<AlignedBlock> aligned_node(std::uint64_t start, std::uint64_t count) const;
};

// The block's moments over the span [s, e] of the output interval (s and e
// enclose its ends), crossed in decreasing cell order when `reversed`.
std::optional<BernsteinMoments> node_moments_on_span(const BernsteinMoments& node, bool reversed, Enclosure s,
                                                     Enclosure e);

// The moments per unit width of a block occupying [0, t] (prefix) or [t, 1]
// (suffix) of the output interval. moments_on_suffix reverses g in place.
std::optional<BernsteinMoments> moments_on_prefix(const BernsteinMoments& g, Enclosure t);
std::optional<BernsteinMoments> moments_on_suffix(BernsteinMoments& g, Enclosure t);

// Every entry times w (exact-zero product).
BernsteinMoments scale_moments(const BernsteinMoments& g, Enclosure w);

// g when all sixteen ends are finite.
std::optional<BernsteinMoments> finite_moments(const BernsteinMoments& g);

}  // namespace dsp_core
