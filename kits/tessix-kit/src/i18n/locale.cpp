/*
 * Works out a supported language from locale names. The environment variables become an ordered
 * list of candidates without codeset and duplicates, and the first candidate that parses to a
 * supported language wins. The parser takes both POSIX names such as "de_DE.UTF-8" and tags such
 * as "zh-Hant-TW", and answers kNoLanguage for what it cannot place, which lets the search go on.
 */
#include "tessix_kit/i18n/locale.hpp"

#include <algorithm>
#include <cstdlib>

#include "text_core/utf8_text.hpp"

namespace tessix_kit {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Without a "." or "@" the search gives npos and the whole text stays; "de_DE.UTF-8@euro" becomes
// "de_DE".
std::string_view cut_at_codeset(std::string_view text) { return text.substr(0, text.find_first_of(".@")); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_tag_digit(char c) { return c >= '0' && c <= '9'; }

bool all_letters(std::string_view s) { return std::all_of(s.begin(), s.end(), is_letter); }

// A Chinese tag after "zh": up to three extended language subtags (three
// letters) are skipped; the next subtag picks the script.
UiLanguage chinese(std::span<const std::string_view> rest) {
  std::size_t i = 0;
  while (i < rest.size() && i < 3 && rest[i].size() == 3 && all_letters(rest[i])) ++i;
  // A bare "zh", or one followed only by skipped subtags, means Simplified.
  if (i == rest.size()) return UiLanguage::ZhCn;
  const std::string_view next = rest[i];
  if (next.size() == 2) {
    return next == "tw" || next == "hk" || next == "mo" ? UiLanguage::ZhHant : UiLanguage::ZhCn;
  }
  if (next.size() == 4) {
    if (next == "hans") return UiLanguage::ZhCn;
    if (next == "hant") return UiLanguage::ZhHant;
    // Four letters name a script that is neither of the two, as in "zh-latn", and are refused;
    // with a digit, as in "zh-1996", the subtag is no script and Simplified stands.
    return all_letters(next) ? kNoLanguage : UiLanguage::ZhCn;
  }
  return UiLanguage::ZhCn;
}

}  // namespace

UiLanguage parse_language_tag(std::string_view text) {
  // The second trim removes blanks that stood before the cut, as in "de .UTF-8".
  const std::string_view cut = trim(cut_at_codeset(trim(text)));
  std::string lowered(cut);
  for (char& c : lowered) c = c == '_' ? '-' : ascii_lower(c);
  // This has to come before the subtag checks, which refuse a first subtag that is not two letters
  // long.
  if (lowered == "c" || lowered == "posix") return UiLanguage::En;

  std::vector<std::string_view> subtags;
  // The subtags are views into `lowered`, which must stay unchanged from here on.
  std::string_view rest = lowered;
  while (true) {
    const std::size_t dash = rest.find('-');
    const std::string_view subtag = rest.substr(0, dash);
    // An empty subtag comes from an empty text or a stray dash, as in "de-" or "de--at".
    if (subtag.empty() || subtag.size() > 8) return kNoLanguage;
    for (const char c : subtag) {
      if (!is_letter(c) && !is_tag_digit(c)) return kNoLanguage;
    }
    subtags.push_back(subtag);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  const std::string_view first = subtags.front();
  if (first.size() != 2 || !all_letters(first)) return kNoLanguage;
  struct Primary {
    std::string_view code;
    UiLanguage language;
  };
  static constexpr Primary primaries[] = {{"en", UiLanguage::En}, {"ja", UiLanguage::Ja}, {"ko", UiLanguage::Ko},
                                          {"de", UiLanguage::De}, {"fr", UiLanguage::Fr}, {"es", UiLanguage::Es},
                                          {"pt", UiLanguage::Pt}, {"ru", UiLanguage::Ru}};
  for (const Primary& p : primaries) {
    if (p.code == first) return p.language;
  }
  if (first == "zh") return chinese(std::span<const std::string_view>(subtags).subspan(1));
  return kNoLanguage;
}

LocaleEnvironment LocaleEnvironment::from_process() {
  const auto get = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change of the environment may invalidate what getenv
    // returned.
    return std::string(value);
  };
  return {get("LANGUAGE"), get("LC_ALL"), get("LC_MESSAGES"), get("LANG")};
}

std::vector<std::string> system_locale_candidates(const LocaleEnvironment& environment) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view value) {
    std::string normal(cut_at_codeset(value));
    std::replace(normal.begin(), normal.end(), '_', '-');
    // Compared after the cut, so "de_DE.UTF-8" and "de_DE" give one candidate, "de-DE", at the
    // place of the first.
    if (std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
  };
  // LANGUAGE is a colon-separated list in order of preference, so it goes ahead of the
  // single-valued variables.
  if (environment.language && text_core::is_valid_utf8(*environment.language)) {
    std::string_view rest = *environment.language;
    while (true) {
      const std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::optional<std::string>* value : {&environment.lc_all, &environment.lc_messages, &environment.lang}) {
    if (*value && !(*value)->empty()) add(**value);
  }
  return out;
}

std::vector<std::string> system_locale_candidates() {
  return system_locale_candidates(LocaleEnvironment::from_process());
}

UiLanguage pick_supported_locale(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    const UiLanguage language = parse_language_tag(candidate);
    if (language != kNoLanguage) return language;
  }
  return kNoLanguage;
}

}  // namespace tessix_kit
