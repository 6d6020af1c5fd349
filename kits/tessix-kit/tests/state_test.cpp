// The kit's entries in the toolkit's memory, results held across discarded
// passes, input and focus reads, menus' navigation records and widgets'
// accessibility descriptions, driven through the headless harness.
#include <gtest/gtest.h>

#include <string>

#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/state/pass_result.hpp"
#include "tessix_kit/state/records.hpp"
#include "tessix_kit/state/shortcuts.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Context;
using tessix_ui::Id;
using tessix_ui_harness::Harness;

// A decision dialog's outcome as far as holding it goes: a choice and a text
// of its own.
struct Outcome {
  int choice = 0;  // 0 chooses nothing
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

TEST(Memory, EntriesOfOneIdStayApartByTypeAndCopiesAreWhole) {
  Harness h;
  const Context& ctx = h.ctx();
  const Id decision = Id::from_str("save-dialog").with(keys::kDecision);
  memory_insert<std::uint8_t>(ctx, decision, 3);
  memory_insert<Outcome>(ctx, decision, Outcome{2, "take.wav"});
  EXPECT_EQ(memory_get<std::uint8_t>(ctx, decision), 3);
  EXPECT_EQ(memory_get<Outcome>(ctx, decision), (Outcome{2, "take.wav"}));
  EXPECT_EQ(memory_get<bool>(ctx, decision), std::nullopt);

  EXPECT_EQ(memory_take<std::uint8_t>(ctx, decision), 3);
  EXPECT_EQ(memory_take<std::uint8_t>(ctx, decision), std::nullopt);
  EXPECT_EQ(memory_get<Outcome>(ctx, decision), (Outcome{2, "take.wav"}));

  // Replacing keeps one entry of the type; a copy taken earlier is unchanged.
  const std::optional<Outcome> before = memory_get<Outcome>(ctx, decision);
  memory_insert<Outcome>(ctx, decision, Outcome{1, "other"});
  EXPECT_EQ(before->text, "take.wav");
  EXPECT_EQ(memory_get<Outcome>(ctx, decision), (Outcome{1, "other"}));
  memory_remove<Outcome>(ctx, decision);
  EXPECT_EQ(memory_get<Outcome>(ctx, decision), std::nullopt);
}

TEST(Memory, APersistedSelectionReadsBackInANewContextOverTheSameStorage) {
  const Id selection = Id::from_str(keys::kLanguageSelection);
  const Id active = Id::from_str(keys::kLanguageActive);
  Harness first;
  memory_insert_persisted<std::string>(first.ctx(), selection, "de");
  memory_insert<std::uint8_t>(first.ctx(), active, 5);
  first.save();

  Harness second;
  second.storage().values = first.storage().values;
  second.ctx().load_memory(second.storage());
  EXPECT_EQ(memory_get<std::uint8_t>(second.ctx(), active), std::nullopt) << "temporary entries are not saved";
  EXPECT_EQ(memory_get_persisted<std::string>(second.ctx(), selection), "de");
  EXPECT_EQ(memory_get<std::string>(second.ctx(), selection), "de") << "parsed once, then an entry like any other";
  // Stored again unchanged, even by a context that never replaced it.
  second.save();
  Harness third;
  third.storage().values = second.storage().values;
  third.ctx().load_memory(third.storage());
  EXPECT_EQ(memory_get_persisted<std::string>(third.ctx(), selection), "de");
}

TEST(Memory, ShortcutsStateReadsItsDefaultsAndClearsBoth) {
  Harness h;
  const Context& ctx = h.ctx();
  const Id dialog = Id::from_str("dk-shortcuts");
  EXPECT_EQ(shortcuts_query_get(ctx, dialog), "");
  EXPECT_EQ(shortcuts_category_get(ctx, dialog, 5), std::nullopt);

  shortcuts_state_insert(ctx, dialog, "zoom", 7);
  EXPECT_EQ(shortcuts_query_get(ctx, dialog), "zoom");
  EXPECT_EQ(shortcuts_category_get(ctx, dialog, 8), 7u);
  EXPECT_EQ(shortcuts_category_get(ctx, dialog, 5), std::nullopt) << "index 7 of five groups reads as all";
  EXPECT_EQ(memory_get<CategoryChoice>(ctx, dialog.with(keys::kShortcutsCategory)), (CategoryChoice{1, 7}))
      << "the stored index is kept for a later, larger list";

  shortcuts_state_insert(ctx, dialog, "zoom", std::nullopt);
  EXPECT_EQ(shortcuts_category_get(ctx, dialog, 8), std::nullopt);

  shortcuts_state_clear(ctx, dialog);
  EXPECT_EQ(memory_get<std::string>(ctx, dialog.with(keys::kShortcutsQuery)), std::nullopt);
  EXPECT_EQ(memory_get<CategoryChoice>(ctx, dialog.with(keys::kShortcutsCategory)), std::nullopt);
}

// A frame of two passes whose first is discarded; `results[i]` is what the
// widget decided in pass i. Returns what `hold_pass_result` gave each pass.
template <class T>
std::vector<T> held_frame(Harness& h, Id id, const T& neutral, const std::vector<T>& results, bool discard = true) {
  std::vector<T> out;
  h.step_ctx([&](const Context& ctx) {
    if (discard && ctx.pass_index() == 0) ctx.request_discard("measure the dialog");
    const auto pass = static_cast<std::size_t>(ctx.pass_index());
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
    EXPECT_EQ(held_frame<bool>(h, close, false, {true, false}), (std::vector<bool>{false, true}));
    EXPECT_EQ(held_frame<bool>(h, close, false, {}, false), std::vector<bool>{false}) << "the frame after";
  }
  {
    SCOPED_TRACE("a byte, 6 for none");
    EXPECT_EQ(held_frame<std::uint8_t>(h, decision, kNoSmallResult, {2, 4}), (std::vector<std::uint8_t>{6, 4}))
        << "the kept pass's own result wins";
    EXPECT_EQ(held_frame<std::uint8_t>(h, decision, kNoSmallResult, {6, 6}), (std::vector<std::uint8_t>{6, 6}))
        << "the overridden result was dropped";
  }
  {
    SCOPED_TRACE("a full outcome under the same id as the byte");
    EXPECT_EQ(held_frame<std::uint8_t>(h, decision, kNoSmallResult, {1, 6}, true), (std::vector<std::uint8_t>{6, 1}));
    std::vector<Outcome> first = held_frame<Outcome>(h, decision, Outcome{}, {Outcome{3, "keep.mid"}, Outcome{}});
    EXPECT_EQ(first, (std::vector<Outcome>{Outcome{}, Outcome{3, "keep.mid"}}));
    EXPECT_EQ(held_frame<Outcome>(h, decision, Outcome{}, {}, false), std::vector<Outcome>{Outcome{}});
  }
  {
    SCOPED_TRACE("the byte and the outcome held in one pass stay apart");
    h.step_ctx([&](const Context& ctx) {
      if (ctx.pass_index() == 0) {
        ctx.request_discard("measure");
        EXPECT_EQ(hold_pass_result<std::uint8_t>(ctx, decision, kNoSmallResult, 0), kNoSmallResult);
        EXPECT_EQ(hold_pass_result(ctx, decision, Outcome{}, Outcome{5, "x"}), Outcome{});
      } else {
        EXPECT_EQ(hold_pass_result<std::uint8_t>(ctx, decision, kNoSmallResult, kNoSmallResult), 0);
        EXPECT_EQ(hold_pass_result(ctx, decision, Outcome{}, Outcome{}), (Outcome{5, "x"}));
      }
    });
  }
}

TEST(Passes, AClickOfTheDiscardedFirstPassReachesTheKeptPassOnce) {
  Harness h;
  int delivered = 0;
  bool discard = false;
  auto ui = [&](tessix_ui::Ui& ui) {
    if (discard && ui.ctx().pass_index() == 0) ui.ctx().request_discard("measure");
    const tessix_ui::Response r = ui.allocate_exact_size({100, 30}, tessix_ui::Sense::click_only(), ui.make_id("ok"));
    delivered += hold_pass_result(ui.ctx(), ui.make_id("ok").with(keys::kShortcutsClose), false, r.clicked);
  };
  h.step(ui);
  discard = true;
  h.click({50, 15});
  h.step(ui);
  EXPECT_EQ(h.passes(), 2);
  EXPECT_EQ(delivered, 1);
  h.step(ui);
  EXPECT_EQ(delivered, 1);
}

}  // namespace
}  // namespace tessix_kit
