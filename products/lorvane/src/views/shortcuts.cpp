/*
 * Turns the key presses of a frame into view flags and queued actions. The handler first asks
 * whether the keys belong elsewhere and then leaves the input untouched; otherwise it tries its
 * shortcuts one after another. They share the input's consumed flags, so a press taken by one
 * shortcut is invisible to those tried after it, which makes the order of the tests part of the
 * behaviour.
 */
#include "views/shortcuts.hpp"

#include <utility>

#include "tessix_ui/text_edit.hpp"

namespace lorvane {

using tessix_ui::Key;
using tessix_ui::KeyboardShortcut;
using tessix_ui::Modifiers;

namespace {

constexpr KeyboardShortcut plain_key(Key key) { return {Modifiers::none(), key}; }
constexpr KeyboardShortcut command_key(Key key, bool shift = false) {
    return {Modifiers{.alt = false, .ctrl = true, .shift = shift, .super = false}, key};
}

bool shortcut_matches(const KeyboardShortcut& shortcut, const tessix_ui::event::KeyEvent& press) {
    const Modifiers& held = press.modifiers;
    const Modifiers& named = shortcut.modifiers;
    // Ctrl must agree both ways, while Shift and Alt only have to be held if named: Shift+K still
    // matches plain K, but Ctrl+C does not match plain C. Super is not compared.
    return press.pressed && press.key == shortcut.key && held.ctrl == named.ctrl && (held.shift || !named.shift) &&
           (held.alt || !named.alt);
}

}  // namespace

bool consume_shortcut(const tessix_ui::Context& ctx, KeyboardShortcut shortcut) {
    return ctx.write([&](tessix_ui::ContextState& s) {
        tessix_ui::InputState& input = s.input;
        bool found = false;
        // The second bound keeps the index inside the consumed flags when that list is the shorter
        // one; events beyond it are not looked at.
        for (std::size_t i = 0; i < input.events.size() && i < input.consumed.size(); ++i) {
            if (input.consumed[i]) continue;
            const auto* press = std::get_if<tessix_ui::event::KeyEvent>(&input.events[i]);
            if (press != nullptr && shortcut_matches(shortcut, *press)) {
                input.consumed[i] = true;
                // The loop runs on after a match, so several presses of one key in a frame are all
                // used up and count as a single hit.
                found = true;
            }
        }
        return found;
    });
}

bool shortcuts_blocked(const tessix_ui::Context& ctx, const PageModel& page, const WorkspaceViewState& view) {
    return view.show_settings || view.show_about || view.show_shortcuts || view.show_error_details || view.show_start ||
           view.chord_editor.has_value() || view.clock_editor.has_value() || page.pending != nullptr ||
           page.file_chooser_open || tessix_ui::wants_keyboard_input(ctx);
}

void handle_shortcuts(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                      std::vector<UiAction>& actions) {
    if (shortcuts_blocked(ctx, page, view)) return;
    if (consume_shortcut(ctx, command_key(Key::Comma))) view.show_settings = true;
    if (consume_shortcut(ctx, plain_key(Key::K))) view.show_keyboard = !view.show_keyboard;
    if (consume_shortcut(ctx, plain_key(Key::C))) view.show_score_chords = !view.show_score_chords;
    // The job test comes first, so without an analysis running the Escape press is not consumed
    // and remains for others.
    if (page.job && page.job->analysis && consume_shortcut(ctx, plain_key(Key::Escape))) {
        actions.push_back(UiAction{UiAction::CancelJob{}});
    }
    // Built before any test, from the page as the step began. The Shift
    // variants come before their plain twins, which would match them too.
    const bool playing = page.playback != nullptr && page.playback->playing();
    std::pair<KeyboardShortcut, UiAction> table[] = {
        {command_key(Key::O), UiAction{UiAction::Open{OpenKind::Any}}},
        {command_key(Key::N), UiAction{UiAction::Load{PendingAction{PendingAction::New{}}}}},
        {command_key(Key::S, true), UiAction{UiAction::Save{.save_as = true}}},
        {command_key(Key::S), UiAction{UiAction::Save{.save_as = false}}},
        {command_key(Key::Z, true), UiAction{UiAction::Redo{}}},
        {command_key(Key::Z), UiAction{UiAction::Undo{}}},
        {plain_key(Key::Space), playing ? UiAction{UiAction::Pause{}} : UiAction{UiAction::Play{}}},
        {plain_key(Key::L), UiAction{UiAction::ToggleLoop{}}},
        {plain_key(Key::A), UiAction{UiAction::SetLoopStart{page.playhead}}},
        {plain_key(Key::B), UiAction{UiAction::SetLoopEnd{page.playhead}}},
    };
    // Actions are queued in table order, not in the order the keys were pressed.
    for (auto& [shortcut, action] : table) {
        if (consume_shortcut(ctx, shortcut)) actions.push_back(std::move(action));
    }
}

}  // namespace lorvane
