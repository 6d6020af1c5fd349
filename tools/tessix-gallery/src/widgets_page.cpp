/*
 * Draws the kit's widgets on a dark left half and a light right half of the screen. widgets_page
 * makes one child Ui per half under its own theme: the dark one gets widgets_busiest_part and the
 * selection controls, the light one a split pane with cards, the same selection controls, callouts
 * and a status bar. Both halves work on one WidgetsPageState, so a chip chosen on one side is the
 * chosen one on the other too. The voice labels and the select options made from them are built on
 * first use and then reused in every frame.
 */
#include "widgets_page.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/callout.hpp"
#include "tessix_kit/components/card.hpp"
#include "tessix_kit/components/progress.hpp"
#include "tessix_kit/components/select.hpp"
#include "tessix_kit/components/settings_row.hpp"
#include "tessix_kit/components/split_pane.hpp"
#include "tessix_kit/components/status_bar.hpp"
#include "tessix_kit/components/text_field.hpp"
#include "tessix_kit/components/toggles.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_gallery {

using namespace tessix_ui;
using namespace tessix_kit;

namespace {

// Indexed by the same i as WidgetsPageState::fields, so the two must keep the same length of ten;
// index 9 is the field drawn as secret.
constexpr const char* kFieldHints[10] = {"Title",  "Composer", "Arranger", "Tempo",   "Key",
                                         "Meter",  "Part",     "Search",   "Comment", "Password"};

// The voices with a detail line on every 25th, an icon on every 10th and
// every 50th disabled.
const std::vector<SelectOption>& widgets_voice_options() {
  static const std::vector<SelectOption> options = [] {
    const std::vector<std::string>& labels = widgets_voice_labels();
    std::vector<SelectOption> out;
    // The remainders keep the three variations on separate rows: 0, 25 and 50 carry the detail
    // line, 1, 11 and 21 the icon, and 7, 57 and 107 are disabled.
    for (std::size_t i = 0; i < labels.size(); ++i) {
      out.emplace_back(labels[i], i % 25 == 0 ? std::optional<std::string_view>("General bank") : std::nullopt,
                       i % 10 == 1 ? static_cast<IconKind>(60) : kNoIcon, i % 50 != 7);
    }
    return out;
  }();
  return options;
}

// Toggle switches (sizes, with and without label), a disabled toggle and
// chip, chips (plain, selected, with a dot or an icon, removable, passive)
// and two segmented
// controls (one with icons and a disabled segment).
void widgets_selection_controls(Ui& ui, WidgetsPageState& state) {
  ui.horizontal_wrapped([&](Ui& row) {
    const ButtonSize sizes[3] = {ButtonSize::Small, ButtonSize::Medium, ButtonSize::Large};
    for (int i = 0; i < 3; ++i) {
      // Label, size and state share the index: i = 1 is "Metronome", medium, with switches[1]. The
      // fourth switch, without its label, follows below.
      ToggleSwitch t(i == 0 ? "Small" : i == 1 ? "Metronome" : "Large", state.switches[static_cast<std::size_t>(i)]);
      t.size = sizes[i];
      (void)toggle_switch(t, row);
    }
    ToggleSwitch bare("Count-in", state.switches[3]);
    bare.show_label = false;
    (void)toggle_switch(bare, row);
    // The rest of the row is disabled.
    row.disable();
    // A local that starts as true in every frame, so the page state needs no entry for it.
    bool locked = true;
    (void)toggle_switch(ToggleSwitch("Locked", locked), row);
    Chip off;
    off.label = "Disabled";
    off.removable = true;
    (void)chip(off, row);
  });
  ui.add_space(6);
  ui.horizontal_wrapped([&](Ui& row) {
    const std::string_view names[3] = {"Piano", "Strings", "Choir"};
    for (std::size_t i = 0; i < 3; ++i) {
      Chip c;
      c.label = names[i];
      c.selected = state.chip_selected == i;
      if (i == 1) c.dot = theme_for_ui(row).success;
      if (i == 2) c.icon = static_cast<IconKind>(61);
      // The chips are drawn in order, so a click changes what later chips compare with in this
      // same pass and earlier ones only in the next. Clicking "Piano" while "Strings" is selected
      // therefore passes selected = false for both this time.
      if (chip(c, row).response.clicked) state.chip_selected = i;
    }
    const std::string_view tags[3] = {"Left hand", "Right hand", "Pedal"};
    for (std::size_t i = 0; i < 3; ++i) {
      // Skipping here also protects the flag: the assignment at the end of the loop body is not
      // reached, so a removed chip stays removed for as long as the state lives.
      if (state.chips_removed[i]) continue;
      Chip c;
      c.label = tags[i];
      c.removable = true;
      c.remove_hint = "Remove";
      c.size = i == 0 ? ButtonSize::Small : ButtonSize::Medium;
      state.chips_removed[i] = chip(c, row).removed;
    }
    Chip tag;
    tag.label = "Read only";
    tag.passive = true;
    (void)chip(tag, row);
  });
  ui.add_space(6);
  ui.horizontal_wrapped([&](Ui& row) {
    const Segment views[3] = {{"Score", static_cast<IconKind>(62)},
                              {"Piano roll", static_cast<IconKind>(63)},
                              {"Mixer", static_cast<IconKind>(64), false}};
    (void)SegmentedControl("widgets-views").show(row, state.view_segment, views);
    SegmentedControl sizes("widgets-sizes");
    sizes.size = ButtonSize::Small;
    const Segment names[4] = {{"S"}, {"M"}, {"L"}, {"XL"}};
    (void)sizes.width(200).show(row, state.size_segment, names);
  });
}

// Fills the two panes of one PaneSplit through a callback each, with the split's value held in the
// page state. The left pane ends with the selection controls, the right one shows a callout per
// tone and the status bar.
void widgets_cards_and_notices(Ui& ui, WidgetsPageState& state) {
  const std::string_view segments[] = {"48 kHz", "2 ch", "CPU 4 %"};
  PaneSplit(Id::from_str("widgets-split")).default_size(360).min_sizes(200, 200).show(
      ui, state.split,
      [&](Ui& left) {
        (void)CardFrame().with_title("Audio").with_subtitle("Input and output").with_raised(true).show(left, [](Ui& in) {
          (void)SettingsRow::show_with_icon(in, 5, "Buffer size", "Smaller is faster, larger is safer", [](Ui& c) {
            return KitButton::secondary("256 samples").show(c).clicked;
          });
        });
        left.add_space(8);
        (void)CardFrame().with_title("Selected").with_selected(true).with_interactive(true).show(left, [](Ui& in) {
          // paint_text_at gets only a painter and a position, not the Ui, so a strip 16 points
          // high is taken from the layout first to give the text its room in the card.
          const Rect r = in.allocate_space({in.available_size().x, 16});
          paint_text_at(in.painter(), r.left_top(), Anchor2::left_top(), "A selected, interactive card",
                        FontId::proportional(12), theme_for_ui(in).text_muted);
        });
        left.add_space(8);
        left.horizontal([](Ui& row) {
          // The tone number ends the version text as well, so tone 3 reads "v1.4.3" and a badge
          // can be matched to its tone by eye.
          for (std::uint8_t tone = 0; tone <= 4; ++tone) (void)tone_badge(row, "v1.4." + std::to_string(tone), tone);
          (void)toolbar_separator(row);
        });
        left.add_space(12);
        widgets_selection_controls(left, state);
      },
      [&](Ui& right) {
        for (std::uint8_t tone = 0; tone <= 4; ++tone) {
          Callout c("widgets-callout", tone == 4 ? "The download did not finish" : "Everything is up to date");
          c.with_tone(tone).with_detail(tone == 3 ? "Some files were skipped" : "");
          if (tone >= 3) c.with_action("Try again");
          // The callout of tone 1 is drawn in every frame, even after a dismissal; what changes is
          // that it is no longer marked as dismissible.
          if (tone == 1) c.with_dismissible(!state.callout_dismissed);
          const CalloutResult r = c.show(right);
          // The "or" keeps an earlier dismissal. With a plain assignment, the result of tone 2
          // would overwrite the one just reported for tone 1.
          state.callout_dismissed = state.callout_dismissed || r.dismissed;
          right.add_space(6);
        }
        StatusBar bar;
        bar.message = "Analysis finished";
        bar.tone = 2;
        bar.info_segments = segments;
        bar.rounded = true;
        (void)status_bar(bar, right, theme_for_ui(right));
      });
}

}  // namespace

