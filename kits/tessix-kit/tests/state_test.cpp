// The kit's entries in the toolkit's memory, results held across discarded
// passes, input and focus reads, menus' navigation records and widgets'
// accessibility descriptions, driven through the headless harness.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/state/menu_navigation.hpp"
#include "tessix_kit/state/pass_result.hpp"
#include "tessix_kit/state/records.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_kit/state/shortcuts.hpp"
#include "tessix_ui/menu_state.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Context;
using tessix_ui::Id;
using tessix_ui::Key;
using tessix_ui::Modifiers;
using tessix_ui::Ui;
using tessix_ui_harness::Harness;

// A decision dialog's outcome as far as holding it goes: a choice and a text
// of its own.
struct Outcome {
  int choice = 0;  // 0 chooses nothing
  std::string text;
  // EXPECT_EQ compares outcomes as wholes through this, so a lost text fails a check even when the
  // choice is right.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The type is part of an entry's key: a byte and an Outcome live under the same id, and inserting,
// taking or replacing one leaves the other alone.
TEST(Memory, EntriesOfOneIdStayApartByTypeAndCopiesAreWhole) {
  Harness h;
  const Context& ctx = h.ctx();
  const Id decision = Id::from_str("save-dialog").with(keys::kDecision);
  memory_insert<std::uint8_t>(ctx, decision, 3);
  memory_insert<Outcome>(ctx, decision, Outcome{2, "take.wav"});
  EXPECT_EQ(memory_get<std::uint8_t>(ctx, decision), 3);
  EXPECT_EQ(memory_get<Outcome>(ctx, decision), (Outcome{2, "take.wav"}));
  // Nothing was stored as bool, so the lookup comes back empty and the byte 3 under the same id is
  // not converted.
  EXPECT_EQ(memory_get<bool>(ctx, decision), std::nullopt);

  // Taking reads and removes in one call, so the second take finds nothing. The Outcome read
  // afterwards shows that just the byte entry went.
  EXPECT_EQ(memory_take<std::uint8_t>(ctx, decision), 3);
  EXPECT_EQ(memory_take<std::uint8_t>(ctx, decision), std::nullopt);
  EXPECT_EQ(memory_get<Outcome>(ctx, decision), (Outcome{2, "take.wav"}));

  // Replacing keeps one entry of the type; a copy taken earlier is unchanged.
  const std::optional<Outcome> before = memory_get<Outcome>(ctx, decision);
  // `before` was read ahead of this insert and owns its string, so it must still say "take.wav"
  // once the entry holds "other".
  memory_insert<Outcome>(ctx, decision, Outcome{1, "other"});
  EXPECT_EQ(before->text, "take.wav");
  EXPECT_EQ(memory_get<Outcome>(ctx, decision), (Outcome{1, "other"}));
  memory_remove<Outcome>(ctx, decision);
  EXPECT_EQ(memory_get<Outcome>(ctx, decision), std::nullopt);
}

// Three contexts are chained through copied storage values alone. A value has to survive being
// saved where it was set, and then being saved again where it was merely read.
TEST(Memory, APersistedSelectionReadsBackInANewContextOverTheSameStorage) {
  const Id selection = Id::from_str(keys::kLanguageSelection);
  const Id active = Id::from_str(keys::kLanguageActive);
  Harness first;
  memory_insert_persisted<std::string>(first.ctx(), selection, "de");
  memory_insert<std::uint8_t>(first.ctx(), active, 5);
  // The save has to follow both inserts, since the storage copied below is all that the second
  // context gets to see.
  first.save();

  Harness second;
  second.storage().values = first.storage().values;
  // Loading comes before the first read. The context starts with no entries of its own, so "de"
  // can come from nowhere but the storage.
  second.ctx().load_memory(second.storage());
  EXPECT_EQ(memory_get<std::uint8_t>(second.ctx(), active), std::nullopt) << "temporary entries are not saved";
  // The persisted read goes first and the plain read after it checks that an ordinary string entry
  // is there from then on.
  EXPECT_EQ(memory_get_persisted<std::string>(second.ctx(), selection), "de");
  EXPECT_EQ(memory_get<std::string>(second.ctx(), selection), "de") << "parsed once, then an entry like any other";
  // Stored again unchanged, even by a context that never replaced it.
  second.save();
  Harness third;
  // The values come from the second storage, not the first, so a save that dropped the text or
  // encoded it twice would show up here as something other than "de".
  third.storage().values = second.storage().values;
  third.ctx().load_memory(third.storage());
  EXPECT_EQ(memory_get_persisted<std::string>(third.ctx(), selection), "de");
}

TEST(Memory, ShortcutsStateReadsItsDefaultsAndClearsBoth) {
  Harness h;
  const Context& ctx = h.ctx();
  const Id dialog = Id::from_str("dk-shortcuts");
  EXPECT_EQ(shortcuts_query_get(ctx, dialog), "");
  // The last argument is the number of groups on show. It bounds the index that may be returned,
  // here 0 to 4.
  EXPECT_EQ(shortcuts_category_get(ctx, dialog, 5), std::nullopt);

  shortcuts_state_insert(ctx, dialog, "zoom", 7);
  EXPECT_EQ(shortcuts_query_get(ctx, dialog), "zoom");
  // With eight groups the valid indices are 0 to 7, so the stored 7 is just inside and comes back.
  EXPECT_EQ(shortcuts_category_get(ctx, dialog, 8), 7u);
  EXPECT_EQ(shortcuts_category_get(ctx, dialog, 5), std::nullopt) << "index 7 of five groups reads as all";
  // This reads the entry itself, past the range check in the getter, to show that asking with five
  // groups did not overwrite the stored 7.
  EXPECT_EQ(memory_get<CategoryChoice>(ctx, dialog.with(keys::kShortcutsCategory)), (CategoryChoice{1, 7}))
      << "the stored index is kept for a later, larger list";

  // Storing no category must replace the earlier 7. Eight groups are asked for because 7 would be
  // in range there, so a leftover index could not hide behind the bounds check.
  shortcuts_state_insert(ctx, dialog, "zoom", std::nullopt);
  EXPECT_EQ(shortcuts_category_get(ctx, dialog, 8), std::nullopt);

  // The raw entries are checked after clearing because the getters give the same defaults for a
  // missing entry, and so could not tell an empty query from a removed one.
  shortcuts_state_clear(ctx, dialog);
  EXPECT_EQ(memory_get<std::string>(ctx, dialog.with(keys::kShortcutsQuery)), std::nullopt);
  EXPECT_EQ(memory_get<CategoryChoice>(ctx, dialog.with(keys::kShortcutsCategory)), std::nullopt);
}

// A frame of two passes whose first is discarded; `results[i]` is what the
// widget decided in pass i. Returns what `hold_pass_result` gave each pass.
template <class T>
std::vector<T> held_frame(Harness& h, Id id, const T& neutral, const std::vector<T>& results, bool discard = true) {
  // One element is added per pass, so the length of the result also tells how many passes the
  // frame ran: two with a discard, one without.
  std::vector<T> out;
  h.step_ctx([&](const Context& ctx) {
    // Just pass 0 asks for the discard, which leaves the second pass as the kept one.
    if (discard && ctx.pass_index() == 0) ctx.request_discard("measure the dialog");
    const auto pass = static_cast<std::size_t>(ctx.pass_index());
    // Passes beyond the end of `results` count as having decided nothing. An empty list therefore
    // stands for an idle widget, and the index stays within the vector.
    out.push_back(hold_pass_result(ctx, id, neutral, pass < results.size() ? results[pass] : neutral));
  });
  return out;
}

TEST(Passes, AResultOfADiscardedPassComesOnceInTheNextPassUnlessThatPassHasItsOwn) {
  Harness h;
  const Id close = Id::from_str("dk-shortcuts").with(keys::kShortcutsClose);
  const Id decision = Id::from_str("save-dialog").with(keys::kDecision);
  {
    SCOPED_TRACE("a boolean");
    // Pass 0 decides true but is discarded, so it is handed the neutral false. Pass 1 decides
    // nothing itself and receives the held true.
    EXPECT_EQ(held_frame<bool>(h, close, false, {true, false}), (std::vector<bool>{false, true}));
    // This frame has a single pass and no decision. A true here would mean that the held result
    // was delivered a second time.
    EXPECT_EQ(held_frame<bool>(h, close, false, {}, false), std::vector<bool>{false}) << "the frame after";
  }
  {
    SCOPED_TRACE("a byte, 6 for none");
    // Pass 0 decides 2, which is held back as 6. Pass 1 has its own 4, and that is returned in
    // place of the held 2.
    EXPECT_EQ(held_frame<std::uint8_t>(h, decision, kNoSmallResult, {2, 4}), (std::vector<std::uint8_t>{6, 4}))
        << "the kept pass's own result wins";
    // Both passes are idle. If the 2 that lost to 4 were still waiting, it would surface in one of
    // them.
    EXPECT_EQ(held_frame<std::uint8_t>(h, decision, kNoSmallResult, {6, 6}), (std::vector<std::uint8_t>{6, 6}))
        << "the overridden result was dropped";
  }
  {
    SCOPED_TRACE("a full outcome under the same id as the byte");
    EXPECT_EQ(held_frame<std::uint8_t>(h, decision, kNoSmallResult, {1, 6}, true), (std::vector<std::uint8_t>{6, 1}));
    // The byte delivered just before used the same id, so this also shows that a used-up byte does
    // not stand in the way of a held Outcome.
    std::vector<Outcome> first = held_frame<Outcome>(h, decision, Outcome{}, {Outcome{3, "keep.mid"}, Outcome{}});
    EXPECT_EQ(first, (std::vector<Outcome>{Outcome{}, Outcome{3, "keep.mid"}}));
    EXPECT_EQ(held_frame<Outcome>(h, decision, Outcome{}, {}, false), std::vector<Outcome>{Outcome{}});
  }
  {
    SCOPED_TRACE("the byte and the outcome held in one pass stay apart");
    // Both kinds are held between the same two passes, so one shared slot per id would lose one of
    // them or deliver it as the wrong type.
    h.step_ctx([&](const Context& ctx) {
      if (ctx.pass_index() == 0) {
        ctx.request_discard("measure");
        // 0 is a real result here because the neutral value is kNoSmallResult. It has to be held
        // and then returned as 0 in the next pass, not mistaken for nothing.
        EXPECT_EQ(hold_pass_result<std::uint8_t>(ctx, decision, kNoSmallResult, 0), kNoSmallResult);
        EXPECT_EQ(hold_pass_result(ctx, decision, Outcome{}, Outcome{5, "x"}), Outcome{});
      } else {
        EXPECT_EQ(hold_pass_result<std::uint8_t>(ctx, decision, kNoSmallResult, kNoSmallResult), 0);
        EXPECT_EQ(hold_pass_result(ctx, decision, Outcome{}, Outcome{}), (Outcome{5, "x"}));
      }
    });
  }
}

// The same rule with a real click: the button reports it in a pass that is thrown away, and the
// caller must still see it exactly once.
TEST(Passes, AClickOfTheDiscardedFirstPassReachesTheKeptPassOnce) {
  Harness h;
  int delivered = 0;
  bool discard = false;
  auto ui = [&](tessix_ui::Ui& ui) {
    if (discard && ui.ctx().pass_index() == 0) ui.ctx().request_discard("measure");
    const tessix_ui::Response r = ui.allocate_exact_size({100, 30}, tessix_ui::Sense::click_only(), ui.make_id("ok"));
    // The bool adds 0 or 1 on every pass, discarded ones included, so the counter catches a click
    // that is lost as well as one delivered twice.
    delivered += hold_pass_result(ui.ctx(), ui.make_id("ok").with(keys::kShortcutsClose), false, r.clicked);
  };
  // A first frame without a discard puts the button in place before the click arrives. The click
  // at (50, 15) is the middle of its 100 by 30 area.
  h.step(ui);
  discard = true;
  h.click({50, 15});
  h.step(ui);
  // Two passes prove that the discard took effect; with one pass the count below would say nothing
  // about holding.
  EXPECT_EQ(h.passes(), 2);
  EXPECT_EQ(delivered, 1);
  // The discard is still requested in this frame, so the count would rise to 2 if the held click
  // came back in either pass.
  h.step(ui);
  EXPECT_EQ(delivered, 1);
}

// A three-segment control that keeps the focus on its selected segment with
// the horizontal arrows locked, and moves the selection with its keys.
struct Segments {
  Id control = Id::from_str("view-mode");
  std::size_t selected = 2;
  bool handled = false;

