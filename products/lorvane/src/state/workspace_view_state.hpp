// WorkspaceViewState: the window's view state between frames (pane sizes,
// zoom, view toggles, dialog triggers, analysis settings being edited, the
// appearance and the UI language). The application record keeps the
// committed copy; each frame draws into a scratch copy that is committed
// after drawing. Lives as long as the window; nothing of it is stored
// except the appearance. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/ui_action.hpp"
#include "tessix_notation_kit/staff_view.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "tessix_kit/theme/kit_theme.hpp"

namespace lorvane {

struct ChordEditorRequest {
    std::uint64_t tick = 0;
    std::string text;
    friend bool operator==(const ChordEditorRequest&, const ChordEditorRequest&) = default;
};

struct ClockEditorRequest {
    float bpm = 120.0f;
    std::uint8_t beats = 4;
    std::uint8_t unit = 4;
    friend bool operator==(const ClockEditorRequest&, const ClockEditorRequest&) = default;
};

struct WorkspaceViewState {
    // The staff view's own state, handed to it each frame; the application
    // only clears it (a new document, a note selected while stopped).
    std::optional<tessix_notation_kit::StaffFollowState> staff_state;
    // The piano roll's view state; its time viewport is shared with the
    // waveform view.
    tessix_studio_kit::PianoRollState roll_view = tessix_studio_kit::PianoRollState::make();
    std::optional<double> loop_anchor;  // seconds: start of a loop drag on the waveform
    std::optional<ChordEditorRequest> chord_editor;
    float sensitivity = 0.5f;  // 0..1
    std::uint8_t staff_split = 60;
    SeparationMode separation = SeparationMode::On;
    std::optional<ClockEditorRequest> clock_editor;
    float wave_height = 116.0f;
    float score_ratio = 0.57f;
    float mixer_width = 392.0f;
    std::uint16_t staff_zoom = 1000;  // thousandths
    bool show_start = true;
    bool show_settings = false;
    bool show_about = false;
    bool show_shortcuts = false;
    bool show_error_details = false;
    bool follow_score = true;
    bool show_score_chords = true;
    bool show_keyboard = true;
    tessix_kit::ThemeMode appearance = tessix_kit::ThemeMode::Dark;
    tessix_kit::UiLanguage language = tessix_kit::UiLanguage::En;

    // The defaults; the application then sets appearance and language from
    // the stored settings.
    static WorkspaceViewState create() { return {}; }

    // For a new document: the roll's gestures, time zoom and scroll back to
    // their initial values (its tempo and other settings kept), rows of 10
    // points when the document has notes and 16 without.
    void reset_for_document(bool has_notes);
};

}  // namespace lorvane
