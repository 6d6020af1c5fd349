// The static tables generated from data/ at build time.
#pragma once

#include <span>

#include "tessix_kit/i18n/catalog.hpp"

namespace tessix_studio_kit {

using tessix_kit::CatalogEntry;
using tessix_kit::LanguageTable;
using tessix_kit::UiLanguage;

extern const std::span<const CatalogEntry> studio_catalog_default_table;
extern const std::span<const LanguageTable> studio_catalog_language_tables;

}  // namespace tessix_studio_kit
