// The kit's widget memory and motion beside Dear ImGui 1.86's ImGuiStorage
// in the same program: a frame of 1,000 widgets, each with a hover step, an
// eased transition and a typed read (ours through the context's lock, one
// step each, inside a frame of the multi-pass driver), against ImGuiStorage
// float gets and sets of the same ids with the same arithmetic.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>
#include <vector>

#include "tessix_kit/animation/motion.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/state/pointer.hpp"

namespace {

using namespace tessix_ui;

constexpr int kWidgets = 1000;

const std::vector<Id>& widget_ids() {
  static const std::vector<Id> ids = [] {
    std::vector<Id> out;
    for (int i = 0; i < kWidgets; ++i) out.push_back(Id::from_str("panel").with("row", static_cast<std::uint64_t>(i)));
    return out;
  }();
  return ids;
}

// Hovered rows move toward 1 and the others toward 0; every 30th frame the
// transitions change their target, so that some of them always move.
float hover_target(int frame, int i) { return (i + frame / 20) % 7 == 0 ? 1.0f : 0.0f; }
float transition_target(int frame, int i) { return ((frame / 30) + i) % 2 == 0 ? 1.0f : 0.25f; }

void BM_KitMemoryAndMotionFrame(benchmark::State& state) {
  Context ctx;
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, {1280, 720});
  double t = 0.0;
  int frame = 0;
  for (const Id id : widget_ids()) tessix_kit::memory_insert<float>(ctx, id.with("level"), 0.5f);
  float sum = 0.0f;
  for (auto _ : state) {
    raw.time = t += 1.0 / 60.0;
    ++frame;
    ctx.run(raw, [&](const Context& c) {
      const double now = tessix_kit::animation_clock(c);
      int i = 0;
      for (const Id id : widget_ids()) {
        const float target = hover_target(frame, i);
        sum += tessix_kit::hover_motion_step(c, id, target, now, target > 0.5f);
        sum += tessix_kit::kit_transition(tessix_kit::kEaseOutCubic, c, id, false, true, 0.14f, transition_target(frame, i));
        sum += tessix_kit::memory_get<float>(c, id.with("level")).value_or(0.0f);
        ++i;
      }
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kWidgets);
}

// The reference: for the same widgets, a float get and set under the
// hover id and under the transition id and a float get under the typed
// read's id, with the same approach and easing arithmetic in between.
void BM_ImGuiStorageFrame(benchmark::State& state) {
  ImGuiStorage storage;
  std::vector<ImGuiID> hover, transition, level;
  for (const Id id : widget_ids()) {
    hover.push_back(static_cast<ImGuiID>(id.with("dk-hover").value));
    transition.push_back(static_cast<ImGuiID>(id.with("tessix-transition").value));
    level.push_back(static_cast<ImGuiID>(id.with("level").value));
    storage.SetFloat(level.back(), 0.5f);
  }
  int frame = 0;
  float sum = 0.0f;
  const float dt = 1.0f / 60.0f;
  for (auto _ : state) {
    ++frame;
    for (int i = 0; i < kWidgets; ++i) {
      const float target = hover_target(frame, i);
      float v = storage.GetFloat(hover[i], target);
      v += (target - v) * (1.0f - std::exp((target > 0.5f ? -18.0f : -13.0f) * dt));
      if (std::fabs(target - v) < 0.004f) v = target;
      storage.SetFloat(hover[i], v);
      const float goal = transition_target(frame, i);
      float w = storage.GetFloat(transition[i], goal);
      const float p = std::fmin(dt / 0.14f, 1.0f);
      const float e = 1.0f - (1.0f - p) * (1.0f - p) * (1.0f - p);
      w = goal * e + w * (1.0f - e);
      storage.SetFloat(transition[i], w);
      sum += v + w + storage.GetFloat(level[i], 0.0f);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kWidgets);
}

}  // namespace

BENCHMARK(BM_KitMemoryAndMotionFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImGuiStorageFrame)->Unit(benchmark::kMicrosecond);
