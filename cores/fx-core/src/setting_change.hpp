// Change tests of the kernels that derive coefficients only for settings
// that changed: a value counts as changed when its bits differ from the
// last applied one or when it is NaN. Records start with NaN as their last
// applied values, so the first application derives everything.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace fx_core {

inline bool setting_changed(double value, double last) {
    return std::isnan(value) || std::bit_cast<std::uint64_t>(value) != std::bit_cast<std::uint64_t>(last);
}

inline bool any_setting_changed(std::span<const double> values, std::span<const double> last) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (setting_changed(values[i], last[i])) {
            return true;
        }
    }
    return false;
}

inline constexpr double kUnsetSetting = std::numeric_limits<double>::quiet_NaN();

}  // namespace fx_core
