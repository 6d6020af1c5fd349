// Motion records and their steps, eased transitions, cycles, latches and the
// colour blend, on the harness's clock and passes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tessix_kit/animation/latch.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/animation/motion.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Color32;
using tessix_ui::Context;
using tessix_ui::Id;
using tessix_ui_harness::Harness;

// The hover record lives in the context's memory under this id extended with keys::kHover.
const Id kElement = Id::from_str("dialog").with("close");

// Reads the stored record back. The fallback of -1 for time and value matches no row below, so a
// missing record fails the comparison instead of passing unnoticed.
HoverMotion hover_record(const Context& ctx) {
  return memory_get<HoverMotion>(ctx, kElement.with(keys::kHover)).value_or(HoverMotion{-1.0, -1.0f});
}

// Each row takes one step from an optional earlier record and checks both the returned value and
// what was stored. The gap to the target shrinks by e^(-rate x dt), with a rate of 18 when fast
// and 13 when slow: 13 x 0.016 = 0.208. The elapsed time is capped at 0.08 s, which is where 13 x
// 0.08 = 1.04 and 18 x 0.08 = 1.44 come from in the long-absence rows.
TEST(Motion, HoverApproachesItsTargetOnTheClock) {
  struct Row {
    const char* name;
    std::function<void(const Context&)> before;  // earlier steps
    float target;
    double now;
    bool fast;
    float expected;
    double stored_time;
  };
  // Makes a callback that plants a record as if an earlier step had ended there. It captures by
  // value because it runs after rest_at has returned.
  const auto rest_at = [](float value, double time) {
    return [=](const Context& ctx) { memory_insert(ctx, kElement.with(keys::kHover), HoverMotion{time, value}); };
  };
  // For the snap, 0.9965 is 0.0035 from the target and lands on it, while 0.99 is 0.01 away and
  // still moves by the curve, with 13 x 0.0001 = 0.0013 as the exponent. When the clock goes back
  // the value stays, but the earlier time is stored, so the next step measures from there.
  const Row rows[] = {
      {"a first step gives the target", nullptr, 1.0f, 5.0, false, 1.0f, 5.0},
      // 1 - e^(-18 x 0.016)
      {"0 to 1, fast, 16 ms", rest_at(0.0f, 1.0), 1.0f, 1.016, true, 1.0f - std::exp(-0.288f), 1.016},
      {"0 to 1, slow, 16 ms", rest_at(0.0f, 1.0), 1.0f, 1.016, false, 1.0f - std::exp(-0.208f), 1.016},
      {"a clock going back moves nothing", rest_at(0.3f, 2.0), 1.0f, 1.5, true, 0.3f, 1.5},
      {"within 0.004 snaps", rest_at(0.9965f, 1.0), 1.0f, 1.001, false, 1.0f, 1.001},
      {"just outside 0.004 still moves", rest_at(0.99f, 1.0), 1.0f, 1.0001, false, 0.99f + 0.01f * (1 - std::exp(-0.0013f)),
       1.0001},
      {"after a long absence 35 % remains (slow)", rest_at(1.0f, 1.0), 0.0f, 60.0, false, std::exp(-1.04f), 60.0},
      {"after a long absence 24 % remains (fast)", rest_at(0.0f, 1.0), 1.0f, 60.0, true, 1.0f - std::exp(-1.44f), 60.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Records live in the context, so a new harness per row keeps one row's record out of the
    // next.
    Harness h;
    if (row.before) row.before(h.ctx());
    const float v = hover_motion_step(h.ctx(), kElement, row.target, row.now, row.fast);
    EXPECT_NEAR(v, row.expected, 1e-6f);
    EXPECT_EQ(hover_record(h.ctx()).time, row.stored_time);
    EXPECT_EQ(hover_record(h.ctx()).value, v);
  }
  // Checks the rounded figures the row names rely on: one fast frame covers about a quarter of the
  // way, and the cap leaves 35 % or 24 %.
  EXPECT_NEAR(1.0f - std::exp(-0.288f), 0.2502f, 1e-4f);
  EXPECT_NEAR(std::exp(-1.04f), 0.35f, 0.005f);
  EXPECT_NEAR(std::exp(-1.44f), 0.24f, 0.005f);
}

// The transition of one widget in frames at given clock times.
struct TransitionRun {
  // Holds the clock and the memory with the transition's record, so a new TransitionRun has no
  // history.
  Harness h;
  Id id = Id::from_str("seg-highlight");
  float value = 0.0f;
  // Delay of the repaint asked for in the last frame, or nullopt if none was asked for.
  std::optional<double> repaint;

  // Draws one frame at an absolute clock time. Passing the same time twice gives two frames with
  // no time between them, which is how the tests below change a target without any progress being
  // made.
  float at(double time, float target, float duration, bool scale = false, std::uint8_t easing = kEaseOutCubic,
           bool reduce = false) {
    h.advance(time - h.time());
    h.step_ctx([&](const Context& ctx) { value = kit_transition(easing, ctx, id, reduce, scale, duration, target); });
    repaint = h.repaint_delay();
    return value;
  }
};

// The first frame of an id takes its target as it is, without motion. The blocks therefore draw
// one frame at the old target first and then change it, or there would be nothing to animate.
TEST(Motion, KitTransitionEasesRetargetsAndSnaps) {
  {
    SCOPED_TRACE("0 to 1 over 0.1 s, ease-out");
    TransitionRun run;
    EXPECT_EQ(run.at(0.0, 0.0f, 0.1f), 0.0f);
    EXPECT_EQ(run.repaint, std::nullopt) << "a value at rest asks for no frame";
    // The frame that changes the target still shows the old value and asks for the next frame at
    // once.
    EXPECT_FLOAT_EQ(run.at(0.0, 1.0f, 0.1f), 0.0f);
    EXPECT_EQ(run.repaint, 0.0);
    // Ease-out cubic is 1 - (1 - t)^3, and 0.01 s of 0.1 s gives t = 0.1.
    EXPECT_FLOAT_EQ(run.at(0.01, 1.0f, 0.1f), 1.0f - 0.9f * 0.9f * 0.9f);  // 0.271
    EXPECT_EQ(run.at(0.1, 1.0f, 0.1f), 1.0f);
    EXPECT_EQ(run.repaint, std::nullopt);
    EXPECT_EQ(run.at(0.25, 1.0f, 0.1f), 1.0f);
  }
  {
    SCOPED_TRACE("0 to 0.5 with distance scaling ends at 0.05 s");
    TransitionRun run;
    // Scaling multiplies the duration by the distance travelled: 0.5 x 0.1 s = 0.05 s.
    run.at(0.0, 0.0f, 0.1f, true);
    run.at(0.0, 0.5f, 0.1f, true);
    EXPECT_LT(run.at(0.049, 0.5f, 0.1f, true), 0.5f);
    EXPECT_EQ(run.at(0.05, 0.5f, 0.1f, true), 0.5f);
    EXPECT_EQ(run.repaint, std::nullopt);
  }
  {
    SCOPED_TRACE("re-targeted half-way it goes on from its value");
    TransitionRun run;
    run.at(0.0, 0.0f, 0.3f, false, kEaseLinear);
    run.at(0.0, 1.0f, 0.3f, false, kEaseLinear);
    const float half = run.at(0.15, 1.0f, 0.3f, false, kEaseLinear);
    EXPECT_FLOAT_EQ(half, 0.5f);
    EXPECT_FLOAT_EQ(run.at(0.15, 0.0f, 0.3f, false, kEaseLinear), half) << "no jump";
    const auto state = memory_get<TransitionState>(run.h.ctx(), run.id.with(keys::kTransition));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->start, 0.15);
    EXPECT_FLOAT_EQ(state->from, 0.5f);
    EXPECT_EQ(state->to, 0.0f);
    // The new run gets the full 0.3 s again, so 0.15 s after the change it is half-way from 0.5 to
    // 0.
    EXPECT_FLOAT_EQ(run.at(0.30, 0.0f, 0.3f, false, kEaseLinear), 0.25f);
  }
  struct Jump {
    const char* name;
    float duration;
    bool reduce;
  };
  // For these inputs the frame that changes the target already shows it, and no repaint is
  // requested.
  for (const Jump& j : {Jump{"duration 0", 0.0f, false}, Jump{"reduce motion", 0.2f, true},
                        Jump{"a duration that is not a number", std::numeric_limits<float>::quiet_NaN(), false},
                        Jump{"a negative duration", -1.0f, false}}) {
    SCOPED_TRACE(j.name);
    TransitionRun run;
    run.at(0.0, 0.0f, j.duration, false, kEaseOutCubic, j.reduce);
    EXPECT_EQ(run.at(0.01, 1.0f, j.duration, false, kEaseOutCubic, j.reduce), 1.0f);
    EXPECT_EQ(run.repaint, std::nullopt);
  }
  {
    SCOPED_TRACE("a target that is not finite counts as 0");
    TransitionRun run;
    EXPECT_EQ(run.at(0.0, std::numeric_limits<float>::infinity(), 0.1f), 0.0f);
  }
}

