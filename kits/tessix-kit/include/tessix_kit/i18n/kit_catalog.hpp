// The kit's own catalog (the texts of its widgets) in the ten languages, and
// the active language kept in the toolkit context's memory: a temporary byte
// under "tessix.language.active" and the user's choice as a persisted tag
// under "tessix.language.selection". UI thread for the context operations.
#pragma once

#include <string_view>

#include "tessix_kit/i18n/catalog.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_ui/context.hpp"

namespace tessix_kit {

inline constexpr tessix_ui::Id kActiveLanguageId = tessix_ui::Id::from_str(keys::kLanguageActive);
inline constexpr tessix_ui::Id kLanguageSelectionId = tessix_ui::Id::from_str(keys::kLanguageSelection);

TextCatalog kit_catalog_for_language(UiLanguage language);
TextCatalog kit_catalog(const tessix_ui::Context& ctx);
std::string_view kit_catalog_lookup(UiLanguage language, std::string_view key);
std::string_view kit_catalog_text(const tessix_ui::Context& ctx, std::string_view key);

// The stored active language; unset reads as English (`active_language`) or
// as 10 (`active_language_raw`).
UiLanguage active_language(const tessix_ui::Context& ctx);
UiLanguage active_language_raw(const tessix_ui::Context& ctx);

// The user's choice: the tag persisted and the byte stored as the active
// language in one step, then a repaint so that the next frame draws in it.
// 10 stores English.
void store_language_selection(const tessix_ui::Context& ctx, UiLanguage language);

// Start-up: the stored selection when it names a supported language, else
// the first supported locale of the environment, else English; stored as the
// active language (not as the selection) and returned.
UiLanguage resolve_active_language(const tessix_ui::Context& ctx);

}  // namespace tessix_kit
