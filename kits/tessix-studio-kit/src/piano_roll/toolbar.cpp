/*
 * Draws the piano roll's toolbar in one left-to-right pass and writes each control's change
 * straight into PianoRollState. Time zoom goes through TimeViewport, so the toolbar and the roll
 * share its rules, while framing the selection is only reported to the caller through the return
 * value. Controls are laid out in a fixed order, and the row ends early when too little width
 * remains. The velocity colours and the Alt-wheel change of row height live here too.
 */
#include "tessix_studio_kit/piano_roll/toolbar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/select.hpp"
#include "tessix_kit/components/settings_row.hpp"
#include "tessix_kit/components/toggles.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/number_text.hpp"
#include "tessix_kit/icons/icon_kinds.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/piano_roll/widget.hpp"

namespace tessix_studio_kit {

using tessix_ui::Color32;
using tessix_ui::ContextState;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// Stops run from quiet to loud and sit at velocities 34, 64, 94 and 124; velocity_color mixes
// between neighbours. Both themes need the same number of stops.
constexpr std::array<Color32, 4> kDarkVelocityStops = {Color32::from_hex(0x5684F8), Color32::from_hex(0x12DAAE),
                                                       Color32::from_hex(0xF8C222), Color32::from_hex(0xF63A60)};
constexpr std::array<Color32, 4> kLightVelocityStops = {Color32::from_hex(0x385ECE), Color32::from_hex(0x0A9C80),
                                                        Color32::from_hex(0xD08C06), Color32::from_hex(0xD62048)};

// A one-line text cell of the toolbar row, as tall as the row.
void toolbar_text_cell(Ui& ui, std::string_view text, float size, Color32 color) {
  const tessix_ui::FontId font = tessix_ui::FontId::proportional(size);
  // The width is rounded up so that the cell is not narrower than its text. Space is taken even
  // when the cell is clipped, which keeps the later controls in place.
  const float w = std::ceil(tessix_kit::measure_text_width(ui.painter(), text, font));
  const tessix_ui::Response r = ui.allocate_exact_size({w, kRollToolbarHeight}, tessix_ui::Sense::hover());
  if (ui.is_rect_visible(r.rect)) {
    tessix_kit::paint_text_at(ui.painter(), {r.rect.min.x, r.rect.center().y}, tessix_kit::Anchor2::left_center(), text,
                              font, color);
  }
}

// A separator when x + 10 points of width remain; false ends the row.
bool toolbar_gap(Ui& ui, float x) {
  if (ui.available_size().x < x + 10.0f) return false;
  (void)tessix_kit::toolbar_separator(ui);
  return true;
}

bool clicked(const tessix_ui::Response& r) { return r.clicked; }

}  // namespace

// Velocity 79 gives (79 - 34) / 90 * 3 = 1.5, halfway between the second and third stops. Below 34
// and above 124 the end colours hold.
Color32 velocity_color(int velocity, bool dark) {
  const std::array<Color32, 4>& stops = dark ? kDarkVelocityStops : kLightVelocityStops;
  const double v = std::clamp(velocity, 1, 127);
  const double x = std::clamp((v - 34.0) / 90.0, 0.0, 1.0) * 3.0;
  // From velocity 124 up x is exactly 3; capping the index at 2 then mixes the last pair fully to
  // its end instead of reading past the array.
  const int i = std::min(static_cast<int>(std::floor(x)), 2);
  return tessix_kit::mix_color(stops[static_cast<std::size_t>(i)], stops[static_cast<std::size_t>(i) + 1],
                               static_cast<float>(x - i));
}

std::string_view snap_division_label(SnapDivision division, const tessix_kit::TextCatalog& catalog) {
  switch (division) {
    case SnapDivision::Off: return tessix_kit::catalog_lookup(catalog, "roll.off");
    case SnapDivision::Quarter: return "1/4";
    case SnapDivision::Eighth: return "1/8";
    case SnapDivision::Sixteenth: return "1/16";
    case SnapDivision::ThirtySecond: return "1/32";
    case SnapDivision::QuarterTriplet: return tessix_kit::catalog_lookup(catalog, "roll.qtrip");
    case SnapDivision::EighthTriplet: return tessix_kit::catalog_lookup(catalog, "roll.etrip");
    case SnapDivision::SixteenthTriplet: return tessix_kit::catalog_lookup(catalog, "roll.strip");
  }
  return "1/16";
}