// Calls transition_step directly with clock values of its own. The blocks share one id, so each
// goes on from the record the one before it left, and their order matters.
TEST(Motion, TransitionStepKeepsRestartsAndJumps) {
  Harness h;
  const Context& ctx = h.ctx();
  const Id id = Id::from_str("fader");
  const Id key = id.with(keys::kTransition);
  EXPECT_EQ(transition_step(ctx, id, 0.0f, 1.0, 0.3f, kEaseOutCubic, false, false), (TransitionProgress{false, 0.0f}));
  // The target moves from 0 to 1, which starts a run; the record then holds start, from, to,
  // duration and easing in that order.
  EXPECT_TRUE(transition_step(ctx, id, 1.0f, 2.0, 0.3f, kEaseOutCubic, false, false).animating);
  EXPECT_EQ(memory_get<TransitionState>(ctx, key), (TransitionState{2.0, 0.0f, 1.0f, 0.3f, kEaseOutCubic, false}));
  transition_step(ctx, id, 1.0f, 2.016, 0.3f, kEaseOutCubic, false, false);
  EXPECT_EQ(memory_get<TransitionState>(ctx, key)->start, 2.0) << "the same request keeps its start";
  {
    SCOPED_TRACE("a clock going back jumps and stores the earlier time");
    EXPECT_EQ(transition_step(ctx, id, 1.0f, 1.5, 0.3f, kEaseOutCubic, false, false), (TransitionProgress{false, 1.0f}));
    // The time 1.5 lies before the stored start of 2.0. From and to are both 1 in the new record,
    // so it is at rest and not a run in progress.
    EXPECT_EQ(memory_get<TransitionState>(ctx, key), (TransitionState{1.5, 1.0f, 1.0f, 0.3f, kEaseOutCubic, false}));
  }
  {
    SCOPED_TRACE("instant");
    // The last argument asks for an immediate change: the target goes from 1 to 0 and is reached
    // within the call.
    EXPECT_EQ(transition_step(ctx, id, 0.0f, 1.6, 0.3f, kEaseOutCubic, false, true), (TransitionProgress{false, 0.0f}));
  }
  {
    SCOPED_TRACE("a NaN target restarts every time");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN is unequal to any value, itself included, so the second request does not match the
    // stored one and the start moves on to 1.8.
    transition_step(ctx, id, nan, 1.7, 0.3f, kEaseOutCubic, false, false);
    transition_step(ctx, id, nan, 1.8, 0.3f, kEaseOutCubic, false, false);
    EXPECT_EQ(memory_get<TransitionState>(ctx, key)->start, 1.8);
  }
}