  // The order matters: keys are read against the segment that had the focus when the pass began,
  // then the focus and its lock follow the new selection.
  void draw(Ui& ui) {
    for (std::size_t i = 0; i < 3; ++i) {
      ui.allocate_exact_size({60, 24}, tessix_ui::Sense::click_only(), segment_id(control, i));
    }
    const Context& ctx = ui.ctx();
    // Cleared on every draw, so the flag describes the latest one and not a key handled in an
    // earlier frame.
    handled = false;
    // On the very first draw no segment has the focus, so no key is read. The focus is given
    // further down, which is why a test draws once before it sends keys.
    if (focused_widget(ctx) == segment_id(control, selected)) {
      const SegmentMove m = segmented_keyboard(ctx, selected, 3);
      handled = m.handled;
      // Assigned whether or not a key was handled, so with no move the returned position has to
      // equal the old one, as the row with Ctrl+ArrowRight checks.
      selected = m.position;
    }
    focus_segment(ctx, control, selected);
    // The lock is asked for after the focus has moved and names the newly selected segment,
    // because a lock requested for a widget without the focus has no effect.
    focus_lock_arrows(ctx, segment_id(control, selected));
  }
};

TEST(Keys, ASegmentedControlMovesWithArrowsHomeAndEndOneKeyAFrame) {
  struct Row {
    const char* name;
    std::size_t from;
    // Pressed in this order before the second frame. The rows with two keys check that a frame
    // makes no more than one move.
    std::vector<std::pair<Key, Modifiers>> keys;
    bool handled;
    std::size_t to;
    std::vector<Key> left;  // still pressed for later widgets
  };
  const Modifiers none{};
  // From position 2 of 3, ArrowRight gives 0, and from 0 ArrowLeft gives 2. When ArrowRight is
  // pressed twice from 0, the selection moves to 1 and neither press is left over, while a
  // different key such as Home stays for later widgets.
  const Row rows[] = {
      {"ArrowRight on the last wraps to 0", 2, {{Key::ArrowRight, none}}, true, 0, {}},
      {"ArrowLeft on 0 wraps to the last", 0, {{Key::ArrowLeft, none}}, true, 2, {}},
      {"End", 0, {{Key::End, none}}, true, 2, {}},
      {"Home", 2, {{Key::Home, none}}, true, 0, {}},
      {"ArrowRight and Home: only ArrowRight", 1, {{Key::ArrowRight, none}, {Key::Home, none}}, true, 2, {Key::Home}},
      {"Ctrl+ArrowRight is not consumed", 1, {{Key::ArrowRight, Modifiers::with_ctrl()}}, false, 1, {Key::ArrowRight}},
      {"Shift+ArrowRight is", 1, {{Key::ArrowRight, Modifiers::with_shift()}}, true, 2, {}},
      {"two presses of ArrowRight move once", 0, {{Key::ArrowRight, none}, {Key::ArrowRight, none}}, true, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh harness and control, so no focus, lock or unread key carries over from
    // the row before.
    Harness h;
    Segments seg;
    seg.selected = row.from;
    // This frame exists to give the starting segment the focus; without it the control would
    // ignore the keys sent next.
    h.step([&](Ui& ui) { seg.draw(ui); });
    for (const auto& [key, mods] : row.keys) h.key(key, mods);
    std::vector<Key> left;
    h.step([&](Ui& ui) {
      seg.draw(ui);
      // Leftover keys are collected in the first pass alone, so a second pass could not list them
      // twice.
      if (ui.ctx().pass_index() != 0) return;
      // `left` is filled in the order of this list and not in the order of pressing, so a row that
      // expects several leftover keys must name them in this order.
      for (Key k : {Key::ArrowRight, Key::ArrowLeft, Key::Home, Key::End}) {
        // This reads a key with any modifiers and consumes nothing, which is how the
        // Ctrl+ArrowRight that the control refused is still found.
        if (input_key_pressed(ui.ctx(), k)) left.push_back(k);
      }
    });
    EXPECT_EQ(seg.handled, row.handled);
    EXPECT_EQ(seg.selected, row.to);
    EXPECT_EQ(left, row.left);
    EXPECT_EQ(focused_widget(h.ctx()), segment_id(seg.control, row.to));
  }
}

TEST(Keys, VerticalPagingEscapeAndActivationKeys) {
  Harness h;
  // The body runs in pass 0 alone. The checks consume keys, so running them again in a further
  // pass of the frame would find the keys gone.
  auto frame = [&](auto&& body) { h.step_ctx([&](const Context& ctx) { if (ctx.pass_index() == 0) body(ctx); }); };
  h.key(Key::ArrowDown);
  h.key(Key::ArrowUp);
  frame([](const Context& ctx) {
    // One call takes one arrow: the first returns step 1 and leaves ArrowUp, the second returns
    // -1, and the third has nothing to take and returns the default.
    EXPECT_EQ(consume_vertical_arrow(ctx), (VerticalStep{true, 1}));
    EXPECT_TRUE(input_key_pressed(ctx, Key::ArrowUp)) << "ArrowUp stays";
    EXPECT_EQ(consume_vertical_arrow(ctx), (VerticalStep{true, -1}));
    EXPECT_EQ(consume_vertical_arrow(ctx), VerticalStep{});
  });
  h.key(Key::PageDown);
  h.key(Key::End);
  h.key(Key::Home, Modifiers::with_ctrl());
  frame([](const Context& ctx) {
    // Three keys are waiting, one of them with Ctrl, and two of the four flags come back set. The
    // repeated call must return none.
    EXPECT_EQ(consume_paging_keys(ctx), (PagingKeys{true, false, false, true}));
    EXPECT_EQ(consume_paging_keys(ctx), PagingKeys{}) << "consumed once";
  });
  h.key(Key::Escape, Modifiers::with_shift());
  frame([](const Context& ctx) {
    // Without a key argument this asks about Escape, as the false result after consume_escape
    // shows.
    EXPECT_TRUE(input_key_pressed(ctx)) << "any modifiers";
    EXPECT_TRUE(input_key_pressed(ctx)) << "and nothing consumed";
    // Escape was pressed together with Shift, so consuming it must not insist on a bare key.
    EXPECT_TRUE(consume_escape(ctx));
    EXPECT_FALSE(input_key_pressed(ctx));
  });
  h.key(Key::Space);
  h.key(Key::Enter);
  // Enter is pressed twice on purpose: consuming just the first press would leave one for the
  // check below.
  h.key(Key::Enter);
  frame([](const Context& ctx) {
    consume_activation_keys(ctx);
    EXPECT_FALSE(consume_plain_key(ctx, Key::Space));
    EXPECT_FALSE(consume_plain_key(ctx, Key::Enter)) << "every press of a key goes";
  });
  frame([](const Context& ctx) { consume_activation_keys(ctx); });  // none there: nothing happens
}

TEST(Keys, InputMethodScanAndTabOrPointerPresses) {
  Harness h;
  // The flags live outside the frames and the scan updates them in place, so composing carries on
  // through frames in which no input-method event arrives.
  ImeFlags flags;
  bool tab_or_press = false;
  auto frame = [&] {
    h.step_ctx([&](const Context& ctx) {
      scan_ime_events(ctx, flags);
      // Assigned in the first pass alone, so a later pass of the same frame cannot overwrite the
      // answer.
      if (ctx.pass_index() == 0) tab_or_press = tab_or_pointer_button_event(ctx);
    });
  };
  struct Row {
    const char* name;
    // Input is wrapped in a function so that its events are sent when the row runs, and not all at
    // once while the table is built.
    std::function<void()> input;
    ImeFlags expected;
  };
  const Row rows[] = {
      {"a pre-edit with text composes", [&] { h.ime_preedit("ni"); }, {true, true}},
      {"a frame without input-method events keeps the flag", [] {}, {true, true}},
      {"an empty pre-edit ends composing", [&] { h.ime_preedit(""); }, {true, false}},
      {"the last event decides", [&] { h.ime_commit("x"); h.ime_preedit("ha"); }, {true, true}},
      {"a commit ends it", [&] { h.ime_commit("好"); }, {true, false}},
      {"an enable clears composing", [&] { h.ime_preedit("a"); h.ime_enable(); }, {true, false}},
      {"a disable clears it", [&] { h.ime_preedit("a"); h.ime_disable(); }, {true, false}},
  };
  // The rows share one harness and one set of flags and depend on their order. The second row
  // expects composing to be true because the first one started it, so moving a row can change what
  // it should expect.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.input();
    frame();
    EXPECT_EQ(flags, row.expected);
  }
  {
    SCOPED_TRACE("seen stays the caller's");
    // The caller resets both flags, and a frame without events must leave them so. If the scan
    // remembered elsewhere that it had seen an event, the first flag would come back as true.
    flags = {};
    frame();
    EXPECT_EQ(flags, ImeFlags{});
  }
  {
    SCOPED_TRACE("Tab or a pointer press");
    frame();
    EXPECT_FALSE(tab_or_press);
    h.key(Key::Tab);  // the toolkit consumes it to move focus; the scan still sees it
    frame();
    EXPECT_TRUE(tab_or_press);
    h.pointer_release({5, 5});
    frame();
    EXPECT_FALSE(tab_or_press) << "a release is no press";
    // The secondary button is used to show that a press counts whichever button it is.
    h.pointer_press({5, 5}, tessix_ui::PointerButton::Secondary);
    frame();
    EXPECT_TRUE(tab_or_press);
  }
}

// The blocks run in sequence on one harness, and each starts from the focus the last one left
// behind: none after the first, b after the second, a after the third, none after the fourth.
TEST(Focus, MovesRequestsSurrendersAndLocks) {
  Harness h;
  const Id a = Id::from_str("a"), b = Id::from_str("b");
  std::function<void(const Context&)> extra;
  auto ui = [&](Ui& ui) {
    // a is drawn before b, and the Tab steps below follow that order, with Tab on b going round to
    // a.
    ui.allocate_exact_size({50, 20}, tessix_ui::Sense::click_only(), a);
    ui.allocate_exact_size({50, 20}, tessix_ui::Sense::click_only(), b);
    if (extra) extra(ui.ctx());
    // Cleared after its first run, so a focus request is made once and is not repeated by later
    // passes or frames.
    extra = nullptr;
  };
  h.step(ui);
  EXPECT_EQ(focused_widget(h.ctx()), std::nullopt);
  take_focus(h.ctx(), a);
  h.step(ui);
  EXPECT_EQ(focused_widget(h.ctx()), a);
  {
    SCOPED_TRACE("surrender_focus of another id keeps the focus");
    surrender_focus(h.ctx(), b);
    // Giving up the focus on behalf of b must not take it from a, which is the widget that holds
    // it.
    EXPECT_EQ(focused_widget(h.ctx()), a);
    EXPECT_TRUE(focus_or_recent_focus(h.ctx(), a));
    surrender_focus(h.ctx(), a);
    EXPECT_EQ(focused_widget(h.ctx()), std::nullopt);
    // The focus is already gone here, yet a still counts as recent. b never had it, so the next
    // check keeps the helper from simply answering true.
    EXPECT_TRUE(focus_or_recent_focus(h.ctx(), a)) << "held it at the end of the previous frame";
    EXPECT_FALSE(focus_or_recent_focus(h.ctx(), b));
  }
  {
    SCOPED_TRACE("request_focus keeps a pending Tab, take_focus cancels it");
    h.key(Key::Tab);
    // Tab is pending when the frame asks for a, and the focus still ends on b: the request did not
    // cancel the move.
    extra = [&](const Context& ctx) { request_focus(ctx, a); };
    h.step(ui);
    EXPECT_EQ(focused_widget(h.ctx()), b);
    h.key(Key::Tab);
    // b already has the focus and takes it again while a Tab is pending. Had the Tab still been
    // carried out, the focus would have left b.
    extra = [&](const Context& ctx) { take_focus(ctx, b); };
    h.step(ui);
    EXPECT_EQ(focused_widget(h.ctx()), b);
  }
  {
    SCOPED_TRACE("the text lock keeps arrows and Escape, Tab still moves");
    // b holds the focus at this point, which the lock needs in order to take effect.
    focus_lock_text(h.ctx(), b);
    h.key(Key::ArrowUp);
    h.key(Key::Escape);
    h.step(ui);
    EXPECT_EQ(focused_widget(h.ctx()), b);
    h.key(Key::Tab);
    h.step(ui);
    EXPECT_EQ(focused_widget(h.ctx()), a);
  }
  {
    SCOPED_TRACE("the arrow lock leaves Escape to the toolkit");
    focus_lock_arrows(h.ctx(), a);
    h.key(Key::ArrowLeft);
    h.step(ui);
    EXPECT_EQ(focused_widget(h.ctx()), a);
    // The arrow lock has just kept ArrowLeft from moving the focus; the same lock does not cover
    // Escape, which drops it.
    h.key(Key::Escape);
    h.step(ui);
    EXPECT_EQ(focused_widget(h.ctx()), std::nullopt);
  }
  {
    SCOPED_TRACE("a lock asked for by a widget without focus changes nothing");
    // The Escape of the previous block left nothing focused, so a needs the focus again before
    // there is anything to lose.
    take_focus(h.ctx(), a);
    h.step(ui);
    // b does not hold the focus. If its lock applied all the same, the Escape below would be kept
    // from the toolkit and a would stay focused.
    focus_lock_text(h.ctx(), b);
    h.key(Key::Escape);
    h.step(ui);
    EXPECT_EQ(focused_widget(h.ctx()), std::nullopt);
  }
}

TEST(Pointer, ClockWindowAndPointerReadings) {
  Harness h;
  // 3.5 has an exact binary form, so the clock can be compared for equality further down.
  h.advance(3.5);
  h.window().maximized = true;
  h.pointer_move({10, 20});
  h.pointer_press({12, 22});
  std::optional<PrimaryButtonState> pressed;
  h.step_ctx([&](const Context& ctx) {
    // The press is read inside the frame that receives it and stored as a copy, so the checks
    // after the frame do not depend on what the context reports by then.
    if (ctx.pass_index() == 0) pressed = primary_button_state(ctx);
  });
  const Context& ctx = h.ctx();
  EXPECT_EQ(animation_clock(ctx), 3.5);
  EXPECT_TRUE(pressed->pressed && pressed->down && pressed->window_focused);
  EXPECT_EQ(pressed->release_position, std::nullopt);
  EXPECT_TRUE(pointer_button_down(ctx, tessix_ui::PointerButton::Primary));
  EXPECT_FALSE(pointer_button_down(ctx, tessix_ui::PointerButton::Secondary));
  // The origin is the place of the press, (12, 22), and not the (10, 20) of the move before it.
  EXPECT_EQ(pointer_press_origin(ctx), (tessix_ui::Vec2{12, 22}));
  EXPECT_EQ(viewport_window_state(ctx), (WindowState{true, false}));

  h.pointer_move({40, 20});
  // The release is one unit below the last move, so a reading of (40, 21) must come from the
  // release event and not from the move to (40, 20).
  h.pointer_release({40, 21});
  // An empty frame is enough for the context to take in the queued pointer events.
  h.step_ctx([](const Context&) {});
  EXPECT_EQ(primary_button_state(ctx).release_position, (tessix_ui::Vec2{40, 21}));
  const PointerReleased r = input_pointer_released(ctx);
  EXPECT_TRUE(!r.pressed && r.released);
  EXPECT_EQ(r.position, (tessix_ui::Vec2{40, 21}));
  const ViewportReading v = viewport_info(ctx);
  EXPECT_EQ(v.pointer, (tessix_ui::Vec2{40, 21}));
  EXPECT_TRUE(v.maximized && !v.primary_pressed);

  h.pointer_gone();
  h.step_ctx([](const Context&) {});
  EXPECT_EQ(pointer_latest_position(ctx), std::nullopt);
  EXPECT_EQ(pointer_interaction_position(ctx), std::nullopt);
}

TEST(Pointer, LayersAboveAnOpenModal) {
  Harness h;
  // The panel and the dialog share the order Middle, so the sequence in which they are raised is
  // all that sets them apart.
  const tessix_ui::LayerId below{tessix_ui::Order::Middle, Id::from_str("panel")};
  const tessix_ui::LayerId modal{tessix_ui::Order::Middle, Id::from_str("dialog")};
  const tessix_ui::LayerId tooltip{tessix_ui::Order::Tooltip, Id::from_str("tip")};
  EXPECT_TRUE(layer_above_modal(h.ctx(), below)) << "no modal open";
  h.ctx().write([&](tessix_ui::ContextState& s) {
    // The panel is raised first and the dialog second, which puts the dialog on top; the other way
    // round, the panel would be the upper one.
    s.raise_layer(below);
    s.raise_layer(modal);
    // No dialog is drawn in this test, so its layer is entered as modal by hand.
    s.modal_layers.push_back(modal);
  });
  EXPECT_FALSE(layer_above_modal(h.ctx(), below));
  // The modal's own layer counts as above, so the comparison is not a strict one.
  EXPECT_TRUE(layer_above_modal(h.ctx(), modal));
  // The tooltip layer was never raised; its higher order alone places it above the dialog.
  EXPECT_TRUE(layer_above_modal(h.ctx(), tooltip));
  EXPECT_FALSE(layer_above_modal(h.ctx(), tessix_ui::LayerId::background()));
}

// A popup's rows in one frame: the menu code stores the pass's record whole,
// then each row registers and measures itself.
struct Menu {
  Id root = Id::from_str("menu-file");
  // Initialised from `root`, so it has to stay declared after it: members are initialised in the
  // order of their declaration.
  Id navigation = menu_navigation_id(root);

