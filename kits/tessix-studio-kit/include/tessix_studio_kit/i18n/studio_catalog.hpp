// The studio kit's own text catalog (its widgets' few texts that the kit
// catalog does not hold) in the ten languages. Static tables; any thread,
// except `studio_catalog(ctx)` (UI thread, reads the active language).
#pragma once

#include <string>
#include <string_view>

#include "tessix_kit/i18n/catalog.hpp"
#include "tessix_ui/context.hpp"

namespace tessix_studio_kit {

// The seconds template: "{value} s", "{value} 秒", "{value}초".
inline constexpr std::string_view kSecondsKey = "roll.seconds";

tessix_kit::TextCatalog studio_catalog_for_language(tessix_kit::UiLanguage language);
tessix_kit::TextCatalog studio_catalog(const tessix_ui::Context& ctx);
// A number text (already localised) in the seconds template of the language.
std::string seconds_text(tessix_kit::UiLanguage language, std::string_view number);

}  // namespace tessix_studio_kit
