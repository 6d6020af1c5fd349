/*
 * Picks the dialog texts of a language by using its numeric value as the index into a static
 * array, after the English fallback.
 */
#include "tessix_kit/i18n/dialog_texts.hpp"

#include "i18n/tables.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"

namespace tessix_kit {

const DialogTexts& dialog_texts_for_language(UiLanguage language) {
  return dialog_texts_by_language[static_cast<std::size_t>(language_or_english(language))];
}

const DialogTexts& dialog_texts(const tessix_ui::Context& ctx) {
  return dialog_texts_for_language(active_language(ctx));
}

}  // namespace tessix_kit
