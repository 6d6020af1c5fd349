// Text catalogs: static tables of (key, text) in English and in other
// languages, looked up by key in an active language with English as the
// fallback and the key itself as the last resort, and templates with named
// placeholders. A `TextCatalog` borrows its tables and costs nothing to build;
// lookups scan the tables linearly. Any thread (the tables are immutable).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tessix_kit/i18n/language.hpp"

namespace tessix_kit {

struct CatalogEntry {
  std::string_view key;
  std::string_view text;
};

struct LanguageTable {
  UiLanguage language;
  std::span<const CatalogEntry> entries;
};

struct TextCatalog {
  std::span<const CatalogEntry> default_table;  // English
  std::span<const LanguageTable> languages;
  UiLanguage active = UiLanguage::En;
};

// A named value for a template placeholder.
struct TextArg {
  std::string_view name;
  std::string_view value;
};

// The text of `key` in the active language, else in English, else `key`
// itself (then borrowed from the argument).
std::string_view catalog_lookup(const TextCatalog& catalog, std::string_view key);

// Fills the placeholders of a template: "{name}" takes the value of the first
// argument of that name and stays as written without one; "{{" and "}}" are
// single braces; anything else ("{}", "{1a}", a lone "}", an unclosed "{")
// stays literally. Values are inserted as they are.
std::string format_template(std::string_view text, std::span<const TextArg> args);

// `catalog_lookup` followed by `format_template`.
std::string catalog_text_format(const TextCatalog& catalog, std::string_view key, std::span<const TextArg> args);

}  // namespace tessix_kit
