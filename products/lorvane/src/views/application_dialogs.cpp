/*
 * Draws a frame's modal dialogs and the start screen from the page model and the scratch view
 * state. show_application_dialogs takes the dialogs in a fixed order, each gated by a flag, an
 * optional request or a waiting action. The chord and clock bodies report whether they were
 * applied, and the caller then queues the edit and drops the request. Both change their request in
 * place, so unfinished input survives from frame to frame. The chord entry's complaint instead
 * lives in the context's memory and is removed once no chord editor is open.
 */
#include "views/application_dialogs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "harmony_core/chord_name_parser.hpp"
#include "state/catalog.hpp"
#include "state/file_kinds.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/text_field.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "text_core/utf8_text.hpp"
#include "views/product_theme.hpp"
#include "views/settings_dialog.hpp"

namespace lorvane {

namespace {

namespace le = lorvane_engine;

// title_key belongs to the kit's catalog for Settings and to the application's for the others;
// application_modal_spec makes that choice.
struct AppModalRow {
    std::string_view id;
    std::string_view title_key;
    float width;
    bool catalog_close_label;  // else the kit's "Close"
};

// By `AppModal` value.
constexpr std::array<AppModalRow, 5> kAppModalRows = {{
    {"lorvi-replace", "file.unsaved", 406.0f, false},
    {"lorvi-error-details", "action.details", 480.0f, true},
    {"lorvi-settings", "settings.title", 464.0f, true},
    {"lorvi-chord-edit", "harmony.edit", 330.0f, true},
    {"lorvi-clock-edit", "clock.settings", 334.0f, false},
}};

constexpr std::array<std::uint8_t, 4> kMeterUnits = {2, 4, 8, 16};

// The chord entry's complaint about the text last applied.
struct ChordProblem {
    // A catalog key, not the translated text, so a complaint on screen follows a change of
    // language.
    std::string key;
};
constexpr tessix_ui::Id kChordProblemId = tessix_ui::Id::from_str("lorvi-chord-edit").with("problem");

// The implementation line of the about dialog, not translated.
constexpr std::string_view kAboutEngineLine = "Native C++";

// Snaps a unit to the nearest entry of kMeterUnits. Only a strictly smaller distance replaces the
// best, so a tie goes to the lower unit: 6 lies 2 away from both 4 and 8 and becomes 4. The
// starting distance of 1024 exceeds any difference of two bytes, so the first candidate always
// replaces it.
std::uint8_t nearest_meter_unit(std::uint8_t unit) {
    std::uint8_t best = 4;
    int distance = 1 << 10;
    for (const std::uint8_t candidate : kMeterUnits) {
        const int d = std::abs(static_cast<int>(candidate) - static_cast<int>(unit));
        if (d < distance) {
            distance = d;
            best = candidate;
        }
    }
    return best;
}

tessix_kit::TileEmblem product_glyph_emblem(const tessix_ui::Context& ctx) {
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_context(ctx);
    // The emblem is painted later, when the dialog is shown, so the closure carries its own copy
    // of the theme and holds no reference to the context.
    return [theme](const tessix_ui::Painter& painter, tessix_ui::Rect rect) { paint_page_glyph(painter, rect, theme); };
}

bool dialog_secondary_button(tessix_ui::Ui& ui, std::string_view label) {
    return tessix_kit::KitButton::secondary(label).with_size(tessix_kit::ButtonSize::Medium).show(ui).clicked;
}

}  // namespace

tessix_kit::ModalSpec application_modal_spec(AppModal modal, tessix_kit::UiLanguage language, bool retry) {
    // The enum value is used as an index without a check, so a new AppModal needs its row at the
    // matching position.
    const AppModalRow& row = kAppModalRows[static_cast<std::size_t>(modal)];
    tessix_kit::ModalSpec modal_desc;
    modal_desc.id = tessix_ui::Id::from_str(row.id);
    if (modal == AppModal::Settings) {
        modal_desc.title = std::string(tessix_kit::kit_catalog_lookup(language, row.title_key));
    } else if (modal == AppModal::Replace && retry) {
        modal_desc.title = std::string(catalog_text(language, "analysis.retry_title"));
    } else {
        modal_desc.title = std::string(catalog_text(language, row.title_key));
    }
    if (row.catalog_close_label) {
        modal_desc.close_label = std::string(catalog_text(language, "action.close"));
    }
    modal_desc.width(row.width);
    return modal_desc;
}

bool dialog_primary_button(tessix_ui::Ui& ui, std::string_view label) {
    return tessix_kit::KitButton::primary(label).with_size(tessix_kit::ButtonSize::Medium).show(ui).clicked;
}

void replace_prompt_buttons(tessix_ui::Ui& ui, bool retry, tessix_kit::UiLanguage language,
                            std::vector<UiAction>& actions) {
    ui.horizontal([&](tessix_ui::Ui& row) {
        if (dialog_primary_button(row, catalog_text(language, "file.save"))) {
            actions.push_back(UiAction{UiAction::SaveProject{}});
        }
        if (dialog_secondary_button(row, catalog_text(language, retry ? "action.continue" : "file.discard"))) {
            actions.push_back(UiAction{UiAction::ContinuePending{}});
        }
        if (dialog_secondary_button(row, catalog_text(language, "action.cancel"))) {
            actions.push_back(UiAction{UiAction::CancelPending{}});
        }
    });
}

void replace_prompt_body(tessix_ui::Ui& ui, bool retry, tessix_kit::UiLanguage language,
                         std::vector<UiAction>& actions) {
    ui.label(catalog_text(language, retry ? "analysis.retry_hint" : "file.unsaved_hint"));
    ui.add_space(8.0f);
    replace_prompt_buttons(ui, retry, language, actions);
}

bool error_details_body(tessix_ui::Ui& ui, std::string_view details, tessix_kit::UiLanguage language) {
    ui.label(details);
    return dialog_primary_button(ui, catalog_text(language, "action.close"));
}

std::string_view chord_symbol_problem(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    // Blank text counts as acceptable, so Apply goes through with it.
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    // Only spaces and tabs at the ends are cut, and only for the parse: "  Am7 " has first 2 and
    // last 4, so three characters from index 2 are read, while the caller queues the text as
    // typed.
    const auto parsed = harmony_core::parse_chord_name(text.substr(first, last - first + 1));
    if (parsed) return {};
    return parsed.error().is<harmony_core::HarmonyError::InvalidRoot>() ? "harmony.invalid_root"
                                                                        : "harmony.invalid_chord";
}

bool chord_entry_body(tessix_ui::Ui& ui, ChordEditorRequest& editor, tessix_kit::UiLanguage language) {
    const tessix_ui::Context& ctx = ui.ctx();
    // Read before the field is shown, so that the answer does not depend on what the field does
    // with the key.
    const bool enter = tessix_kit::input_key_pressed(ctx, tessix_ui::Key::Enter);
    // Why the text cannot be applied (a catalog key), shown under the field
    // until the text changes.
    std::string problem = tessix_kit::memory_get<ChordProblem>(ctx, kChordProblemId).value_or(ChordProblem{}).key;
    tessix_kit::TextInput input("lorvi-chord-symbol", editor.text);
    if (!problem.empty()) input.with_state(tessix_kit::FieldState::Error, catalog_text(language, problem));
    const tessix_ui::Response field = input.show(ui);
    // The field was already drawn with the old complaint in this pass; removing the stored key
    // takes it away from the next one.
    if (field.changed) {
        problem.clear();
        tessix_kit::memory_remove<ChordProblem>(ctx, kChordProblemId);
    }
    ui.label(catalog_text(language, "harmony.entry_hint"));
    // Enter in the field applies, as the button does; the button is not
    // drawn in that frame. A symbol that cannot be read keeps the dialog
    // open with the text and the reason under the field.
    bool apply = false;
    if (enter && field.has_focus) {
        (void)tessix_kit::consume_plain_key(ctx, tessix_ui::Key::Enter);
        apply = true;
    } else {
        apply = dialog_primary_button(ui, catalog_text(language, "action.apply"));
    }
    if (!apply) return false;
    problem = std::string(chord_symbol_problem(editor.text));
    if (!problem.empty()) {
        // Kept in the context's memory because the field above is already drawn; the next pass
        // reads it back and shows the error state.
        tessix_kit::memory_insert(ctx, kChordProblemId, ChordProblem{problem});
        // Puts the focus back in the field, which a click on the button may have left, so the
        // symbol can be corrected at once.
        ctx.focus_request(field.id);
        return false;
    }
    tessix_kit::memory_remove<ChordProblem>(ctx, kChordProblemId);
    ctx.surrender_focus(field.id);
    return true;
}

void tempo_row(tessix_ui::Ui& ui, float& bpm) {
    ui.horizontal([&](tessix_ui::Ui& row) {
        row.label("BPM");
        // The finite test comes first because clamping NaN would return NaN. For example, 500
        // becomes 300, 10 becomes 24 and NaN becomes 120.
        double value = std::isfinite(bpm) ? std::clamp<double>(bpm, 24.0, 300.0) : 120.0;
        // The second test writes a corrected value back even when the field was not touched, so an
        // untouched dialog also applies a tempo in range. The field is the left operand and is
        // therefore drawn in every pass.
        if (drag_number_field(row, "lorvi-bpm", value, 24.0, 300.0, 1, 0.5) || value != bpm) {
            bpm = static_cast<float>(value);
        }
    });
}

void meter_row(tessix_ui::Ui& ui, ClockEditorRequest& editor, tessix_kit::UiLanguage language) {
    // Both values are corrected before drawing, so the request holds 1 to 16 beats and a unit that
    // matches one of the buttons: 0 over 6 becomes 1 over 4.
    editor.beats = std::clamp<std::uint8_t>(editor.beats, 1, 16);
    editor.unit = nearest_meter_unit(editor.unit);
    ui.horizontal([&](tessix_ui::Ui& row) {
        row.label(catalog_text(language, "clock.meter"));
        double beats = editor.beats;
        if (drag_number_field(row, "lorvi-beats", beats, 1.0, 16.0, 0, 0.1)) {
            editor.beats = static_cast<std::uint8_t>(beats);
        }
        row.label("/");
        for (const std::uint8_t unit : kMeterUnits) {
            const std::string text = std::to_string(unit);
            if (tessix_kit::KitButton::ghost(text)
                    .with_size(tessix_kit::ButtonSize::Small)
                    .with_selected(editor.unit == unit)
                    .show(row)
                    .clicked) {
                editor.unit = unit;
            }
        }
    });
}

bool clock_dialog_body(tessix_ui::Ui& ui, ClockEditorRequest& editor, tessix_kit::UiLanguage language) {
    // The rows run before the button, so when Apply is reported the request has already been
    // brought into range in the same pass.
    tempo_row(ui, editor.bpm);
    meter_row(ui, editor, language);
    ui.label(catalog_text(language, "clock.replace"));
    return dialog_primary_button(ui, catalog_text(language, "action.apply"));
}

void show_application_dialogs(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                              std::vector<UiAction>& actions) {
    // Copied before the settings body gets the mutable view, so the dialogs drawn directly by this
    // function share one language for the pass.
    const tessix_kit::UiLanguage language = view.language;
    // Replace prompt: an action waits and no job runs.
    if (page.pending != nullptr && !page.job) {
        const bool retry = std::holds_alternative<PendingAction::Analyse>(page.pending->value);
        const tessix_kit::ModalResult result =
            tessix_kit::show_modal(application_modal_spec(AppModal::Replace, language, retry), ctx,
                                   [&](tessix_ui::Ui& ui) -> std::optional<bool> {
                                       // The buttons queue their own actions, so the body yields
                                       // no result. No view flag keeps the prompt open: it is
                                       // shown until page.pending is gone or a job runs.
                                       replace_prompt_body(ui, retry, language, actions);
                                       return std::nullopt;
                                   });
        // Dismissing counts as Cancel, so the pending action gets an answer instead of just
        // bringing the prompt back in the next frame.
        if (result.dismissed) {
            actions.push_back(UiAction{UiAction::CancelPending{}});
        }
    }
    // Error details: only while the status is an error with details.
    if (view.show_error_details) {
        const auto* error = page.status != nullptr ? std::get_if<StatusLine::Error>(&page.status->value) : nullptr;
        // The flag is dropped as soon as the status is no longer an error with details, so a later
        // error does not open the dialog by itself.
        if (error == nullptr || error->detail.empty()) {
            view.show_error_details = false;
        } else {
            const tessix_kit::ModalResult result = tessix_kit::show_modal(
                application_modal_spec(AppModal::ErrorDetails, language), ctx,
                [&](tessix_ui::Ui& ui) -> std::optional<bool> { return error_details_body(ui, error->detail, language); });
            if (result.body.value_or(false) || result.dismissed) {
                view.show_error_details = false;
            }
        }
    }
    if (view.show_settings) {
        const tessix_kit::ModalResult result =
            tessix_kit::show_modal(application_modal_spec(AppModal::Settings, language), ctx,
                                   [&](tessix_ui::Ui& ui) -> std::optional<bool> {
                                       // The body gets the view and the queue themselves and
                                       // reports no result, so the code here clears the flag on
                                       // dismissal only.
                                       settings_dialog_body(ui, view, page, actions);
                                       return std::nullopt;
                                   });
        if (result.dismissed) {
            view.show_settings = false;
        }
    }
    // Runs in every frame without an editor, whichever way it was closed, so a complaint about an
    // earlier text does not greet the next opening.
    if (!view.chord_editor) tessix_kit::memory_remove<ChordProblem>(ctx, kChordProblemId);
    if (view.chord_editor) {
        // A reference into the optional: it ends with reset, so the action below has to be built
        // first.
        ChordEditorRequest& editor = *view.chord_editor;
        const tessix_kit::ModalResult result = tessix_kit::show_modal(
            application_modal_spec(AppModal::ChordEntry, language), ctx,
            [&](tessix_ui::Ui& ui) -> std::optional<bool> { return chord_entry_body(ui, editor, language); });
        // The body's apply is read before the dismissal.
        if (result.body.value_or(false)) {
            // The tick is the one stored in the request when the editor was opened, so a moving
            // playhead does not shift the target.
            actions.push_back(UiAction{UiAction::Edit{
                le::EditCommand{le::EditCommand::SetChordAt{.tick = editor.tick, .label = editor.text}}}});
            view.chord_editor.reset();
        } else if (result.dismissed) {
            view.chord_editor.reset();
        }
    }
    if (view.clock_editor) {
        ClockEditorRequest& editor = *view.clock_editor;
        const tessix_kit::ModalResult result = tessix_kit::show_modal(
            application_modal_spec(AppModal::Clock, language), ctx,
            [&](tessix_ui::Ui& ui) -> std::optional<bool> { return clock_dialog_body(ui, editor, language); });
        if (result.body.value_or(false)) {
            actions.push_back(UiAction{UiAction::Edit{le::EditCommand{
                le::EditCommand::SetTempoMeter{.beats = editor.beats, .unit = editor.unit, .bpm = editor.bpm}}}});
            view.clock_editor.reset();
        } else if (result.dismissed) {
            view.clock_editor.reset();
        }
    }
    show_about_and_shortcuts(ctx, view);
}

tessix_kit::AboutDialog product_about_dialog(const tessix_ui::Context& ctx, tessix_kit::UiLanguage language) {
    // The version literal also appears in start_screen_dialog; the two have to be changed
    // together.
    tessix_kit::AboutDialog about("lorvane", "Lorvane", "0.1.0", std::string(catalog_text(language, "start.subtitle")));
    about.id = tessix_ui::Id::from_str("lorvi-about-modal");
    about.emblem = product_glyph_emblem(ctx);
    about.engine(kAboutEngineLine);
    about.description(catalog_text(language, "about.description"));
    about.facts.push_back(tessix_kit::AboutFact{.label = std::string(catalog_text(language, "about.engine")),
                                                .value = std::string(catalog_text(language, "about.engine_value")),
                                                .monospace = false});
    about.width(500.0f);
    about.show_shortcuts = true;
    // The build's addresses (CMake settings, empty by default).
    about.website_address = LORVANE_WEBSITE_URL;
    about.privacy_address = LORVANE_PRIVACY_POLICY_URL;
    return about;
}

tessix_kit::ShortcutsDialog product_shortcuts_dialog(tessix_kit::UiLanguage language) {
    // The second text of a pair is a catalog key, the first is shown as written. The list is only
    // a description: it binds no keys, so a changed shortcut must be changed here by hand.
    const auto rows = [language](std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
        std::vector<tessix_kit::ShortcutRow> out;
        for (const auto& [keys, description] : pairs) {
            out.push_back(tessix_kit::ShortcutRow{.keys = std::string(keys),
                                                  .label = std::string(catalog_text(language, description))});
        }
        return out;
    };
    tessix_kit::ShortcutsDialog dialog;
    dialog.id = tessix_ui::Id::from_str("lorvi-shortcuts-modal");
    dialog.width = 620.0f;
    dialog.title = std::string(catalog_text(language, "help.shortcuts"));
    dialog.groups.push_back(tessix_kit::ShortcutGroup{
        .title = std::string(catalog_text(language, "help.group_playback")),
        .rows = rows({{"Space", "help.play"},
                      {"A / B / L", "help.loop_keys"},
                      {"Shift + Drag", "help.loop_wave"},
                      {"Ctrl / ⌘ + Wheel", "help.zoom"}}),
        .icon = tessix_kit::IconKind{104}});
    dialog.groups.push_back(tessix_kit::ShortcutGroup{
        .title = std::string(catalog_text(language, "help.group_editing")),
        .rows = rows({{"Ctrl / ⌘ + O", "file.open"},
                      {"Ctrl / ⌘ + S", "file.save"},
                      {"Ctrl / ⌘ + Z", "help.undo_redo"},
                      {"K", "help.toggle_keyboard"},
                      {"C", "help.toggle_chords"}}),
        .icon = tessix_kit::IconKind{115}});
    return dialog;
}

void show_about_and_shortcuts(const tessix_ui::Context& ctx, WorkspaceViewState& view) {
    if (view.show_about) {
        const tessix_kit::AboutOutcome outcome = product_about_dialog(ctx, view.language).show(ctx);
        if (outcome == tessix_kit::AboutOutcome::Close) {
            view.show_about = false;
        } else if (outcome == tessix_kit::AboutOutcome::Shortcuts) {
            view.show_about = false;
            // The shortcuts test comes after this, so the one dialog gives way to the other within
            // the same call.
            view.show_shortcuts = true;
        }
    }
    if (view.show_shortcuts && product_shortcuts_dialog(view.language).show(ctx)) {
        view.show_shortcuts = false;
    }
}

tessix_kit::DecisionDialog start_screen_dialog(const tessix_ui::Context& ctx, const PageModel& page,
                                               tessix_kit::UiLanguage language) {
    tessix_kit::DecisionDialog dialog;
    dialog.id = tessix_ui::Id::from_str("lorvi-start");
    dialog.title = "Lorvane";
    dialog.subtitle = std::string(catalog_text(language, "start.subtitle"));
    dialog.version("0.1.0");
    dialog.emblem = product_glyph_emblem(ctx);
    // The ids "song" and "project" come back as choice.text in start_screen, which compares them
    // literally; a changed id must be changed there too.
    dialog.actions.push_back(tessix_kit::DecisionAction{.description = std::nullopt,
                                                        .id = "song",
                                                        .title = std::string(catalog_text(language, "file.open_song")),
                                                        .icon = tessix_kit::IconKind{57},
                                                        .primary = true});
    dialog.actions.push_back(tessix_kit::DecisionAction{.description = std::nullopt,
                                                        .id = "project",
                                                        .title = std::string(catalog_text(language, "file.open_project")),
                                                        .icon = tessix_kit::IconKind{51},
                                                        .primary = false});
    // Recent files go in as text and not by index, which is why start_screen has to search for the
    // chosen one by its path.
    dialog.recent = recent_paths_as_text(page.recent);
    dialog.hint(catalog_text(language, "start.hint"));
    dialog.demo_label = std::string(catalog_text(language, "start.demo"));
    dialog.dismiss_label(catalog_text(language, "action.close"));
    dialog.width = 588.0f;
    return dialog;
}

void start_screen(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                  std::vector<UiAction>& actions) {
    if (!view.show_start) {
        return;
    }
    const tessix_kit::DecisionOutcome choice = start_screen_dialog(ctx, page, view.language).show(ctx);
    switch (choice.kind) {
    case tessix_kit::DecisionKind::Action:
        // An id that is neither of the two queues nothing and leaves the screen open.
        if (choice.text == "song" || choice.text == "project") {
            actions.push_back(UiAction{UiAction::Open{choice.text == "song" ? OpenKind::SongAudio : OpenKind::Project}});
            view.show_start = false;
        }
        break;
    case tessix_kit::DecisionKind::Recent:
        for (const RecentEntry& entry : page.recent) {
            const std::string& native = entry.path.native();
            // The chosen text is compared with the raw path. An entry whose path is not valid
            // UTF-8 is passed over, because its displayed text need not equal its bytes.
            if (text_core::is_valid_utf8(native) && native == choice.text) {
                actions.push_back(
                    UiAction{UiAction::Load{PendingAction{PendingAction::Open{.path = entry.path, .mode = entry.mode}}}});
                view.show_start = false;
                // Leaves the loop only; a path listed twice therefore queues a single action. With
                // no match nothing is queued and the screen stays.
                break;
            }
        }
        break;
    case tessix_kit::DecisionKind::Demo:
        actions.push_back(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
        view.show_start = false;
        break;
    case tessix_kit::DecisionKind::Dismiss:
        view.show_start = false;
        break;
    default:
        break;
    }
}

}  // namespace lorvane
