// The key strings of every entry the kit keeps in the toolkit's memory.
//
// Global keys are ids of the text alone (`Id::from_str`); the others are
// combined with the id of the widget, dialog or menu that owns the state
// (`owner.with(key)`). Ids are kept in memory only, never written to files,
// except "tessix.language.selection", the one persisted entry.
#pragma once

#include <string_view>

namespace tessix_kit::keys {

// Global.
inline constexpr std::string_view kTheme = "tessix-theme";
inline constexpr std::string_view kLanguageActive = "tessix.language.active";
inline constexpr std::string_view kLanguageSelection = "tessix.language.selection";  // persisted

// Menus: under a menu's root id, then under that id; under a menu bar's id,
// then under that id; under a menu's or submenu's id (the toolkit's record).
inline constexpr std::string_view kMenuNavigation = "tessix-menu-navigation";
inline constexpr std::string_view kRootHeading = "root-heading";
inline constexpr std::string_view kMenuBarNavigation = "tessix-menu-bar-navigation";
inline constexpr std::string_view kMenuBarComplete = "complete";
inline constexpr std::string_view kMenuState = "menu_state";

// Motion: under a dialog element's, dialog's, modal's or caller's id.
inline constexpr std::string_view kHover = "dk-hover";
inline constexpr std::string_view kEntrance = "dk-entrance";
inline constexpr std::string_view kModalEnter = "tessix-modal-enter";
inline constexpr std::string_view kTransition = "tessix-transition";
inline constexpr std::string_view kCycle = "tessix-cycle";

// Dialogs and widgets, under their own ids.
inline constexpr std::string_view kCopyTime = "dk-copy-t0";
inline constexpr std::string_view kShake = "dk-shake";  // read only: a shake's start time
inline constexpr std::string_view kShortcutsQuery = "dk-sc-query";
inline constexpr std::string_view kShortcutsCategory = "dk-sc-cat";
inline constexpr std::string_view kShortcutsClose = "dk-sc-close";
inline constexpr std::string_view kDecision = "decision";
inline constexpr std::string_view kFooterHeight = "dk-footer-h";
inline constexpr std::string_view kScrimArmed = "scrim-armed";
inline constexpr std::string_view kRevealSecret = "reveal-secret";
inline constexpr std::string_view kImeComposition = "ime-composition";
inline constexpr std::string_view kResize = "resize";

// Segment i of a segmented control: the control's id with ("seg", i).
inline constexpr std::string_view kSegment = "seg";

}  // namespace tessix_kit::keys
