/*
 * Writes percentages and decimal numbers in the manner of a language. The languages that set a
 * space before the percent sign also use the decimal comma; Portuguese uses the comma without the
 * space.
 */
#include "tessix_kit/i18n/number_text.hpp"

#include <fmt/format.h>

namespace tessix_kit {
namespace {

constexpr std::string_view kNoBreakSpace = "\u00A0";
constexpr std::string_view kMinusSign = "\u2212";

bool spaced_percent(UiLanguage language) {
  switch (language) {
    case UiLanguage::De:
    case UiLanguage::Fr:
    case UiLanguage::Es:
    case UiLanguage::Ru: return true;
    default: return false;
  }
}

bool decimal_comma(UiLanguage language) {
  return spaced_percent(language) || language == UiLanguage::Pt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with at most one point among them, at least one digit.
bool is_decimal_number(std::string_view text) {
  bool digit = false;
  bool point = false;
  for (const char c : text) {
    if (is_digit(c)) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace

// The space is a no-break one, so a line break cannot part the number from its sign: 50 gives "50
// %" in German and "50%" in English.
std::string format_percent(UiLanguage language, std::int64_t value) {
  return spaced_percent(language) ? fmt::format("{}{}%", value, kNoBreakSpace) : fmt::format("{}%", value);
}

std::string localize_decimal_separator(UiLanguage language, std::string_view text) {
  std::string out(text);
  if (!decimal_comma(language)) return out;
  // The position is taken in the full text, before the sign is stripped below, so it also fits
  // `out`.
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return out;
  std::string_view number = text;
  // U+2212 takes several bytes in UTF-8, so its whole length is removed, not one character.
  if (number.starts_with(kMinusSign)) {
    number.remove_prefix(kMinusSign.size());
  } else if (number.starts_with('-')) {
    number.remove_prefix(1);
  }
  // Only a plain number is changed: "-3.5" becomes "-3,5" in German, while "1.2.3" and "v1.2" stay
  // as they are.
  if (is_decimal_number(number)) out[point] = ',';
  return out;
}

}  // namespace tessix_kit