  // Replaces the whole record, which drops the items of earlier frames. It must run before the
  // rows of a pass, because they update an existing record and do not create one.
  void begin(const Context& ctx, float stored_width = 0.0f) const {
    MenuNavigationState m;
    // Rows pass this same number along; a call that carries an older one is ignored.
    m.pass = ctx.pass_nr();
    // A marker value with no role in the layout. The test checks that registering and measuring
    // leave it as it was.
    m.anchor = 77;
    m.measured_width = stored_width;
    memory_insert(ctx, navigation, m);
  }
  void row(Ui& ui, std::string_view name, bool enabled, float width) const {
    // The row is allocated inside the enabled or disabled region, so the response handed to the
    // registration carries that state.
    const tessix_ui::Response r = ui.add_enabled_ui(enabled, [&](Ui& inner) {
      return inner.allocate_exact_size({width, 28}, tessix_ui::Sense::click_only(), root.with(name));
    });
    menu_navigation_register_item(ui.ctx(), navigation, ui.ctx().pass_nr(), r);
    menu_navigation_measure(ui.ctx(), navigation, ui.ctx().pass_nr(), width);
  }
};

TEST(Menus, RowsRegisterOncePerPassInOrderAndMeasureTheWidest) {
  Harness h;
  const Menu menu;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  h.step([&](Ui& ui) {
    menu.begin(ui.ctx());
    menu.row(ui, "a", true, 180);
    menu.row(ui, "b", true, 240);
    // The second "a" updates the existing entry in place: it stays first in the list and becomes
    // disabled. The widths 180, 240 and 200 leave 240 as the widest, so neither the last row nor
    // the first decides it.
    menu.row(ui, "a", false, 200);
  });
  std::optional<MenuNavigationState> m = menu_navigation_get(h.ctx(), menu.navigation);
  // The record is dereferenced from here on, so the test has to stop if there is none.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->items, (std::vector<MenuItemEntry>{{menu.root.with("a"), false}, {menu.root.with("b"), true}}));
  EXPECT_EQ(m->measured_width, 240.0f);
  EXPECT_EQ(m->anchor, 77u) << "kept";
  {
    SCOPED_TRACE("an older pass changes nothing");
    const MenuNavigationState before = *m;
    tessix_ui::Response stale;
    stale.id = menu.root.with("c");
    menu_navigation_register_item(h.ctx(), menu.navigation, m->pass - 1, stale);
    // 900 is wider than the stored 240, so a measurement accepted from an older pass would change
    // the record and fail the comparison.
    menu_navigation_measure(h.ctx(), menu.navigation, m->pass - 1, 900);
    EXPECT_EQ(menu_navigation_get(h.ctx(), menu.navigation), before);
  }
  {
    SCOPED_TRACE("a NaN stored width takes the row's");
    h.step([&](Ui& ui) {
      // Comparisons with NaN are false, so a plain std::max(nan, 150) would return NaN and the
      // width would never recover. The row's 150 has to replace it.
      menu.begin(ui.ctx(), nan);
      menu.row(ui, "a", true, 150);
    });
    EXPECT_EQ(menu_navigation_get(h.ctx(), menu.navigation)->measured_width, 150.0f);
  }
  {
    SCOPED_TRACE("nothing happens without a record");
    const Menu other{Id::from_str("menu-edit"), menu_navigation_id(Id::from_str("menu-edit"))};
    // begin() is left out for this menu, so its row finds no record, and must not make one either.
    h.step([&](Ui& ui) { other.row(ui, "a", true, 100); });
    EXPECT_EQ(menu_navigation_get(h.ctx(), other.navigation), std::nullopt);
  }
  MenuNavigationState w;
  // 232 acts as the least width: a layout of 150 is raised to it, 300 stays 300, and NaN falls
  // back to it. The first element alone spells out its pair type; the others take theirs from it.
  for (const auto& [layout, popup] : {std::pair{150.0f, 232.0f}, {300.0f, 300.0f}, {nan, 232.0f}}) {
    w.layout_width = layout;
    EXPECT_EQ(menu_popup_width(w), popup) << layout;
  }
}

TEST(Menus, KeyboardRequestsAndTheBarsRecords) {
  Harness h;
  const Context& ctx = h.ctx();
  const Id navigation = menu_navigation_id(Id::from_str("menu-view"));
  {
    SCOPED_TRACE("a request with highlight 1 and no record makes one with pass 0");
    menu_navigation_request(ctx, navigation, kHighlightLast);
    // Starts from the defaults, so apart from the two fields set below a freshly made record must
    // hold default values, pass 0 among them.
    MenuNavigationState expected;
    expected.keyboard_open = true;
    expected.highlight = kHighlightLast;
    EXPECT_EQ(menu_navigation_get(ctx, navigation), expected);
    // Opening clears the keyboard request and marks the menu as opened, but keeps the highlight
    // that the request chose.
    menu_navigation_open(ctx, navigation);
    expected.keyboard_open = false;
    expected.opened = true;
    EXPECT_EQ(menu_navigation_get(ctx, navigation), expected) << "the highlight is kept";
  }
  {
    SCOPED_TRACE("open without a record, and a request over a full record");
    const Id other = menu_navigation_id(Id::from_str("menu-help"));
    // With no request before it, opening makes its own record, and the highlight is then
    // kHighlightStep.
    menu_navigation_open(ctx, other);
    EXPECT_EQ(menu_navigation_get(ctx, other)->highlight, kHighlightStep);
    // Items, pass, anchor and both widths get values of their own, so a request that rebuilt the
    // record instead of editing it would be noticed.
    MenuNavigationState full;
    full.items = {{Id::from_str("x"), true}};
    full.pass = 9;
    full.anchor = 4;
    full.measured_width = 210;
    full.layout_width = 250;
    full.opened = true;
    memory_insert(ctx, other, full);
    menu_navigation_request(ctx, other, kHighlightFirst);
    MenuNavigationState expected = full;
    expected.keyboard_open = true;
    // A request undoes `opened`; that flag, the keyboard flag and the highlight are the three
    // fields it changes.
    expected.opened = false;
    expected.highlight = kHighlightFirst;
    EXPECT_EQ(menu_navigation_get(ctx, other), expected);
  }
  {
    SCOPED_TRACE("the bar");
    const Id bar = menu_bar_navigation_id(Id::from_str("lorvi-menu-bar"));
    EXPECT_EQ(menu_bar_navigation_get(ctx, bar), std::nullopt);
    menu_bar_navigation_set_target(ctx, bar, Id::from_str("heading-edit"));
    MenuBarNavigationState expected;
    expected.target = Id::from_str("heading-edit");
    EXPECT_EQ(menu_bar_navigation_get(ctx, bar), expected);
    EXPECT_EQ(menu_bar_navigation_get(ctx, bar)->pending_highlight, 2);
    // The values are given by position, so reordering the fields of the struct would change what
    // this builds.
    MenuBarNavigationState words{{{Id::from_str("h1"), true}}, Id::from_str("h1"), 0, 12, Id::from_str("h1"),
                                 Id::from_str("r"), 3.5f, 4.5f};
    memory_insert(ctx, bar, words);
    menu_bar_navigation_set_target(ctx, bar, Id::from_str("h2"));
    words.target = Id::from_str("h2");
    EXPECT_EQ(menu_bar_navigation_get(ctx, bar), words) << "the bar's words are kept";
    // The complete list has an entry of its own under a derived id, so a bar that already has a
    // record can still be without one.
    EXPECT_EQ(menu_bar_complete_get(ctx, bar), std::nullopt);
    const std::vector<MenuItemEntry> complete{{Id::from_str("h1"), true}, {Id::from_str("h2"), false}};
    memory_insert(ctx, bar.with(keys::kMenuBarComplete), complete);
    EXPECT_EQ(menu_bar_complete_get(ctx, bar), complete);
  }
  // The navigation record exists by now, but the heading is stored apart from it under a derived
  // id, so nothing is found until the insert below.
  EXPECT_EQ(menu_root_heading(ctx, navigation), std::nullopt);
  memory_insert(ctx, navigation.with(keys::kRootHeading), Id::from_str("heading-view"));
  EXPECT_EQ(menu_root_heading(ctx, navigation), Id::from_str("heading-view"));
}

TEST(Menus, OpenChildrenLapseWhenNotShownAndTheChainWalkStops) {
  Harness h;
  const Id file = Id::from_str("menu-file"), recent = Id::from_str("menu-recent"), more = Id::from_str("menu-more");
  bool show_recent = true;
  // Each frame first marks the menus as shown and then runs `extra`, so links are made between
  // menus that are on show in that pass.
  auto frame = [&](const std::function<void(const Context&)>& extra = nullptr) {
    h.step_ctx([&](const Context& ctx) {
      tessix_ui::menu_state_shown(ctx, file);
      if (show_recent) tessix_ui::menu_state_shown(ctx, recent);
      tessix_ui::menu_state_shown(ctx, more);
      if (extra) extra(ctx);
    });
  };
  frame([&](const Context& ctx) {
    menu_state_open(ctx, file, recent);
    menu_state_open(ctx, recent, more);
  });
  const std::uint64_t pass = h.ctx().pass_nr();
  // The pass number is an argument, so the same stored link can be judged as of this pass or,
  // further down, as of the next one.
  EXPECT_EQ(menu_state_open_child(h.ctx(), file, pass), recent);
  EXPECT_EQ(menu_state_open_chain(h.ctx(), file, pass), (std::vector<Id>{recent, more}));
  EXPECT_EQ(menu_state_open_child(h.ctx(), file, pass + 1), recent) << "shown in the previous pass";
  {
    SCOPED_TRACE("a submenu not shown in the previous pass is no open child");
    show_recent = false;
    // Two frames go by without the submenu. After the first alone, the pass before it would still
    // have been one that showed it.
    frame();
    frame();
    const std::uint64_t now = h.ctx().pass_nr();
    const auto stored = memory_get<tessix_ui::MenuState>(h.ctx(), tessix_ui::menu_state_id(file));
    ASSERT_TRUE(stored);
    EXPECT_EQ(menu_state_open_child(h.ctx(), file, now + 1), std::nullopt);
    // Read afresh, because `stored` is a copy made before the query above.
    EXPECT_EQ(memory_get<tessix_ui::MenuState>(h.ctx(), tessix_ui::menu_state_id(file))->open_child, std::nullopt)
        << "and the record no longer names it";
  }
  {
    SCOPED_TRACE("a menu not shown in the previous pass has no open child");
    const Id lone = Id::from_str("menu-lone");
    h.step_ctx([&](const Context& ctx) {
      tessix_ui::menu_state_shown(ctx, lone);
      tessix_ui::menu_state_shown(ctx, more);
      menu_state_open(ctx, lone, more);
    });
    // `more` stays on show and just `lone` is skipped, so the lapse that follows is due to the
    // parent's absence and not the child's.
    h.step_ctx([&](const Context& ctx) { tessix_ui::menu_state_shown(ctx, more); });
    h.step_ctx([&](const Context& ctx) {
      tessix_ui::menu_state_shown(ctx, more);
      // Marking a menu as shown also returns its open child. `lone` missed a pass, so its old link
      // to `more` must not come back when it reappears.
      EXPECT_EQ(tessix_ui::menu_state_shown(ctx, lone), std::nullopt);
    });
  }
  {
    SCOPED_TRACE("close, and the chain walk stops at a repeated id");
    show_recent = true;
    frame([&](const Context& ctx) {
      menu_state_open(ctx, file, recent);
      menu_state_open(ctx, recent, more);
      // This closes a loop: file to recent, recent to more, more back to recent. The walk lists
      // recent and more, meets recent again and stops; without that check it would not end.
      menu_state_open(ctx, more, recent);
    });
    EXPECT_EQ(menu_state_open_chain(h.ctx(), file, h.ctx().pass_nr()), (std::vector<Id>{recent, more}));
    // Now the loop leads back to the starting menu. The result stays {recent, more}, so the start
    // counts as visited although it is not listed.
    frame([&](const Context& ctx) { menu_state_open(ctx, more, file); });
    EXPECT_EQ(menu_state_open_chain(h.ctx(), file, h.ctx().pass_nr()), (std::vector<Id>{recent, more}));
    // Closing cuts the link from recent to more. The link from file to recent is untouched, so the
    // chain shrinks to recent alone.
    frame([&](const Context& ctx) { menu_state_close(ctx, recent); });
    EXPECT_EQ(menu_state_open_chain(h.ctx(), file, h.ctx().pass_nr()), std::vector<Id>{recent});
  }
}

// The kept pass's accessibility tree of a frame that draws `body`.
const tessix_ui::AccessTree& tree_of(Harness& h, const std::function<void(Ui&)>& body) {
  // The tree has to be asked for before the frame runs.
  h.ctx().set_access_tree_wanted(true);
  h.step(body);
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_TRUE(h.output().access_tree.has_value());
  // The reference points into the harness's output, so read the tree before that harness is
  // stepped again.
  return *h.output().access_tree;
}

TEST(Accessibility, SegmentsOfADisabledRegionAreAllDisabled) {
  Harness h;
  const Id control = Id::from_str("theme-mode");
  const char* labels[] = {"Light", "Dark", "System"};
  const bool own_enabled[] = {true, false, true};
  auto segments = [&](Ui& ui) {
    for (std::size_t i = 0; i < 3; ++i) {
      const tessix_ui::Response r = ui.allocate_exact_size({60, 24}, tessix_ui::Sense::click_only(), segment_id(control, i));
      // The label and flags are captured by value, so the description does not depend on the loop
      // variable or on when it is built.
      describe_response(r, [label = std::string(labels[i]), region = r.enabled, own = own_enabled[i], current = i == 1] {
        return segment_widget_info(label, region, own, current);
      });
    }
  };
  for (const bool region : {true, false}) {
    SCOPED_TRACE(region ? "an enabled region" : "inside a region inside a disabled one");
    const tessix_ui::AccessTree& tree = tree_of(h, [&](Ui& ui) {
      // The extra scope puts the segments one level deeper than the region that is switched off,
      // so the disabled state has to be inherited through it.
      ui.add_enabled_ui(region, [&](Ui& outer) { outer.scope(segments); });
    });
    ASSERT_EQ(tree.nodes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(labels[i]);
      const tessix_ui::AccessNode* n = tree.find(segment_id(control, i));
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->info.role, tessix_ui::AccessRole::RadioButton);
      // In the enabled region the segments come out as true, false, true; in the disabled one all
      // three are false. The selected state does not depend on either flag.
      EXPECT_EQ(n->info.enabled, region && own_enabled[i]);
      EXPECT_EQ(n->info.selected, i == 1);
      EXPECT_EQ(n->info.label, labels[i]);
    }
  }
}

