// The error of a desktop service: what kind of failure, the operating
// system's error number when there is one, and the text callers show.
#pragma once

#include <cstdint>
#include <string>

namespace platform_core {

enum class DesktopErrorKind : std::uint8_t {
    InvalidInput,  // the request itself cannot be served
    Other,         // a worker ended without an answer
    System,        // the operating system refused (errno in `os_error`)
};

struct DesktopError {
    DesktopErrorKind kind = DesktopErrorKind::Other;
    int os_error = 0;
    std::string message;

    // The message; a system error adds "(os error N)".
    [[nodiscard]] std::string display_text() const;
};

[[nodiscard]] DesktopError system_error(int os_error, std::string what);

}  // namespace platform_core
