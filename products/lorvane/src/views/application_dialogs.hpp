// The application's dialogs, drawn after the workspace every frame: the
// replace prompt, the error details, the settings, the chord entry and the
// tempo and meter modals (in that order), then the about and keyboard
// shortcuts dialogs; and the start screen. A dialog never edits the
// document: what the user decides leaves as a queued action or a change of
// the frame's view state. UI thread, inside a frame.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_kit/dialogs/about.hpp"
#include "tessix_kit/dialogs/modal.hpp"
#include "tessix_kit/dialogs/shortcuts.hpp"
#include "tessix_kit/dialogs/startup.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// The five modals, in drawing order.
enum class AppModal : std::uint8_t { Replace, ErrorDetails, Settings, ChordEntry, Clock };

// The modal's settings: id, title (the retry wording for a waiting
// analysis), width and close label in the language.
[[nodiscard]] tessix_kit::ModalSpec application_modal_spec(AppModal modal, tessix_kit::UiLanguage language,
                                                           bool retry = false);

// Draws every open dialog and applies their results.
void show_application_dialogs(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                              std::vector<UiAction>& actions);

// A medium primary button; true when clicked.
bool dialog_primary_button(tessix_ui::Ui& ui, std::string_view label);

void replace_prompt_body(tessix_ui::Ui& ui, bool retry, tessix_kit::UiLanguage language,
                         std::vector<UiAction>& actions);
// Save project, Discard changes (Continue when retrying) and Cancel.
void replace_prompt_buttons(tessix_ui::Ui& ui, bool retry, tessix_kit::UiLanguage language,
                            std::vector<UiAction>& actions);
// True when Close was clicked.
bool error_details_body(tessix_ui::Ui& ui, std::string_view details, tessix_kit::UiLanguage language);
// True when the entry is to be applied (Enter in the field, or Apply) and
// the chord-name parser reads it (an empty text removes the chord); a text
// it cannot read stays, with the reason under the field.
bool chord_entry_body(tessix_ui::Ui& ui, ChordEditorRequest& editor, tessix_kit::UiLanguage language);
// Why a chord symbol cannot be applied, as a catalog key ("harmony.invalid_root"
// or "harmony.invalid_chord"); empty when it can (blank included).
[[nodiscard]] std::string_view chord_symbol_problem(std::string_view text);
// True when Apply was clicked.
bool clock_dialog_body(tessix_ui::Ui& ui, ClockEditorRequest& editor, tessix_kit::UiLanguage language);
void tempo_row(tessix_ui::Ui& ui, float& bpm);
void meter_row(tessix_ui::Ui& ui, ClockEditorRequest& editor, tessix_kit::UiLanguage language);

// The about and shortcuts dialogs' content in the language.
[[nodiscard]] tessix_kit::AboutDialog product_about_dialog(const tessix_ui::Context& ctx,
                                                           tessix_kit::UiLanguage language);
[[nodiscard]] tessix_kit::ShortcutsDialog product_shortcuts_dialog(tessix_kit::UiLanguage language);
// The about dialog when `show_about`, then the shortcuts dialog when
// `show_shortcuts` (also when the about dialog asked for it this frame).
void show_about_and_shortcuts(const tessix_ui::Context& ctx, WorkspaceViewState& view);

// The start screen's dialog over the recent entries, in the language.
[[nodiscard]] tessix_kit::DecisionDialog start_screen_dialog(const tessix_ui::Context& ctx, const PageModel& page,
                                                             tessix_kit::UiLanguage language);
// Shown while `show_start`; a choice queues at most one action and hides
// it for good.
void start_screen(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                  std::vector<UiAction>& actions);

}  // namespace lorvane
