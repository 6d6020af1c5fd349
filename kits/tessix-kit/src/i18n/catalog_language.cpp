/*
 * Keeps the user's language in the context's data under two ids: a persisted tag and a temporary
 * value that readers use. Resolving fills the temporary value from the saved tag or, failing that,
 * from the system locale; until that or a selection has happened, readers get the fallback
 * language.
 */
#include <string>

#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/locale.hpp"
#include "tessix_kit/state/memory.hpp"

namespace tessix_kit {

UiLanguage active_language_raw(const tessix_ui::Context& ctx) {
  return memory_get<UiLanguage>(ctx, kActiveLanguageId).value_or(kNoLanguage);
}

UiLanguage active_language(const tessix_ui::Context& ctx) { return language_or_english(active_language_raw(ctx)); }

void store_language_selection(const tessix_ui::Context& ctx, UiLanguage language) {
  const UiLanguage chosen = language_or_english(language);
  // The tag and the byte change together, in one step.
  ctx.write([&](tessix_ui::ContextState& s) {
    s.data.insert_persisted<std::string>(kLanguageSelectionId, std::string(language_tag(chosen)));
    s.data.insert_temp<UiLanguage>(kActiveLanguageId, chosen);
  });
  ctx.request_repaint();
}

UiLanguage resolve_active_language(const tessix_ui::Context& ctx) {
  const std::optional<std::string> selection = memory_get_persisted<std::string>(ctx, kLanguageSelectionId);
  // A saved tag that no longer parses counts as no selection, so the system locale decides.
  UiLanguage language = selection ? parse_language_tag(*selection) : kNoLanguage;
  if (language == kNoLanguage) {
    const std::vector<std::string> candidates = system_locale_candidates();
    language = pick_supported_locale(candidates);
  }
  language = language_or_english(language);
  // Only the temporary value is written: a language guessed from the system is not saved as a
  // choice.
  memory_insert<UiLanguage>(ctx, kActiveLanguageId, language);
  return language;
}

}  // namespace tessix_kit
