/*
 * Turns a text key into the text shown, reading static tables. A lookup tries the first table of
 * the active language, then the default table, and at last hands back the key itself, so a missing
 * translation still shows something. The kit functions wrap the built-in tables in a catalog for a
 * given language, or for the one active in the context, and run that same lookup.
 */
#include "tessix_kit/i18n/catalog.hpp"

#include <array>

#include "i18n/tables.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"

namespace tessix_kit {
namespace {

// Scans from the front, so of two entries with the same key the first one wins. The pointer leads
// into the table itself; null means the key is not there.
const CatalogEntry* find_entry(std::span<const CatalogEntry> table, std::string_view key) {
  for (const CatalogEntry& entry : table) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string_view language_tag(UiLanguage language) {
  // The position in this list is the numeric value of the language, so a new language must be
  // added at the matching index.
  static constexpr std::array<std::string_view, kUiLanguageCount> tags = {"en", "zh-CN", "zh-Hant", "ja", "ko",
                                                                          "de", "fr",    "es",      "pt", "ru"};
  return tags[static_cast<std::size_t>(language_or_english(language))];
}

std::string_view catalog_lookup(const TextCatalog& catalog, std::string_view key) {
  const UiLanguage active = language_or_english(catalog.active);
  // English has no pass through the language tables; its texts come straight from the default
  // table.
  if (active != UiLanguage::En) {
    for (const LanguageTable& table : catalog.languages) {
      if (table.language != active) continue;
      if (const CatalogEntry* entry = find_entry(table.entries, key)) return entry->text;
      break;  // only the first table of the language counts
    }
  }
  if (const CatalogEntry* entry = find_entry(catalog.default_table, key)) return entry->text;
  // The view returned here is the caller's own key, so it lives no longer than the characters
  // passed in.
  return key;
}

std::string catalog_text_format(const TextCatalog& catalog, std::string_view key, std::span<const TextArg> args) {
  return format_template(catalog_lookup(catalog, key), args);
}

TextCatalog kit_catalog_for_language(UiLanguage language) {
  return TextCatalog{kit_catalog_default_table, kit_catalog_language_tables, language};
}

TextCatalog kit_catalog(const tessix_ui::Context& ctx) { return kit_catalog_for_language(active_language(ctx)); }

std::string_view kit_catalog_lookup(UiLanguage language, std::string_view key) {
  return catalog_lookup(kit_catalog_for_language(language), key);
}

std::string_view kit_catalog_text(const tessix_ui::Context& ctx, std::string_view key) {
  return catalog_lookup(kit_catalog(ctx), key);
}

}  // namespace tessix_kit
