// The ten UI languages and their tags. Values; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessix_kit {

// One byte, stored; never renumber. The byte 10 (`kNoLanguage`) means unset
// or unsupported and reads as English wherever a language is used.
enum class UiLanguage : std::uint8_t { En, ZhCn, ZhHant, Ja, Ko, De, Fr, Es, Pt, Ru };

inline constexpr int kUiLanguageCount = 10;
inline constexpr UiLanguage kNoLanguage{10};

// English for 10 (and any byte past the table); every other language itself.
constexpr UiLanguage language_or_english(UiLanguage language) {
  return static_cast<std::uint8_t>(language) < kUiLanguageCount ? language : UiLanguage::En;
}

// The stored tag: "en", "zh-CN", "zh-Hant", "ja", "ko", "de", "fr", "es",
// "pt", "ru"; 10 gives "en".
std::string_view language_tag(UiLanguage language);

}  // namespace tessix_kit
