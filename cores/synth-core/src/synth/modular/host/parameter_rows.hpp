// The values of one node's parameters in one precision.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "pcm_core/precondition.hpp"
#include "synth_core/modular_graph.hpp"

namespace synth_core::modular {

class ParameterRow {
public:
    ParameterRow() = default;
    ParameterRow(ValuePrecision precision, std::size_t count) {
        if (precision == ValuePrecision::Binary64) {
            values_.emplace<1>(count, 0.0);
        } else {
            values_.emplace<0>(count, 0.0f);
        }
    }

    ValuePrecision precision() const {
        return values_.index() == 0 ? ValuePrecision::Binary32 : ValuePrecision::Binary64;
    }
    std::size_t size() const {
        return std::visit([](const auto& v) { return v.size(); }, values_);
    }
    // A value of the row's precision; an index beyond the row is a fault.
    ParameterValue get(std::size_t i) const {
        pcm_core::require(i < size(), "parameter row index");
        if (values_.index() == 0) {
            return std::get<0>(values_)[i];
        }
        return std::get<1>(values_)[i];
    }
    // A binary32 value widens into a binary64 row; a binary64 value never
    // goes into a binary32 row.
    void set(std::size_t i, ParameterValue value) {
        pcm_core::require(i < size(), "parameter row index");
        if (values_.index() == 0) {
            pcm_core::require(value.index() == 0, "a binary32 row takes binary32 values");
            std::get<0>(values_)[i] = std::get<0>(value);
        } else {
            std::get<1>(values_)[i] = widen(value);
        }
    }
    // Whether `value` (of the row's precision) differs from entry i: bit
    // patterns in a binary64 row, values in a binary32 one (NaN differs).
    bool differs(std::size_t i, ParameterValue value) const;

private:
    std::variant<std::vector<float>, std::vector<double>> values_;
};

}  // namespace synth_core::modular
