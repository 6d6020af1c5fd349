// The product catalog's static tables, generated from data/catalog.tsv.
#pragma once

#include <span>

#include "tessix_kit/i18n/catalog.hpp"

namespace lorvane {

using tessix_kit::CatalogEntry;
using tessix_kit::LanguageTable;
using tessix_kit::UiLanguage;

extern const std::span<const CatalogEntry> product_catalog_default_table;
extern const std::span<const LanguageTable> product_catalog_language_tables;

}  // namespace lorvane