// Kind 0 is linear, 1 is the cubic ease-out, and 2 is 3t^2 - 2t^3, which the unknown kind 9 falls
// back to: at 0.25 that is 0.1875 - 0.03125 = 0.15625. Finite t is clamped to 0..1, while NaN and
// infinity count as 0, so infinity gives the start and not the end.
TEST(Motion, EaseCurvesAndProgress) {
  struct Row {
    std::uint8_t kind;
    float t;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Row& r : {Row{0, 0.25f, 0.25f}, Row{1, 0.5f, 0.875f}, Row{2, 0.25f, 0.15625f}, Row{9, 0.75f, 0.84375f},
                       Row{0, -3.0f, 0.0f}, Row{1, 7.0f, 1.0f}, Row{2, nan, 0.0f},
                       Row{1, std::numeric_limits<float>::infinity(), 0.0f}}) {
    SCOPED_TRACE(testing::Message() << "kind " << int(r.kind) << " t " << r.t);
    EXPECT_FLOAT_EQ(ease_curve(r.kind, r.t), r.expected);
  }
  // Runs from 0.2 to 0.8 in the half second after 10.0; the smoothstep is 0.5 at its middle, which
  // gives 0.5 here too.
  const TransitionState s{10.0, 0.2f, 0.8f, 0.5f, kEaseSmoothstep, false};
  EXPECT_EQ(transition_progress(s, 9.0), (TransitionProgress{true, 0.2f})) << "before its start: at the start value";
  EXPECT_FLOAT_EQ(transition_progress(s, 10.25).value, 0.5f);
  EXPECT_EQ(transition_progress(s, 10.5), (TransitionProgress{false, 0.8f}));
  // From equals to, so it counts as finished although 0.1 s of 0.5 s has passed.
  EXPECT_EQ(transition_progress({10.0, 0.8f, 0.8f, 0.5f, 0, false}, 10.1), (TransitionProgress{false, 0.8f}));
}

