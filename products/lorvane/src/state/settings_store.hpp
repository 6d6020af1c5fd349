// The settings kept between runs in the shell's key-value storage: the
// appearance under "lorvi.appearance" and the recent files with their
// separation modes under "lorvi.recent_with_mode" (the older
// "lorvi.recent", paths only, is read when that key is missing or does not
// decode, and never written). The UI language is chosen anew at each start:
// from LORVANE_LANGUAGE, else from the system locale. UI thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/ui_action.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/memory.hpp"
#include "tessix_ui/text/fonts.hpp"

namespace lorvane {

// One remembered file; the path is bytes, not necessarily UTF-8.
struct RecentEntry {
    std::filesystem::path path;
    SeparationMode mode = SeparationMode::Unset;
    friend bool operator==(const RecentEntry&, const RecentEntry&) = default;
};

struct StoredSettings {
    tessix_kit::ThemeMode appearance = tessix_kit::ThemeMode::Dark;
    // The storage held an appearance: the user's or an earlier run's choice.
    bool appearance_stored = false;
    tessix_kit::UiLanguage language = tessix_kit::UiLanguage::En;
    std::vector<RecentEntry> recent;  // newest first, as stored
};

inline constexpr std::string_view kAppearanceKey = "lorvi.appearance";
inline constexpr std::string_view kRecentKey = "lorvi.recent_with_mode";
inline constexpr std::string_view kOlderRecentKey = "lorvi.recent";

// The recent list as stored: [("/a b",Some(true)),("/c",None)]. A path is
// bytes: those that are not UTF-8 are written as "\xff" escapes, so every
// path comes back exactly.
std::string encode_recent_list(const std::vector<RecentEntry>& entries);
// Either form: entries with modes, or the older list of bare paths (modes
// Unset); white space between tokens allowed. An entry the reader does not
// take (an unknown escape, a lone surrogate, an empty path or item) is
// skipped and the others kept; nothing when the text is not a list, or is a
// broken list of which not one entry reads.
std::optional<std::vector<RecentEntry>> decode_recent_list(std::string_view text);
std::optional<std::vector<RecentEntry>> decode_older_recent_list(std::string_view text);

// The process's LORVANE_LANGUAGE, unset as nothing.
std::optional<std::string> read_language_variable();

// The fonts the application draws with: the kit's UI fonts and the staff
// view's music font; the fonts that could not be used. The first looks the
// CJK fallback up itself; the second takes it from the caller (a face
// without bytes leaves it out: the window registers it when its lookup on
// a thread of its own has ended).
[[nodiscard]] std::vector<tessix_ui::FontLoadError> register_application_fonts(const tessix_ui::Context& ctx);
[[nodiscard]] std::vector<tessix_ui::FontLoadError> register_application_fonts(const tessix_ui::Context& ctx,
                                                                               const tessix_ui::FontData& cjk);

// Start-up, once (the fonts are registered apart): resolves the active
// language from the system, picks the UI language (`language_variable` as a
// tag when set and valid UTF-8; a tag that names no UI language gives
// English; unset, the system's), stores it as the user's choice and reads
// appearance and recent files (defaults: Dark, no files, also without
// storage). The recent list is cut to the first kRecentLimit distinct paths
// as it is read.
StoredSettings load_settings(const tessix_ui::Context& ctx, const tessix_ui::KeyValueStorage* storage,
                             const std::optional<std::string>& language_variable);

// Writes the appearance and the recent list.
void save_settings(tessix_ui::KeyValueStorage& storage, tessix_kit::ThemeMode appearance,
                   const std::vector<RecentEntry>& recent);

}  // namespace lorvane
