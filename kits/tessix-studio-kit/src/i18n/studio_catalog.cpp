/*
 * Binds the kit's static text tables to a language, given directly or read from the UI context,
 * and words a number of seconds with them.
 */
#include "tessix_studio_kit/i18n/studio_catalog.hpp"

#include <array>

#include "i18n/studio_tables.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"

namespace tessix_studio_kit {

tessix_kit::TextCatalog studio_catalog_for_language(tessix_kit::UiLanguage language) {
  return {studio_catalog_default_table, studio_catalog_language_tables, language};
}

tessix_kit::TextCatalog studio_catalog(const tessix_ui::Context& ctx) {
  return studio_catalog_for_language(tessix_kit::active_language(ctx));
}

// `number` must arrive already formatted; this only supplies it as the `value` argument of the
// language's text.
std::string seconds_text(tessix_kit::UiLanguage language, std::string_view number) {
  const std::array<tessix_kit::TextArg, 1> args{{{"value", number}}};
  return tessix_kit::catalog_text_format(studio_catalog_for_language(language), kSecondsKey, args);
}

}  // namespace tessix_studio_kit
