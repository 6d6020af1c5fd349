// Channel product cells and the Horner evaluations over them.
#include "synth/phase_reconstruction/integration/controls/channel/products.hpp"

#include "dsp_core/cpu_features.hpp"
#include "dsp_core/enclosure/packed.hpp"
#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/binomial/coefficients.hpp"

namespace synth_core::phase_reconstruction {

// A channel's Taylor coefficients are computed by Horner's rule over cached products of a control
// and a binomial coefficient. Every evaluation reads its products through `cell`, which fills an
// empty place on first use, and the length of the cache decides where a product is kept. The
// single-order evaluators check layout and order and then share one Horner loop, while the packed
// table runs all orders together. A filled cell is not compared with the controls again, so the
// cache must be cleared before they change.
Enclosure ChannelView::binomial_control(std::uint64_t n, std::uint64_t k) const {
    pcm_core::require(n < channel_coefficient_count && k < channel_coefficient_count,
                      "channel product index below 20");
    const Enclosure c = (*controls)[n];
    const std::uint64_t choose = binomial_coefficient(n, k);
    if (c.is_exact_zero() || choose == 0) {
        return {0.0, 0.0};
    }
    return Enclosure::mul(c, Enclosure::point(static_cast<double>(choose)));
}

// The full layout stores rows of growing length: n = 3, k = 2 goes to 2 + 6 = 8, and n = k = 19 to
// the last place, 209. The two short layouts ignore k, so their callers must hold it at 0 or 1.
// The slope layout also needs n of at least 1, which holds because its loop stops at k = 1.
std::size_t ChannelProducts::cell_index(std::uint64_t n, std::uint64_t k) const {
    switch (cells.size()) {
        case full_product_cells: return static_cast<std::size_t>(k + n * (n + 1) / 2);
        case value_product_cells: return static_cast<std::size_t>(n);
        case slope_product_cells: return static_cast<std::size_t>(n - 1);
        default: break;
    }
    pcm_core::require(false, "channel product cache has a known layout");
    return 0;
}

// The method is const but writes through the span into the owner's cache, so even a read-only
// evaluation changes shared state.
Enclosure ChannelProducts::cell(std::uint64_t n, std::uint64_t k) const {
    ProductCell& slot = cells[cell_index(n, k)];
    if (!slot) {
        slot = ChannelView{controls, degree}.binomial_control(n, k);
    }
    return *slot;
}

Enclosure ChannelProducts::evaluate_on_layout(std::uint64_t k, Enclosure t) const {
    const std::uint64_t top = degree;
    Enclosure acc = cell(top, k);
    if (k == top) {
        return acc;
    }
    // At exactly t = 0 only the lowest term is left, so no product with t can widen it. The loop
    // still fills the cells that the general path would have filled.
    if (t.lower == 0.0 && t.upper == 0.0) {
        // Testing before the decrement lets n run from top - 1 down to k, even for k = 0, without
        // the unsigned count wrapping.
        for (std::uint64_t n = top; n-- > k;) {
            (void)cell(n, k);
        }
        return cell(k, k);
    }
    // For degree 3, k = 1, controls c_1 = 2, c_2 = 3, c_3 = 4 and t = 0.5, the products are 2, 6
    // and 12: 12 x 0.5 + 6 = 12, then 12 x 0.5 + 2 = 8.
    for (std::uint64_t n = top; n-- > k;) {
        const Enclosure product = acc.is_exact_zero() ? Enclosure{0.0, 0.0} : Enclosure::mul(acc, t);
        acc = Enclosure::add_exact_zero(product, cell(n, k));
    }
    return acc;
}

Enclosure ChannelProducts::evaluate_derivative(std::uint64_t k, Enclosure t) const {
    // This comes before the layout check, so an order above the degree gives zero on any layout.
    if (k > degree) {
        return {0.0, 0.0};
    }
    pcm_core::require(degree < channel_coefficient_count && cells.size() == full_product_cells,
                      "full channel products need degree below 20 and 210 cells");
    return evaluate_on_layout(k, t);
}

Enclosure ChannelProducts::evaluate(std::uint64_t k, Enclosure t) const {
    if (k > degree) {
        return {0.0, 0.0};
    }
    pcm_core::require(degree < channel_coefficient_count && cells.size() == value_product_cells && k == 0,
                      "value channel products serve order 0 of degree below 20");
    return evaluate_on_layout(k, t);
}

Enclosure ChannelProducts::evaluate_derivative_into(std::uint64_t k, Enclosure t) const {
    if (k > degree) {
        return {0.0, 0.0};
    }
    pcm_core::require(degree < channel_coefficient_count && cells.size() == slope_product_cells && k == 1,
                      "slope channel products serve order 1 of degree below 20");
    return evaluate_on_layout(k, t);
}

ChannelTable ChannelProducts::derivative_table(bool packed, Enclosure t) const {
    ChannelTable acc{};
    if (!packed || degree == 0) {
        for (std::uint64_t k = 0; k < channel_coefficient_count; ++k) {
            acc[k] = evaluate_derivative(k, t);
        }
        return acc;
    }
    pcm_core::require(degree < channel_coefficient_count && cells.size() == full_product_cells,
                      "full channel products need degree below 20 and 210 cells");
    const bool wide = dsp_core::simd_has_avx2();
    // Each order starts from its product in the top row, as in the single-order loop.
    for (std::uint64_t k = 0; k <= degree; ++k) {
        acc[k] = cell(degree, k);
    }
    ChannelTable row{};
    // Row n changes only orders 0 to n, since C(n, k) is zero above that. For degree 2, row 1
    // updates orders 0 and 1, row 0 updates order 0, and order 2 keeps its starting value.
    for (std::uint64_t n = degree; n-- > 0;) {
        for (std::uint64_t k = 0; k <= n; ++k) {
            row[k] = cell(n, k);
        }
        // `row` still holds older products past this width, so the spans must not be longer than n
        // + 1.
        const auto width = static_cast<std::size_t>(n + 1);
        dsp_core::packed_horner_step(wide, std::span<const Enclosure>(row.data(), width),
                                     std::span<Enclosure>(acc.data(), width), t);
    }
    return acc;
}

ChannelTable step_powers(Enclosure h) {
    ChannelTable powers{};
    powers[0] = {1.0, 1.0};
    for (std::size_t k = 0; k + 1 < channel_coefficient_count; ++k) {
        powers[k + 1] = Enclosure::mul_exact_zero(powers[k], h);
    }
    return powers;
}

ChannelTable ChannelProducts::taylor_expansion_scalar(Enclosure t, Enclosure h) const {
    ChannelTable out{};
    if (degree == 0) {
        out[0] = (*controls)[0];
        return out;
    }
    const ChannelTable powers = step_powers(h);
    for (std::uint64_t k = 0; k < channel_coefficient_count; ++k) {
        // With the order 1 coefficient 8 and h = 0.25, the entry for s^1 is 2.
        out[k] = Enclosure::mul_exact_zero(evaluate_derivative(k, t), powers[k]);
    }
    return out;
}

ChannelTable ChannelProducts::taylor_expansion(bool packed, Enclosure t, Enclosure h) const {
    if (!packed || degree == 0) {
        return taylor_expansion_scalar(t, h);
    }
    const ChannelTable powers = step_powers(h);
    ChannelTable out = derivative_table(true, t);
    for (std::size_t k = 0; k < channel_coefficient_count; ++k) {
        out[k] = Enclosure::mul_exact_zero(out[k], powers[k]);
    }
    return out;
}

}  // namespace synth_core::phase_reconstruction
