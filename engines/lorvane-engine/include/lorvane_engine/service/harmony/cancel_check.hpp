// The engine's one cancellation test, used between the steps of the
// analysis, the piano transcription, the harmony service, the render and
// the open.
#pragma once

#include <expected>
#include <functional>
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

// Called by work that reports no progress at each of its cancellation
// checks, just before the token is read: a caller that wants the work to
// stop at a chosen step cancels the token from it.
using CancelCheckHook = std::function<void()>;

[[nodiscard]] inline std::expected<void, std::string> cancel_check(const CancelToken& token,
                                                                   const CancelCheckHook& at_check) {
    if (at_check) {
        at_check();
    }
    return cancel_check(token);
}

}  // namespace lorvane_engine
