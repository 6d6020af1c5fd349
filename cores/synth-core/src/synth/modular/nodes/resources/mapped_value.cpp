// The effective value of a parameter under the selection macros.
#include <algorithm>
#include <cmath>
#include <utility>

#include "pcm_core/precondition.hpp"
#include "synth_core/modular_storage.hpp"

namespace synth_core::modular {
namespace {

// Neumaier's compensated sum.
struct MappedSum {
    double sum = 0.0;
    double compensation = 0.0;
    void add(double value) {
        const double t = sum + value;
        // The larger operand keeps its digits in t, so the lost part is recovered from the smaller
        // one. Adding 1e16 to a sum of 1 gives t = 1e16 and puts the lost 1 into compensation;
        // adding -1e16 next leaves sum 0, and result() still returns 1.
        compensation += std::abs(sum) >= std::abs(value) ? (sum - t) + value : (value - t) + sum;
        sum = t;
    }
    double result() const { return sum + compensation; }
};

}  // namespace

ParameterValue apply_mapped_value(const MappedValueHost& host, ParameterValue current,
                                  const std::array<double, 8>& macros, std::uint64_t node, std::uint64_t slot,
                                  float sample_rate) {
    // The null test has to come first, because the node bound reads through the graph pointer.
    pcm_core::require(host.graph != nullptr && node < host.graph->nodes.size(), "mapped value node index");
    const auto descriptors = node_parameter_names(host.graph->nodes[node].kind);
    pcm_core::require(slot < descriptors.size(), "mapped value parameter slot");
    const ParameterDescriptor& descriptor = descriptors[slot];
    double total = 0.0;
    if (host.precise) {
        MappedSum sum;
        sum.add(widen(current));
        const std::pair<std::uint64_t, std::uint64_t> key{node, slot};
        for (const MacroGroup& group : host.groups) {
            pcm_core::require(group.macro < macros.size(), "mapped value macro index");
            const double macro = macros[group.macro];
            // The binary search needs each group's rows sorted by (node, slot). Rows with equal
            // keys sit next to each other, and the loop below adds them all.
            auto row = std::lower_bound(group.rows.begin(), group.rows.end(), key,
                                        [](const ParameterMacroRow& r, const std::pair<std::uint64_t, std::uint64_t>& k) {
                                            return std::pair{r.node, r.slot} < k;
                                        });
            for (; row != group.rows.end() && row->node == node && row->slot == slot; ++row) {
                const double factor = widen(row->value);
                const double product = factor * macro;
                sum.add(product);
                // The fused multiply-add yields the rounding error of product, which enters the
                // sum as its own term so that the multiplication loses nothing before the
                // compensated addition.
                sum.add(std::fma(factor, macro, -product));
            }
        }
        total = sum.result();
    } else {
        total = widen(current);
        for (const MacroGroup& group : host.groups) {
            pcm_core::require(group.macro < macros.size(), "mapped value macro index");
            // Both factors are narrowed to binary32 first. Two 24-bit significands multiply
            // exactly in binary64, so only the running addition rounds here. The scan visits every
            // row and needs no sorted order.
            const double macro = static_cast<float>(macros[group.macro]);
            for (const ParameterMacroRow& row : group.rows) {
                if (row.node == node && row.slot == slot) {
                    total += static_cast<double>(static_cast<float>(widen(row.value))) * macro;
                }
            }
        }
    }
    // The result keeps the precision of the current value. The total is narrowed before the
    // descriptor resolves it, and the bounds are checked first because the upper one depends on
    // the sample rate.
    if (precision_of(current) == ValuePrecision::Binary32) {
        pcm_core::require(descriptor.minimum <= descriptor.upper_bound(sample_rate),
                          "parameter bounds in order at the sample rate");
        return descriptor.resolve_value(static_cast<float>(total), sample_rate);
    }
    return descriptor.resolve_value(total, sample_rate);
}

}  // namespace synth_core::modular
