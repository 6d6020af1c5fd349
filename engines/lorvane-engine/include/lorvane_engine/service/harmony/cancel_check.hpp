// The engine's one cancellation test, used between the steps of the
// analysis, the piano transcription, the harmony service and the render.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lorvane_engine/service/jobs/cancel_token.hpp"

namespace lorvane_engine {

inline constexpr std::string_view operation_cancelled_text = "Operation cancelled.";

// "Operation cancelled." once the token is set, else nothing.
[[nodiscard]] inline std::expected<void, std::string> cancel_check(const CancelToken& token) {
    if (token.is_cancelled()) {
        return std::unexpected(std::string(operation_cancelled_text));
    }
    return {};
}

}  // namespace lorvane_engine
