// Language tags and the system locale: parsing a tag ("de_DE.UTF-8",
// "zh-Hant-TW", "C") into a UI language, and the locale candidates of the
// environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG). Pure except
// `system_locale_candidates()`, which reads the process environment.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_kit/i18n/language.hpp"

namespace tessix_kit {

// The language a tag names, or 10 (`kNoLanguage`) for anything else.
UiLanguage parse_language_tag(std::string_view text);

// The locale variables as read from an environment (unset: nothing).
struct LocaleEnvironment {
  std::optional<std::string> language;  // LANGUAGE
  std::optional<std::string> lc_all;
  std::optional<std::string> lc_messages;
  std::optional<std::string> lang;
  static LocaleEnvironment from_process();
};

// The candidates in order: LANGUAGE split at ":", then LC_ALL, LC_MESSAGES
// and LANG; each cut before "." or "@" with "_" as "-", without repeats.
std::vector<std::string> system_locale_candidates(const LocaleEnvironment& environment);
std::vector<std::string> system_locale_candidates();

// The language of the first candidate that names a supported one, else 10.
UiLanguage pick_supported_locale(std::span<const std::string> candidates);

}  // namespace tessix_kit