// The zoom the window really has, after the minimum window width is applied. A roll of the minimum
// duration gives 1 whatever zoom is stored.
double effective_time_zoom(float zoom, double duration) {
  const double d = std::max(std::isnan(duration) ? kMinRollDuration : duration, kMinRollDuration);
  const double z = std::isnan(zoom) ? 1.0 : std::clamp(static_cast<double>(zoom), 1.0, 65536.0);
  return d / std::max(d / z, kMinRollDuration);
}

std::string zoom_readout_text(double z, tessix_kit::UiLanguage language, const tessix_kit::TextCatalog& catalog) {
  // Written as a negated comparison so that NaN also reads as the fitted view.
  if (!(z > 1.02)) return std::string(tessix_kit::catalog_lookup(catalog, "roll.fit"));
  std::string number;
  if (z < 9.9999995) {
    number = fmt::format("{:.1f}", z);
  } else {
    char buf[32];
    // From ten up the shortest text that reads back as the same float is used, so 16 prints
    // without decimals and 12.5 keeps one. Such text fits well within the buffer.
    const auto done = std::to_chars(buf, buf + sizeof buf, static_cast<float>(z));
    number.assign(buf, done.ptr);
  }
  // The separator is swapped only after formatting, because both number paths above write a point.
  return tessix_kit::localize_decimal_separator(language, number) + "\u00D7";
}

// Adds a disabled scope only when this button alone is disabled; inside a ui that is already
// disabled the button is shown as it is.
tessix_ui::Response toolbar_button(Ui& ui, bool enabled, const tessix_kit::KitButton& button) {
  if (enabled || !ui.is_enabled()) return button.show(ui);
  return ui.add_enabled_ui(false, [&](Ui& inner) { return button.show(inner); });
}

// The same rule as toolbar_button, for icon buttons.
tessix_ui::Response toolbar_icon_button(Ui& ui, bool enabled, const tessix_kit::IconButton& button) {
  if (enabled || !ui.is_enabled()) return button.show(ui);
  return ui.add_enabled_ui(false, [&](Ui& inner) { return button.show(inner); });
}

