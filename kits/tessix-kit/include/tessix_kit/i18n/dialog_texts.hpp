// The fixed texts of the kit's dialogs (button labels, titles, prompts), one
// constant `DialogTexts` record per UI language, read by entry name. The
// record type is generated with the records from data/dialog-texts.tsv.
#pragma once

#include "tessix_kit/i18n/dialog_texts_record.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "tessix_ui/context.hpp"

namespace tessix_kit {

// The record of a language (10 gives English).
const DialogTexts& dialog_texts_for_language(UiLanguage language);
// The record of the context's active language; English while none is set.
const DialogTexts& dialog_texts(const tessix_ui::Context& ctx);

}  // namespace tessix_kit