// The blocks share one harness, so the clock and the stored start carry over from one to the next.
TEST(Motion, CyclesAndEntrances) {
  Harness h;
  const Id busy = Id::from_str("busy");
  float phase = -1.0f;
  auto frame = [&](double time, double period, bool active = true) {
    h.advance(time - h.time());
    h.step_ctx([&](const Context& ctx) { phase = kit_cycle(ctx, busy, false, active, period); });
    return phase;
  };
  const Id start_key = busy.with(keys::kCycle);
  {
    SCOPED_TRACE("a cycle of 1.2 s");
    EXPECT_EQ(frame(10.0, 1.2), 0.0f);
    EXPECT_EQ(h.repaint_delay(), 0.016);
    // The phase is the fraction of periods since the start at 10.0: 0.6 / 1.2 = 0.5 here, and 1.8
    // / 1.2 = 1.5 wraps to 0.5 in the next check.
    EXPECT_FLOAT_EQ(frame(10.6, 1.2), 0.5f);
    EXPECT_NEAR(frame(11.8, 1.2), 0.5f, 1e-6f);
  }
  {
    SCOPED_TRACE("period 0 gives 0 and drops the start");
    EXPECT_EQ(frame(12.0, 0.0), 0.0f);
    EXPECT_EQ(memory_get<double>(h.ctx(), start_key), std::nullopt);
    EXPECT_EQ(h.repaint_delay(), std::nullopt);
    EXPECT_EQ(frame(12.3, 1.2), 0.0f) << "and starts again";
  }
  {
    SCOPED_TRACE("inactive drops the start too");
    frame(12.4, 1.2, false);
    EXPECT_EQ(memory_get<double>(h.ctx(), start_key), std::nullopt);
  }
  {
    SCOPED_TRACE("a start in the future restarts");
    // Plants a start later than the clock, which would otherwise give a negative phase.
    memory_insert<double>(h.ctx(), start_key, 100.0);
    EXPECT_EQ(frame(12.5, 1.2), 0.0f);
    EXPECT_EQ(memory_get<double>(h.ctx(), start_key), 12.5);
    // An existing start is returned as it is; the time passed in is used when there is none.
    EXPECT_EQ(cycle_start(h.ctx(), busy, 12.7), 12.5);
    cycle_stop(h.ctx(), busy);
    EXPECT_EQ(memory_get<double>(h.ctx(), start_key), std::nullopt);
  }
  {
    SCOPED_TRACE("entrances");
    const Context& ctx = h.ctx();
    const Id dialog = Id::from_str("dk-about");
    EXPECT_EQ(entrance_start(ctx, dialog, 10, 1.0), 1.0);
    // Being shown in consecutive frames keeps the first start time, whatever time is passed; a
    // skipped frame number begins a new entrance.
    EXPECT_EQ(entrance_start(ctx, dialog, 11, 1.1), 1.0);
    EXPECT_EQ(modal_entrance_start(ctx, dialog, 11, 7.0), 7.0) << "a modal of the same id has its own record";
    EXPECT_EQ(entrance_start(ctx, dialog, 12, 1.2), 1.0);
    EXPECT_EQ(entrance_start(ctx, dialog, 14, 1.4), 1.4) << "frame 13 went by without it";
    EXPECT_EQ(modal_entrance_start(ctx, dialog, 12, 7.1), 7.0);
    // At the largest frame number a wrapping increment would give 0, and the same frame would look
    // like a gap.
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    entrance_start(ctx, dialog, last, 2.0);
    EXPECT_EQ(entrance_start(ctx, dialog, last, 2.1), 2.0) << "the frame count saturates";
  }
}