// Returns true only when the frame button was clicked in this pass. Everything else is applied to
// the state on the spot, so controls further right already see the changes made by those on the
// left.
bool piano_roll_toolbar(Ui& ui, const ToolbarInput& input, PianoRollState& state) {
  const tessix_ui::Context& ctx = ui.ctx();
  const tessix_kit::TextCatalog catalog = tessix_kit::kit_catalog(ctx);
  const tessix_kit::UiLanguage language = tessix_kit::active_language(ctx);
  const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
  const auto text = [&](std::string_view key) { return tessix_kit::catalog_lookup(catalog, key); };
  bool frame = false;
  // 1. Tool switch.
  if (input.editable) {
    const std::array<tessix_kit::Segment, 2> segments = {tessix_kit::Segment{text("roll.select")},
                                                         tessix_kit::Segment{text("roll.draw")}};
    // The switch works on an index, 0 for select and 1 for draw, matching the order of the
    // segments.
    std::size_t selected = state.tool == RollTool::Draw ? 1 : 0;
    const tessix_ui::Response r = tessix_kit::SegmentedControl("tool").show(ui, selected, segments);
    r.on_hover_text(std::string(text("roll.tools")));
    if (r.changed) state.tool = selected == 1 ? RollTool::Draw : RollTool::Select;
    ui.add_space(4.0f);
    // 2. Snap.
    toolbar_text_cell(ui, text("roll.snap"), 12.0f, theme.text_muted);
    // The empty labels are placeholders filled in by the loop below. Position i stands for the
    // SnapDivision with value i, so the enum has to run from 0 without gaps.
    std::array<tessix_kit::SelectOption, kSnapDivisionCount> options = {
        tessix_kit::SelectOption{""}, tessix_kit::SelectOption{""}, tessix_kit::SelectOption{""},
        tessix_kit::SelectOption{""}, tessix_kit::SelectOption{""}, tessix_kit::SelectOption{""},
        tessix_kit::SelectOption{""}, tessix_kit::SelectOption{""}};
    for (int i = 0; i < kSnapDivisionCount; ++i) {
      options[static_cast<std::size_t>(i)].label = snap_division_label(static_cast<SnapDivision>(i), catalog);
    }
    std::size_t division = static_cast<std::size_t>(state.snap);
    tessix_kit::SelectField field(ctx, "snap");
    field.width(104.0f).popup_width(200.0f);
    const tessix_ui::Response s = field.show_index(ui, division, options);
    s.on_hover_text(std::string(text("roll.snap_hint")));
    // The index is checked against the count before the cast, so state.snap does not receive a
    // value outside the list.
    if (s.changed && division < static_cast<std::size_t>(kSnapDivisionCount)) {
      state.snap = static_cast<SnapDivision>(division);
    }
    // Nothing can have asked for framing yet, hence a plain false when the row ends here.
    if (!toolbar_gap(ui, 238.0f)) return false;
  }
  // 3. Zoom readout.
  const double z = effective_time_zoom(state.zoom, input.duration);
  const std::string readout = zoom_readout_text(z, language, catalog);
  // 4. Zoom out.
  tessix_kit::IconButton out_button;
  out_button.icon = tessix_kit::icon::zoom_out;
  out_button.tooltip = text("roll.zoom_out");
  // Steps from the effective zoom, not the stored one, so a click takes effect at once even if the
  // stored value lies beyond what the minimum window width allows. Anchor 0.5 holds the middle of
  // the view.
  if (clicked(out_button.show(ui))) TimeViewport::scroll_for_zoom(state, input.duration, z / 1.5, 0.5);
  // 5. Reset.
  tessix_kit::KitButton reset = tessix_kit::KitButton::ghost(readout);
  // Shorter readouts still take 84 points, which stops the zoom-in button from shifting under the
  // pointer as the digits change.
  reset.with_min_width(84.0f);
  const tessix_ui::Response rr = reset.show(ui);
  rr.on_hover_text(std::string(text("roll.reset_zoom")));
  if (clicked(rr)) {
    state.zoom = 1.0f;
    state.scroll = 0.0f;
    state.row_height = 16.0f;
    // Clearing this flag marks the roll as not yet placed; pitch_viewport_offset centres on the
    // notes when it is told a roll is not initialized.
    state.initialized = false;
  }
  // 6. Zoom in.
  tessix_kit::IconButton in_button;
  in_button.icon = tessix_kit::icon::zoom_in;
  in_button.tooltip = text("roll.zoom_in");
  if (clicked(in_button.show(ui))) TimeViewport::scroll_for_zoom(state, input.duration, z * 1.5, 0.5);
  // 7. Frame.
  tessix_kit::IconButton frame_button;
  frame_button.icon = tessix_kit::icon::fullscreen;
  frame_button.tooltip = text("roll.frame");
  // Framing rewrites zoom, scroll and row height, so it is held back while a gesture is under way
  // and when nothing is selected.
  const bool can_frame = input.selection != nullptr && input.selection->count() != 0 && !state.is_interacting();
  if (clicked(toolbar_icon_button(ui, can_frame, frame_button)) && can_frame) frame = true;
  // 8. Scrubber.
  time_pan_control(ui, input.roll_id, state, state.zoom);
  // The frame click may already have happened, so its result has to be passed on when the row ends
  // here.
  if (!toolbar_gap(ui, 100.0f)) return frame;
  // 9.-11. Row height.
  tessix_kit::IconButton shorter;
  shorter.icon = tessix_kit::icon::minus;
  shorter.tooltip = text("roll.shorter");
  if (clicked(shorter.show(ui))) state.row_height = std::clamp(state.row_height - 2.0f, kMinRowHeight, kMaxRowHeight);
  // Shows the height after the minus button but before the plus button, so a click on plus is read
  // here one pass later.
  toolbar_text_cell(ui, fmt::format("{}px", static_cast<long>(std::lround(state.row_height))), 11.0f,
                    theme.text_muted);
  tessix_kit::IconButton taller;
  taller.icon = tessix_kit::icon::plus;
  taller.tooltip = text("roll.taller");
  if (clicked(taller.show(ui))) state.row_height = std::clamp(state.row_height + 2.0f, kMinRowHeight, kMaxRowHeight);
  // 12. Velocity legend.
  if (input.velocity_colors && ui.available_size().x >= 140.0f) {
    ui.add_space(6.0f);
    struct LegendEntry {
      std::string_view label;
      int velocity;
    };
    // 64, 94 and 124 fall exactly on the second to fourth colour stops, and 32 lies below the
    // first, so the swatches show the four pure colours.
    constexpr std::array<LegendEntry, 4> legend = {
        LegendEntry{"pp", 32}, LegendEntry{"mp", 64}, LegendEntry{"mf", 94}, LegendEntry{"ff", 124}};
    for (const LegendEntry& e : legend) {
      const tessix_ui::Response sw = ui.allocate_exact_size({7.0f, kRollToolbarHeight}, tessix_ui::Sense::hover());
      const Rect swatch = Rect::from_center_size(sw.rect.center(), {7.0f, 7.0f});
      if (ui.is_rect_visible(swatch)) {
        ui.painter().rect_filled(swatch, tessix_ui::CornerRadius::same(2), velocity_color(e.velocity, theme.dark));
      }
      toolbar_text_cell(ui, e.label, 10.0f, theme.text_muted);
    }
  }
  // 13. Hint.
  std::string_view hint_key = "roll.edit_hint";
  if (!input.editable) {
    hint_key = "roll.view_hint";
  } else if (state.tool == RollTool::Draw) {
    hint_key = "roll.draw_hint";
  } else if (input.selection != nullptr && input.selection->kind() == RollSelection::Kind::Many) {
    hint_key = "roll.select_hint";
  }
  const std::string_view hint = text(hint_key);
  const tessix_ui::FontId hint_font = tessix_ui::FontId::proportional(11.0f);
  const float room = ui.available_size().x - 8.0f - ui.spacing().item_spacing.x;
  const float hint_width = std::ceil(tessix_kit::measure_text_width(ui.painter(), hint, hint_font));
  // The hint is shown whole or not at all. Its cell takes all the remaining room so that the text
  // can sit against the right end of the row.
  if (hint_width <= room && room > 0.0f) {
    const tessix_ui::Response cell = ui.allocate_exact_size({room, kRollToolbarHeight}, tessix_ui::Sense::hover());
    if (ui.is_rect_visible(cell.rect)) {
      tessix_kit::paint_text_at(ui.painter(), {cell.rect.max.x, cell.rect.center().y},
                                tessix_kit::Anchor2::right_center(), hint, hint_font, theme.text_muted);
    }
  }
  return frame;
}

