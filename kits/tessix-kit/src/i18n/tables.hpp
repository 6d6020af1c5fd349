// The static tables generated from data/ at build time.
#pragma once

#include <span>

#include "tessix_kit/i18n/catalog.hpp"
#include "tessix_kit/i18n/dialog_texts.hpp"

namespace tessix_kit {

extern const std::span<const CatalogEntry> kit_catalog_default_table;
extern const std::span<const LanguageTable> kit_catalog_language_tables;
// Indexed by the language byte.
extern const DialogTexts dialog_texts_by_language[kUiLanguageCount];

}  // namespace tessix_kit
