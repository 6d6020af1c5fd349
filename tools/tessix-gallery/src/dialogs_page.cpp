/*
 * Draws the page anew on each call and keeps just one thing between calls: which dialog is open,
 * an int in the context's memory under one key. The page reads that value first, paints the
 * background, the window bar and the row of buttons, and then shows the dialog the value names.
 * Buttons and dialog outcomes write the value back through the same setter, so moving between
 * dialogs is a matter of storing another number.
 */
#include "dialogs_page.hpp"

#include <optional>
#include <string>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/dialogs/about.hpp"
#include "tessix_kit/dialogs/modal.hpp"
#include "tessix_kit/dialogs/shortcuts.hpp"
#include "tessix_kit/dialogs/startup.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_kit/window/window.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_gallery {

using namespace tessix_ui;
using namespace tessix_kit;

namespace {

// Stored in memory as an int. None has to stay 0, since that is the value the page falls back on
// when nothing is stored yet.
enum class OpenDialog : int { None, Decision, About, Shortcuts, Modal };

// Shared by the read and the write in dialogs_page; the two must use the same key and the same
// type.
const Id kOpenKey = Id::from_str("gallery-open-dialog");

// Builds the start screen's description from fixed sample data. It is called again for each frame
// that shows the dialog, so nothing set on it here carries over to the next.
DecisionDialog gallery_decision() {
  DecisionDialog d;
  d.id = Id::from_str("gallery-start");
  d.title = "Lorvane";
  d.subtitle = std::string("Turn a recording into an editable score");
  d.actions = {{std::string("A recording or a MIDI file"), "song", "Open Song", 57, true},
               {std::nullopt, "project", "Open Project", 51, false}};
  d.recent = {"/home/ana/Music/take.wav", "/home/ana/Scores/etude.mid", "notes"};
  d.demo_label = std::string();
  d.width = 588.0f;
  d.version("0.1.0").hint("Drop files anywhere on the workspace to open directly.");
  return d;
}

// Sample shortcut groups, rebuilt per frame like the start screen. The entries are only text to
// display; no key is bound here.
ShortcutsDialog gallery_shortcuts() {
  ShortcutsDialog d;
  d.id = Id::from_str("gallery-shortcuts");
  d.width = 620.0f;
  d.groups = {{"Playback", {{"Space", "Play or pause"}, {"A / B / L", "Loop start, end, on or off"},
                            {"Shift + Drag", "Loop a stretch of the waveform"}, {"Ctrl / \u2318 + Wheel", "Zoom"}},
               104},
              {"Editing", {{"Ctrl / \u2318 + O", "Open"}, {"Ctrl / \u2318 + S", "Save"}, {"Ctrl / \u2318 + Z", "Undo"},
                           {"K", "Show the keyboard"}, {"C", "Show the chords"}},
               115}};
  return d;
}

}  // namespace

void dialogs_page(const Context& ctx) {
  const OpenDialog open = static_cast<OpenDialog>(memory_get<int>(ctx, kOpenKey).value_or(0));
  // Writes memory but leaves the local copy read above as it was. A click on "About" therefore
  // still runs the switch with the old value, and the dialog appears on the next call.
  const auto set_open = [&](OpenDialog d) { memory_insert<int>(ctx, kOpenKey, static_cast<int>(d)); };
  Ui root = ctx.background_ui();
  const KitTheme theme = theme_for_context(ctx);
  root.painter().rect_filled(ctx.screen_rect(), CornerRadius::same(10), theme.background);
  const tessix_kit::WindowState window = viewport_window_state(ctx);
  // The bar keeps 14 points free on the left and right (hence the width less 28) and spans 10 to
  // 36 points from the top.
  Ui bar = root.child_ui(Rect::from_min_size(ctx.screen_rect().min + Vec2{14, 10}, {ctx.screen_rect().width() - 28, 26}),
                         Layout::horizontal());
  if (window_control_buttons(bar, window_control_style(ctx), window.maximized, true,
                             window_control_titles(UiLanguage::En))) {
    ctx.send_command(command::Close{});
  }
  bar.label("Dialogs");
  Ui body = root.child_ui(ctx.screen_rect().shrink(40).translate({0, 20}), Layout::vertical());
  body.horizontal([&](Ui& row) {
    if (KitButton::primary("Start screen").show(row).clicked) set_open(OpenDialog::Decision);
    if (KitButton::secondary("About").show(row).clicked) set_open(OpenDialog::About);
    if (KitButton::secondary("Shortcuts").show(row).clicked) set_open(OpenDialog::Shortcuts);
    if (KitButton::ghost("Modal").show(row).clicked) set_open(OpenDialog::Modal);
  });

  switch (open) {
    case OpenDialog::Decision:
      // Any decision closes the start screen; which one was taken is not used.
      if (gallery_decision().show(ctx).kind != DecisionKind::None) set_open(OpenDialog::None);
      break;
    case OpenDialog::About: {
      AboutDialog about{"lorvane", "Lorvane", "0.1.0", "Scores from keyboard recordings"};
      about.description("Listens to a recording and writes what was played on two staves.");
      about.facts = {{"Engine", "Transcriber 2", false}, {"Model", "piano-transcription.onnx", true}};
      about.show_shortcuts = true;
      const AboutOutcome o = about.show(ctx);
      if (o == AboutOutcome::Close) set_open(OpenDialog::None);
      // Storing Shortcuts replaces About, so one dialog gives way to the other without passing
      // through None.
      if (o == AboutOutcome::Shortcuts) set_open(OpenDialog::Shortcuts);
      break;
    }
    case OpenDialog::Shortcuts:
      if (gallery_shortcuts().show(ctx)) set_open(OpenDialog::None);
      break;
    case OpenDialog::Modal: {
      ModalSpec modal_spec;
      modal_spec.id = Id::from_str("gallery-modal");
      modal_spec.title = "Settings";
      modal_spec.subtitle = std::string("The application's modal");
      modal_spec.header_icon = 201;
      modal_spec.header_tone = 1;
      // Set by the footer callback through its reference capture and read after show_modal
      // returns. It starts false on each frame, so just a click in this frame counts.
      bool done = false;
      const ModalResult r = show_modal(
          modal_spec, ctx,
          [](Ui& ui) {
            // The body hands back an empty optional, as it has no result of its own; closing is
            // decided by the dismissal or the Done button below.
            for (int i = 0; i < 12; ++i) ui.label("Row " + std::to_string(i + 1) + " of the modal's scrolling body");
            return std::optional<bool>();
          },
          [&](Ui& row) { done = KitButton::primary("Done").show(row).clicked; });
      if (r.dismissed || done) set_open(OpenDialog::None);
      break;
    }
    case OpenDialog::None:
      break;
  }
  // The hairline and edge resize come after the switch, so they run whether or not a dialog is
  // open.
  paint_root_hairline(ctx);
  window_edge_resize(ctx);
}

}  // namespace tessix_gallery