// Gives the toolbar a child ui of its own, with an id taken from the roll so that fixed ids such
// as "tool" and "snap" stay apart between rolls. The clip keeps controls that overrun the row from
// painting outside it.
bool roll_toolbar(Ui& ui, const ToolbarInput& input, PianoRollState& state) {
  const Rect row = ui.allocate_space({std::max(ui.available_size().x, 120.0f), kRollToolbarHeight});
  Ui child = ui.child_ui(row, tessix_ui::Layout::horizontal(), input.roll_id);
  child.set_clip_rect(row.intersect(ui.clip_rect()));
  return piano_roll_toolbar(child, input, state);
}

// Returns true when the wheel movement was used to change the row height, even if the height was
// already at its limit.
bool row_height_wheel(Ui& ui, Rect roll_rect, PianoRollState& state) {
  if (!pointer_over_rect(ui, roll_rect)) return false;
  return ui.ctx().write([&](ContextState& s) {
    // Alt as held this frame, or as the wheel events carried it.
    bool alt = s.input.modifiers.alt;
    for (const tessix_ui::Event& e : s.input.events) {
      if (const auto* w = std::get_if<tessix_ui::event::Wheel>(&e)) alt = alt || w->modifiers.alt;
    }
    // The negated comparison rejects NaN along with tiny movements. Returning before the delta is
    // taken leaves ordinary scrolling to other code.
    if (!alt || !(std::abs(s.input.scroll_delta.y) > 0.1f)) return false;
    const float dy = s.input.take_scroll_delta().y;
    // A wheel movement of 40 points changes the row height by 2.
    state.row_height = std::clamp(state.row_height + 0.05f * dy, kMinRowHeight, kMaxRowHeight);
    return true;
  });
}

}  // namespace tessix_studio_kit