const std::vector<std::string>& widgets_voice_labels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 250; ++i) {
      // Voices keep their row number while drum kits count on their own: indices 3, 4 and 5 give
      // "Voice 4", "Drum kit 1" and "Voice 6", and index 249 gives "Drum kit 50".
      out.push_back(i % 5 == 4 ? "Drum kit " + std::to_string(i / 5 + 1) : "Voice " + std::to_string(i + 1));
    }
    return out;
  }();
  return labels;
}

// Draws the menu bar, the selects, the buttons, the fields and the progress bars from top to
// bottom and collects the rectangles on the way. submenu_row is set inside the File menu's
// callback, so it keeps its default value in a frame where that callback does not run.
WidgetsMenuRects widgets_busiest_part(Ui& ui, WidgetsPageState& state) {
  WidgetsMenuRects rects;
  menu_bar(ui, Id::from_str("widgets-bar"), [&](Ui& bar) {
    rects.heading = menu_heading(bar, "File", true, [&](Ui& m) {
      for (int i = 0; i < 20; ++i) {
        MenuEntry row("Menu row " + std::to_string(i + 1));
        row.with_icon(static_cast<IconKind>(50 + i)).with_checked(i == 3).with_enabled(i != 9);
        // Adding i to Key::A relies on the letter keys following one another in the enum: i = 4
        // then gives Ctrl+E.
        if (i % 4 == 0) row.with_shortcut({Modifiers{.ctrl = true}, static_cast<Key>(static_cast<int>(Key::A) + i)});
        // The sixth row is handed to submenu_row, which draws it; calling show on it too would put
        // it in the menu twice.
        if (i == 5) {
          rects.submenu_row = submenu_row(m, row, [](Ui& s) {
            for (int j = 0; j < 8; ++j) (void)MenuEntry("Recent file " + std::to_string(j + 1)).show(s);
          }).rect;
        } else {
          (void)row.show(m);
        }
      }
    }).rect;
    (void)menu_heading(bar, "Edit", true, [](Ui& m) { (void)MenuEntry("Undo").show(m); });
    (void)menu_heading(bar, "View", false, [](Ui& m) { (void)MenuEntry("Zoom").show(m); });
  });
  ui.horizontal([&](Ui& row) {
    SelectField select(row.ctx(), "widgets-voice");
    // The filter text lives in the page state, as the SelectField itself is made anew in every
    // frame.
    select.filter = SelectFilter{&state.voice_filter, "Filter voices"};
    select.width(220);
    rects.select_field = select_popup(select, row, state.voice, widgets_voice_options()).rect;
    // The option list passed below is empty, so 99, like every other index, selects nothing.
    std::size_t none = 99;
    SelectField empty(row.ctx(), "widgets-voice-empty");
    empty.width(160);
    (void)empty.show_index(row, none, {});
  });
  ui.horizontal_wrapped([](Ui& row) {
    const ButtonSize sizes[3] = {ButtonSize::Small, ButtonSize::Medium, ButtonSize::Large};
    for (int i = 0; i < 30; ++i) {
      // Five tones and three sizes have no common factor, so the 30 buttons go through all 15
      // pairs twice.
      const auto tone = static_cast<ButtonTone>(i % 5);
      const std::string label = i % 7 == 0 ? std::string() : "Button " + std::to_string(i + 1);
      KitButton b = KitButton::secondary(label);
      b.with_tone(tone).with_size(sizes[i % 3]).with_selected(i % 11 == 0);
      // The first condition repeats the one for the empty label, so a button without text has an
      // icon: i = 7 is blank with icon 107.
      if (i % 7 == 0 || i % 4 == 1) b.with_leading_icon(static_cast<IconKind>(100 + i));
      if (i % 6 == 2) b.with_dot(DotTone::Warning);
      (void)b.show(row);
    }
  });
  // Three fields to a row, starting at 0, 3, 6 and 9; std::min cuts the last row down to the
  // single field 9.
  for (int first = 0; first < 10; first += 3) {
    ui.horizontal([&](Ui& row) {
      for (int i = first; i < std::min(first + 3, 10); ++i) {
        const std::string id = "widgets-field-" + std::to_string(i);
        TextInput field(id, state.fields[i]);
        field.with_hint(kFieldHints[i]).width(190).with_secret(i == 9);
        // The warning belongs to the "Tempo" field and is shown whatever was typed, since the text
        // is not checked here.
        if (i == 3) field.with_state(FieldState::Warning, "Between 20 and 300");
        (void)field.show(row);
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    // The five values are 0.1, 0.3, 0.5, 0.7 and 0.9; the last bar is also set to indeterminate.
    ProgressBar bar("widgets-progress-" + std::to_string(i), 0.2f * static_cast<float>(i) + 0.1f);
    const std::string label = "Job " + std::to_string(i + 1);
    bar.with_label(label).with_show_percent(true).with_tone(static_cast<std::uint8_t>(i));
    if (i == 4) bar.with_indeterminate(true);
    (void)bar.show(ui);
  }
  return rects;
}

void widgets_page(const Context& ctx, WidgetsPageState& state) {
  Ui root = ctx.background_ui();
  const Rect screen = ctx.screen_rect();
  for (int half = 0; half < 2; ++half) {
    const KitTheme theme = half == 0 ? KitTheme::dark_palette() : KitTheme::light_palette();
    // The right edge of the first half and the left edge of the second come from the same factor,
    // so they meet without a gap: 1200 points from 0 give 0 to 600 and 600 to 1200.
    const Rect area{{screen.min.x + screen.width() * 0.5f * static_cast<float>(half), screen.min.y},
                    {screen.min.x + screen.width() * 0.5f * static_cast<float>(half + 1), screen.max.y}};
    root.painter().rect_filled(area, CornerRadius{}, theme.background);
    // The half is mixed into the id because both columns draw the same selection controls, whose
    // ids would otherwise have the same parent.
    Ui column = root.child_ui(area.shrink(16), Layout::vertical(), Id::from_str("widgets-half").with("", half));
    scoped_theme(column, theme, [&](Ui& ui) {
      if (half == 0) {
        (void)widgets_busiest_part(ui, state);
        ui.add_space(10);
        widgets_selection_controls(ui, state);
      } else {
        widgets_cards_and_notices(ui, state);
      }
    });
  }
}

}  // namespace tessix_gallery
