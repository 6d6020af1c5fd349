// The product's text catalog: every visible text of the application by
// dotted key in the ten UI languages (generated from data/catalog.tsv at
// build time). Any thread.
#pragma once

#include <string_view>

#include "tessix_kit/i18n/catalog.hpp"
#include "tessix_kit/i18n/language.hpp"

namespace lorvane {

tessix_kit::TextCatalog product_catalog(tessix_kit::UiLanguage language);
// The key's text in the language, else in English, else the key itself.
std::string_view catalog_text(tessix_kit::UiLanguage language, std::string_view key);

}  // namespace lorvane
