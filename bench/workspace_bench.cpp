// The whole workspace page in the headless harness (its painter records the
// shapes): one steady frame with a 10,000-note project, stopped and while
// the playhead is followed, beside the same frame with the 72-note demo.
#include <benchmark/benchmark.h>

#include "state/demo_session.hpp"
#include "state/desktop_app.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "views/product_theme.hpp"
#include "views/workspace_page.hpp"

namespace {

namespace le = lorvane_engine;

le::Session workspace_bench_session(bool large) {
    if (!large) return lorvane::build_demo_session("Demo");
    le::Project project = le::Project::create("Bench");
    for (std::uint64_t i = 0; i < 10000; ++i) {
        // Starts are 240 apart and notes last 480, so each overlaps the next by half: note 0
        // covers 0..480, note 1 covers 240..720. Pitches cycle through 36..95, with 36..59 given
        // to the left hand and 60..95 to the right.
        const std::uint64_t start = i * 240;
        project.add_note_with(start, start + 480, static_cast<std::uint8_t>(36 + i % 60),
                              i % 60 < 24 ? le::NoteHand::Left : le::NoteHand::Right, 80);
    }
    project.normalize();
    return le::Session(std::move(project), {});
}

// The session and the roll content are built once, outside the timed loop, so only drawing a frame
// is measured. `page` holds plain pointers to these locals, which therefore have to outlive every
// call of `frame`.
void workspace_bench_frame(benchmark::State& state, bool large, bool playing) {
    const le::Session session = workspace_bench_session(large);
    const tessix_studio_kit::RollContent content = lorvane::build_roll_content(session.project());
    lorvane::NoteSelection selection;
    lorvane::PlaybackRecorder playback;
    playback.playing_now = playing;
    playback.playhead_now = 4.0;
    lorvane::WorkspaceViewState view;
    // Zoom grows with the project's length: 600 s gives 60, while anything up to 10 s stays at 1.
    view.roll_view.zoom = static_cast<float>(std::max(session.project().end_seconds() / 10.0, 1.0));
    tessix_ui_harness::Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1440.0f, 900.0f}});
    lorvane::PageModel page;
    page.session = &session;
    page.selection = &selection;
    page.roll_content = &content;
    page.playback = &playback;
    page.playhead = playback.playhead_now;
    std::vector<lorvane::UiAction> actions;
    const auto frame = [&] {
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            lorvane::apply_product_theme(ctx, view.appearance);
            tessix_ui::Ui root = ctx.background_ui();
            tessix_ui::Ui body =
                root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("bench"));
            lorvane::show_workspace_page(body, page, view, actions);
        });
        // The page's requests are dropped, not carried out, so they cannot pile up from frame to
        // frame.
        actions.clear();
    };
    // Five untimed frames let first-frame work settle before the steady frame is measured.
    for (int i = 0; i < 5; ++i) frame();
    for (auto _ : state) {
        h.advance(1.0 / 60.0);
        frame();
    }
}

// The two flags are `large` and `playing`, in that order.
void BM_WorkspaceFrameLarge(benchmark::State& state) { workspace_bench_frame(state, true, false); }
void BM_WorkspaceFrameLargeFollowing(benchmark::State& state) { workspace_bench_frame(state, true, true); }
void BM_WorkspaceFrameDemo(benchmark::State& state) { workspace_bench_frame(state, false, false); }
BENCHMARK(BM_WorkspaceFrameLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceFrameLargeFollowing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceFrameDemo)->Unit(benchmark::kMillisecond);

}  // namespace
