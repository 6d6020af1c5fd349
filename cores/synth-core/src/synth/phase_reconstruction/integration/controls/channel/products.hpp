// Control channel products: a channel p(t) = c_0 + c_1 t + ... + c_N t^N
// (N <= 19, enclosure coefficients) evaluated with its Taylor coefficients
// p^(k)(t) / k! by Horner's rule over the products c_n x C(n, k), each
// computed once into a cell of the owner's cache and reused for the rest of
// the output interval. Exact zeros (coefficients, accumulators, the point
// t = 0) skip their multiplication and addition, so they stay exact.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"

namespace synth_core::phase_reconstruction {

using dsp_core::Enclosure;

inline constexpr std::size_t channel_coefficient_count = 20;
using ChannelCoefficients = std::array<Enclosure, channel_coefficient_count>;
using ChannelTable = std::array<Enclosure, channel_coefficient_count>;

// A cell is empty or set; once set it is never changed until the owner
// clears the cache.
using ProductCell = std::optional<Enclosure>;

// The three cache layouts: all orders (cell k + n(n+1)/2), order 0 only
// (cell n) and order 1 only (cell n - 1).
inline constexpr std::size_t full_product_cells = 210;
inline constexpr std::size_t value_product_cells = 20;
inline constexpr std::size_t slope_product_cells = 19;
template <std::size_t Cells>
struct ProductCache {
    std::array<ProductCell, Cells> cells{};
    void clear() { cells.fill(std::nullopt); }
};
using FullProductCache = ProductCache<full_product_cells>;
using ValueProductCache = ProductCache<value_product_cells>;
using SlopeProductCache = ProductCache<slope_product_cells>;

// The read-only side of a channel.
struct ChannelView {
    const ChannelCoefficients* controls = nullptr;
    std::uint64_t degree = 0;

    // c_n x C(n, k): exactly [0, 0] for an exactly zero c_n or k > n, else
    // the outward product. Indices of 20 or more stop the program.
    Enclosure binomial_control(std::uint64_t n, std::uint64_t k) const;
};

// The evaluation view of one channel over its cache; owns nothing.
struct ChannelProducts {
    const ChannelCoefficients* controls = nullptr;
    std::span<ProductCell> cells;  // 210, 20 or 19 cells: the layout
    std::uint64_t degree = 0;

    template <std::size_t Cells>
    static ChannelProducts over(const ChannelCoefficients& coefficients, ProductCache<Cells>& cache,
                                std::uint64_t degree) {
        return {&coefficients, std::span<ProductCell>(cache.cells), degree};
    }

    // The order-k coefficient at t on the full layout; [0, 0] for k > N.
    Enclosure evaluate_derivative(std::uint64_t k, Enclosure t) const;
    // The same on the value layout (k must be 0 unless k > N).
    Enclosure evaluate(std::uint64_t k, Enclosure t) const;
    // The same on the slope layout (k must be 1 unless k > N).
    Enclosure evaluate_derivative_into(std::uint64_t k, Enclosure t) const;
    // Orders 0..19 at t, full layout; the packed path (one packed Horner row
    // pass per degree, AVX2) when `packed` is set and N >= 1. Both paths
    // leave the same bits; orders above N are exactly [0, 0].
    ChannelTable derivative_table(bool packed, Enclosure t) const;
    // E_k = D_k(t) x h^k: the channel about t in the local variable s,
    // p(t + h s) = sum E_k s^k. Order by order (and for N = 0: E_0 = c_0
    // unwidened) unless `packed` is set and N >= 1.
    ChannelTable taylor_expansion(bool packed, Enclosure t, Enclosure h) const;
    // The order-by-order expansion whatever the degree.
    ChannelTable taylor_expansion_scalar(Enclosure t, Enclosure h) const;

    // Cell (n, k), computed and stored when empty.
    Enclosure cell(std::uint64_t n, std::uint64_t k) const;

private:
    Enclosure evaluate_on_layout(std::uint64_t k, Enclosure t) const;
    std::size_t cell_index(std::uint64_t n, std::uint64_t k) const;
};

// h^0 .. h^19 with zero-skipping products (h^0 = [1, 1] exactly).
ChannelTable step_powers(Enclosure h);

}  // namespace synth_core::phase_reconstruction
