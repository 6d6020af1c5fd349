#include "resample_core/resample_error.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace resample_core {
namespace {

std::string decimal(u128 value) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace

std::string to_string(const ResampleError& error) {
    struct Visitor {
        std::string operator()(const ResampleError::UnsupportedSampleRate& e) const {
            return fmt::format("unsupported sample rate: {}", e.rate);
        }
        std::string operator()(const ResampleError::UnsupportedChannelLayout& e) const {
            return fmt::format("unsupported channel layout: {}", e.message);
        }
        std::string operator()(const ResampleError::ResampleFailed& e) const {
            return fmt::format("resample failed: {}", e.message);
        }
        std::string operator()(const ResampleError::AllocationFailed& e) const {
            return fmt::format("audio allocation failed for {} ({} bytes requested)", e.context,
                               decimal(e.requested_bytes));
        }
        std::string operator()(const ResampleError::BackendUnavailable& e) const {
            return fmt::format("backend unavailable: {}", e.message);
        }
    };
    return std::visit(Visitor{}, error.value);
}

}  // namespace resample_core
