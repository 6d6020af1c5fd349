/*
 * Draws the settings controls in immediate mode: a pass lays out a widget, applies its input
 * straight to the caller's variable and paints it. The dialog body runs its rows in order over one
 * view state; the slider goes from a spec through pointer edit and key step to painting. What must
 * outlast a pass, a half-typed number or the fraction of a drag, sits in the context's memory
 * under ids derived from the field's id, so those ids must stay the same between passes. Language
 * goes through the context's own store, and the split is also queued as an edit action when its
 * button is clicked.
 */
#include "views/settings_dialog.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "state/catalog.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/card.hpp"
#include "tessix_kit/components/select.hpp"
#include "tessix_kit/components/settings_row.hpp"
#include "tessix_kit/components/toggles.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/fader/fader.hpp"
#include "tessix_ui/accessibility.hpp"
#include "tessix_ui/context_state.hpp"
#include "tessix_ui/output.hpp"
#include "tessix_ui/text_edit.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "views/workspace_page.hpp"

namespace lorvane {

namespace {

using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::Rect;
using tessix_ui::Vec2;

// The languages in their own names, by `UiLanguage` value.
constexpr std::array<std::string_view, 10> kSettingsLanguageNames = {
    "English", "简体中文", "繁體中文", "日本語", "한국어", "Deutsch", "Français", "Español", "Português", "Русский"};

// The fractional part of a drag over an integer field, kept while dragging.
struct DragFieldCarry {
    // Unrounded and already clamped to the field's range. At 0.25 a point, a move of one point
    // would be lost to rounding if only the rounded value were kept.
    double value = 0.0;
};

Color32 slider_track_color(const tessix_kit::KitTheme& theme) {
    return tessix_kit::mix_color(theme.background, theme.border, theme.dark ? 0.42f : 0.58f);
}

// A number being typed into a drag field: the text and whether its editor
// has had the keyboard yet (once it loses it the number is taken).
struct NumberTyping {
    std::string text;
    // Starts false so that passes before the editor gets the keyboard are not mistaken for the
    // user leaving the field.
    bool focused = false;
};

// Counts UTF-8 code points by skipping continuation bytes (binary 10xxxxxx), because the editor's
// cursor is given in characters and not in bytes.
std::size_t text_chars(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// "1 234,5" gives 1234.5 and "1e3" gives 1000. A comma is never a thousands mark: "1,234" reads as
// 1.234, and "1.234,5" is refused because it ends up with two points. Only the plain space is
// dropped; a tab or a leading plus sign makes the text unreadable.
std::optional<double> typed_number(std::string_view text) {
    std::string cleaned;
    for (const char c : text) {
        if (c == ' ') continue;
        cleaned += c == ',' ? '.' : c;
    }
    if (cleaned.empty()) return std::nullopt;
    double value = 0.0;
    // from_chars ignores the locale, so the point is the decimal sign on every system; that is why
    // commas were replaced first.
    const auto [end, error] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
    // The end check refuses trailing text such as "12abc", which from_chars would otherwise accept
    // as 12. It also parses "inf" and "nan", hence the finite check; a number too large for a
    // double comes back as an error.
    if (error != std::errc() || end != cleaned.data() + cleaned.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The spec holds a pointer to the field and a view of the label, so both must outlive it. Here it
// is built and used up within one call.
SliderSpec sensitivity_slider_spec(float& sensitivity, std::string_view label) {
    SliderSpec slider;
    // Both the double-click target and the place of the reset mark; on 0..1 that is the middle of
    // the track.
    slider.reset_value = 0.5f;
    slider.id = "lorvi-sensitivity";
    slider.value = &sensitivity;
    slider.label = label;
    slider.format = SliderFormat{.decimals = 2, .unit = {}, .explicit_plus = false, .custom = {}};
    slider.min = 0.0f;
    slider.max = 1.0f;
    return slider;
}

// Works on plain numbers without touching the context or the stored value; the caller decides
// whether to write the result.
std::optional<float> slider_pointer_edit(const SliderSpec& slider, float value, const SliderPointer& pointer,
                                         float track_start, float track_length) {
    const std::optional<tessix_studio_kit::FaderRange> range = tessix_studio_kit::FaderRange::make(slider.min, slider.max);
    if (!range) {
        return std::nullopt;
    }
    // Keeps the divisions below away from a zero or negative track length.
    const float length = std::max(track_length, 1.0f);
    // Tested first because the same pass can also report a click, which would otherwise move the
    // value to the pointer. Without a reset value the double-click sets nothing and does not fall
    // through to that case.
    if (pointer.double_clicked) {
        if (!slider.reset_value) {
            return std::nullopt;
        }
        return static_cast<float>(range->clamp(*slider.reset_value));
    }
    // Relative to the current value, not to the pointer: on a 200 point track over 0..1, a move of
    // 20 points adds 20 / 200 * 0.15 = 0.015, so 0.5 becomes 0.515. A value outside the range
    // first moves to its nearest end. A Shift-click without a drag goes on to the next case.
    if (pointer.dragged && pointer.shift) {
        const double delta = static_cast<double>(pointer.drag_dx) / length * 0.15 * range->span();
        return static_cast<float>(range->clamp(static_cast<float>(range->clamp(value) + delta)));
    }
    // Absolute: with the track starting at 106 and 200 long, x = 156 gives a fraction of 0.25.
    // Positions beyond the track stop at its ends. Releasing Shift in mid-drag lands here, so the
    // value then jumps to the pointer.
    if ((pointer.dragged || pointer.clicked) && pointer.x) {
        const double fraction = std::clamp((*pointer.x - track_start) / length, 0.0f, 1.0f);
        return static_cast<float>(range->clamp(static_cast<float>(range->min() + fraction * range->span())));
    }
    return std::nullopt;
}

// Needs write access to the context because it marks the events it uses as consumed. The caller
// must have checked that the slider has focus; this function takes the keys regardless.
std::optional<float> slider_key_step(const tessix_ui::Context& ctx, const SliderSpec& slider, float from) {
    const std::optional<tessix_studio_kit::FaderRange> range = tessix_studio_kit::FaderRange::make(slider.min, slider.max);
    if (!range) {
        return std::nullopt;
    }
    return ctx.write([&](tessix_ui::ContextState& s) -> std::optional<float> {
        std::optional<double> value;
        tessix_ui::InputState& input = s.input;
        for (std::size_t i = 0; i < input.events.size(); ++i) {
            const auto* key = std::get_if<tessix_ui::event::KeyEvent>(&input.events[i]);
            // Skips releases and keys another widget has taken. The index is compared with the
            // size of the consumed list first, since that list may be shorter than the events.
            if (key == nullptr || !key->pressed || (i < input.consumed.size() && input.consumed[i])) {
                continue;
            }
            if (key->modifiers.alt || key->modifiers.ctrl || key->modifiers.super) {
                continue;
            }
            // Several presses in one frame add up: the second starts from the result of the first,
            // so two ArrowRight presses from 0.50 on 0..1 give 0.52.
            const double current = value.value_or(range->clamp(from));
            // Shift makes arrow steps five times finer, 0.2 % of the span instead of 1 %. The page
            // keys keep their 5 % either way.
            const double step = range->span() * (key->modifiers.shift ? 0.002 : 0.01);
            std::optional<double> next;
            switch (key->key) {
            case tessix_ui::Key::ArrowUp:
            case tessix_ui::Key::ArrowRight: next = current + step; break;
            case tessix_ui::Key::ArrowDown:
            case tessix_ui::Key::ArrowLeft: next = current - step; break;
            case tessix_ui::Key::PageUp: next = current + range->span() * 0.05; break;
            case tessix_ui::Key::PageDown: next = current - range->span() * 0.05; break;
            case tessix_ui::Key::Home: next = range->min(); break;
            case tessix_ui::Key::End: next = range->max(); break;
            default: break;
            }
            // Keys that don't belong to the slider leave `next` empty and stay available to
            // others. A slider key is consumed even at the end of the range, where the value can't
            // move.
            if (next) {
                value = std::clamp(*next, range->min(), range->max());
                if (i < input.consumed.size()) {
                    input.consumed[i] = true;
                }
            }
        }
        if (!value) {
            return std::nullopt;
        }
        return static_cast<float>(*value);
    });
}

// Applies input before painting, so the new value is visible in the same pass. `slider.value` must
// not be null: it is dereferenced even when the slider is disabled or has no valid range.
tessix_ui::Response settings_slider(const SliderSpec& slider, tessix_ui::Ui& ui) {
    const std::optional<tessix_studio_kit::FaderRange> range = tessix_studio_kit::FaderRange::make(slider.min, slider.max);
    const float available = ui.available_size().x;
    float width = slider.fixed_width ? std::min(*slider.fixed_width, available) : available;
    // The minimum is applied last, so it wins over both the fixed width and the available room:
    // with 80 points free the slider still takes 96.
    width = std::max(width, 96.0f);
    const tessix_ui::Id id = ui.make_id(slider.id);
    // Without a valid range the slider still takes its space but reacts to hovering alone.
    const tessix_ui::Sense sense = range ? tessix_ui::Sense::click_and_drag() : tessix_ui::Sense::hover();
    tessix_ui::Response response = ui.allocate_exact_size({width, 38.0f}, sense, id);
    const Rect rect = response.rect;
    // The inset of 6 points is half the knob's width, so the knob stays inside the rect at both
    // ends. paint_settings_slider computes the same start and length; if the two differ, the knob
    // no longer sits under the pointer.
    const float track_start = rect.min.x + 6.0f;
    const float track_length = std::max(rect.width() - 12.0f, 20.0f);
    const tessix_ui::Context& ctx = ui.ctx();
    float& stored = *slider.value;
    const bool editable = range.has_value() && ui.is_enabled();
    if (editable) {
        // Taking focus on a click or at the start of a drag lets the keys continue from where the
        // pointer left the value.
        if (response.clicked || response.drag_started) {
            tessix_kit::request_focus(ctx, id);
        }
        const auto [pointer_pos, shift] = ctx.read([](const tessix_ui::ContextState& s) {
            return std::pair{s.input.pointer.pos, s.input.modifiers.shift};
        });
        // A click made with the keyboard is left out, as it would set the value from wherever the
        // pointer happens to rest. The start of a drag counts as dragging, so the first pass
        // already moves the value.
        const SliderPointer pointer{.double_clicked = response.double_clicked,
                                    .dragged = response.dragged || response.drag_started,
                                    .clicked = response.clicked && !response.keyboard_activated,
                                    .shift = shift,
                                    .x = pointer_pos ? std::optional(pointer_pos->x) : std::nullopt,
                                    .drag_dx = response.drag_delta.x};
        std::optional<float> next = slider_pointer_edit(slider, stored, pointer, track_start, track_length);
        if (ctx.has_focus(id)) {
            // Requests both arrow axes for the focused slider, since slider_key_step uses all four
            // arrows to change the value.
            ctx.set_focus_lock_filter(id, tessix_ui::EventFilter{.horizontal_arrows = true, .vertical_arrows = true});
            // Keys start from the pointer's result if there is one, so both inputs of the same
            // pass count.
            if (std::optional<float> keyed = slider_key_step(ctx, slider, next.value_or(stored))) {
                next = keyed;
            }
        }
        // Compares bits, so setting an identical value doesn't report a change, while 0.0 and -0.0
        // count as different. A result that isn't finite is never stored.
        if (next && std::isfinite(*next) && std::bit_cast<std::uint32_t>(*next) != std::bit_cast<std::uint32_t>(stored)) {
            stored = *next;
            response.changed = true;
        }
    }
    // A value that is not finite shows clamped into the range.
    const float shown = range ? static_cast<float>(range->clamp(stored)) : 0.0f;
    const std::string value_text = tessix_kit::format_number(shown, slider.format.decimals, slider.format.unit,
                                                             slider.format.explicit_plus, slider.format.custom);
    // The callback owns copies of its strings, so it doesn't depend on the slider's label view
    // staying alive.
    ctx.describe_widget(id, ui.layer(), rect, [label = std::string(slider.label), value_text, enabled = editable] {
        return tessix_ui::WidgetInfo{.role = tessix_ui::AccessRole::Label,
                                     .enabled = enabled,
                                     .selected = std::nullopt,
                                     .label = label,
                                     .value = tessix_ui::AccessValue{value_text},
                                     .previous_value = std::nullopt,
                                     .second_text = std::nullopt};
    });
    // Only the painting is skipped when out of view; input and the widget's description have been
    // handled by now.
    if (ui.is_rect_visible(rect)) {
        paint_settings_slider(ui, slider, rect, shown, response.hovered, response.dragged, ctx.has_focus(id));
    }
    return response;
}

// Draws `shown` and never reads `slider.value`, so the caller must pass a value already clamped to
// the range.
void paint_settings_slider(tessix_ui::Ui& ui, const SliderSpec& slider, Rect rect, float shown, bool hovered, bool dragged,
                           bool focused) {
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const tessix_ui::Painter& p = ui.painter();
    const std::optional<tessix_studio_kit::FaderRange> range = tessix_studio_kit::FaderRange::make(slider.min, slider.max);
    // Value and label on the top line.
    const float top_y = rect.min.y + 8.0f;
    const std::string value_text = tessix_kit::format_number(shown, slider.format.decimals, slider.format.unit,
                                                             slider.format.explicit_plus, slider.format.custom);
    // The value is painted before the label because its measured width decides how much room the
    // label gets: 300 points wide with a 30 point value leaves 260.
    const Rect value_rect = tessix_kit::paint_text_at(p, {rect.max.x, top_y}, tessix_kit::Anchor2::right_center(),
                                                      value_text, tessix_ui::FontId::proportional(11.0f), theme.text_muted);
    const float label_room = std::max(rect.width() - value_rect.width() - 10.0f, 16.0f);
    const Rect label_clip{{rect.min.x, rect.min.y}, {rect.min.x + label_room, rect.min.y + 16.0f}};
    // Intersected with the painter's own clip, so a long label is cut before the value and still
    // can't draw outside the surrounding area.
    tessix_kit::paint_text_at(p.with_clip_rect(label_clip.intersect(p.clip_rect())), {rect.min.x, top_y},
                              tessix_kit::Anchor2::left_center(), slider.label, tessix_ui::FontId::proportional(12.0f),
                              theme.text);
    // Track.
    const float track_start = rect.min.x + 6.0f;
    const float track_length = std::max(rect.width() - 12.0f, 20.0f);
    // In the 38 point row the track's centre lies 28 points down and the knob spans 19.5 to 36.5,
    // clear of the label strip, which ends at 16.
    const float line_y = rect.max.y - 10.0f;
    const Rect track{{track_start, line_y - 2.2f}, {track_start + track_length, line_y + 2.2f}};
    p.rect_filled(track, CornerRadius::same(2), slider_track_color(theme));
    const Color32 tick = theme.text_muted.gamma_multiply(0.32f);
    // Ticks stand at quarters of the track's length, whatever the range is, and end just above the
    // track.
    for (const float at : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        const float x = track_start + at * track_length;
        p.line_segment({x, line_y - 4.2f}, {x, line_y - 2.6f}, {1.0f, tick});
    }
    // Without a range no value has a position, so the label, value text, track and ticks are all
    // that is drawn.
    if (!range) {
        return;
    }
    const auto x_of = [&](float v) { return track_start + range->fraction(v) * track_length; };
    if (slider.reset_value) {
        const float x = x_of(*slider.reset_value);
        p.line_segment({x, line_y - 6.0f}, {x, line_y + 6.0f}, {1.1f, theme.text_muted.gamma_multiply(0.6f)});
    }
    const float value_x = x_of(shown);
    // Signed sliders fill from zero towards the value instead of from the left end: on -12..12 a
    // value of 6 fills from the middle to three quarters of the track.
    const float from_x = slider.format.explicit_plus ? track_start + range->zero_fraction() * track_length : track_start;
    // Very short fills are left out. The signed case uses the absolute distance because its fill
    // can run to either side.
    const bool draw_fill =
        slider.format.explicit_plus ? std::abs(value_x - from_x) > 0.75f : value_x - track_start > 1.0f;
    if (draw_fill) {
        const Rect fill{{std::min(from_x, value_x), track.min.y}, {std::max(from_x, value_x), track.max.y}};
        // Alpha is set to 255 before scaling, so the halo's strength depends on the factor here
        // and not on the accent's own alpha.
        const Color32 halo = Color32{theme.accent.r, theme.accent.g, theme.accent.b, 255}.gamma_multiply(
            (theme.dark ? 36.0f : 22.0f) / 255.0f);
        p.rect_filled(fill.expand(1.5f), CornerRadius::same(3), halo);
        p.rect_filled(fill, CornerRadius::same(2), theme.accent);
    }
    // Knob.
    const Rect knob = Rect::from_center_size({value_x, line_y}, {12.0f, 17.0f});
    const CornerRadius knob_radius = CornerRadius::same(4);
    const Color32 knob_fill = theme.dark ? tessix_kit::mix_color(theme.raised, theme.hover, 0.6f) : theme.raised;
    tessix_kit::paint_inner_stroke(p, knob.expand(1.0f), knob_radius, theme.border.gamma_multiply(0.5f));
    tessix_kit::paint_surface(p, knob, knob_radius, knob_fill);
    tessix_kit::paint_inset_highlight(p, knob, knob_radius,
                                      Color32::white().gamma_multiply((theme.dark ? 22.0f : 110.0f) / 255.0f));
    const Color32 border = (hovered || dragged) ? theme.accent : tessix_kit::mix_color(knob_fill, theme.border, 0.65f);
    p.rect_stroke(knob, knob_radius, {1.0f, border});
    p.line_segment({value_x, knob.min.y + 3.5f}, {value_x, knob.max.y - 3.5f},
                   {1.5f, dragged ? theme.accent : theme.text});
    // Lies 1.5 points outside the allocated rect, so the space around the slider needs that much
    // room for the ring to show whole.
    if (focused) {
        p.rect_stroke(rect.expand(1.5f), CornerRadius::same(6), {1.5f, theme.accent});
    }
}

// Two modes share one id: a NumberTyping entry in memory means the editor is open, otherwise the
// field is draggable. `min` must not exceed `max`, as std::clamp requires. A value that is out of
// range or not finite is shown corrected but is not written until the user edits it.
bool drag_number_field(tessix_ui::Ui& ui, std::string_view id, double& value, double min, double max,
                       std::uint32_t decimals, double speed) {
    const tessix_ui::Id field_id = ui.make_id(id);
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const double shown = std::clamp(std::isfinite(value) ? value : min, min, max);
    std::string text = fmt::format("{:.{}f}", shown, decimals);
    // Drops trailing zeros, so 2.50 reads 2.5 and 3.00 reads 3. Looking for the point first
    // protects whole numbers: 100 with no decimals keeps its zeros.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    const float width = std::max(ui.ctx().fonts()->text_width(text, tessix_ui::FontId::proportional(13.0f)) + 20.0f, 52.0f);
    const tessix_ui::Context& ctx = ui.ctx();
    const tessix_ui::Id typing_id = field_id.with("lorvi-typing");
    // This is a copy of the stored entry, so whatever the editor changes in it has to be inserted
    // again at the end of the pass.
    if (std::optional<NumberTyping> typing = tessix_kit::memory_get<NumberTyping>(ctx, typing_id)) {
        // Typing: an editor in the field's place; Enter, or the keyboard
        // going elsewhere, takes the number (clamped, rounded to the
        // field's decimals), Escape leaves the value as it was.
        const Rect rect = ui.allocate_exact_size({std::max(width, 72.0f), 24.0f}, tessix_ui::Sense::hover(), field_id).rect;
        const tessix_ui::Id editor_id = typing_id.with("text");
        // Until the editor has the keyboard, focus is requested again and the whole text is
        // selected: "60" gets anchor 0 and cursor 2, so the first digit typed replaces the old
        // number.
        if (!typing->focused) {
            ctx.focus_request(editor_id);
            tessix_ui::TextEditState state;
            state.anchor = 0;
            state.cursor = text_chars(typing->text);
            tessix_ui::SingleLineEdit::store_state(ctx, editor_id, std::move(state));
        }
        ui.painter().rect(rect, CornerRadius::same(5), theme.raised, {1.0f, theme.accent});
        tessix_ui::Ui field = ui.child_ui(rect.expand2(Vec2{-7.0f, -3.0f}), tessix_ui::Layout::horizontal(), typing_id.with("ui"));
        (void)tessix_ui::SingleLineEdit(typing->text)
            .with_id(editor_id)
            .with_font(tessix_ui::FontId::proportional(13.0f))
            .with_text_color(theme.text)
            .show(field);
        // Read after the editor has been shown, since showing it can change who holds the focus.
        const bool focused = ctx.has_focus(editor_id);
        // Both keys are taken only while the editor has focus. Escape is checked before Enter and
        // wins if both arrive in one pass.
        const bool cancel = focused && tessix_kit::consume_escape(ctx);
        const bool enter = focused && tessix_kit::consume_plain_key(ctx, tessix_ui::Key::Enter);
        // Needs earlier focus; otherwise the first pass, still waiting for it, would close the
        // editor at once.
        const bool left = typing->focused && !focused;
        if (cancel) {
            tessix_kit::memory_remove<NumberTyping>(ctx, typing_id);
            ctx.surrender_focus(editor_id);
            return false;
        }
        if (enter || left) {
            tessix_kit::memory_remove<NumberTyping>(ctx, typing_id);
            // When the keyboard has already gone elsewhere there is nothing to give up.
            if (focused) ctx.surrender_focus(editor_id);
            const std::optional<double> typed = typed_number(typing->text);
            // Text that is no number closes the editor and keeps the old value, as Escape does.
            if (!typed) return false;
            const double scale = std::pow(10.0, static_cast<double>(decimals));
            // Clamped again because rounding can step over a limit: with one decimal and a maximum
            // of 1.25, 1.25 rounds to 1.3 and must come back to 1.25.
            const double next = std::clamp(std::round(std::clamp(*typed, min, max) * scale) / scale, min, max);
            if (next == value) return false;
            value = next;
            return true;
        }
        typing->focused = typing->focused || focused;
        // Stores the edited text and the focus flag for the next pass; without this each pass
        // would start again from the old text.
        tessix_kit::memory_insert(ctx, typing_id, std::move(*typing));
        return false;
    }
    tessix_ui::Response response = ui.allocate_exact_size({width, 24.0f}, tessix_ui::Sense::click_and_drag(), field_id);
    // A click without a drag types a number instead.
    if (ui.is_enabled() && response.clicked && !response.dragged) {
        // The entry takes effect in the next pass, where the branch above finds it; this pass
        // still draws the plain field, hence the repaint request.
        tessix_kit::memory_insert(ctx, typing_id, NumberTyping{text, false});
        ctx.request_repaint();
    }
    const tessix_ui::Id carry_id = field_id.with("lorvi-drag-carry");
    bool changed = false;
    if (ui.is_enabled() && (response.dragged || response.drag_started)) {
        ctx.set_cursor_icon(tessix_ui::CursorIcon::ResizeHorizontal);
        // The first pass of a drag starts from the shown value, later ones from the carry. From 60
        // at 0.25 a point, moves of one point give 60.25 and then 60.5, which rounds to 61 while
        // the carry stays at 60.5.
        const double base = tessix_kit::memory_get<DragFieldCarry>(ctx, carry_id).value_or(DragFieldCarry{shown}).value;
        // Clamping the carry itself means a drag past the limit builds up no surplus: turning back
        // moves the number straight away.
        const double moved = std::clamp(base + static_cast<double>(response.drag_delta.x) * speed, min, max);
        tessix_kit::memory_insert(ctx, carry_id, DragFieldCarry{moved});
        const double scale = std::pow(10.0, static_cast<double>(decimals));
        const double next = std::clamp(std::round(moved * scale) / scale, min, max);
        if (next != value) {
            value = next;
            changed = true;
        }
    } else {
        // Forgets the fraction once the drag ends, so the next drag starts from the value as it is
        // then.
        tessix_kit::memory_remove<DragFieldCarry>(ctx, carry_id);
    }
    ctx.describe_widget(field_id, ui.layer(), response.rect, [text] {
        return tessix_ui::WidgetInfo{.role = tessix_ui::AccessRole::Label,
                                     .enabled = true,
                                     .selected = std::nullopt,
                                     .label = text,
                                     .value = tessix_ui::AccessValue{text},
                                     .previous_value = std::nullopt,
                                     .second_text = std::nullopt};
    });
    if (ui.is_rect_visible(response.rect)) {
        const tessix_ui::Painter& p = ui.painter();
        p.rect(response.rect, CornerRadius::same(5), theme.raised,
               {1.0f, response.hovered || response.dragged ? theme.accent : theme.border});
        tessix_kit::paint_text_at(p, response.rect.center(), tessix_kit::Anchor2::center_center(), text,
                                  tessix_ui::FontId::proportional(13.0f), theme.text);
    }
    return changed;
}

// The byte goes through a double for the field and back. The cast loses nothing: with no decimals
// and limits of 21 and 108 the field returns whole numbers that fit. At 0.25 a point, one step
// takes four points of dragging.
bool staff_split_row(tessix_ui::Ui& ui, std::uint8_t& staff_split, tessix_kit::UiLanguage language) {
    bool changed = false;
    ui.horizontal([&](tessix_ui::Ui& row) {
        row.label(catalog_text(language, "analysis.split"));
        double value = std::clamp<double>(staff_split, 21.0, 108.0);
        if (drag_number_field(row, "lorvi-split", value, 21.0, 108.0, 0, 0.25)) {
            staff_split = static_cast<std::uint8_t>(value);
            changed = true;
        }
        // Reads the split after the field has written it, so the pitch name follows a drag in the
        // same pass.
        row.label(pitch_name(staff_split));
    });
    return changed;
}

tessix_kit::SettingsRowResponse language_row(tessix_ui::Ui& ui, std::string_view id) {
    const tessix_ui::Context& ctx = ui.ctx();
    const tessix_kit::UiLanguage active = tessix_kit::active_language(ctx);
    // The language's number is the index into the names, so their order must match the enum. A
    // number beyond the list selects the last name instead of reading past the end.
    std::size_t chosen = std::min<std::size_t>(static_cast<std::size_t>(active), kSettingsLanguageNames.size() - 1);
    std::vector<tessix_kit::SelectOption> options;
    for (const std::string_view name : kSettingsLanguageNames) {
        options.emplace_back(name);
    }
    // The control callback writes `chosen` by reference, and its return value becomes the row's
    // `changed`, which is checked below.
    tessix_kit::SettingsRowResponse row = tessix_kit::SettingsRow::show_with_icon(
        ui, tessix_kit::IconKind{196}, tessix_kit::kit_catalog_lookup(active, "language.label"), std::nullopt,
        [&](tessix_ui::Ui& control) {
            tessix_kit::SelectField field(ctx, id);
            field.width(std::min(300.0f, control.available_size().x));
            return field.show_index(control, chosen, options).changed;
        });
    if (row.changed && chosen < kSettingsLanguageNames.size()) {
        // Written to the context and not to the caller; the row's own label was looked up before
        // this, in the previous language.
        tessix_kit::store_language_selection(ctx, static_cast<tessix_kit::UiLanguage>(chosen));
    }
    return row;
}

namespace {

// How the appearance segments are laid out so that no label loses letters.
struct AppearanceFit {
    bool beside = true;  // beside the label, as a settings row of the width lays out
    bool icons = true;
    std::array<tessix_kit::Segment, 3> plain;  // the segments without their icons
};

// The width a segmented control needs to show every label whole (its 12.5
// point labels and its rim of 2 points each side).
float segments_width(tessix_ui::Ui& ui, std::span<const tessix_kit::Segment> segments) {
    float sum = 4.0f;
    for (const float w : tessix_kit::segment_widths(ui, segments, tessix_ui::FontId::proportional(12.5f))) sum += w;
    return sum;
}

// Tries the layouts in order of preference: beside with icons, beside without, then stacked with
// icons, then stacked without. At 400 points side by side, the room is 400 - 192 - 12 = 196:
// segments needing 230 with icons and 180 without lose the icons, but if they need 210 without,
// they go under the label and keep them.
AppearanceFit appearance_fit(tessix_ui::Ui& ui, const std::array<tessix_kit::Segment, 3>& segments) {
    AppearanceFit fit;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        fit.plain[i] = segments[i];
        fit.plain[i].icon = tessix_kit::kNoIcon;
    }
    const float width = std::max(ui.available_size().x, 0.0f);
    // The room a settings row of this width leaves its control (the label
    // column and the gap of 12 points before the control).
    const bool side_by_side = width >= tessix_kit::settings_row_side_by_side_width(false);
    // The label column takes 48 % of the width but at least 120 points, a minimum that applies
    // below 250. Where the row doesn't lay out side by side, the control has the full width to
    // itself.
    const float room = side_by_side ? width - std::max(0.48f * width, 120.0f) - 12.0f : width;
    const float with_icons = segments_width(ui, segments);
    const float without = segments_width(ui, fit.plain);
    if (with_icons <= room) return fit;
    if (without <= room) {
        fit.icons = false;
        return fit;
    }
    // Under the label the segments have the whole width.
    fit.beside = false;
    // If the labels don't fit even here, the icons are still dropped, as the narrowest form there
    // is.
    fit.icons = with_icons <= width;
    return fit;
}

}  // namespace

tessix_ui::Response appearance_row(tessix_ui::Ui& ui, std::string_view id, tessix_kit::ThemeMode& appearance) {
    const tessix_kit::UiLanguage active = tessix_kit::active_language(ui.ctx());
    // The order must match the numbers of ThemeMode, because the selected index is cast straight
    // back to it.
    const std::array<tessix_kit::Segment, 3> segments = {
        tessix_kit::Segment{tessix_kit::kit_catalog_lookup(active, "appearance.system"), tessix_kit::IconKind{202}, true},
        tessix_kit::Segment{tessix_kit::kit_catalog_lookup(active, "appearance.light"), tessix_kit::IconKind{200}, true},
        tessix_kit::Segment{tessix_kit::kit_catalog_lookup(active, "appearance.dark"), tessix_kit::IconKind{201}, true}};
    const auto raw = static_cast<std::size_t>(appearance);
    // A stored mode outside the three segments is treated as the first one; `appearance` itself is
    // not corrected until the user picks a segment.
    std::size_t selected = raw < segments.size() ? raw : 0;
    // Declared outside the card's callback so that its result is still there after the card has
    // been drawn.
    tessix_kit::SettingsRowResponse row;
    tessix_kit::CardFrame card;
    card.with_id_salt(ui.make_id(id).with("card"));
    const tessix_kit::CardResponse framed = card.show(ui, [&](tessix_ui::Ui& inside) {
        // The segments keep their labels whole: where the laid-out labels
        // do not fit beside the label column (long translations), the
        // segments lose their icons, and where even that does not fit, they
        // stand under the label across the card.
        const std::string_view label = tessix_kit::kit_catalog_lookup(active, "appearance.label");
        const AppearanceFit fit = appearance_fit(inside, segments);
        // Refers to the local arrays without copying, which works because the control below runs
        // before this callback ends.
        const std::span<const tessix_kit::Segment> shown = fit.icons ? std::span(segments) : std::span(fit.plain);
        const auto control = [&](tessix_ui::Ui& at) {
            return tessix_kit::SegmentedControl(id).show(at, selected, shown).changed;
        };
        if (fit.beside) {
            row = tessix_kit::SettingsRow::show(inside, label, std::nullopt, control);
        } else {
            row = tessix_kit::SettingsRow::show_stacked(inside, label, std::nullopt, control);
        }
        row.response.on_hover_text(std::string(tessix_kit::kit_catalog_lookup(active, "appearance.system_hint")));
    });
    // This is the card frame's response, which knows nothing of the segments, so `changed` is set
    // by hand below.
    tessix_ui::Response response = framed.frame;
    if (row.changed && selected < segments.size()) {
        appearance = static_cast<tessix_kit::ThemeMode>(selected);
        response.changed = true;
    }
    return response;
}

// Changes go straight into `view`; the one thing sent through `actions` is applying the split.
void settings_dialog_body(tessix_ui::Ui& ui, WorkspaceViewState& view, const PageModel& page,
                          std::vector<UiAction>& actions) {
    // Taken once at the start, so the texts below keep one language for the whole pass even if the
    // user switches it in between; the new one is used from the next pass.
    const tessix_kit::UiLanguage language = view.language;
    appearance_row(ui, "lorvi-appearance", view.appearance);
    language_row(ui, "lorvi-language");
    // Must come after language_row, which stores a new choice in the context and not in the view.
    view.language = tessix_kit::active_language(ui.ctx());
    (void)settings_slider(sensitivity_slider_spec(view.sensitivity, catalog_text(language, "analysis.sensitivity")), ui);
    staff_split_row(ui, view.staff_split, language);
    ui.label(catalog_text(language, "analysis.split_hint"));
    // While a job is present the button is not drawn, so no split edit can be queued from here;
    // the split field itself stays editable.
    if (!page.job) {
        if (tessix_kit::KitButton::primary(catalog_text(language, "analysis.apply_split"))
                .with_size(tessix_kit::ButtonSize::Medium)
                .show(ui)
                .clicked) {
            // Queues the edit for the caller to carry out. The split row has already run, so the
            // command holds a number changed in this same pass.
            actions.push_back(UiAction{UiAction::Edit{
                lorvane_engine::EditCommand{lorvane_engine::EditCommand::SetSplit{view.staff_split}}}});
            view.show_settings = false;
        }
    }
}

}  // namespace lorvane