TEST(Accessibility, EachWidgetKindDescribesItself) {
  using tessix_ui::AccessRole;
  struct Row {
    const char* name;
    WidgetInfo got;
    AccessRole role;
    bool enabled;
    // Empty means that the widget has no selected state at all, which differs from false: the icon
    // button that is not toggled is empty, while the menu row without its tick is false.
    std::optional<bool> selected;
    std::string label;
    std::optional<tessix_ui::AccessValue> value;
  };
  // Progress is published as a whole percentage: 0.426 gives 42.6 and so 43. 0.125 gives exactly
  // 12.5, where rounding half to even would yield 12 instead of the expected 13.
  const Row rows[] = {
      {"a button marked selected", button_widget_info("Loop", true, true), AccessRole::Button, true, true, "Loop", {}},
      {"an icon button not toggled has no selected state", button_widget_info("Metronome", false, false),
       AccessRole::Button, false, std::nullopt, "Metronome", {}},
      {"a window control is always enabled", window_control_widget_info("Close"), AccessRole::Button, true,
       std::nullopt, "Close", {}},
      {"a menu row without its tick", menu_row_widget_info("Show chords", false, true), AccessRole::Button, true, false,
       "Show chords", {}},
      {"a toggle that is on is selected", toggle_widget_info("Reduce motion", true, true), AccessRole::CheckBox, true,
       true, "Reduce motion", {}},
      {"a select field", select_widget_info("Language", false), AccessRole::ComboBox, false, std::nullopt, "Language",
       {}},
      {"a link", link_widget_info("Licence", true), AccessRole::Link, true, std::nullopt, "Licence", {}},
      {"a callout", callout_widget_info("Saved.", false), AccessRole::Label, false, std::nullopt, "Saved.", {}},
      {"a settings text", static_text_widget_info("Appearance"), AccessRole::Label, true, std::nullopt, "Appearance",
       {}},
      {"a disabled category row that is current", category_row_widget_info("Editing", false, true),
       AccessRole::SelectableLabel, false, true, "Editing", {}},
      {"a plain list row", list_row_widget_info("Recent", std::nullopt, true), AccessRole::Label, true, std::nullopt,
       "Recent", {}},
      {"a choice list row", list_row_widget_info("take.wav", false, true), AccessRole::SelectableLabel, true, false,
       "take.wav", {}},
      {"progress 0.426 gives 43", progress_widget_info("Analysing", 0.426f), AccessRole::ProgressIndicator, true,
       std::nullopt, "Analysing", 43.0},
      {"progress 1 gives 100", progress_widget_info("Analysing", 1.0f), AccessRole::ProgressIndicator, true,
       std::nullopt, "Analysing", 100.0},
      {"progress 0.125 rounds half away from zero", progress_widget_info("x", 0.125f), AccessRole::ProgressIndicator,
       true, std::nullopt, "x", 13.0},
      {"no fraction, no value", progress_widget_info("Busy", std::nullopt), AccessRole::ProgressIndicator, true,
       std::nullopt, "Busy", {}},
      {"a fraction that is not finite, no value",
       progress_widget_info("Busy", std::numeric_limits<float>::quiet_NaN()), AccessRole::ProgressIndicator, true,
       std::nullopt, "Busy", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got.role, r.role);
    EXPECT_EQ(r.got.enabled, r.enabled);
    EXPECT_EQ(r.got.selected, r.selected);
    EXPECT_EQ(r.got.label, r.label);
    EXPECT_EQ(r.got.value, r.value);
  }
}