// A discarded pass is followed by another pass in the same frame, and a decision taken in the
// first would be lost with it. The latch gives the fallback in the pass that decides and the
// decision in the next one.
TEST(Motion, LatchesDeliverADiscardedPassDecisionOnce) {
  Harness h;
  // Both kinds of latch are given this one id, so their records must not overwrite each other.
  const Id id = Id::from_str("dk-shortcuts").with(keys::kShortcutsClose);
  std::vector<int> got;
  // Runs one frame and collects, for each pass, the u8 latch and then the bool latch: two numbers
  // without a discard, four with one.
  auto frame = [&](bool discard, std::uint8_t first, std::uint8_t second) {
    got.clear();
    h.step_ctx([&](const Context& ctx) {
      if (discard && ctx.pass_index() == 0) ctx.request_discard("measure");
      const std::uint8_t mine = ctx.pass_index() == 0 ? first : second;
      got.push_back(latch_u8_across_passes(ctx, id, 0, mine));
      got.push_back(latch_bool_across_passes(ctx, id, false, mine != 0));
    });
    return got;
  };
  // Pass 0 decides 3 but reads 0; pass 1 decides nothing and reads the 3. The next frame reads 0
  // again, so the decision is not delivered twice.
  EXPECT_EQ(frame(true, 3, 0), (std::vector<int>{0, 0, 3, 1}));
  EXPECT_EQ(frame(false, 0, 0), (std::vector<int>{0, 0}));
  // If the second pass decides as well, its 5 replaces the 3 from the discarded pass.
  EXPECT_EQ(frame(true, 3, 5), (std::vector<int>{0, 0, 5, 1}));
}

// Alpha is mixed like the colour channels, on the premultiplied values as stored. Half-way between
// 0 and 255 is 127.5, which rounds to 128, or 0x80.
TEST(MixColor, MixesEveryStoredChannelWithTClamped) {
  struct Row {
    const char* name;
    Color32 a, b;
    float t;
    Color32 expected;
  };
  const Color32 translucent{40, 20, 10, 128};  // premultiplied
  const Row rows[] = {
      {"black and white, half", Color32::black(), Color32::white(), 0.5f, Color32::from_hex(0x808080)},
      {"t -1 gives a", translucent, Color32::white(), -1.0f, translucent},
      {"t 2 gives b", translucent, Color32::white(), 2.0f, Color32::white()},
      {"a translucent colour mixed with itself is itself", translucent, translucent, 0.37f, translucent},
      {"alpha mixes too", Color32{0, 0, 0, 0}, Color32{200, 100, 50, 200}, 0.5f, Color32{100, 50, 25, 100}},
      {"alpha 0 is transparent", Color32{0, 0, 0, 0}, Color32{0, 0, 0, 0}, 0.5f, Color32::transparent()},
      {"a NaN factor gives a", translucent, Color32::white(), std::numeric_limits<float>::quiet_NaN(), translucent},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(mix_color(r.a, r.b, r.t), r.expected);
  }
}

}  // namespace
}  // namespace tessix_kit
