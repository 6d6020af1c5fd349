// Number texts that depend on the UI language. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessix_kit/i18n/language.hpp"

namespace tessix_kit {

// A whole-number percentage: "42 %" with a no-break space in German, French,
// Spanish and Russian, "42%" in the others.
std::string format_percent(UiLanguage language, std::int64_t value);

// In German, French, Spanish, Portuguese and Russian, a text that is a plain
// decimal number (optionally after one leading minus sign, "−" or "-") gets a
// decimal comma in place of its point; every other text, and every text in
// the other languages, comes back unchanged.
std::string localize_decimal_separator(UiLanguage language, std::string_view text);

}  // namespace tessix_kit
