// StatusLine: the one message of the status bar and the error banner, held
// as catalog keys (never as translated text), with `status_text` giving
// its text in a language. Plain value.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "tessix_kit/i18n/language.hpp"

namespace lorvane {

struct StatusLine {
    struct Notice {
        std::string key;
    };
    // The key's text, a space and the argument (a path).
    struct Success {
        std::string key;
        std::string argument;
    };
    // The key's text in the banner; the detail in the error details dialog.
    struct Error {
        std::string key;
        std::string detail;
    };

    std::variant<Notice, Success, Error> value;

    std::string_view key() const;
    bool is_error() const { return std::holds_alternative<Error>(value); }
};

std::string status_text(const StatusLine& status, tessix_kit::UiLanguage language);

}  // namespace lorvane