TEST(Accessibility, TextFieldsPublishTheirTextAndSecretFieldsNeverTheSecret) {
  {
    SCOPED_TRACE("a text input");
    WidgetInfo w = widget_info_labeled(true, "pian", "piano", "Search shortcuts");
    EXPECT_EQ(w.role, tessix_ui::AccessRole::TextInput);
    EXPECT_EQ(w.value, tessix_ui::AccessValue("piano"));
    EXPECT_EQ(w.previous_value, "pian");
    EXPECT_EQ(w.second_text, "Search shortcuts");
    // Equal texts before and after mean that nothing changed, so no previous value is published.
    EXPECT_EQ(widget_info_labeled(false, "same", "same", "").previous_value, std::nullopt);
  }
  {
    SCOPED_TRACE("the search field publishes its query");
    WidgetInfo w = search_field_widget_info("Search", true, "", "zoom", "Type to filter");
    EXPECT_EQ(w.label, "Search");
    EXPECT_EQ(w.value, tessix_ui::AccessValue("zoom"));
    // The update replaces the value and also overwrites the hint; passing no hint clears the one
    // set at creation.
    text_field_update_value(w, TextFieldKind::Search, "zoom in", std::nullopt);
    EXPECT_EQ(w.value, tessix_ui::AccessValue("zoom in"));
    EXPECT_EQ(w.second_text, std::nullopt) << "cleared with the value";
  }
  {
    SCOPED_TRACE("a secret field's node never holds the secret");
    // Eight characters but nine bytes in UTF-8, because ü takes two. A mask made from the byte
    // count would have nine bullets.
    const std::string secret = "hunter2ü";
    Harness h;
    const Id field = Id::from_str("token-field");
    std::string typed = secret;
    const tessix_ui::AccessTree& tree = tree_of(h, [&](Ui& ui) {
      const tessix_ui::Response r = ui.allocate_exact_size({200, 28}, tessix_ui::Sense::click_only(), field);
      // The text is copied into the closure, so changing `typed` after this call must not alter
      // the published node.
      describe_response(r, [previous = std::string("hunter"), now = typed, enabled = r.enabled] {
        WidgetInfo w = secret_field_widget_info("Access token", enabled, previous, now, "Hidden text");
        // The update is given the plain text again and has to mask it as well; otherwise it would
        // undo the masking done at creation.
        text_field_update_value(w, TextFieldKind::Secret, now, "Hidden text");
        return w;
      });
      typed = "changed after drawing";
    });
    const tessix_ui::AccessNode* n = tree.find(field);
    ASSERT_NE(n, nullptr);
    const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";  // one per character
    EXPECT_EQ(n->info.value, tessix_ui::AccessValue(bullets));
    // A bullet takes three bytes in UTF-8, so the six characters of "hunter" become the first 18
    // bytes of the string.
    EXPECT_EQ(n->info.previous_value, bullets.substr(0, 6 * 3));
    EXPECT_EQ(n->info.second_text, "Hidden text");
    // Checks all four texts of the node. The previous and the current text both begin with
    // "hunter", so one search word finds a leak of either.
    for (const std::string* text : {&n->info.label, &*n->info.previous_value, &*n->info.second_text,
                                    &std::get<std::string>(*n->info.value)}) {
      EXPECT_EQ(text->find("hunter"), std::string::npos) << *text;
    }
    EXPECT_EQ(n->bounds, tessix_ui::Rect::from_min_size({0, 0}, {200, 28}));
  }
}

}  // namespace
}  // namespace tessix_kit
