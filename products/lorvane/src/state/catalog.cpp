/*
 * Binds the generated tables to a language for each lookup: the catalog is put together anew per
 * call from the static tables, with the language first passed through language_or_english.
 */
#include "state/catalog.hpp"

#include "state/catalog_tables.hpp"

namespace lorvane {

tessix_kit::TextCatalog product_catalog(tessix_kit::UiLanguage language) {
    return tessix_kit::TextCatalog{.default_table = product_catalog_default_table,
                                   .languages = product_catalog_language_tables,
                                   .active = tessix_kit::language_or_english(language)};
}

std::string_view catalog_text(tessix_kit::UiLanguage language, std::string_view key) {
    return tessix_kit::catalog_lookup(product_catalog(language), key);
}

}  // namespace lorvane
